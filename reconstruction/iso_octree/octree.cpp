#include "reconstruction/iso_octree/octree.hpp"

#include "reconstruction/iso_octree/cube_tables.hpp"
#include "reconstruction/iso_octree/messages.hpp"
#include "util/warning.hpp"

#include <algorithm>
#include <cmath>

namespace isoOctree {

namespace {

std::int32_t supportedDepth(std::int32_t requested) {
    if (requested > kMaxSupportedDepth) {
        util::warn("iso-surface octree depth %d is beyond the supported %d, extracting at %d",
                   requested, kMaxSupportedDepth, kMaxSupportedDepth);
        return kMaxSupportedDepth;
    }
    if (requested < 0) {
        util::warn("iso-surface octree depth %d is negative, extracting at 0", requested);
        return 0;
    }
    return requested;
}

// Corners of each face in the order their values are summed.
int faceSumCorner(int face, int n) {
    const int s = face & 1;
    switch (face >> 1) {
        case 0:
            return s + 2 * n;
        case 1:
            return 2 * s + (n & 1) + 4 * (n >> 1);
        default:
            return 4 * s + n;
    }
}

// Point of the 3 x 3 x 3 grid of a node's children that is corner `corner`
// of child `child`.
int siblingGridPoint(int child, int corner) {
    const int x = (child & 1) + (corner & 1);
    const int y = ((child >> 1) & 1) + ((corner >> 1) & 1);
    const int z = ((child >> 2) & 1) + ((corner >> 2) & 1);
    return x + 3 * y + 9 * z;
}

}  // namespace

template <class Real>
Octree<Real>::Octree(std::int32_t maxDepth) : maxDepth_(supportedDepth(maxDepth)) {}

// Keys address corners and edges on the finest grid, 2^M cells per axis, with
// 21 bits per axis: unique up to kMaxSupportedDepth.
template <class Real>
std::int64_t Octree<Real>::cornerKey(const NodeKey& key, int corner) const {
    const int shift = maxDepth_ - key.depth;
    const std::int64_t x = static_cast<std::int64_t>(key.x + cornerOffset(corner, 0)) << shift;
    const std::int64_t y = static_cast<std::int64_t>(key.y + cornerOffset(corner, 1)) << shift;
    const std::int64_t z = static_cast<std::int64_t>(key.z + cornerOffset(corner, 2)) << shift;
    return x | (y << 21) | (z << 42);
}

// An edge is named by its axis, its line (the two other coordinates on the
// finest grid, each in 0..2^M) and a heap-style number of its depth and
// position along the line, so that edges of different depths on one line
// differ. The fields are combined in mixed radix: at depth 20 they need 65
// bits when packed bit-wise, but fewer than 63 this way.
template <class Real>
std::int64_t Octree<Real>::edgeKey(const NodeKey& key, int edge) const {
    const int o = edgeAxis(edge);
    const int k = edge & 3;
    const int shift = maxDepth_ - key.depth;
    const std::int64_t a = static_cast<std::int64_t>(key.coord(firstOtherAxis(o)) + (k & 1))
                           << shift;
    const std::int64_t b = static_cast<std::int64_t>(key.coord(secondOtherAxis(o)) + (k >> 1))
                           << shift;
    const std::int64_t heap = (std::int64_t{1} << key.depth) - 1 + key.coord(o);
    const std::int64_t radix = (std::int64_t{1} << maxDepth_) + 1;
    return ((heap * 3 + o) * radix + a) * radix + b;
}

template <class Real>
Real Octree<Real>::storedCornerValue(const NodeKey& key, int corner) const {
    const std::int64_t ck = cornerKey(key, corner);
    const auto it = cornerValues_.find(ck);
    if (it == cornerValues_.end()) {
        report("IsoOctree WARNING: Could not find value %lld in corner value table!\n",
               static_cast<long long>(ck));
        return Real(1);
    }
    return it->second;
}

template <class Real>
void Octree<Real>::refineNode(OctNode& node, const NodeKey& key, Traverser& traverser) {
    leafCorners_.clear();
    refineNode(node, key, traverser, 0, nullptr);
}

template <class Real>
void Octree<Real>::refineNode(OctNode& node, const NodeKey& key, Traverser& traverser, int child,
                              SiblingGrid* siblings) {
    const RootCell* rootCell = traverser.rootCell();
    if (rootCell == nullptr)
        return;
    const double scale = static_cast<double>(rootCell->edgeLength);
    const float f = static_cast<float>(1.0 / static_cast<double>(std::int64_t{1} << key.depth));
    Real values[8];
    for (int c = 0; c < kCorners; ++c) {
        const int g = siblingGridPoint(child, c);
        if (siblings != nullptr && ((siblings->known >> g) & 1u) != 0) {
            values[c] = siblings->values[g];
            continue;
        }
        const auto [it, inserted] = cornerValues_.try_emplace(cornerKey(key, c), Real(0));
        if (inserted) {
            // The same unit-cube to world mapping as the cell info and the
            // vertices, so that the field is sampled where the surface is put.
            Real position[3];
            for (int a = 0; a < 3; ++a) {
                const float unit = static_cast<float>((cornerOffset(c, a) - 0.5) * f) +
                                   static_cast<float>((key.coord(a) + 0.5) * f);
                position[a] = static_cast<Real>((static_cast<double>(unit) - 0.5) * scale +
                                                static_cast<double>(rootCell->centre[a]));
            }
            it->second = traverser.cornerValue(position);
        }
        values[c] = it->second;
        if (siblings != nullptr) {
            siblings->values[g] = values[c];
            siblings->known |= 1u << g;
        }
    }
    auto keepLeafCorners = [&] {
        if (!node.isLeaf())
            return;
        leafCorners_.push_back({&node, {}});
        std::copy(values, values + 8, leafCorners_.back().values);
    };
    if (key.depth >= maxDepth_) {
        keepLeafCorners();
        return;
    }

    CellInfo cell;
    cell.x = key.x;
    cell.y = key.y;
    cell.z = key.z;
    cell.depth = key.depth;
    const float cells = static_cast<float>(std::int64_t{1} << key.depth);
    for (int a = 0; a < 3; ++a) {
        const double unit = static_cast<double>(static_cast<float>(key.coord(a)) / cells);
        cell.minCorner[a] = static_cast<float>((unit - 0.5) * scale + rootCell->centre[a]);
    }
    cell.width = rootCell->edgeLength / cells;
    if (!traverser.refine(cell, values)) {
        keepLeafCorners();
        return;
    }

    if (node.isLeaf())
        node.initChildren();
    SiblingGrid grid;
    for (int j = 0; j < 8; ++j)
        refineNode(node.children[j], key.child(j), traverser, j, &grid);
}

template <class Real>
void Octree<Real>::setMCIndices(Real isoValue, bool useFull) {
    std::vector<OctNode*> stack{&root_};
    while (!stack.empty()) {
        OctNode* node = stack.back();
        stack.pop_back();
        node->mcIndex = 0;
        if (!node->isLeaf()) {
            for (int j = 0; j < 8; ++j)
                stack.push_back(&node->children[j]);
        }
    }

    NodeKey key;
    const OctNode* gridParent = nullptr;
    SiblingGrid grid;
    std::size_t next = 0;
    for (OctNode* leaf = root_.firstLeaf(key); leaf != nullptr;
         leaf = leaf->nextLeaf(&root_, key)) {
        if (leaf->parent != gridParent) {
            gridParent = leaf->parent;
            grid.known = 0;
        }
        const int child = leaf->childIndex();
        Real values[8];
        const bool kept = next < leafCorners_.size() && leafCorners_[next].leaf == leaf;
        if (kept) {
            std::copy(leafCorners_[next].values, leafCorners_[next].values + 8, values);
            ++next;
        }
        std::int32_t index = 0;
        for (int c = 0; c < kCorners; ++c) {
            const int g = siblingGridPoint(child, c);
            if (!kept && ((grid.known >> g) & 1u) != 0) {
                values[c] = grid.values[g];
            } else if (!kept) {
                values[c] = storedCornerValue(key, c);
                grid.values[g] = values[c];
                grid.known |= 1u << g;
            }
            if (isoValue > values[c])
                index |= 1 << c;
        }
        if (useFull) {
            if (index == 255) {
                index = kAllBelowFullIndex;
            } else if (index != 0) {
                for (int face = 0; face < kFaces; ++face) {
                    Real sum = 0;
                    for (int n = 0; n < 4; ++n)
                        sum += values[faceSumCorner(face, n)];
                    if (isoValue * 4 > sum)
                        index |= 1 << (8 + face);
                }
            }
        }
        leaf->mcIndex = index;

        // An ancestor shares corner c with the leaf as long as the chain runs
        // through child c; only corner bits travel up.
        const int c = child;
        if (leaf->parent == nullptr || ((index >> c) & 1) == 0)
            continue;
        OctNode* node = leaf;
        while (node->parent != nullptr) {
            node->parent->mcIndex |= 1 << c;
            if (node->parent->parent == nullptr || node->parent->childIndex() != c)
                break;
            node = node->parent;
        }
    }
    leafCorners_ = {};
}

template class Octree<float>;

}  // namespace isoOctree
