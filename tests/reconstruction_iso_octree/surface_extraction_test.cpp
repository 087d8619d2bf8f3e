/*
 * Extracts iso-surfaces from fields given as functions and checks the meshes that come out. A test
 * builds a traverser from a root cell, a field and a refine rule, calls extract, then looks at
 * vertices, triangles, edge topology or the text captured from stderr. Negative field values are
 * the inside, and triangles must face away from it. Two tests work on the octree itself, because
 * they have to alter it between refinement and the later steps.
 */
#include "analytic_traverser.hpp"
#include "reconstruction/iso_octree/cube_tables.hpp"
#include "reconstruction/iso_octree/polygon_triangulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace isoOctreeTest {
namespace {

using isoOctree::NodeKey;
using isoOctree::Position;
using Octree = isoOctree::Octree<float>;

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(SurfaceExtraction, NoSignChangeGivesAnEmptySurface) {
    struct Case {
        const char* name;
        float value;
        RefineRule rule;
    };
    // No corner differs in sign from another in these cases, whatever the shape of the tree. The
    // case at 0.0 pins down that a field lying exactly on the iso-value counts as one side and
    // gives no crossing.
    const std::vector<Case> cases = {
        {"above, uniform", 1.0f, always},
        {"below, uniform", -1.0f, always},
        {"on the iso-value", 0.0f, always},
        {"below, adaptive", -2.0f, [](const CellInfo& c, const float*) { return c.x % 2 == 0; }},
    };
    for (const Case& c : cases) {
        AnalyticTraverser t(
            unitRoot(3), [v = c.value](float, float, float) { return v; }, c.rule);
        IsoSurface surface;
        // A stale vertex and triangle go in first: only an extract that clears its output can pass
        // the emptiness checks below.
        surface.vertices.push_back({1, 2, 3});
        surface.triangles.push_back({0, 0, 0});
        testing::internal::CaptureStderr();
        t.extract(surface);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
        EXPECT_TRUE(surface.vertices.empty()) << c.name;
        EXPECT_TRUE(surface.triangles.empty()) << c.name;
    }
}

TEST(SurfaceExtraction, SingleCornerLeafGivesOneTriangleFacingAwayFromIt) {
    RootCell cell;
    cell.centre[0] = 10.0f;
    cell.edgeLength = 2.0f;
    cell.maxDepth = 0;
    // Only corner 0 (the minimum corner, at (9, -1, -1)) is below zero.
    AnalyticTraverser t(
        cell, [](float x, float y, float z) { return (x - 10.0f) + y + z + 2.0f; }, never);
    IsoSurface surface;
    t.extract(surface);
    ASSERT_EQ(surface.triangles.size(), 1u);
    ASSERT_EQ(surface.vertices.size(), 3u);
    // Vertices are made in edge order (0, 4, 8); the polygon runs 4, 8, 0.
    EXPECT_EQ(surface.triangles[0], (std::array<std::uint64_t, 3>{1, 2, 0}));
    // The field is -1 at corner 0 and 1 at its three neighbours, for example (11 - 10) - 1 - 1 + 2
    // = 1, so each crossing falls on the middle of its edge. These numbers are exact in float,
    // which permits comparing without a tolerance.
    const std::vector<std::array<float, 3>> onEdges = {
        {10.0f, -1.0f, -1.0f}, {9.0f, 0.0f, -1.0f}, {9.0f, -1.0f, 0.0f}};
    EXPECT_EQ(surface.vertices, onEdges);
    const auto& a = surface.vertices[1];
    const auto& b = surface.vertices[2];
    const auto& c = surface.vertices[0];
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // With u = (0, -1, 1) and v = (1, -1, 0) this is (1, 1, 1), and the dot product below is 3.
    // Swapping two indices of the triangle would give -3.
    const float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                        u[0] * v[1] - u[1] * v[0]};
    // From corner 0 towards the triangle.
    EXPECT_GT(n[0] * 1.0f + n[1] * 1.0f + n[2] * 1.0f, 0.0f);
}

