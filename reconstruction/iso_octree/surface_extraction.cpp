// The two passes of the surface extraction: one vertex per sign-changing
// finest edge, then closed polygons per leaf. Leaves at the maximum depth take
// their polygons from the case tables; coarser leaves assemble theirs from the
// iso-segments on their six faces, seen from the finer side where a neighbour
// is subdivided, so that both sides of every face use the same vertices.

#include "reconstruction/iso_octree/cube_tables.hpp"
#include "reconstruction/iso_octree/messages.hpp"
#include "reconstruction/iso_octree/octree.hpp"

#include <algorithm>
#include <cmath>

namespace isoOctree {

namespace {

// Each corner has one bit in the index, and the edge is crossed when the bits of its two ends
// differ. With index 1, an edge between corners 0 and 1 is crossed, one between corners 2 and 3 is
// not.
bool signChange(std::int32_t index, int edge) {
    const auto corners = edgeCorners(edge);
    return ((index >> corners[0]) & 1) != ((index >> corners[1]) & 1);
}

const PolygonCase& leafCase(const OctNode* leaf, bool useFull) {
    const CubeTables& tables = cubeTables();
    // Without the full tables only the eight corner bits select the case; the full lookup receives
    // the whole index, higher bits included.
    return useFull ? tables.fullCase(leaf->mcIndex)
                   : tables.polygonCases[static_cast<std::size_t>(leaf->mcIndex & 255)];
}

template <class Pairs>
void removeAt(Pairs& pairs, std::size_t i) {
    // Constant time, but the last element moves into slot i, so the order changes and positions
    // noted earlier may no longer hold.
    pairs[i] = pairs.back();
    pairs.pop_back();
}

}  // namespace

// The faces of the leaf that a root's edge lies on, compared on the finest
// grid. Only the two axes across the edge count: along its own axis the
// vertex lies inside the edge.
template <class Real>
std::uint8_t Octree<Real>::facesOfRoot(const EdgeRoot& root, const NodeKey& leaf) const {
    const int o = edgeAxis(root.edge);
    const int k = root.edge & 3;
    const int rootShift = maxDepth_ - root.nodeKey.depth;
    const int leafShift = maxDepth_ - leaf.depth;
    std::uint8_t faces = 0;
    for (int a : {firstOtherAxis(o), secondOtherAxis(o)}) {
        const int bit = a == firstOtherAxis(o) ? (k & 1) : (k >> 1);
        // Shifting both keys to the finest depth makes cells of different size comparable as exact
        // integers. With maxDepth_ 5, a depth-5 root at coordinate 8 with bit 0 gives 8, and a
        // depth-3 leaf at coordinate 2 spans 8 to 12, so the root lies on the low face, bit 2 * a.
        const std::int64_t at = static_cast<std::int64_t>(root.nodeKey.coord(a) + bit) << rootShift;
        const std::int64_t lo = static_cast<std::int64_t>(leaf.coord(a)) << leafShift;
        const std::int64_t hi = static_cast<std::int64_t>(leaf.coord(a) + 1) << leafShift;
        if (at == lo)
            faces |= static_cast<std::uint8_t>(1 << (2 * a));
        if (at == hi)
            faces |= static_cast<std::uint8_t>(1 << (2 * a + 1));
    }
    return faces;
}

template <class Real>
void Octree<Real>::extractSurface(Real isoValue, std::vector<Position>& vertices,
                                  std::vector<IsoPolygon>& polygons, bool useFull) {
    VertexTable vertexTable;
    // Both passes read mcIndex, of inner nodes as well as leaves, so it has to be set first.
    setMCIndices(isoValue, useFull);
    NodeKey key;
    for (OctNode* leaf = root_.firstLeaf(key); leaf != nullptr;
         leaf = leaf->nextLeaf(&root_, key)) {
        addVertices(leaf, key, isoValue, vertexTable, vertices);
    }
    // The second walk starts only after the first has filled the table for the whole tree, because
    // a leaf's polygons may use vertices on edges of other, finer leaves. The key restarts at the
    // root together with the walk.
    key = NodeKey{};
    for (OctNode* leaf = root_.firstLeaf(key); leaf != nullptr;
         leaf = leaf->nextLeaf(&root_, key)) {
        addPolygons(leaf, key, useFull, vertexTable, polygons);
    }
}

template <class Real>
void Octree<Real>::addVertices(const OctNode* leaf, const NodeKey& key, Real isoValue,
                               VertexTable& vertexTable, std::vector<Position>& vertices) const {
    const std::int32_t corners = leaf->mcIndex & 255;
    if (corners == 0 || corners == 255)
        return;
    for (int e = 0; e < kEdges; ++e) {
        if (!signChange(leaf->mcIndex, e))
            continue;
        EdgeRoot root;
        if (!findEdgeRoot(leaf, key, e, root)) {
            report("IsoOctree ERROR: Failed to get root index\n");
            continue;
        }
        // The size is read before the push, so a new entry holds the index its vertex is about to
        // get. A leaf that resolves to a key already present adds nothing, which keeps one vertex
        // per crossing.
        const auto inserted =
            vertexTable.try_emplace(root.key, static_cast<std::int32_t>(vertices.size()));
        if (inserted.second) {
            vertices.push_back(rootPosition(root.node, root.nodeKey, root.edge, isoValue));
        }
    }
}

// Resolves a sign-changing edge to the finest edge that carries its crossing: first a step into a
// subdivided neighbour around the edge, then a recursive descent along it. Returns false, leaving
// root untouched, when the edge has no sign change. The key is a copy because it moves along with
// the node.
template <class Real>
bool Octree<Real>::findEdgeRoot(const OctNode* node, NodeKey key, int edge, EdgeRoot& root) const {
    if (!signChange(node->mcIndex, edge))
        return false;
    if (key.depth < maxDepth_ && node->isLeaf()) {
        // A finer edge carrying the same crossing may belong to a subdivided
        // neighbour that shares this edge.
        bool replaced = false;
        for (int face : edgeFaces(edge)) {
            const int axis = face >> 1;
            const int side = face & 1;
            const OctNode* across = node->faceNeighbour(axis, side);
            if (across == nullptr || across->isLeaf())
                continue;
            node = across;
            // The same edge as numbered from the neighbour's side of the shared face; the key
            // moves one cell in step.
            edge = reflectEdge(edge, face);
            key.coord(axis) += side == 1 ? 1 : -1;
            replaced = true;
            break;
        }
        if (!replaced) {
            const int o = edgeAxis(edge);
            const int k = edge & 3;
            // When both face neighbours are missing or leaves, the cell diagonally across the edge
            // can still be subdivided. Flipping both side bits names the same edge from there, so
            // k = 1 becomes 2.
            const OctNode* across = node->edgeNeighbour(o, k & 1, k >> 1);
            if (across != nullptr && !across->isLeaf()) {
                node = across;
                edge ^= 3;
                key.coord(firstOtherAxis(o)) += (k & 1) != 0 ? 1 : -1;
                key.coord(secondOtherAxis(o)) += (k & 2) != 0 ? 1 : -1;
            }
        }
    }
    if (key.depth < maxDepth_ && !node->isLeaf()) {
        // The child at either end corner holds one half of this edge under the same edge number.
        // Ends of 1 and 0 with a middle of 1 leave the sign change in the second half only, so the
        // child without one returns false and the other is followed.
        for (int c : edgeCorners(edge)) {
            if (findEdgeRoot(&node->children[c], key.child(c), edge, root))
                return true;
        }
        report("IsoOctree ERROR: Failed to find root index\n");
        return false;
    }
    root.node = node;
    root.edge = edge;
    // Built from the node and edge reached at the end of the search rather than the ones asked
    // for; this lets leaves of different size share a table entry.
    root.key = edgeKey(key, edge);
    root.nodeKey = key;
    return true;
}

template <class Real>
Position Octree<Real>::rootPosition(const OctNode* /*node*/, const NodeKey& key, int edge,
                                    Real isoValue) const {
    const auto corners = edgeCorners(edge);
    const float w = static_cast<float>(1.0 / static_cast<double>(std::int64_t{1} << key.depth));
    const Real va = storedCornerValue(key, corners[0]);
    const Real vb = storedCornerValue(key, corners[1]);
    // Linear interpolation from the first corner: values 1 and -3 with isoValue 0 give t = 0.25.
    // Equal corner values divide by zero and also end up at the midpoint.
    float t = static_cast<float>((va - isoValue) / (va - vb));
    // Non-finite field values give no meaningful crossing; the midpoint keeps
    // the vertex on its edge.
    if (!std::isfinite(t))
        t = 0.5f;
    t = std::min(1.0f, std::max(0.0f, t));
    Position p;
    for (int a = 0; a < 3; ++a) {
        // The cell width w is 1 / 2^depth in the unit cube. At depth 2, coordinate 1 gives w =
        // 0.25 and centre 0.375, so corner offset 0 maps to 0.25 and offset 1 to 0.5.
        const float centre = (static_cast<float>(key.coord(a)) + 0.5f) * w;
        const float p1 = static_cast<float>(cornerOffset(corners[0], a)) * w - 0.5f * w + centre;
        const float p2 = static_cast<float>(cornerOffset(corners[1], a)) * w - 0.5f * w + centre;
        p[static_cast<std::size_t>(a)] = p1 * (1.0f - t) + p2 * t;
    }
    return p;
}

// Finds the other crossing on a coarser edge whose ends have equal signs. It climbs from the
// root's node, as long as the node sits at one end of the parent's edge, until a parent shows no
// sign change. The search fails once the node is off that edge or has no parent.
template <class Real>
bool Octree<Real>::findPairedRoot(const EdgeRoot& root, EdgeRoot& paired) const {
    const auto corners = edgeCorners(root.edge);
    const OctNode* node = root.node;
    NodeKey key = root.nodeKey;
    while (node->parent != nullptr) {
        const int i = node->childIndex();
        if (i != corners[0] && i != corners[1])
            return false;
        if (!signChange(node->parent->mcIndex, root.edge)) {
            // The parent's edge crosses an even number of times: the partner
            // crossing lies in the half at the other end.
            const int s = i == corners[0] ? corners[1] : corners[0];
            NodeKey siblingKey = key;
            // Clears the lowest coordinate bit and puts in the sibling's corner bit: x = 5 with s
            // & 1 = 0 gives 4.
            siblingKey.x = (key.x & ~1) | (s & 1);
            siblingKey.y = (key.y & ~1) | ((s >> 1) & 1);
            siblingKey.z = (key.z & ~1) | ((s >> 2) & 1);
            return findEdgeRoot(&node->parent->children[s], siblingKey, root.edge, paired);
        }
        node = node->parent;
        key = key.parent();
    }
    return false;
}

template <class Real>
void Octree<Real>::addPolygons(const OctNode* leaf, const NodeKey& key, bool useFull,
                               const VertexTable& vertexTable,
                               std::vector<IsoPolygon>& polygons) const {
    if (key.depth == maxDepth_) {
        for (const Polygon& polygon : leafCase(leaf, useFull)) {
            IsoPolygon out;
            out.vertices.reserve(polygon.size());
            for (int e : polygon) {
                EdgeRoot root;
                const auto it = findEdgeRoot(leaf, key, e, root) ? vertexTable.find(root.key)
                                                                 : vertexTable.end();
                if (it == vertexTable.end()) {
                    // Joining a stand-in vertex would fold the polygon across
                    // the mesh; it is left out instead.
                    report("IsoOctree ERROR: Bad Edge 1: %lld\n\n",
                           static_cast<long long>(edgeKey(key, e)));
                    out.vertices.clear();
                    break;
                }
                out.vertices.push_back(it->second);
                const auto faces = edgeFaces(e);
                out.faces.push_back(static_cast<std::uint8_t>((1 << faces[0]) | (1 << faces[1])));
            }
            if (!out.vertices.empty())
                polygons.push_back(std::move(out));
        }
        return;
    }

    std::vector<IsoEdge> edges;
    for (int g = 0; g < 3; ++g) {
        for (int j = 0; j < 2; ++j) {
            const OctNode* across = leaf->faceNeighbour(g, j);
            // A subdivided neighbour supplies the segments from its own touching face, which is
            // the opposite one: for g = 0, j = 1 the leaf's face 1 is the neighbour's face 0. Seen
            // from the other side the segments run backwards, hence the flip.
            if (across != nullptr && !across->isLeaf()) {
                NodeKey acrossKey = key;
                acrossKey.coord(g) += j == 0 ? -1 : 1;
                collectFaceEdges(across, acrossKey, 2 * g + (1 - j), true, useFull, edges);
            } else {
                collectFaceEdges(leaf, key, 2 * g + j, false, useFull, edges);
            }
        }
    }
    if (edges.empty())
        return;
    std::vector<EdgeKeyPair> pairs;
    LocalRoots local;
    pairUnmatchedRoots(edges, pairs, local);
    assemblePolygons(pairs, local, key, vertexTable, polygons);
}

template <class Real>
void Octree<Real>::collectFaceEdges(const OctNode* node, const NodeKey& key, int face, bool flip,
                                    bool useFull, std::vector<IsoEdge>& edges) const {
    if (!node->isLeaf()) {
        const int axis = face >> 1;
        const int side = face & 1;
        for (int j = 0; j < 8; ++j) {
            // Only the four children touching the face are visited; for face 3, which is axis 1
            // and side 1, these are 2, 3, 6 and 7.
            if (((j >> axis) & 1) != side)
                continue;
            collectFaceEdges(&node->children[j], key.child(j), face, flip, useFull, edges);
        }
        return;
    }
    for (const Polygon& polygon : leafCase(node, useFull)) {
        const std::size_t n = polygon.size();
        for (std::size_t k = 0; k < n; ++k) {
            const int e1 = polygon[k];
            // Two consecutive entries, wrapping at the end, bound one side of the polygon. It is a
            // segment on this face only if the face is common to both edges.
            const int e2 = polygon[(k + 1) % n];
            if (commonFace(e1, e2) != face)
                continue;
            EdgeRoot r1;
            EdgeRoot r2;
            if (findEdgeRoot(node, key, e1, r1) && findEdgeRoot(node, key, e2, r2)) {
                edges.push_back(flip ? IsoEdge{r2, r1} : IsoEdge{r1, r2});
            } else {
                report("IsoOctree ERROR: Bad Edge 1: %lld %lld\n\n", static_cast<long long>(r1.key),
                       static_cast<long long>(r2.key));
            }
        }
    }
}

// Where a neighbour subdivides an edge of the coarse leaf, the iso-curve
// crosses several sub-edges of it; the crossings that no face segment closes
// are linked in pairs along the edge.
template <class Real>
void Octree<Real>::pairUnmatchedRoots(const std::vector<IsoEdge>& edges,
                                      std::vector<EdgeKeyPair>& pairs, LocalRoots& local) const {
    // count is the number of segment starts minus ends at a root. Closed loops leave it at zero; a
    // lone segment from A to B leaves A at 1 and B at -1.
    for (const IsoEdge& edge : edges) {
        pairs.emplace_back(edge.first.key, edge.second.key);
        local.try_emplace(edge.first.key, LocalRoot{edge.first, 0}).first->second.count += 1;
        local.try_emplace(edge.second.key, LocalRoot{edge.second, 0}).first->second.count -= 1;
    }
    // The size is read again each round because links are appended during the loop and are checked
    // in turn. The pair is copied since appending may reallocate; the map gains no entries here,
    // so its iterators stay valid.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const EdgeKeyPair pair = pairs[i];
        auto first = local.find(pair.first);
        if (first == local.end()) {
            report("IsoOctree WARNING: Could not find vertex: %lld\n",
                   static_cast<long long>(pair.first));
        } else if (first->second.count != 0) {
            EdgeRoot partner;
            if (!findPairedRoot(first->second.root, partner)) {
                report("IsoOctree WARNING: Failed to get root pair 1: %lld %d\n",
                       static_cast<long long>(pair.first), first->second.count);
            } else if (auto other = local.find(partner.key); other != local.end()) {
                // The link ends at this root, which offsets a surplus start. For the lone segment
                // from A to B, with B as A's partner, it adds B to A and brings both counts to 0,
                // so the second half has nothing left to do.
                pairs.emplace_back(partner.key, pair.first);
                other->second.count += 1;
                first->second.count -= 1;
            } else {
                report("IsoOctree ERROR: Vertex pair not in list\n");
            }
        }
        auto second = local.find(pair.second);
        if (second == local.end()) {
            report("IsoOctree WARNING: Could not find vertex: %lld\n",
                   static_cast<long long>(pair.second));
        } else if (second->second.count != 0) {
            EdgeRoot partner;
            if (!findPairedRoot(second->second.root, partner)) {
                report("IsoOctree ERROR: Failed to get root pair 2: %lld %d\n\n",
                       static_cast<long long>(pair.second), second->second.count);
            } else if (auto other = local.find(partner.key); other != local.end()) {
                // The mirror case: the link starts at this root to offset a surplus end.
                pairs.emplace_back(pair.second, partner.key);
                second->second.count += 1;
                other->second.count -= 1;
            } else {
                report("IsoOctree WARNING: Vertex pair not in list\n");
            }
        }
    }
}

