/*
 * Moves through the octree by parent and child pointers. The leaf walk climbs past last children,
 * steps to the next sibling and descends to its first leaf, changing the key in step with the
 * node. Neighbour lookups recurse upwards until a sibling will do, then come back down through
 * mirrored child indices.
 */
#include "reconstruction/iso_octree/cube_tables.hpp"
#include "reconstruction/iso_octree/octree.hpp"

namespace isoOctree {

// Children point back to this address, so a node that has them must not move. Calling this again
// discards the old subtree.
void OctNode::initChildren() {
    children = std::make_unique<OctNode[]>(8);
    for (int j = 0; j < 8; ++j)
        children[j].parent = this;
}

int OctNode::childIndex() const {
    return parent == nullptr ? 0 : static_cast<int>(this - parent->children.get());
}

OctNode* OctNode::firstLeaf(NodeKey& key) {
    OctNode* node = this;
    while (!node->isLeaf()) {
        node = &node->children[0];
        key = key.child(0);
    }
    return node;
}

OctNode* OctNode::nextAfterSubtree(const OctNode* root, NodeKey& key) {
    OctNode* node = this;
    while (node != root && node->childIndex() == 7) {
        node = node->parent;
        key = key.parent();
    }
    if (node == root)
        return nullptr;
    const int next = node->childIndex() + 1;
    // Siblings differ only in the lowest bit of each coordinate: stepping from child 3 to 4 sets
    // these bits to (0, 0, 1).
    key.x = (key.x & ~1) | (next & 1);
    key.y = (key.y & ~1) | ((next >> 1) & 1);
    key.z = (key.z & ~1) | ((next >> 2) & 1);
    return &node->parent->children[next];
}

OctNode* OctNode::nextLeaf(const OctNode* root, NodeKey& key) {
    OctNode* next = nextAfterSubtree(root, key);
    return next == nullptr ? nullptr : next->firstLeaf(key);
}

OctNode* OctNode::faceNeighbour(int axis, int side) const {
    if (parent == nullptr)
        return nullptr;
    // Across side 1 of axis 0, child 0 finds its sibling 1, while child 1 needs child 0 of the
    // parent's neighbour.
    const int j = childIndex() ^ (1 << axis);
    if (((j >> axis) & 1) == side)
        return &parent->children[j];
    OctNode* across = parent->faceNeighbour(axis, side);
    if (across == nullptr || across->isLeaf())
        return nullptr;
    return &across->children[j];
}

OctNode* OctNode::edgeNeighbour(int axis, int b0, int b1) const {
    if (parent == nullptr)
        return nullptr;
    const int a1 = firstOtherAxis(axis);
    const int a2 = secondOtherAxis(axis);
    const int i = childIndex();
    const bool firstMatches = ((i >> a1) & 1) == b0;
    const bool secondMatches = ((i >> a2) & 1) == b1;
    // An offset that matches the child's own leads out of the parent on that axis: one match needs
    // the parent's face neighbour, two its edge neighbour, none just the diagonal sibling.
    const int j = i ^ (1 << a1) ^ (1 << a2);
    OctNode* across = nullptr;
    if (!firstMatches && !secondMatches) {
        return &parent->children[j];
    } else if (firstMatches && !secondMatches) {
        across = parent->faceNeighbour(a1, b0);
    } else if (!firstMatches) {
        across = parent->faceNeighbour(a2, b1);
    } else {
        across = parent->edgeNeighbour(axis, b0, b1);
    }
    if (across == nullptr || across->isLeaf())
        return nullptr;
    return &across->children[j];
}

}  // namespace isoOctree
