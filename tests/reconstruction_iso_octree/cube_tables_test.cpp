#include "reconstruction/iso_octree/cube_tables.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace isoOctree {
namespace {

using Segments = std::vector<std::array<int, 2>>;

Segments segmentsOf(const SquareCase& c) {
    return Segments(c.segments.begin(), c.segments.begin() + c.count);
}

TEST(CubeTables, AmbiguousSquaresPairByTheirFaceCentre) {
    const CubeTables& t = cubeTables();
    struct Case {
        int index;
        bool full;
        Segments expected;
    };
    const std::vector<Case> cases = {
        {6, false, {{0, 1}, {2, 3}}},  // corners 1 and 2 below
        {6, true, {{0, 1}, {2, 3}}},   // centre above: the below corners stay apart
        {22, true, {{0, 3}, {2, 1}}},  // centre below: joined through the face
        {9, false, {{1, 0}, {3, 2}}},  // corners 0 and 3 below
        {9, true, {{1, 2}, {3, 0}}},
        {25, true, {{1, 0}, {3, 2}}},
        {1, false, {{3, 0}}},
        {17, true, {{3, 0}}},  // an unambiguous square ignores its centre
        {0, false, {}},
        {15, false, {}},
    };
    for (const Case& c : cases) {
        const SquareCase& sq = c.full ? t.fullSquareCases[c.index] : t.squareCases[c.index];
        EXPECT_EQ(segmentsOf(sq), c.expected) << "square case " << c.index << " full " << c.full;
    }
}

TEST(CubeTables, SingleCornerCasesAreOneTriangleOfOppositeOrientation) {
    const CubeTables& t = cubeTables();
    EXPECT_EQ(t.polygonCases[1], PolygonCase({{4, 8, 0}}));
    EXPECT_EQ(t.polygonCases[254], PolygonCase({{8, 4, 0}}));
    EXPECT_TRUE(t.polygonCases[0].empty());
    EXPECT_TRUE(t.polygonCases[255].empty());
    EXPECT_EQ(t.fullPolygonCases.size(), 656u);
    for (std::size_t i = 0; i < t.fullCaseIndex.size(); ++i) {
        ASSERT_GE(t.fullCaseIndex[i], 0) << "full index " << i;
        ASSERT_LT(t.fullCaseIndex[i], 656) << "full index " << i;
    }
    EXPECT_EQ(t.fullCase(1), t.polygonCases[1]);
    EXPECT_EQ(t.fullCase(1 | (0x3f << 8)), t.polygonCases[1]);
    EXPECT_TRUE(t.fullCase(kAllBelowFullIndex).empty());
}

using Vec = std::array<double, 3>;

Vec cornerPoint(int c) {
    return {double(c & 1), double((c >> 1) & 1), double((c >> 2) & 1)};
}

Vec midpoint(int edge) {
    const auto c = edgeCorners(edge);
    const Vec a = cornerPoint(c[0]);
    const Vec b = cornerPoint(c[1]);
    return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
}

Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Every sign-changing edge is used by exactly one polygon, and consecutive
// edges share a face. Orientation: the right-hand normal points from the below
// corners to the others exactly when, on each face, every segment has the
// below end of both its edges on its right (seen from outside the cube).
void expectSoundCase(const PolygonCase& polygons, int corners, const char* table, int index) {
    SCOPED_TRACE(std::string(table) + " index " + std::to_string(index));
    std::multiset<int> used;
    for (const Polygon& polygon : polygons) {
        ASSERT_GE(polygon.size(), 3u);
        for (std::size_t k = 0; k < polygon.size(); ++k) {
            const int e1 = polygon[k];
            const int e2 = polygon[(k + 1) % polygon.size()];
            used.insert(e1);
            const auto c = edgeCorners(e1);
            ASSERT_NE((corners >> c[0]) & 1, (corners >> c[1]) & 1) << "edge " << e1;
            const int f = commonFace(e1, e2);
            ASSERT_NE(f, -1) << "edges " << e1 << ", " << e2;
            Vec outward{0, 0, 0};
            outward[static_cast<std::size_t>(f >> 1)] = (f & 1) ? 1.0 : -1.0;
            const Vec a = midpoint(e1);
            const Vec b = midpoint(e2);
            const Vec right = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, outward);
            for (int e : {e1, e2}) {
                const auto ends = edgeCorners(e);
                const bool firstBelow = ((corners >> ends[0]) & 1) != 0;
                const Vec lo = cornerPoint(firstBelow ? ends[0] : ends[1]);
                const Vec hi = cornerPoint(firstBelow ? ends[1] : ends[0]);
                double towardsBelow = 0;
                for (int i = 0; i < 3; ++i)
                    towardsBelow += right[i] * (lo[i] - hi[i]);
                EXPECT_GT(towardsBelow, 0.0) << "segment " << e1 << " -> " << e2;
            }
        }
    }
    for (int e = 0; e < kEdges; ++e) {
        const auto c = edgeCorners(e);
        const bool change = ((corners >> c[0]) & 1) != ((corners >> c[1]) & 1);
        EXPECT_EQ(used.count(e), change ? 1u : 0u) << "edge " << e;
    }
}