// Consumes the pairs by growing a chain at both ends until nothing attaches, then starts the next
// polygon. From (1,2), (2,3), (3,1) the seed is (1,2), end moves to 3 and then to 1, forward holds
// 2, 3 and the polygon is 1, 2, 3.
template <class Real>
void Octree<Real>::assemblePolygons(std::vector<EdgeKeyPair>& pairs, const LocalRoots& local,
                                    const NodeKey& leaf, const VertexTable& vertexTable,
                                    std::vector<IsoPolygon>& polygons) const {
    while (!pairs.empty()) {
        const EdgeKeyPair seed = pairs[0];
        removeAt(pairs, 0);
        std::int64_t start = seed.first;
        std::int64_t end = seed.second;
        std::vector<std::int64_t> forward;
        std::vector<std::int64_t> backward;
        bool extended = true;
        while (extended) {
            extended = false;
            for (std::size_t i = pairs.size(); i-- > 0;) {
                const EdgeKeyPair p = pairs[i];
                if (p.first == end) {
                    // forward stores the old end, backward the new start. The final end is
                    // therefore not written out; in a closed loop it equals the first vertex.
                    forward.push_back(end);
                    end = p.second;
                } else if (p.second == end) {
                    forward.push_back(end);
                    end = p.first;
                } else if (p.first == start || p.second == start) {
                    start = p.first == start ? p.second : p.first;
                    backward.push_back(start);
                } else {
                    continue;
                }
                // This reorders the list, and an end of the chain has moved, so the scan starts
                // over.
                removeAt(pairs, i);
                extended = true;
                break;
            }
        }
        IsoPolygon polygon;
        polygon.vertices.reserve(backward.size() + 1 + forward.size());
        bool complete = true;
        auto append = [&](std::int64_t edgeKey) {
            const auto it = vertexTable.find(edgeKey);
            const auto root = local.find(edgeKey);
            if (it == vertexTable.end() || root == local.end()) {
                complete = false;
                return;
            }
            polygon.vertices.push_back(it->second);
            // The mask is worked out against this leaf because the root may sit on an edge of a
            // neighbour's finer cell. Masks stay parallel to the vertices.
            polygon.faces.push_back(facesOfRoot(root->second.root, leaf));
        };
        for (auto it = backward.rbegin(); it != backward.rend(); ++it)
            append(*it);
        append(seed.first);
        for (std::int64_t k : forward)
            append(k);
        if (complete) {
            polygons.push_back(std::move(polygon));
        } else {
            // Every root gets its vertex in the first pass; a polygon through
            // one that did not is left out rather than closed through vertex 0.
            report("IsoOctree ERROR: Polygon vertex not in vertex table\n");
        }
    }
}