struct Shape {
    const char* name;
    Field field;
    double volume;
    double volumeTolerance;  // relative
};

Shape sphereShape() {
    const float r = 0.3f;
    return {"sphere", sphere(0.013f, -0.021f, 0.007f, r), 4.0 / 3.0 * M_PI * r * r * r, 0.01};
}

std::vector<Shape> closedShapes() {
    const float R = 0.25f;
    const float r = 0.1f;
    // Both the radius and the distance of each centre from x = 0, so the two spheres meet in the
    // single point (0, 0.011, 0). They share no volume, and the sum of both is the true value.
    const float s = 0.17f;
    return {
        sphereShape(),
        {"torus",
         [=](float x, float y, float z) {
             // Distance in the xy plane from the circle in the middle of the tube; the next line
             // combines it with z. At (0.25, 0, 0) q is 0 and the field is -0.1.
             const float q = std::sqrt(x * x + y * y) - R;
             return std::sqrt(q * q + z * z) - r;
         },
         2.0 * M_PI * M_PI * R * r * r, 0.02},
        {"two touching spheres",
         [=, a = sphere(-s, 0.011f, 0.0f, s), b = sphere(s, 0.011f, 0.0f, s)](
             float x, float y, float z) { return std::min(a(x, y, z), b(x, y, z)); },
         2.0 * 4.0 / 3.0 * M_PI * s * s * s, 0.02},
    };
}

// Finest near the surface; in the half x < 0 two levels coarser, so that the
// surface crosses leaves of different depths there.
RefineRule nearSurfaceWithDepthChange(Field field, int coarse) {
    const RefineRule near = nearSurface(field);
    return [=](const CellInfo& c, const float* v) {
        // Holds for cells lying wholly in x <= 0. With coarse = 5 in a tree of depth 7 they stop
        // at a side of 1/32, while cells across the plane may go on to 1/128, so leaves of
        // different sizes meet at x = 0.
        if (c.minCorner[0] + c.width <= 0.0f && c.depth >= coarse)
            return false;
        return near(c, v);
    };
}

void expectClosed(const IsoSurface& s, const std::string& name) {
    const MeshTopology t = topology(s);
    // An empty mesh has no bad edges, so without this check it would pass as closed.
    EXPECT_GT(t.edges, 0u) << name;
    EXPECT_EQ(t.nonManifoldEdges, 0u) << name;
    EXPECT_EQ(t.inconsistentEdges, 0u) << name;
}

TEST(SurfaceExtraction, ClosedShapesAreWatertightAndOutwardOriented) {
    for (const Shape& shape : closedShapes()) {
        for (bool depthChange : {false, true}) {
            const int depth = 7;
            AnalyticTraverser t(unitRoot(depth), shape.field,
                                depthChange ? nearSurfaceWithDepthChange(shape.field, 5)
                                            : nearSurface(shape.field));
            IsoSurface surface;
            testing::internal::CaptureStderr();
            t.extract(surface);
            const std::string err = testing::internal::GetCapturedStderr();
            const std::string name =
                std::string(shape.name) + (depthChange ? ", depth change" : "");
            EXPECT_EQ(err, "") << name;
            expectClosed(surface, name);
            // The volume is signed, so the ratio below tests orientation too: a closed mesh wound
            // inwards would come out near -1 instead of 1.
            const double volume = signedVolume(surface);
            std::printf("%-34s %8zu triangles, volume %.6f (true %.6f, %+.3f %%)\n", name.c_str(),
                        surface.triangles.size(), volume, shape.volume,
                        100.0 * (volume / shape.volume - 1.0));
            // Leaves two levels coarser have sides four times as long and follow the curve less
            // closely, hence the wider limit: 3 % instead of 1 % for the sphere.
            EXPECT_NEAR(volume / shape.volume, 1.0,
                        depthChange ? 3 * shape.volumeTolerance : shape.volumeTolerance)
                << name;
        }
    }
}

