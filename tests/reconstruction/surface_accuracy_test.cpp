// Surfaces extracted from the cell tree's signed-distance field, against the
// shapes the points were sampled from.
//
// Behind an observed surface the field is negative only as deep as the
// inside samples reach; the cells beyond keep their initial positive value,
// so a second, inward-facing shell appears about two cells behind every
// surface. Its faces point away from the cameras, against the local surface
// estimate, and the mesh update drops every face none of whose vertices
// agrees with that estimate; the accuracy is measured on the faces that face
// the cameras.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "reconstruction/cell_tree.hpp"
#include "reconstruction/sample_integration.hpp"
#include "tests/reconstruction/scenes.hpp"

namespace {

using reconstruction::CellTree;
using reconstruction::SurfacePoint;

struct Extraction {
    isoOctree::IsoSurface surface;
    // Vertices of the triangles whose normal agrees with the local surface
    // estimate.
    std::vector<bool> facing;
    std::size_t facingTriangles = 0;
    float finestSide = 0.0f;
    int maxLevel = 0;
    std::string messages;
};

Extraction extract(const odometry::ParametersSlam& parameters, std::vector<SurfacePoint> points) {
    CellTree tree(parameters);
    tree.buildPointIndex(std::move(points));
    tree.rebuildCells();
    std::mt19937 random(0);
    reconstruction::integrateSurfaceSamples(tree, parameters, random);
    Extraction e;
    testing::internal::CaptureStderr();
    tree.extract(e.surface);
    e.messages = testing::internal::GetCapturedStderr();
    e.maxLevel = tree.maxLevel();
    e.finestSide = tree.cellSide(tree.maxLevel());
    e.facing.assign(e.surface.vertices.size(), false);
    const auto vertex = [&](std::uint64_t i) {
        const auto& v = e.surface.vertices[i];
        return Eigen::Vector3f(v[0], v[1], v[2]);
    };
    for (const auto& t : e.surface.triangles) {
        const Eigen::Vector3f p0 = vertex(t[0]);
        const Eigen::Vector3f f = (vertex(t[1]) - p0).cross(vertex(t[2]) - p0);
        const Eigen::Vector3f centroid = (p0 + vertex(t[1]) + vertex(t[2])) / 3.0f;
        Eigen::Vector3f normal;
        Eigen::Vector3f point;
        if (!tree.estimateSurface(centroid, normal, point) || !(f.dot(normal) > 0.0f))
            continue;
        ++e.facingTriangles;
        for (const std::uint64_t i : t)
            e.facing[i] = true;
    }
    return e;
}

struct Distances {
    double mean = 0.0;
    double max = 0.0;
    std::size_t counted = 0;
};

Distances measure(const Extraction& e, const std::function<bool(const Eigen::Vector3f&)>& counts,
                  const std::function<double(const Eigen::Vector3f&)>& distance) {
    Distances d;
    for (std::size_t i = 0; i < e.surface.vertices.size(); ++i) {
        const auto& v = e.surface.vertices[i];
        const Eigen::Vector3f p(v[0], v[1], v[2]);
        if (!e.facing[i] || !counts(p))
            continue;
        const double cells = std::fabs(distance(p)) / e.finestSide;
        d.mean += cells;
        d.max = std::max(d.max, cells);
        ++d.counted;
    }
    d.mean /= std::max<std::size_t>(d.counted, 1);
    return d;
}

void report(const char* shape, float minHalfSide, const Extraction& e, const Distances& d) {
    std::printf(
        "[ figures  ] %s, minimum half side %.3f: level %d, finest side %.4f, %zu triangles "
        "(%zu facing the cameras), %zu vertices measured, distance to the truth mean %.4f max "
        "%.4f finest sides\n",
        shape, minHalfSide, e.maxLevel, e.finestSide, e.surface.triangles.size(), e.facingTriangles,
        d.counted, d.mean, d.max);
}

TEST(SurfaceAccuracy, PlaneSeenFromBelow) {
    reconstructionTest::PlaneScene scene;
    scene.slope = 0.15f;
    for (const float minHalfSide : {0.05f, 0.025f}) {
        SCOPED_TRACE(minHalfSide);
        odometry::ParametersSlam parameters;
        parameters.denseMinHalfCellSide = minHalfSide;
        const int count = minHalfSide < 0.04f ? 160000 : 40000;
        const Extraction e = extract(parameters, reconstructionTest::planePoints(scene, count, 1));
        EXPECT_EQ(e.messages, "");
        // Away from the patch's rim, where the surface ends.
        const float inner = scene.half - 2.0f * e.finestSide;
        const Distances d = measure(
            e,
            [&](const Eigen::Vector3f& p) {
                return std::fabs(p.x() - scene.centre.x()) < inner &&
                       std::fabs(p.y() - scene.centre.y()) < inner;
            },
            [&](const Eigen::Vector3f& p) { return scene.distance(p); });
        report("plane", minHalfSide, e, d);
        EXPECT_GT(d.counted, 50u);
        EXPECT_LT(d.mean, 0.25);
    }
}

TEST(SurfaceAccuracy, SphereSeenFromOutside) {
    const reconstructionTest::SphereScene scene;
    for (const float minHalfSide : {0.05f, 0.025f}) {
        SCOPED_TRACE(minHalfSide);
        odometry::ParametersSlam parameters;
        parameters.denseMinHalfCellSide = minHalfSide;
        const int count = minHalfSide < 0.04f ? 200000 : 60000;
        const Extraction e = extract(parameters, reconstructionTest::spherePoints(scene, count, 2));
        EXPECT_EQ(e.messages, "");
        const Distances d = measure(
            e, [](const Eigen::Vector3f&) { return true; },
            [&](const Eigen::Vector3f& p) { return (p - scene.centre).norm() - scene.radius; });
        report("sphere", minHalfSide, e, d);
        EXPECT_GT(d.counted, 1000u);
        EXPECT_LT(d.mean, 0.25);
    }
}

// Kilometres from the origin a float position is off by more than a
// finest-grid unit of the cell tree; the octree's corners must still find
// their corner of the tree.
TEST(SurfaceAccuracy, FarFromTheOrigin) {
    reconstructionTest::PlaneScene scene;
    scene.centre = Eigen::Vector2f(1500.37f, -2500.81f);
    scene.height = 700.29f;
    scene.half = 0.45f;
    scene.slope = 0.15f;
    odometry::ParametersSlam parameters;
    const Extraction e = extract(parameters, reconstructionTest::planePoints(scene, 40000, 3));
    EXPECT_EQ(e.messages, "");
    const float inner = scene.half - 2.0f * e.finestSide;
    const Distances d = measure(
        e,
        [&](const Eigen::Vector3f& p) {
            return std::fabs(p.x() - scene.centre.x()) < inner &&
                   std::fabs(p.y() - scene.centre.y()) < inner;
        },
        [&](const Eigen::Vector3f& p) { return scene.distance(p); });
    report("plane 2.9 km from the origin", parameters.denseMinHalfCellSide, e, d);
    EXPECT_GT(d.counted, 50u);
    EXPECT_LT(d.mean, 0.25);
}

}  // namespace
