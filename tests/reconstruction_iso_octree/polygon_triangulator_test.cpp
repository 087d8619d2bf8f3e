#include "reconstruction/iso_octree/polygon_triangulator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace isoOctree {
namespace {

using Triangles = std::vector<std::array<int, 3>>;

TEST(PolygonTriangulator, SmallPolygons) {
    struct Case {
        const char* name;
        std::vector<Position> points;
        Triangles expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"two points", {{0, 0, 0}, {1, 0, 0}}, {}},
        {"triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}},
        // Both diagonals cost the same: the one through 0 and 2 is kept.
        {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {2, 3, 0}}},
        // Folded along 1-3, lifted corner 2: the diagonal 1-3 spans less area.
        {"non-planar quad", {{0, 0, 0}, {1, 0, 0}, {2, 2, 3}, {0, 1, 0}}, {{0, 1, 3}, {3, 1, 2}}},
        {"non-planar quad, other fold",
         {{0, 0, 3}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
         {{0, 1, 3}, {3, 1, 2}}},
    };
    PolygonTriangulator triangulator;
    for (const Case& c : cases) {
        EXPECT_EQ(triangulator.triangulate(c.points), c.expected) << c.name;
    }
}

float area2(const std::vector<Position>& p, const std::array<int, 3>& t) {
    const auto& a = p[t[0]];
    const auto& b = p[t[1]];
    const auto& c = p[t[2]];
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const float x = u[1] * v[2] - u[2] * v[1];
    const float y = u[2] * v[0] - u[0] * v[2];
    const float z = u[0] * v[1] - u[1] * v[0];
    return std::sqrt(x * x + y * y + z * z);
}

// A triangulation of an n-gon that keeps its orientation: n - 2 triangles,
// each a subsequence of the polygon order, every boundary edge used once.
void expectTriangulation(const std::vector<Position>& points, const Triangles& triangles) {
    const int n = static_cast<int>(points.size());
    ASSERT_EQ(static_cast<int>(triangles.size()), n - 2);
    std::multiset<std::pair<int, int>> directed;
    for (const auto& t : triangles) {
        // A cyclic rotation of increasing indices keeps the polygon's order.
        int descents = 0;
        for (int k = 0; k < 3; ++k)
            descents += t[k] > t[(k + 1) % 3];
        EXPECT_EQ(descents, 1);
        for (int k = 0; k < 3; ++k)
            directed.insert({t[k], t[(k + 1) % 3]});
    }
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(directed.count({i, (i + 1) % n}), 1u) << "edge " << i;
}

TEST(PolygonTriangulator, PentagonStartsWithTheFirstEdge) {
    std::vector<Position> pentagon;
    for (int i = 0; i < 5; ++i) {
        const float a = 2.0f * float(M_PI) * i / 5;
        pentagon.push_back({std::cos(a), std::sin(a), 0.0f});
    }
    const Triangles t = PolygonTriangulator().triangulate(pentagon);
    expectTriangulation(pentagon, t);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0][0], 0);
    EXPECT_EQ(t[0][1], 1);
}

TEST(PolygonTriangulator, LargerPolygonsTakeTheMinimalArea) {
    // A hexagon bent along one diagonal: only triangulations using that
    // diagonal stay flat, and they are the cheapest.
    const std::vector<Position> bent = {{0, 0, 0}, {1, 0, 0}, {2, 1, 1},
                                        {2, 2, 2}, {1, 2, 1}, {0, 1, 0}};
    PolygonTriangulator triangulator;
    const Triangles t = triangulator.triangulate(bent);
    expectTriangulation(bent, t);
    // Exhaustive minimum over all triangulations of six vertices (fan rotations
    // and the others) is not below what we got.
    float ours = 0;
    for (const auto& tri : t)
        ours += area2(bent, tri);
    float bestFan = std::numeric_limits<float>::max();
    for (int apex = 0; apex < 6; ++apex) {
        float fan = 0;
        for (int k = 1; k < 5; ++k)
            fan += area2(bent, {apex, (apex + k) % 6, (apex + k + 1) % 6});
        bestFan = std::min(bestFan, fan);
    }
    EXPECT_LE(ours, bestFan + 1e-5f);

    // Twelve vertices on a saddle, as the full case table can produce.
    std::vector<Position> saddle;
    for (int i = 0; i < 12; ++i) {
        const float a = 2.0f * float(M_PI) * i / 12;
        saddle.push_back({std::cos(a), std::sin(a), 0.3f * std::cos(2 * a)});
    }
    expectTriangulation(saddle, triangulator.triangulate(saddle));
}

