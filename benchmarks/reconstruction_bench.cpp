// Iso-surface extraction over the adaptive octree: a sphere of radius 0.3 in
// the unit cube, refined to the finest depth wherever the surface may pass.
// Reports the time of one whole extraction (refinement, both passes and the
// triangulation) and triangles per second.
//   flock /tmp/core7.lock taskset -c 7 build/benchmarks/reconstruction_bench

#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/iso_octree/polygon_triangulator.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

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

}  // namespace