TEST(CubeTables, EveryCaseCrossesSignChangesWithConsistentOrientation) {
    const CubeTables& t = cubeTables();
    for (int i = 0; i < 256; ++i)
        expectSoundCase(t.polygonCases[i], i, "plain", i);
    for (int full = 0; full < kFullIndexCount; ++full) {
        expectSoundCase(t.fullCase(full), full & 255, "full", full);
    }
}

TEST(CubeTables, FaceCentreDecidesOnlyAmbiguousFaces) {
    // Corners 1 and 2 below: face z = 0 is ambiguous. Centre above keeps two
    // corner triangles; centre below joins them into one hexagon.
    const CubeTables& t = cubeTables();
    const int i = (1 << 1) | (1 << 2);
    const int zLow = 1 << (8 + 4);
    EXPECT_EQ(t.fullCase(i).size(), 2u);
    ASSERT_EQ(t.fullCase(i | zLow).size(), 1u);
    EXPECT_EQ(t.fullCase(i | zLow)[0].size(), 6u);
    // Other face bits do not matter for this index.
    EXPECT_EQ(t.fullCaseIndex[i | zLow | (1 << 8)], t.fullCaseIndex[i | zLow]);
}

TEST(CubeConventions, EdgesFacesAndReflections) {
    struct EdgeCase {
        int edge;
        std::array<int, 2> corners;
        std::array<int, 2> faces;
    };
    const std::vector<EdgeCase> edges = {
        {0, {0, 1}, {2, 4}}, {3, {6, 7}, {3, 5}}, {4, {0, 2}, {0, 4}},
        {7, {5, 7}, {1, 5}}, {8, {0, 4}, {0, 2}}, {11, {3, 7}, {1, 3}},
    };
    for (const EdgeCase& e : edges) {
        EXPECT_EQ(edgeCorners(e.edge), e.corners) << "edge " << e.edge;
        EXPECT_EQ(edgeFaces(e.edge), e.faces) << "edge " << e.edge;
    }
    // Reflection maps an edge onto the neighbour's copy of the same line.
    EXPECT_EQ(reflectEdge(0, 2), 1);  // x-edge at y = 0 seen from below in y
    EXPECT_EQ(reflectEdge(0, 4), 2);
    EXPECT_EQ(reflectEdge(0, 0), 0);  // its own axis
    EXPECT_EQ(reflectEdge(9, 0), 8);
    EXPECT_EQ(reflectEdge(9, 3), 11);
    EXPECT_EQ(commonFace(4, 8), 0);
    EXPECT_EQ(commonFace(0, 3), -1);
    // The square edges of every face run between that face's corners.
    for (int f = 0; f < kFaces; ++f) {
        for (int se = 0; se < 4; ++se) {
            const auto sc = squareEdgeCorners(se);
            const auto cc = edgeCorners(faceEdge(f, se));
            const std::set<int> expected = {faceCorner(f, sc[0]), faceCorner(f, sc[1])};
            EXPECT_EQ(std::set<int>(cc.begin(), cc.end()), expected)
                << "face " << f << " edge " << se;
        }
    }
}

}  // namespace
}  // namespace isoOctree
