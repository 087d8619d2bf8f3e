// Dense reconstruction on one core.
// - Iso-surface extraction over the adaptive octree: a sphere of radius 0.3
//   in the unit cube, refined to the finest depth wherever the surface may
//   pass. Reports the time of one whole extraction (refinement, both passes
//   and the triangulation) and triangles per second.
// - The cell tree: point index, cells and balancing, and the signed-distance
//   samples of 1M points on a sphere of radius 0.5 seen from 26 cameras,
//   finest cells of 1/64; samples per second (eight per point: one at the
//   point, five in free space, two inside). Open3D's integration at the same
//   voxel size: benchmarks/reconstruction_open3d_bench.py integration.
// - Texture atlas: renderFace for faces blended from two views in an atlas of
//   640 x 480 key-frame images, with the atlas memory.
//   flock /tmp/bench-core7.lock taskset -c 7 build/benchmarks/reconstruction_bench

#include "reconstruction/cell_tree.hpp"
#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/iso_octree/polygon_triangulator.hpp"
#include "reconstruction/sample_integration.hpp"
#include "reconstruction/texture_renderer.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

namespace {

class SphereTraverser : public isoOctree::Octree<float>::Traverser {
public:
    explicit SphereTraverser(int depth) { cell_.maxDepth = depth; }

    const isoOctree::RootCell* rootCell() override { return &cell_; }
    bool refine(const isoOctree::CellInfo& c, const float*) override {
        const float h = c.width * 0.5f;
        return std::fabs(distance(c.minCorner[0] + h, c.minCorner[1] + h, c.minCorner[2] + h)) <=
               h * 1.75f;
    }
    float cornerValue(const float p[3]) override { return distance(p[0], p[1], p[2]); }

private:
    static float distance(float x, float y, float z) {
        x -= 0.013f;
        y += 0.021f;
        z -= 0.007f;
        return std::sqrt(x * x + y * y + z * z) - 0.3f;
    }

    isoOctree::RootCell cell_;
};

void BM_SphereExtraction(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    std::size_t triangles = 0;
    std::size_t vertices = 0;
    for (auto _ : state) {
        SphereTraverser traverser(depth);
        isoOctree::IsoSurface surface;
        traverser.extract(surface);
        triangles = surface.triangles.size();
        vertices = surface.vertices.size();
        benchmark::DoNotOptimize(surface.triangles.data());
    }
    state.counters["triangles"] = static_cast<double>(triangles);
    state.counters["vertices"] = static_cast<double>(vertices);
    state.counters["triangles_per_s"] =
        benchmark::Counter(static_cast<double>(triangles) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SphereExtraction)->Arg(8)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SphereExtraction)->Arg(10)->Iterations(2)->Unit(benchmark::kMillisecond);

// The surface passes alone (indices, vertices, polygons, triangulation) on a
// tree refined beforehand: the part that compares with marching cubes over a
// volume that already holds its samples.
void BM_SphereSurfaceOnly(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    std::size_t triangles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SphereTraverser traverser(depth);
        auto tree = std::make_unique<isoOctree::Octree<float>>(depth);
        tree->refineNode(tree->root(), isoOctree::NodeKey{}, traverser);
        std::vector<isoOctree::Position> vertices;
        std::vector<isoOctree::IsoPolygon> polygons;
        isoOctree::IsoSurface surface;
        state.ResumeTiming();
        tree->extractSurface(0.0f, vertices, polygons, true);
        isoOctree::triangulatePolygons(vertices, polygons, surface);
        triangles = surface.triangles.size();
        benchmark::DoNotOptimize(surface.triangles.data());
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    state.counters["triangles"] = static_cast<double>(triangles);
    state.counters["triangles_per_s"] =
        benchmark::Counter(static_cast<double>(triangles) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SphereSurfaceOnly)->Arg(8)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SphereSurfaceOnly)->Arg(10)->Iterations(2)->Unit(benchmark::kMillisecond);

// A million points on a sphere of radius 0.5 centred at (0.1, -0.2, 0.3),
// each seen by the nearest of 26 cameras 1.5 from the centre.
const std::vector<reconstruction::SurfacePoint>& spherePoints() {
    static const std::vector<reconstruction::SurfacePoint> points = [] {
        const Eigen::Vector3f centre(0.1f, -0.2f, 0.3f);
        std::vector<Eigen::Vector3f> cameras;
        const float golden = static_cast<float>(M_PI * (3.0 - std::sqrt(5.0)));
        for (int i = 0; i < 26; ++i) {
            const float z = 1.0f - 2.0f * (i + 0.5f) / 26.0f;
            const float r = std::sqrt(1.0f - z * z);
            cameras.push_back(centre + 1.5f * Eigen::Vector3f(std::cos(golden * i) * r,
                                                              std::sin(golden * i) * r, z));
        }
        std::mt19937 rng(1);
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<reconstruction::SurfacePoint> out(1000000);
        for (reconstruction::SurfacePoint& p : out) {
            const Eigen::Vector3f outward = Eigen::Vector3f(n(rng), n(rng), n(rng)).normalized();
            p.position = centre + 0.5f * outward;
            const Eigen::Vector3f* camera = &cameras[0];
            for (const Eigen::Vector3f& c : cameras) {
                if ((c - p.position).squaredNorm() < (*camera - p.position).squaredNorm())
                    camera = &c;
            }
            const Eigen::Vector3f d = p.position - *camera;
            p.distance = d.norm();
            p.viewDirection = d / p.distance;
            p.normal = -outward;
        }
        return out;
    }();
    return points;
}

odometry::ParametersSlam benchParameters() {
    odometry::ParametersSlam parameters;
    // Finest cells of 1/64 on this sphere.
    parameters.denseMinHalfCellSide = 0.01f;
    return parameters;
}

void setSampleCounters(benchmark::State& state, std::size_t points, std::size_t samplesPerPoint) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["points_per_s"] =
        benchmark::Counter(static_cast<double>(points) * iterations, benchmark::Counter::kIsRate);
    state.counters["samples_per_s"] = benchmark::Counter(
        static_cast<double>(points * samplesPerPoint) * iterations, benchmark::Counter::kIsRate);
}