TEST(SurfaceExtraction, SphereVerticesLieOnTheSurface) {
    const float r = 0.3f;
    const float cx = 0.013f, cy = -0.021f, cz = 0.007f;
    for (int depth : {5, 7, 8}) {
        const Field f = sphere(cx, cy, cz, r);
        AnalyticTraverser t(unitRoot(depth), f, nearSurface(f));
        IsoSurface surface;
        t.extract(surface);
        ASSERT_FALSE(surface.vertices.empty());
        const double cellSide = 1.0 / double(1 << depth);
        double sum = 0.0, worst = 0.0;
        for (const auto& v : surface.vertices) {
            const double d =
                std::fabs(std::sqrt((v[0] - cx) * (v[0] - cx) + (v[1] - cy) * (v[1] - cy) +
                                    (v[2] - cz) * (v[2] - cz)) -
                          r) /
                cellSide;
            sum += d;
            worst = std::max(worst, d);
        }
        std::printf(
            "sphere depth %d: %zu vertices, distance to the surface in finest cell sides: "
            "mean %.5f, max %.5f\n",
            depth, surface.vertices.size(), sum / double(surface.vertices.size()), worst);
        EXPECT_LT(worst, 0.02) << "depth " << depth;
        expectClosed(surface, "sphere depth " + std::to_string(depth));
    }
}

// Seeded blobs inside the cube, so that the zero set stays off its boundary.
Field randomField(std::mt19937& rng) {
    // These ranges keep the field positive on the boundary. A centre is at least 0.28 from a face,
    // where the widest blob, 0.12, has faded to exp(-5.44), about 0.0043. Six of weight 1 add up
    // to less than 0.03, far below the 0.3 they are subtracted from. Redo this sum before widening
    // a range.
    std::uniform_real_distribution<float> centre(-0.22f, 0.22f);
    std::uniform_real_distribution<float> width(0.04f, 0.12f);
    std::uniform_real_distribution<float> weight(0.4f, 1.0f);
    std::uniform_int_distribution<int> count(1, 6);
    struct Blob {
        float c[3];
        float inv;
        float w;
    };
    std::vector<Blob> blobs(static_cast<std::size_t>(count(rng)));
    for (Blob& b : blobs) {
        for (float& c : b.c)
            c = centre(rng);
        const float s = width(rng);
        b.inv = 1.0f / (s * s);
        b.w = weight(rng);
    }
    return [blobs](float x, float y, float z) {
        float g = 0.0f;
        for (const Blob& b : blobs) {
            const float d = (x - b.c[0]) * (x - b.c[0]) + (y - b.c[1]) * (y - b.c[1]) +
                            (z - b.c[2]) * (z - b.c[2]);
            g += b.w * std::exp(-d * b.inv);
        }
        return 0.3f - g;
    };
}

RefineRule randomRule(unsigned seed, float probability) {
    // Shared for two reasons: the lambda's call operator is const and could not advance a
    // generator captured by value, and copies of the rule draw from one sequence instead of each
    // repeating it.
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, probability](const CellInfo& c, const float*) {
        // Cells at depth 0 and 1 split without a draw, which guarantees two levels. Deeper ones
        // split at random, so the tree depends on the order in which cells are asked about.
        return c.depth < 2 || std::bernoulli_distribution(probability)(*rng);
    };
}