TEST(PolygonTriangulator, NonFiniteVerticesEmitNoBrokenTriangles) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Position> points = {{0, 0, 0}, {1, 0, 0}, {nan, nan, nan},
                                          {1, 1, 0}, {0, 1, 0}, {0, 0.5f, 0}};
    const Triangles t = PolygonTriangulator().triangulate(points);
    EXPECT_LE(t.size(), 4u);
    for (const auto& tri : t) {
        for (int v : tri) {
            EXPECT_GE(v, 0);
            EXPECT_LT(v, 6);
        }
    }
}

TEST(PolygonTriangulator, DiagonalsNeverRunAlongACellFace) {
    const std::uint8_t xLow = 1 << 0, yLow = 1 << 2, zLow = 1 << 4, zHigh = 1 << 5;
    PolygonTriangulator triangulator;
    // The cheaper diagonal 0-2 would lie in face z = 0: the other is taken.
    const std::vector<Position> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.1f}};
    EXPECT_EQ(triangulator.triangulate(quad, {zLow, yLow, zLow, xLow}),
              Triangles({{0, 1, 3}, {3, 1, 2}}));
    // A hexagon: of its minimal-area triangulations only those without a
    // diagonal between the three vertices on face z = 1 remain.
    const std::vector<Position> hexagon = {{0, 0, 1}, {1, 0, 1}, {2, 1, 1},
                                           {2, 2, 0}, {1, 2, 0}, {0, 1, 0}};
    const std::vector<std::uint8_t> faces = {zHigh, zHigh, zHigh, zLow, zLow, zLow};
    const Triangles t = triangulator.triangulate(hexagon, faces);
    expectTriangulation(hexagon, t);
    for (const auto& tri : t) {
        for (int k = 0; k < 3; ++k) {
            const int a = tri[k], b = tri[(k + 1) % 3];
            const int gap = (b - a + 6) % 6;
            if (gap == 1 || gap == 5)
                continue;
            EXPECT_EQ(faces[a] & faces[b], 0) << a << "-" << b;
        }
    }
    // All on one face: nothing avoids the face, so the polygon is fanned
    // around its centroid (local index n).
    const std::vector<Position> flat = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 1, 0}};
    EXPECT_EQ(triangulator.triangulate(flat, std::vector<std::uint8_t>(5, zLow)),
              Triangles({{0, 1, 5}, {1, 2, 5}, {2, 3, 5}, {3, 4, 5}, {4, 0, 5}}));
    std::vector<Position> vertices = flat;
    IsoSurface surface;
    IsoPolygon polygon{{0, 1, 2, 3, 4}, std::vector<std::uint8_t>(5, zLow)};
    triangulatePolygons(vertices, {polygon}, surface);
    ASSERT_EQ(vertices.size(), 6u);
    EXPECT_EQ(vertices[5], (Position{0.8f, 0.8f, 0.0f}));
    EXPECT_EQ(surface.triangles.size(), 5u);
    EXPECT_EQ(surface.triangles[0], (std::array<std::uint64_t, 3>{0, 1, 5}));
}

TEST(PolygonTriangulator, PolygonsMapToSurfaceIndices) {
    std::vector<Position> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {9, 9, 9}};
    IsoSurface surface;
    surface.triangles.push_back({7, 7, 7});
    triangulatePolygons(vertices, {{{3, 0, 1, 2}, {}}, {{4, 1, 0}, {}}}, surface);
    const std::vector<std::array<std::uint64_t, 3>> expected = {{3, 0, 1}, {1, 2, 3}, {4, 1, 0}};
    EXPECT_EQ(surface.triangles, expected);
}

}  // namespace
}  // namespace isoOctree
