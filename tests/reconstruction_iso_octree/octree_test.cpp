/*
 * Checks the octree before any mesh is made: how refinement queries the traverser, which indices
 * the nodes get, whether keys stay distinct, and how leaves and neighbours are reached. Tests that
 * need cells refine a tree through Built, then optionally run setMCIndices for an iso-value and
 * inspect the nodes with their keys. The key tests work on an unrefined tree, since keys follow
 * from the maximum depth and a NodeKey alone.
 */
#include "reconstruction/iso_octree/octree.hpp"

#include "analytic_traverser.hpp"
#include "reconstruction/iso_octree/cube_tables.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace isoOctreeTest {
namespace {

using isoOctree::NodeKey;
using isoOctree::OctNode;
using Octree = isoOctree::Octree<float>;

float constant(float v, float, float, float) {
    return v;
}

// Refines a tree completely in its constructor. The depth comes from the traverser's own root
// cell, so tree and traverser agree on it, and the default NodeKey stands for the root.
struct Built {
    explicit Built(AnalyticTraverser& t) : tree(t.cell.maxDepth) {
        tree.refineNode(tree.root(), NodeKey{}, t);
    }
    Octree tree;
};

// Collects interior nodes as well as leaves, each paired with the key derived on the way down. The
// stack pops child 7 before child 0, so the order differs from the leaf walk and callers must not
// rely on it. The pointers refer into the tree and need it alive.
std::vector<std::pair<const OctNode*, NodeKey>> allNodes(const Octree& tree) {
    std::vector<std::pair<const OctNode*, NodeKey>> out;
    std::vector<std::pair<const OctNode*, NodeKey>> stack{{&const_cast<Octree&>(tree).root(), {}}};
    while (!stack.empty()) {
        const auto top = stack.back();
        stack.pop_back();
        out.push_back(top);
        if (top.first->isLeaf())
            continue;
        for (int j = 0; j < 8; ++j)
            stack.push_back({&top.first->children[j], top.second.child(j)});
    }
    return out;
}

TEST(OctreeRefinement, CornerAndRefineCallsFollowTheDepth) {
    struct Case {
        int depth;
        RefineRule rule;
        std::size_t cornerCalls;
        std::size_t refineCalls;
    };
    // Full refinement to depth d samples a grid of (2^d + 1)^3 corners, each once although up to
    // eight cells share it: depth 2 gives 5^3 = 125. The rule is asked only above the maximum
    // depth, so depth 2 asks the root and its 8 children but not the 64 cells below.
    const std::vector<Case> cases = {
        {0, always, 8, 0},  // depth 0 never asks
        {3, never, 8, 1},   // refuses at the root
        {1, always, 27, 1},
        {2, always, 125, 1 + 8},
        {3, always, 729, 1 + 8 + 64},
        {4, always, 4913, 1 + 8 + 64 + 512},
        {5, always, 35937, 1 + 8 + 64 + 512 + 4096},
    };
    for (const Case& c : cases) {
        AnalyticTraverser t(
            unitRoot(c.depth), [](float x, float y, float z) { return x + y + z; }, c.rule);
        Built b(t);
        EXPECT_EQ(t.cornerCalls, c.cornerCalls) << "depth " << c.depth;
        EXPECT_EQ(t.refineCalls, c.refineCalls) << "depth " << c.depth;
        EXPECT_EQ(b.tree.cornerValues().size(), c.cornerCalls) << "depth " << c.depth;
    }
}

TEST(OctreeRefinement, CellInfoAndCornerPositionsMapTheRootCube) {
    // The cube spans the centre plus and minus 2: x from -1 to 3, y from -4 to 0, z from -1.5 to
    // 2.5.
    RootCell cell;
    cell.centre[0] = 1.0f;
    cell.centre[1] = -2.0f;
    cell.centre[2] = 0.5f;
    cell.edgeLength = 4.0f;
    cell.maxDepth = 2;
    std::vector<CellInfo> seen;
    std::vector<std::array<float, 3>> positions;
    AnalyticTraverser t(
        cell,
        [&](float x, float y, float z) {
            positions.push_back({x, y, z});
            return 1.0f;
        },
        [&](const CellInfo& c, const float*) {
            seen.push_back(c);
            // Splits the root and child 5 only. The rule is asked for the root and its eight
            // children, nine calls, and not for depth-2 cells, which are at the limit.
            return c.depth == 0 || (c.x == 1 && c.y == 0 && c.z == 1);
        });
    Built b(t);
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen[0].width, 4.0f);
    EXPECT_EQ(seen[0].minCorner[0], -1.0f);
    EXPECT_EQ(seen[0].minCorner[1], -4.0f);
    EXPECT_EQ(seen[0].minCorner[2], -1.5f);
    const CellInfo& c5 = seen[1 + 5];  // child 5: x = 1, y = 0, z = 1
    EXPECT_EQ(c5.depth, 1);
    EXPECT_EQ(std::make_tuple(c5.x, c5.y, c5.z), std::make_tuple(1, 0, 1));
    EXPECT_EQ(c5.width, 2.0f);
    EXPECT_EQ(c5.minCorner[0], 1.0f);
    EXPECT_EQ(c5.minCorner[1], -4.0f);
    EXPECT_EQ(c5.minCorner[2], 0.5f);
    // Every corner lies on the depth-2 grid of the cube and is asked once.
    std::set<std::array<float, 3>> unique(positions.begin(), positions.end());
    EXPECT_EQ(unique.size(), positions.size());
    for (const auto& p : positions) {
        for (int a = 0; a < 3; ++a) {
            // Converts a position to depth-2 cell units, where a cell is 4 / 2^2 = 1 wide: x = 3
            // gives (3 - -1) / 1 = 4, the far face.
            const float u = (p[a] - (cell.centre[a] - 2.0f)) / 1.0f;
            EXPECT_FLOAT_EQ(u, std::round(u));
            EXPECT_GE(u, 0.0f);
            EXPECT_LE(u, 4.0f);
        }
    }
}