TEST(SurfaceExtraction, RandomFieldsOnRandomTreesAreWatertight) {
    std::size_t triangles = 0, messages = 0, failed = 0;
    for (unsigned seed = 1; seed <= 1000; ++seed) {
        std::mt19937 rng(seed);
        const Field f = randomField(rng);
        const int depth = 3 + static_cast<int>(seed % 4);
        AnalyticTraverser t(unitRoot(depth), f, randomRule(seed, 0.55f));
        IsoSurface surface;
        testing::internal::CaptureStderr();
        t.extract(surface);
        const std::string err = testing::internal::GetCapturedStderr();
        messages += countOf(err, "IsoOctree");
        const MeshTopology topo = topology(surface);
        triangles += surface.triangles.size();
        // Unlike expectClosed this accepts a mesh without edges, because a sparse random tree can
        // miss the blobs altogether.
        const bool ok = topo.nonManifoldEdges == 0 && topo.inconsistentEdges == 0;
        // The counter moves only for failed seeds, because && stops when ok is true. Five are
        // described in full; later ones still show up in the total checked after the loop.
        if (!ok && ++failed <= 5) {
            ADD_FAILURE() << "seed " << seed << ": " << topo.nonManifoldEdges << " non-manifold, "
                          << topo.inconsistentEdges << " inconsistent of " << topo.edges
                          << " edges\n"
                          << err;
        }
        for (const auto& v : surface.vertices) {
            for (float c : v) {
                ASSERT_GE(c, -0.5f);
                ASSERT_LE(c, 0.5f);
            }
        }
    }
    std::printf("1000 random fields: %zu triangles, %zu failed, %zu messages\n", triangles, failed,
                messages);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(messages, 0u);
}

TEST(SurfaceExtraction, RepeatedExtractionsAreIdentical) {
    std::mt19937 rng(42);
    const Field f = randomField(rng);
    IsoSurface first, second;
    // Each traverser gets its own rule with seed 9. Sharing one would let the second extraction
    // carry on in the random sequence and build another tree.
    AnalyticTraverser a(unitRoot(6), f, randomRule(9, 0.6f));
    AnalyticTraverser b(unitRoot(6), f, randomRule(9, 0.6f));
    a.extract(first);
    b.extract(second);
    ASSERT_FALSE(first.triangles.empty());
    EXPECT_EQ(first.triangles, second.triangles);
    EXPECT_EQ(first.vertices, second.vertices);
    // The same traverser again, into a surface that already holds a mesh.
    AnalyticTraverser c(unitRoot(6), f, randomRule(9, 0.6f));
    c.extract(second);
    EXPECT_EQ(first.triangles, second.triangles);
    EXPECT_EQ(first.vertices, second.vertices);
}