// The point index alone: the cube, the codes and the Morton order.
void BM_CellTreePointIndex(benchmark::State& state) {
    const odometry::ParametersSlam parameters = benchParameters();
    reconstruction::CellTree tree(parameters);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<reconstruction::SurfacePoint> points = spherePoints();
        state.ResumeTiming();
        tree.buildPointIndex(std::move(points));
    }
    setSampleCounters(state, spherePoints().size(), 8);
}
BENCHMARK(BM_CellTreePointIndex)->Iterations(3)->Unit(benchmark::kMillisecond);

// Point index, cells and balancing.
void BM_CellTreeBuild(benchmark::State& state) {
    const odometry::ParametersSlam parameters = benchParameters();
    reconstruction::CellTree tree(parameters);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<reconstruction::SurfacePoint> points = spherePoints();
        state.ResumeTiming();
        tree.buildPointIndex(std::move(points));
        tree.rebuildCells();
    }
    state.counters["cells"] = static_cast<double>(tree.cells().size());
    state.counters["max_level"] = tree.maxLevel();
    state.counters["finest_side"] = tree.cellSide(tree.maxLevel());
    setSampleCounters(state, spherePoints().size(), 8);
}
BENCHMARK(BM_CellTreeBuild)->Iterations(3)->Unit(benchmark::kMillisecond);

// The eight signed-distance samples of every point.
void BM_CellTreeIntegration(benchmark::State& state) {
    const odometry::ParametersSlam parameters = benchParameters();
    reconstruction::CellTree tree(parameters);
    std::mt19937 random(0);
    for (auto _ : state) {
        state.PauseTiming();
        tree.buildPointIndex(spherePoints());
        tree.rebuildCells();
        state.ResumeTiming();
        reconstruction::integrateSurfaceSamples(tree, parameters, random);
    }
    setSampleCounters(state, spherePoints().size(), 8);
}
BENCHMARK(BM_CellTreeIntegration)->Iterations(3)->Unit(benchmark::kMillisecond);

// Both, as one update does them.
void BM_CellTreeBuildAndIntegration(benchmark::State& state) {
    const odometry::ParametersSlam parameters = benchParameters();
    reconstruction::CellTree tree(parameters);
    std::mt19937 random(0);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<reconstruction::SurfacePoint> points = spherePoints();
        state.ResumeTiming();
        tree.buildPointIndex(std::move(points));
        tree.rebuildCells();
        reconstruction::integrateSurfaceSamples(tree, parameters, random);
    }
    setSampleCounters(state, spherePoints().size(), 8);
}
BENCHMARK(BM_CellTreeBuildAndIntegration)->Iterations(3)->Unit(benchmark::kMillisecond);

// Faces of about `range(0)` pixels a side, each blended from its primary
// key frame and one more, in an atlas of 144 key-frame images of 640 x 480.
void BM_RenderFace(benchmark::State& state) {
    const odometry::ParametersSlam parameters;
    auto renderer = reconstruction::createTextureRenderer(parameters);
    cv::Mat rgb(480, 640, CV_8UC3);
    cv::randu(rgb, cv::Scalar::all(0), cv::Scalar::all(255));
    auto bitmap = tavirel::Bitmap::createReference(rgb);
    for (std::int32_t id = 1; id <= 144; ++id)
        renderer->addImage(id, *bitmap);
    renderer->resetTexture();
    const float size = static_cast<float>(state.range(0));
    std::mt19937 rng(2);
    std::uniform_int_distribution<std::int32_t> keyFrame(1, 144);
    std::uniform_real_distribution<float> x(size, 640.0f - 2.0f * size);
    std::uniform_real_distribution<float> y(size, 480.0f - 2.0f * size);
    struct Face {
        reconstruction::FaceUv primary;
        std::vector<reconstruction::TextureView> views;
    };
    std::vector<Face> faces(4096);
    for (Face& f : faces) {
        const float x0 = x(rng);
        const float y0 = y(rng);
        const Eigen::Vector2f corners[3] = {{x0, y0}, {x0 + size, y0}, {x0, y0 + size}};
        f.primary.keyFrameId = keyFrame(rng);
        reconstruction::TextureView first;
        reconstruction::TextureView second;
        first.keyFrameId = f.primary.keyFrameId;
        second.keyFrameId = keyFrame(rng);
        first.score = 0.6f;
        second.score = 0.4f;
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector2f uv(corners[k].x() / 640.0f, 1.0f - corners[k].y() / 480.0f);
            f.primary.uv[k] = uv;
            first.uv[k] = uv;
            second.uv[k] = uv + Eigen::Vector2f(0.01f, -0.01f);
        }
        f.views = {first, second};
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const Face& f = faces[i++ % faces.size()];
        renderer->renderFace(f.primary, f.views);
    }
    const cv::Mat& texture = renderer->texture();
    // The atlas and the texture are the same size.
    state.counters["atlas_MB"] =
        2.0 * static_cast<double>(texture.total() * texture.elemSize()) / (1024.0 * 1024.0);
    state.counters["faces_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderFace)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
