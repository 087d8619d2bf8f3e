#ifndef TAVIREL_RECONSTRUCTION_ISO_OCTREE_OCTREE_HPP
#define TAVIREL_RECONSTRUCTION_ISO_OCTREE_OCTREE_HPP

// Adaptive octree on which a scalar field is sampled for iso-surface
// extraction. The octree never knows what the field means: the domain, the
// depth, where to subdivide and the field values come from a `Traverser`.
// One octree is built per extraction, on the extracting thread, and released
// with it.

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace isoOctree {

// The deepest tree the corner and edge keys address uniquely; the cell tree
// of the reconstruction goes no deeper either.
constexpr std::int32_t kMaxSupportedDepth = 20;

struct RootCell {
    float centre[3] = {0.0f, 0.0f, 0.0f};
    float edgeLength = 1.0f;
    std::int32_t maxDepth = 0;
};

// Address of a node: at depth d the coordinates lie in [0, 2^d).
struct NodeKey {
    std::int32_t depth = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;

    std::int32_t coord(int axis) const { return axis == 0 ? x : (axis == 1 ? y : z); }
    std::int32_t& coord(int axis) { return axis == 0 ? x : (axis == 1 ? y : z); }
    NodeKey child(int j) const {
        return {depth + 1, 2 * x + (j & 1), 2 * y + ((j >> 1) & 1), 2 * z + ((j >> 2) & 1)};
    }
    NodeKey parent() const { return {depth - 1, x >> 1, y >> 1, z >> 1}; }
};

struct CellInfo {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    std::int32_t depth = 0;
    float minCorner[3] = {0.0f, 0.0f, 0.0f};
    float width = 0.0f;
};

// A tree node, owned by its parent. Nodes store no coordinates; every walk
// carries the node's `NodeKey` along.
class OctNode {
public:
    OctNode* parent = nullptr;
    std::unique_ptr<OctNode[]> children;
    std::int32_t mcIndex = 0;

    bool isLeaf() const { return children == nullptr; }
    void initChildren();
    // Position in the parent's children (0 at the root).
    int childIndex() const;

    // Leaf walk: children in index order, depth first. Both update `key`.
    OctNode* firstLeaf(NodeKey& key);
    // The next node after this one's subtree within `root`'s subtree, or null.
    OctNode* nextAfterSubtree(const OctNode* root, NodeKey& key);
    OctNode* nextLeaf(const OctNode* root, NodeKey& key);

    // The node at the same depth across a face, or null when that place is
    // outside the root or covered by a coarser leaf.
    OctNode* faceNeighbour(int axis, int side) const;
    // Likewise across an edge along `axis` with offsets b0, b1 in the two
    // other axes (bits of the edge index).
    OctNode* edgeNeighbour(int axis, int b0, int b1) const;
};

struct IsoSurface {
    std::vector<std::array<std::uint64_t, 3>> triangles;
    std::vector<std::array<float, 3>> vertices;
};

// Where the vertex of a sign-changing edge lives: the finest edge carrying it.
struct EdgeRoot {
    const OctNode* node = nullptr;
    std::int32_t edge = 0;
    std::int64_t key = 0;
    NodeKey nodeKey;
};

// A directed iso-segment on one face.
struct IsoEdge {
    EdgeRoot first;
    EdgeRoot second;
};

// A closed iso-polygon of one leaf: vertex indices in order and, per vertex,
// the faces of that leaf it lies on (bit f for face f). Triangles must not run
// along a face, where the neighbour's triangles could use the same edge.
struct IsoPolygon {
    std::vector<std::int32_t> vertices;
    std::vector<std::uint8_t> faces;
};

using VertexTable = absl::flat_hash_map<std::int64_t, std::int32_t>;

using Position = std::array<float, 3>;

template <class Real>
class Octree {
public:
    // The octree's view of the field. Implemented by the client; all three
    // operations are called on the extracting thread only.
    class Traverser {
    public:
        virtual ~Traverser() = default;
        // The domain and depth; must stay valid during the extraction.
        virtual const RootCell* rootCell() = 0;
        virtual bool refine(const CellInfo& cell, const Real cornerValues[8]) = 0;
        virtual Real cornerValue(const Real position[3]) = 0;

        // Rewrites `surface` with the zero level set of the field.
        void extract(IsoSurface& surface);
    };

    explicit Octree(std::int32_t maxDepth);

    std::int32_t maxDepth() const { return maxDepth_; }
    OctNode& root() { return root_; }
    const absl::flat_hash_map<std::int64_t, Real>& cornerValues() const { return cornerValues_; }

    void refineNode(OctNode& node, const NodeKey& key, Traverser& traverser);
    void setMCIndices(Real isoValue, bool useFull);

    void extractSurface(Real isoValue, std::vector<Position>& vertices,
                        std::vector<IsoPolygon>& polygons, bool useFull);

    bool findEdgeRoot(const OctNode* node, NodeKey key, int edge, EdgeRoot& root) const;
    bool findPairedRoot(const EdgeRoot& root, EdgeRoot& paired) const;
    Position rootPosition(const OctNode* node, const NodeKey& key, int edge, Real isoValue) const;

    std::int64_t cornerKey(const NodeKey& key, int corner) const;
    std::int64_t edgeKey(const NodeKey& key, int edge) const;

private:
    struct LocalRoot {
        EdgeRoot root;
        std::int32_t count = 0;
    };
    using EdgeKeyPair = std::pair<std::int64_t, std::int64_t>;

    // The 27 points of the 3 x 3 x 3 grid spanned by the children of one
    // node. The eight siblings share them, so that each is looked up once per
    // parent rather than once per child.
    struct SiblingGrid {
        Real values[27];
        std::uint32_t known = 0;
    };

    void refineNode(OctNode& node, const NodeKey& key, Traverser& traverser, int child,
                    SiblingGrid* siblings);
    Real storedCornerValue(const NodeKey& key, int corner) const;
    std::uint8_t facesOfRoot(const EdgeRoot& root, const NodeKey& leaf) const;
    void addVertices(const OctNode* leaf, const NodeKey& key, Real isoValue,
                     VertexTable& vertexTable, std::vector<Position>& vertices) const;
    void addPolygons(const OctNode* leaf, const NodeKey& key, bool useFull,
                     const VertexTable& vertexTable, std::vector<IsoPolygon>& polygons) const;
    void collectFaceEdges(const OctNode* node, const NodeKey& key, int face, bool flip,
                          bool useFull, std::vector<IsoEdge>& edges) const;
    using LocalRoots = absl::flat_hash_map<std::int64_t, LocalRoot>;
    void pairUnmatchedRoots(const std::vector<IsoEdge>& edges, std::vector<EdgeKeyPair>& pairs,
                            LocalRoots& local) const;
    void assemblePolygons(std::vector<EdgeKeyPair>& pairs, const LocalRoots& local,
                          const NodeKey& leaf, const VertexTable& vertexTable,
                          std::vector<IsoPolygon>& polygons) const;

    // Corner values of every leaf in leaf order, as the refinement meets them,
    // so that the index pass reads them in sequence instead of from the hash
    // table. An entry is used only while it names the leaf being visited.
    struct LeafCorners {
        const OctNode* leaf;
        Real values[8];
    };

    std::int32_t maxDepth_;
    std::vector<LeafCorners> leafCorners_;
    OctNode root_;
    absl::flat_hash_map<std::int64_t, Real> cornerValues_;
};

}  // namespace isoOctree

#endif