TEST(CubeTableBuild, HappensOnceWhenTwoThreadsExtractAtOnce) {
    // The count belongs to the process, so it depends on whether an earlier test has already
    // extracted a surface. The check after the joins therefore asks for a total of 1, not for an
    // increase by 1.
    const std::size_t before = isoOctree::cubeTableBuildCount();
    const Field f = sphereShape().field;
    IsoSurface surfaces[2];
    std::vector<std::thread> threads;
    for (IsoSurface& s : surfaces) {
        threads.emplace_back([&f, &s] {
            AnalyticTraverser t(unitRoot(5), f, nearSurface(f));
            t.extract(s);
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(isoOctree::cubeTableBuildCount(), 1u);
    if (before == 0)
        std::printf("tables built by the first extraction\n");
    EXPECT_FALSE(surfaces[0].triangles.empty());
    EXPECT_EQ(surfaces[0].triangles, surfaces[1].triangles);
    EXPECT_EQ(surfaces[0].vertices, surfaces[1].vertices);
}

TEST(SurfaceExtraction, DeepestSupportedTreeKeepsItsVerticesApart) {
    // A sphere a few cells wide at depth 20 near the far corner of the cube,
    // where corner coordinates need all 21 bits.
    const int depth = isoOctree::kMaxSupportedDepth;
    const double h = 1.0 / double(1 << depth);
    RootCell cell = unitRoot(depth);
    // Puts the cube's far corner 7.3 cells beyond the origin on each axis, as 0.5 - (0.5 - 7.3 h)
    // = 7.3 h. The sphere of radius 3.2 h around the origin ends 4.1 cells short of those faces,
    // and its vertices have coordinates close to zero, where floats are finest.
    for (float& c : cell.centre)
        c = static_cast<float>(-(0.5 - 7.3 * h));
    const float r = static_cast<float>(3.2 * h);
    const Field f = sphere(0.0f, 0.0f, 0.0f, r);
    AnalyticTraverser t(cell, f, nearSurface(f));
    IsoSurface surface;
    testing::internal::CaptureStderr();
    t.extract(surface);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expectClosed(surface, "depth 20");
    EXPECT_GT(surface.triangles.size(), 50u);
    for (const auto& v : surface.vertices) {
        const double d = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
        // Float unit-cube coordinates resolve 1/16 of a cell at this depth.
        EXPECT_NEAR(d, r, 0.3 * h);
    }
}

TEST(SurfaceExtraction, MissingCornerValuesAreReportedAndTheExtractionCompletes) {
    // Subdividing a leaf after refinement leaves its new corners without
    // values: each is reported, taken as 1.0, and a surface still comes out.
    const Field f = sphereShape().field;
    AnalyticTraverser t(unitRoot(4), f,
                        [](const CellInfo& c, const float*) { return c.depth < 3; });
    Octree tree(4);
    tree.refineNode(tree.root(), NodeKey{}, t);
    NodeKey key;
    // The key travels with the leaf, so the same one must be handed through the whole walk. A
    // hundred steps stay within the 512 leaves of a uniform tree of depth 3.
    isoOctree::OctNode* leaf = tree.root().firstLeaf(key);
    for (int i = 0; i < 100 && leaf != nullptr; ++i)
        leaf = leaf->nextLeaf(&tree.root(), key);
    ASSERT_NE(leaf, nullptr);
    leaf->initChildren();
    std::vector<Position> vertices;
    std::vector<isoOctree::IsoPolygon> polygons;
    testing::internal::CaptureStderr();
    tree.extractSurface(0.0f, vertices, polygons, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(countOf(err, "IsoOctree WARNING: Could not find value "), 0u);
    // As many warnings as line breaks: stderr holds this warning and nothing else.
    EXPECT_EQ(countOf(err, "IsoOctree WARNING: Could not find value "), countOf(err, "\n"));
    EXPECT_FALSE(polygons.empty());
    IsoSurface surface;
    isoOctree::triangulatePolygons(vertices, polygons, surface);
    EXPECT_FALSE(surface.triangles.empty());
}

TEST(SurfaceExtraction, InconsistentIndicesAreReportedNotFollowed) {
    // An interior node claiming a crossing that none of its children carries:
    // root finding reports it and fails instead of inventing a vertex.
    AnalyticTraverser t(
        unitRoot(2), [](float, float, float) { return 1.0f; }, always);
    Octree tree(2);
    tree.refineNode(tree.root(), NodeKey{}, t);
    // Comes before the false index is planted, since this call sets the indices itself.
    tree.setMCIndices(0.0f, true);
    // Bit 0 alone says that only corner 0 is below the iso-value, which claims a crossing on edge
    // 0, the one asked for below. The field is 1 everywhere, so no child can back the claim.
    tree.root().mcIndex = 1;
    isoOctree::EdgeRoot root;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tree.findEdgeRoot(&tree.root(), NodeKey{}, 0, root));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "IsoOctree ERROR: Failed to find root index\n");
}

TEST(SurfaceExtraction, MissingRootCellGivesAnEmptySurface) {
    struct NoRoot : Traverser {
        const RootCell* rootCell() override { return nullptr; }
        bool refine(const CellInfo&, const float*) override { return true; }
        float cornerValue(const float*) override { return -1.0f; }
    } traverser;
    IsoSurface surface;
    // The stale vertex has to go even though extraction stops early: the error path must clear the
    // output too.
    surface.vertices.push_back({0, 0, 0});
    testing::internal::CaptureStderr();
    traverser.extract(surface);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "IsoOctree ERROR: No root cell\n");
    EXPECT_TRUE(surface.vertices.empty());
}

}  // namespace
}  // namespace isoOctreeTest