TEST(OctreeIndices, UniformSignsGiveEmptyOrFullIndices) {
    struct Case {
        float value;
        std::int32_t leafIndex;
        std::int32_t interiorIndex;
    };
    // Leaves and interior nodes differ only for the all-below field, where leaves carry the full
    // index and interior nodes just the eight corner bits.
    const std::vector<Case> cases = {
        {1.0f, 0, 0},
        {0.0f, 0, 0},  // equal to the iso-value is not below
        {-1.0f, isoOctree::kAllBelowFullIndex, 255},
    };
    for (const Case& c : cases) {
        AnalyticTraverser t(
            unitRoot(3), [v = c.value](float x, float y, float z) { return constant(v, x, y, z); },
            [](const CellInfo& info, const float*) { return info.x == 0; });
        Built b(t);
        b.tree.setMCIndices(0.0f, true);
        for (const auto& [node, key] : allNodes(b.tree)) {
            EXPECT_EQ(node->mcIndex, node->isLeaf() ? c.leafIndex : c.interiorIndex)
                << "value " << c.value << " depth " << key.depth;
        }
        // A second pass over the same tree must replace the earlier indices; with false, leaves
        // too hold corner bits only.
        b.tree.setMCIndices(0.0f, false);
        for (const auto& [node, key] : allNodes(b.tree)) {
            EXPECT_EQ(node->mcIndex, c.value < 0 ? 255 : 0) << "value " << c.value;
        }
    }
}

