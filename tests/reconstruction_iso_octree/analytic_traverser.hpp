/*
 * Feeds an octree from plain callables and measures the mesh it yields. The traverser answers the
 * tree's refine and corner queries from a rule and a field, counting both kinds of call, while
 * small factories supply root cells, rules and fields to plug in. The topology and volume
 * functions work on a finished surface alone and reduce it to numbers a test can compare.
 */
#ifndef TAVIREL_TESTS_RECONSTRUCTION_ISO_OCTREE_ANALYTIC_TRAVERSER_HPP
#define TAVIREL_TESTS_RECONSTRUCTION_ISO_OCTREE_ANALYTIC_TRAVERSER_HPP

// A traverser over an analytic field, standing in for the reconstruction's
// cell tree: the field and the refinement rule are plain functions, and the
// calls the octree makes are counted.

#include "reconstruction/iso_octree/octree.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <utility>

namespace isoOctreeTest {

using isoOctree::CellInfo;
using isoOctree::IsoSurface;
using isoOctree::RootCell;
using Traverser = isoOctree::Octree<float>::Traverser;
using Field = std::function<float(float, float, float)>;
using RefineRule = std::function<bool(const CellInfo&, const float*)>;

class AnalyticTraverser : public Traverser {
public:
    AnalyticTraverser(RootCell cell, Field field, RefineRule rule)
        : cell(cell), field(std::move(field)), rule(std::move(rule)) {}

    // Points at this object's own member, so the pointer lasts only as long as the traverser.
    const RootCell* rootCell() override { return &cell; }
    bool refine(const CellInfo& info, const float values[8]) override {
        ++refineCalls;
        return rule(info, values);
    }
    float cornerValue(const float p[3]) override {
        ++cornerCalls;
        return field(p[0], p[1], p[2]);
    }

    RootCell cell;
    Field field;
    RefineRule rule;
    // Both counters run on for the object's lifetime, so exact counts need a fresh traverser per
    // build.
    std::size_t refineCalls = 0;
    std::size_t cornerCalls = 0;
};

inline RootCell unitRoot(std::int32_t maxDepth) {
    RootCell cell;
    cell.maxDepth = maxDepth;
    return cell;
}

inline bool always(const CellInfo&, const float*) {
    return true;
}
inline bool never(const CellInfo&, const float*) {
    return false;
}

// Refines every cell that a signed-distance-like field (slope at most 1) may
// cross, judged from its value at the cell centre.
inline RefineRule nearSurface(Field field) {
    return [field](const CellInfo& c, const float*) {
        const float h = c.width * 0.5f;
        const float v = field(c.minCorner[0] + h, c.minCorner[1] + h, c.minCorner[2] + h);
        // The farthest point of a cell is its corner, sqrt(3) * h, about 1.732 h, from the centre.
        // With slope at most 1 a larger centre value cannot reach zero inside; 1.75 leaves a
        // little room for rounding.
        return std::fabs(v) <= h * 1.75f;
    };
}

inline Field sphere(float cx, float cy, float cz, float r) {
    return [=](float x, float y, float z) {
        return std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz)) - r;
    };
}

struct MeshTopology {
    std::size_t edges = 0;
    std::size_t nonManifoldEdges = 0;     // used by other than two triangles
    std::size_t inconsistentEdges = 0;    // both triangles run it the same way
    std::size_t degenerateTriangles = 0;  // a vertex index repeated
};

inline MeshTopology topology(const IsoSurface& s) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> directed;
    MeshTopology t;
    for (const auto& tri : s.triangles) {
        // The edge counts alone can miss these: (a, a, b) adds a->b, b->a and the self-edge a->a,
        // which is its own reverse, so all of them look paired.
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[2] == tri[0])
            ++t.degenerateTriangles;
        for (int k = 0; k < 3; ++k)
            ++directed[{tri[k], tri[(k + 1) % 3]}];
    }
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const auto& [edge, count] : directed) {
        const auto key = std::minmax(edge.first, edge.second);
        // An edge used both ways has two entries in the map; the second is dropped here.
        if (!seen.insert(key).second)
            continue;
        ++t.edges;
        const auto reverse = directed.find({edge.second, edge.first});
        const int back = reverse == directed.end() ? 0 : reverse->second;
        // One use each way (1 + 1) is sound. A boundary edge gives 1 + 0 and is non-manifold; two
        // uses the same way give 2 + 0 and fall to the next branch.
        if (count + back != 2) {
            ++t.nonManifoldEdges;
        } else if (count != 1) {
            ++t.inconsistentEdges;
        }
    }
    return t;
}

// Sums a . (b x c) / 6, the signed tetrahedra between the origin and each triangle. For a closed
// mesh the origin cancels out, and the result is positive when triangles run counter-clockwise
// seen from outside.
inline double signedVolume(const IsoSurface& s) {
    double v = 0.0;
    for (const auto& tri : s.triangles) {
        const auto& a = s.vertices[tri[0]];
        const auto& b = s.vertices[tri[1]];
        const auto& c = s.vertices[tri[2]];
        v += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
              double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
              double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
             6.0;
    }
    return v;
}

}  // namespace isoOctreeTest

#endif