// The class itself is instantiated with the refinement; these are the members
// defined here.
template void Octree<float>::extractSurface(float, std::vector<Position>&, std::vector<IsoPolygon>&,
                                            bool);
template void Octree<float>::addVertices(const OctNode*, const NodeKey&, float, VertexTable&,
                                         std::vector<Position>&) const;
template bool Octree<float>::findEdgeRoot(const OctNode*, NodeKey, int, EdgeRoot&) const;
template Position Octree<float>::rootPosition(const OctNode*, const NodeKey&, int, float) const;
template bool Octree<float>::findPairedRoot(const EdgeRoot&, EdgeRoot&) const;
template void Octree<float>::addPolygons(const OctNode*, const NodeKey&, bool, const VertexTable&,
                                         std::vector<IsoPolygon>&) const;
template void Octree<float>::collectFaceEdges(const OctNode*, const NodeKey&, int, bool, bool,
                                              std::vector<IsoEdge>&) const;
template std::uint8_t Octree<float>::facesOfRoot(const EdgeRoot&, const NodeKey&) const;
template void Octree<float>::pairUnmatchedRoots(const std::vector<IsoEdge>&,
                                                std::vector<EdgeKeyPair>&, LocalRoots&) const;
template void Octree<float>::assemblePolygons(std::vector<EdgeKeyPair>&, const LocalRoots&,
                                              const NodeKey&, const VertexTable&,
                                              std::vector<IsoPolygon>&) const;

}  // namespace isoOctree