TEST(OctreeIndices, CornerBitsMatchTheFieldAtEveryNodeAndFaceBitsOnlyAtLeaves) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::bernoulli_distribution split(0.5);
    std::map<std::tuple<int, int, int>, float> grid;  // finest grid values
    const int depth = 4;
    // Draws a random value at the first visit to a grid point and returns the same one afterwards,
    // so the field is a true function of position. The unit cube starts at -0.5 and has 16 = 2^4
    // cells per axis at this depth, so x = 0.25 maps to 12; changing depth means changing the 16
    // as well.
    auto field = [&](float x, float y, float z) {
        const auto k =
            std::make_tuple(int(std::lround((x + 0.5f) * 16)), int(std::lround((y + 0.5f) * 16)),
                            int(std::lround((z + 0.5f) * 16)));
        auto it = grid.find(k);
        if (it == grid.end())
            it = grid.emplace(k, value(rng)).first;
        return it->second;
    };
    // The rule shares the generator with the field, so the tree's shape depends on the order of
    // the octree's calls as well as on the seed.
    AnalyticTraverser t(unitRoot(depth), field, [&](const CellInfo& c, const float*) {
        return c.depth == 0 || split(rng);
    });
    Built b(t);
    b.tree.setMCIndices(0.0f, true);
    std::size_t leaves = 0;
    for (const auto& [node, key] : allNodes(b.tree)) {
        std::int32_t corners = 0;
        float v[8];
        for (int c = 0; c < 8; ++c) {
            v[c] = b.tree.cornerValues().at(b.tree.cornerKey(key, c));
            if (v[c] < 0)
                corners |= 1 << c;
        }
        if (!node->isLeaf()) {
            // Compares the whole index, so a face bit set on an interior node would fail here.
            EXPECT_EQ(node->mcIndex, corners) << "interior at depth " << key.depth;
            continue;
        }
        ++leaves;
        ASSERT_EQ(node->mcIndex & 255, corners);
        // Leaves with one sign throughout have fixed indices, which the uniform-sign test covers.
        if (corners == 0 || corners == 255)
            continue;
        const int faceCorners[6][4] = {{0, 2, 4, 6}, {1, 3, 5, 7}, {0, 1, 4, 5},
                                       {2, 3, 6, 7}, {0, 1, 2, 3}, {4, 5, 6, 7}};
        for (int f = 0; f < 6; ++f) {
            // The face centre is the mean of its four corners, and the sum has the same sign:
            // values -3, 1, 1, 0.5 give -0.5, so the bit is set.
            const float sum = v[faceCorners[f][0]] + v[faceCorners[f][1]] + v[faceCorners[f][2]] +
                              v[faceCorners[f][3]];
            EXPECT_EQ((node->mcIndex >> (8 + f)) & 1, sum < 0 ? 1 : 0) << "face " << f;
        }
    }
    EXPECT_GT(leaves, 8u);
}

// Keys of distinct corners and edges differ at every supported depth, also at
// the far faces of the deepest grid.
TEST(OctreeKeys, CornerAndEdgeKeysAreUniqueUpToTheDeepestLevel) {
    for (int maxDepth : {3, 14, 15, 20}) {
        Octree tree(maxDepth);
        std::mt19937 rng(static_cast<unsigned>(maxDepth));
        // Both maps go from a key to the first place that produced it. emplace keeps that entry,
        // so a later sample with the same key but another place shows up as a mismatch.
        std::map<std::int64_t, std::tuple<int, std::int64_t, std::int64_t, std::int64_t>> corners;
        std::map<std::int64_t, std::tuple<int, int, std::int64_t, std::int64_t, std::int64_t>>
            edges;
        for (int sample = 0; sample < 20000; ++sample) {
            NodeKey key;
            key.depth = sample % (maxDepth + 1);
            const std::int32_t cells = 1 << key.depth;
            std::uniform_int_distribution<std::int32_t> coord(0, cells - 1);
            // Every third sample is pushed to the last cell in x, and every sixth of all samples
            // in y too, so that corners on the far faces are reached even at depths where random
            // draws would hardly hit them.
            const bool extreme = sample % 3 == 0;
            key.x = extreme ? cells - 1 : coord(rng);
            key.y = extreme && sample % 2 ? cells - 1 : coord(rng);
            key.z = coord(rng);
            // Scales coordinates to the deepest grid, so a corner is one place whatever the depth
            // of its cell: with maxDepth 3, x = 1 at depth 1 becomes 4.
            const int shift = maxDepth - key.depth;
            for (int c = 0; c < 8; ++c) {
                const auto where = std::make_tuple(0, std::int64_t(key.x + (c & 1)) << shift,
                                                   std::int64_t(key.y + ((c >> 1) & 1)) << shift,
                                                   std::int64_t(key.z + ((c >> 2) & 1)) << shift);
                const auto it = corners.emplace(tree.cornerKey(key, c), where).first;
                ASSERT_EQ(it->second, where) << "corner key collision at depth " << maxDepth;
            }
            for (int e = 0; e < 12; ++e) {
                const auto ends = isoOctree::edgeCorners(e);
                const int c = ends[0];
                // Unlike a corner, an edge is told apart by depth and axis too, since a long and a
                // short edge may start at the same point. Edges 0-3 run along x, 4-7 along y and
                // 8-11 along z.
                const auto where =
                    std::make_tuple(key.depth, e >> 2, std::int64_t(key.x + (c & 1)) << shift,
                                    std::int64_t(key.y + ((c >> 1) & 1)) << shift,
                                    std::int64_t(key.z + ((c >> 2) & 1)) << shift);
                const auto it = edges.emplace(tree.edgeKey(key, e), where).first;
                ASSERT_EQ(it->second, where) << "edge key collision at depth " << maxDepth;
                EXPECT_GE(it->first, 0);
            }
        }
    }
}

