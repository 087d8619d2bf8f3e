/*
 * Turns each pattern of corners below the iso value into closed polygons over cube edges, and
 * stores the results for lookup. A face is read as a square whose case gives directed segments,
 * faceEdge maps these to cube edges, and chainPolygons joins them into loops. The square tables
 * must be filled before the polygon tables that read them. The edge and face functions after the
 * builders are plain arithmetic on the index conventions and work without the built tables.
 */
#include "reconstruction/iso_octree/cube_tables.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace isoOctree {

namespace {

// Each edge starts at the corner where the previous one ended, so a walk round the square meets
// entries and exits alternately and their numbers match.
constexpr std::array<std::array<int, 2>, 4> kSquareEdgeCorners = {{{0, 1}, {1, 3}, {3, 2}, {2, 0}}};
// Offset of each square edge in the square axis it does not run along.
constexpr std::array<int, 4> kSquareEdgeOffset = {0, 1, 1, 0};

int edgeBits(int edge) {
    return edge & 3;
}

int faceAxis(int face) {
    return face >> 1;
}
int faceSide(int face) {
    return face & 1;
}

bool below(int caseBits, int corner) {
    return ((caseBits >> corner) & 1) != 0;
}

// An entry goes from a corner not below to one below, an exit the reverse; the nth entry is paired
// with the nth exit. Case 1 gives (3, 0), case 6 gives (0, 1) and (2, 3).
SquareCase squareCase(int bits) {
    SquareCase result;
    int count = 0;
    for (int e = 0; e < 4; ++e) {
        const auto& c = kSquareEdgeCorners[static_cast<std::size_t>(e)];
        if (!below(bits, c[0]) && below(bits, c[1]))
            result.segments[count++][0] = e;
    }
    result.count = count;
    count = 0;
    for (int e = 0; e < 4; ++e) {
        const auto& c = kSquareEdgeCorners[static_cast<std::size_t>(e)];
        if (below(bits, c[0]) && !below(bits, c[1]))
            result.segments[count++][1] = e;
    }
    return result;
}

// The ambiguous squares (two diagonal corners below) have two ways to pair
// their entries and exits; the face centre decides whether the two below
// corners are joined through the face or kept apart.
void buildSquareTables(CubeTables& t) {
    for (int i = 0; i < 16; ++i) {
        t.squareCases[static_cast<std::size_t>(i)] = squareCase(i);
        t.fullSquareCases[static_cast<std::size_t>(i)] = squareCase(i);
        t.fullSquareCases[static_cast<std::size_t>(i + 16)] = squareCase(i);
    }
    for (int i = 0; i < 16; ++i) {
        const SquareCase& plain = t.squareCases[static_cast<std::size_t>(i)];
        if (plain.count != 2)
            continue;
        const auto& entry = kSquareEdgeCorners[static_cast<std::size_t>(plain.segments[0][0])];
        const auto& exit = kSquareEdgeCorners[static_cast<std::size_t>(plain.segments[0][1])];
        const int low = std::min(entry[0], entry[1]);
        const int high = std::max(entry[0], entry[1]);
        const int shared = (low == exit[0] || low == exit[1]) ? low : high;
        // The plain segment cuts off the corner its two edges share. Cutting off a below corner
        // keeps the below corners apart, so the entry for a below centre is the one to re-pair;
        // otherwise it is the other. Case 6 shares corner 1, which is below, so entry 22 becomes
        // (0, 3), (2, 1); case 9 shares corner 1, not below, so entry 9 becomes (1, 2), (3, 0).
        SquareCase& repaired =
            t.fullSquareCases[static_cast<std::size_t>(below(i, shared) ? i + 16 : i)];
        repaired.segments[0] = {plain.segments[0][0], plain.segments[1][1]};
        repaired.segments[1] = {plain.segments[1][0], plain.segments[0][1]};
    }
}

int faceSquareBits(int face, int cornerIndex) {
    int bits = 0;
    for (int j = 0; j < 4; ++j) {
        if (below(cornerIndex, faceCorner(face, j)))
            bits |= 1 << j;
    }
    return bits;
}

using EdgePairs = std::vector<std::pair<int, int>>;

// Directed cube-edge pairs of every face, oriented so that the chained
// polygons have their right-hand normal pointing away from the below corners.
EdgePairs facePairs(const std::array<SquareCase, 32>& squares, int cornerIndex, int centreBits) {
    EdgePairs pairs;
    for (int f = 0; f < kFaces; ++f) {
        const int bits = faceSquareBits(f, cornerIndex) | (((centreBits >> f) & 1) << 4);
        const SquareCase& sq = squares[static_cast<std::size_t>(bits)];
        for (int s = 0; s < sq.count; ++s) {
            const int a = faceEdge(f, sq.segments[static_cast<std::size_t>(s)][0]);
            const int b = faceEdge(f, sq.segments[static_cast<std::size_t>(s)][1]);
            // Square edges run counter-clockwise seen from the positive end of the axis, which is
            // outside the cube only for side 1; side 0 swaps the ends.
            if (faceSide(f) == 1) {
                pairs.emplace_back(a, b);
            } else {
                pairs.emplace_back(b, a);
            }
        }
    }
    return pairs;
}

// Moves the last pair into the gap, so the order changes; the list must not be empty.
void removeAt(EdgePairs& pairs, std::size_t i) {
    pairs[i] = pairs.back();
    pairs.pop_back();
}

// A crossed cube edge lies on two faces and so occurs in two pairs, which closes each loop. Corner
// index 1 gives (4, 8), (8, 0), (0, 4): the polygon grows to 4, 8, 0 and stops at end 4, which no
// remaining pair contains.
PolygonCase chainPolygons(EdgePairs pairs) {
    PolygonCase polygons;
    while (!pairs.empty()) {
        const auto seed = pairs[0];
        removeAt(pairs, 0);
        Polygon polygon{seed.first};
        int end = seed.second;
        bool extended = true;
        while (extended) {
            extended = false;
            for (std::size_t i = pairs.size(); i-- > 0;) {
                if (pairs[i].first != end && pairs[i].second != end)
                    continue;
                polygon.push_back(end);
                end = pairs[i].first == end ? pairs[i].second : pairs[i].first;
                removeAt(pairs, i);
                extended = true;
                break;
            }
        }
        polygons.push_back(std::move(polygon));
    }
    return polygons;
}

void buildPolygonTable(CubeTables& t) {
    // Without centre bits the full square table equals the plain one.
    std::array<SquareCase, 32> plain{};
    for (int i = 0; i < 16; ++i) {
        plain[static_cast<std::size_t>(i)] = t.squareCases[static_cast<std::size_t>(i)];
        plain[static_cast<std::size_t>(i + 16)] = t.squareCases[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < 256; ++i) {
        t.polygonCases[static_cast<std::size_t>(i)] = chainPolygons(facePairs(plain, i, 0));
    }
}

// With n ambiguous faces a corner index gets 2^n polygon cases, each shared by 2^(6-n) full
// indices, so all 64 centre patterns are covered and no -1 remains. Corner index 6 is ambiguous on
// face 4 only: two cases, 32 indices each.
void buildFullPolygonTable(CubeTables& t) {
    t.fullCaseIndex.assign(kFullIndexCount, -1);
    t.fullPolygonCases.clear();
    for (int i = 0; i < 256; ++i) {
        std::vector<int> ambiguous;
        std::vector<int> plainFaces;
        for (int f = 0; f < kFaces; ++f) {
            const int bits = faceSquareBits(f, i);
            (t.squareCases[static_cast<std::size_t>(bits)].count == 2 ? ambiguous : plainFaces)
                .push_back(f);
        }
        const int n = static_cast<int>(ambiguous.size());
        const int m = static_cast<int>(plainFaces.size());
        for (int b = 0; b < (1 << n); ++b) {
            int centreBits = 0;
            for (int j = 0; j < n; ++j) {
                if ((b >> j) & 1)
                    centreBits |= 1 << ambiguous[static_cast<std::size_t>(j)];
            }
            // Taken before the push, so it is the position the new case receives.
            const auto entry = static_cast<std::int32_t>(t.fullPolygonCases.size());
            t.fullPolygonCases.push_back(
                chainPolygons(facePairs(t.fullSquareCases, i, centreBits)));
            // The centre of a face that is not ambiguous changes nothing.
            for (int p = 0; p < (1 << m); ++p) {
                int bits = centreBits;
                for (int j = 0; j < m; ++j) {
                    if ((p >> j) & 1)
                        bits |= 1 << plainFaces[static_cast<std::size_t>(j)];
                }
                t.fullCaseIndex[static_cast<std::size_t>(bits * 256 + i)] = entry;
            }
        }
    }
}

std::atomic<std::size_t> gBuildCount{0};

CubeTables buildTables() {
    CubeTables t;
    buildSquareTables(t);
    buildPolygonTable(t);
    buildFullPolygonTable(t);
    gBuildCount.fetch_add(1);
    return t;
}

}  // namespace

// The low corner has offset 0 on the edge's own axis; the high one adds that axis's weight of 1, 2
// or 4. Edge 6 has axis 1 and k = 2, so it joins corners 4 and 6.
std::array<int, 2> edgeCorners(int edge) {
    const int k = edgeBits(edge);
    const int b0 = k & 1;
    const int b1 = k >> 1;
    switch (edgeAxis(edge)) {
        case 0:
            return {2 * k, 2 * k + 1};
        case 1:
            return {4 * b1 + b0, 4 * b1 + b0 + 2};
        default:
            return {k, k + 4};
    }
}

std::array<int, 2> edgeFaces(int edge) {
    const int k = edgeBits(edge);
    const int b0 = k & 1;
    const int b1 = k >> 1;
    switch (edgeAxis(edge)) {
        case 0:
            return {2 + b0, 4 + b1};
        case 1:
            return {b0, 4 + b1};
        default:
            return {b0, 2 + b1};
    }
}

// Two different edges share at most one face, so the search order matters only for equal edges.
// Opposite edges such as 0 and 3 give -1.
int commonFace(int e1, int e2) {
    const auto f1 = edgeFaces(e1);
    const auto f2 = edgeFaces(e2);
    for (int f : f1) {
        if (f == f2[0] || f == f2[1])
            return f;
    }
    return -1;
}

// The neighbour sees the shared plane on its opposite side, so the offset along the face's axis
// flips: edge 4 across face 0 becomes 5. An edge parallel to the normal has no such offset.
int reflectEdge(int edge, int face) {
    const int axis = faceAxis(face);
    const int o = edgeAxis(edge);
    if (axis == o)
        return edge;
    const int bit = axis == firstOtherAxis(o) ? 1 : 2;
    return edge ^ bit;
}

// Axis 1 reverses v so that u, v and the positive normal are right-handed on all three axes, which
// the swap in facePairs relies on.
int faceCorner(int face, int squareCorner) {
    const int u = squareCorner & 1;
    const int v = squareCorner >> 1;
    const int s = faceSide(face);
    switch (faceAxis(face)) {
        case 0:
            return s + 2 * u + 4 * v;
        case 1:
            return u + 2 * s + 4 * (1 - v);
        default:
            return u + 2 * v + 4 * s;
    }
}

// Must agree with faceCorner, including the reversed v of axis 1. The base 0, 4 or 8 selects the
// cube axis, and s and c fill the offset bits: square edge 0 of face 2 gives edge 2, joining
// corners 4 and 5.
int faceEdge(int face, int squareEdge) {
    const int c = kSquareEdgeOffset[static_cast<std::size_t>(squareEdge)];
    const bool alongU = squareEdge == 0 || squareEdge == 2;
    const int s = faceSide(face);
    switch (faceAxis(face)) {
        case 0:
            return (alongU ? 4 : 8) + s + 2 * c;
        case 1:
            return alongU ? s + 2 * (1 - c) : 8 + c + 2 * s;
        default:
            return (alongU ? 0 : 4) + c + 2 * s;
    }
}

std::array<int, 2> squareEdgeCorners(int squareEdge) {
    return kSquareEdgeCorners[static_cast<std::size_t>(squareEdge)];
}

const CubeTables& cubeTables() {
    // A function-local static is initialised exactly once even when several
    // engines extract their first surface at the same moment.
    static const CubeTables tables = buildTables();
    return tables;
}

std::size_t cubeTableBuildCount() {
    return gBuildCount.load();
}

}  // namespace isoOctree
