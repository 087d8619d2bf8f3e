#ifndef TAVIREL_RECONSTRUCTION_ISO_OCTREE_CUBE_TABLES_HPP
#define TAVIREL_RECONSTRUCTION_ISO_OCTREE_CUBE_TABLES_HPP

// Cube conventions and the case tables of the iso-surface extraction.
//
// Corner c = x + 2y + 4z. Edge e = 4·o + k runs along axis o; k holds its
// offsets in the two other axes (bit 0 the lower axis, bit 1 the higher).
// Face f = 2·a + s has normal axis a and side s. Each face is also seen as a
// square with corners j = u + 2v and counter-clockwise edges 0..3.
//
// The tables are derived from these rules on first use (`cubeTables`), once
// per process and safely from any thread, and are never changed afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace isoOctree {

constexpr int kCorners = 8;
constexpr int kEdges = 12;
constexpr int kFaces = 6;
// Marching-cubes index bits: corners 0..7, then face centres 8..13.
constexpr int kFullIndexCount = 1 << 14;
constexpr std::int32_t kAllBelowFullIndex = 0x3fff;

constexpr int edgeAxis(int edge) {
    return edge >> 2;
}
// The lower and the higher of the two axes other than `axis`.
constexpr int firstOtherAxis(int axis) {
    return axis == 0 ? 1 : 0;
}
constexpr int secondOtherAxis(int axis) {
    return axis == 2 ? 1 : 2;
}
constexpr int cornerOffset(int corner, int axis) {
    return (corner >> axis) & 1;
}

// The two corners of an edge, low end first.
std::array<int, 2> edgeCorners(int edge);
// The two faces an edge lies on, in the order the extraction tries them.
std::array<int, 2> edgeFaces(int edge);
// The first face of `e1` that is also a face of `e2`, or -1.
int commonFace(int e1, int e2);
// The same geometric edge as seen from the neighbour across `face`.
int reflectEdge(int edge, int face);
// Cube corner of square corner j of a face.
int faceCorner(int face, int squareCorner);
// Cube edge of square edge (0..3) of a face.
int faceEdge(int face, int squareEdge);
// Square corners of a square edge, in its direction.
std::array<int, 2> squareEdgeCorners(int squareEdge);

struct SquareCase {
    std::int32_t count = 0;
    // (entry edge, exit edge) of each segment, square edge indices.
    std::array<std::array<int, 2>, 2> segments{};
};

using Polygon = std::vector<int>;
using PolygonCase = std::vector<Polygon>;

struct CubeTables {
    // Indexed by the 4-bit square case (bit j: square corner j below).
    std::array<SquareCase, 16> squareCases;
    // Bit 4 additionally: the face centre is below.
    std::array<SquareCase, 32> fullSquareCases;
    // Indexed by the 8-bit corner index.
    std::array<PolygonCase, 256> polygonCases;
    // One entry per corner index and choice of its ambiguous face centres.
    std::vector<PolygonCase> fullPolygonCases;
    // 14-bit full index -> entry of fullPolygonCases.
    std::vector<std::int32_t> fullCaseIndex;

    const PolygonCase& fullCase(std::int32_t fullIndex) const {
        return fullPolygonCases[static_cast<std::size_t>(
            fullCaseIndex[static_cast<std::size_t>(fullIndex)])];
    }
};

const CubeTables& cubeTables();

// How many times the tables have been built in this process (0 or 1).
std::size_t cubeTableBuildCount();

}  // namespace isoOctree

#endif