TEST(OctreeKeys, DepthsBeyondTheKeyRangeAreClampedWithAWarning) {
    testing::internal::CaptureStderr();
    // The expected text holds both warnings in order, so the capture must start first and this
    // tree must be built before the negative one.
    Octree deep(25);
    Octree negative(-1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(deep.maxDepth(), isoOctree::kMaxSupportedDepth);
    EXPECT_EQ(negative.maxDepth(), 0);
    EXPECT_EQ(err,
              "Tavirel WARN: iso-surface octree depth 25 is beyond the supported 20, extracting "
              "at 20\nTavirel WARN: iso-surface octree depth -1 is negative, extracting at 0\n");
}

TEST(OctNodeWalk, LeavesComeDepthFirstAndNeighboursStayAtTheirDepth) {
    // Root split; child 0 split again; child 3 of that split once more.
    AnalyticTraverser t(
        unitRoot(3), [](float, float, float) { return 1.0f; },
        [](const CellInfo& c, const float*) {
            return c.depth == 0 || (c.depth == 1 && c.x + c.y + c.z == 0) ||
                   (c.depth == 2 && c.x == 1 && c.y == 1 && c.z == 0);
        });
    Built b(t);
    OctNode& root = b.tree.root();
    std::vector<std::tuple<int, int, int, int>> order;
    NodeKey key;
    // The walk updates key in step with the leaf; it starts as the root's key and the loop ends
    // when nextLeaf returns null.
    for (OctNode* leaf = root.firstLeaf(key); leaf; leaf = leaf->nextLeaf(&root, key)) {
        order.emplace_back(key.depth, key.x, key.y, key.z);
    }
    // Seven unsplit children of the root, seven of child 0, and the eight depth-3 leaves.
    ASSERT_EQ(order.size(), 7u + 7u + 8u);
    EXPECT_EQ(order[0], std::make_tuple(2, 0, 0, 0));
    // Leaves 0 to 2 are the first children of child 0. Its child 3 is split, so its eight leaves
    // take places 3 to 10 before the walk returns to child 4 at place 11.
    EXPECT_EQ(order[3], std::make_tuple(3, 2, 2, 0));
    EXPECT_EQ(order[10], std::make_tuple(3, 3, 3, 1));
    EXPECT_EQ(order[11], std::make_tuple(2, 0, 0, 1));
    EXPECT_EQ(order.back(), std::make_tuple(1, 1, 1, 1));

    OctNode* a = &root.children[0].children[3];  // depth 2, (1, 1, 0)
    // The arguments are axis and side: stepping down in x from (1, 1, 0) gives (0, 1, 0), child 2.
    EXPECT_EQ(a->faceNeighbour(0, 0), &root.children[0].children[2]);
    EXPECT_EQ(a->faceNeighbour(2, 1), &root.children[0].children[7]);
    EXPECT_EQ(a->faceNeighbour(0, 1), nullptr);  // child 1 of the root is a leaf
    EXPECT_EQ(a->faceNeighbour(2, 0), nullptr);  // outside the cube
    // For an edge along z the two sides are the steps in x and y: both down leads to (0, 0, 0).
    EXPECT_EQ(a->edgeNeighbour(2, 0, 0), &root.children[0].children[0]);
    EXPECT_EQ(a->edgeNeighbour(2, 1, 1), nullptr);
    OctNode* fine = &a->children[1];  // depth 3, (3, 2, 0)
    EXPECT_EQ(fine->faceNeighbour(0, 1), nullptr);
    EXPECT_EQ(fine->faceNeighbour(0, 0), &a->children[0]);
    // Down in x and up in y from (3, 2, 0) gives (2, 3, 0), child 2 of the same parent.
    EXPECT_EQ(fine->edgeNeighbour(2, 0, 1), &a->children[2]);
}

}  // namespace
}  // namespace isoOctreeTest
