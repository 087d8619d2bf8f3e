/*
 * Checks the integer arithmetic behind octree cell keys: Morton codes, child and parent keys,
 * same-level neighbours and the cells that meet at a corner. Grid points are integers from 0 to
 * kFinestCells, and a key pairs the code of a cell's low corner with its level. Codes are compared
 * with a slow bit loop, while neighbour and corner counts are compared with hand-counted cases
 * inside the cube and on its boundary. The seeds are fixed, so a failure repeats.
 */
#include "reconstruction/cell_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

using reconstruction::CellKey;
using reconstruction::GridPoint;
using reconstruction::kFinestCells;
using reconstruction::kMaxCellLevel;

// Bit by bit, the way the code is defined.
std::uint64_t naiveMorton(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // Bit j of x, y and z lands on code bits 3j, 3j + 1 and 3j + 2, so (1, 2, 4) sets bits 0, 4
    // and 8 and gives 273. The highest bit used is 3 * 20 + 2 = 62.
    std::uint64_t code = 0;
    for (int j = 0; j <= 20; ++j) {
        code |= static_cast<std::uint64_t>((x >> j) & 1u) << (3 * j);
        code |= static_cast<std::uint64_t>((y >> j) & 1u) << (3 * j + 1);
        code |= static_cast<std::uint64_t>((z >> j) & 1u) << (3 * j + 2);
    }
    return code;
}

// Picks one of the 2^level cells along each axis and scales it by the cell's span, which gives the
// low corner in finest-grid units. Level 0 leaves only the origin.
GridPoint randomCell(std::mt19937& rng, int level) {
    std::uniform_int_distribution<std::uint32_t> pick(0, (1u << level) - 1);
    const std::uint32_t span = reconstruction::cellSpan(level);
    return {pick(rng) * span, pick(rng) * span, pick(rng) * span};
}

TEST(CellKey, MortonCodesInterleaveTwentyOneBitsIntoSixtyThree) {
    EXPECT_EQ(kMaxCellLevel, 20);
    EXPECT_LE(kMaxCellLevel, isoOctree::kMaxSupportedDepth);
    std::mt19937 rng(7);
    // The upper bound is inclusive because corners on the far faces have the coordinate
    // kFinestCells, which needs a 21st bit that no cell's low corner uses.
    std::uniform_int_distribution<std::uint32_t> pick(0, kFinestCells);
    std::vector<GridPoint> points = {{0, 0, 0},
                                     {kFinestCells, kFinestCells, kFinestCells},
                                     {kFinestCells - 1, 0, kFinestCells},
                                     {1, 2, 4}};
    for (int i = 0; i < 2000; ++i)
        points.push_back({pick(rng), pick(rng), pick(rng)});
    for (const GridPoint& p : points) {
        const std::uint64_t code = reconstruction::mortonCode(p);
        EXPECT_EQ(code, naiveMorton(p.x, p.y, p.z));
        EXPECT_LT(code, std::uint64_t{1} << 63);
        const GridPoint back = reconstruction::mortonDecode(code);
        EXPECT_EQ(back.x, p.x);
        EXPECT_EQ(back.y, p.y);
        EXPECT_EQ(back.z, p.z);
    }
    // The far corner of the cube uses the top bits.
    EXPECT_EQ(reconstruction::mortonCode({kFinestCells, kFinestCells, kFinestCells}),
              std::uint64_t{7} << 60);
}

TEST(CellKey, ChildrenPartitionTheirParent) {
    std::mt19937 rng(11);
    // Stops one short of kMaxCellLevel because the loop looks at children, one level below.
    for (int level = 0; level < kMaxCellLevel; ++level) {
        const GridPoint p = randomCell(rng, level);
        const CellKey key{reconstruction::mortonCode(p), level};
        const std::uint32_t half = reconstruction::cellSpan(level + 1);
        std::uint64_t expectedNext = key.code;
        for (int i = 0; i < 8; ++i) {
            const CellKey child = reconstruction::childKey(key, i);
            EXPECT_EQ(child.level, level + 1);
            const GridPoint c = reconstruction::mortonDecode(child.code);
            // Bits 0, 1 and 2 of i move the child by half a side in x, y and z; child 5 is shifted
            // in x and z but not in y.
            EXPECT_EQ(c.x, p.x + (i & 1) * half);
            EXPECT_EQ(c.y, p.y + ((i >> 1) & 1) * half);
            EXPECT_EQ(c.z, p.z + ((i >> 2) & 1) * half);
            EXPECT_EQ(reconstruction::parentKey(child), key);
            // The children's code ranges follow each other and fill the
            // parent's range.
            EXPECT_EQ(child.code, expectedNext);
            expectedNext += reconstruction::mortonSpan(level + 1);
        }
        EXPECT_EQ(expectedNext, key.code + reconstruction::mortonSpan(level));
    }
}

TEST(CellKey, NeighboursStayAtTheLevelAndInsideTheCube) {
    struct Case {
        const char* where;
        GridPoint cell;  // in level-3 cells
        int expected;
    };
    // Clipping a 3 x 3 x 3 block at the cube gives the counts: 27 - 1 = 26 inside, 2 * 3 * 3 - 1 =
    // 17 on a face, 2 * 2 * 3 - 1 = 11 on an edge and 2 * 2 * 2 - 1 = 7 in a corner.
    const Case cases[] = {
        {"interior", {3, 4, 5}, 26},
        {"face", {0, 4, 5}, 17},
        {"edge", {0, 7, 5}, 11},
        {"cube corner", {7, 7, 7}, 7},
    };
    const int level = 3;
    const std::uint32_t span = reconstruction::cellSpan(level);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const GridPoint origin{c.cell.x * span, c.cell.y * span, c.cell.z * span};
        const CellKey key{reconstruction::mortonCode(origin), level};
        std::array<CellKey, 26> neighbours;
        const int count = reconstruction::neighbourKeys(key, neighbours);
        ASSERT_EQ(count, c.expected);
        std::set<std::uint64_t> seen;
        // Starts below zero so that a first neighbour at the origin, whose order is 0, still
        // passes.
        std::int64_t previous = -1;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(neighbours[i].level, level);
            const GridPoint n = reconstruction::mortonDecode(neighbours[i].code);
            for (int a = 0; a < 3; ++a) {
                // Widened to signed before subtracting, since a neighbour on the low side would
                // wrap around in unsigned arithmetic.
                const std::int64_t d = static_cast<std::int64_t>(n[a]) - origin[a];
                EXPECT_TRUE(d == -static_cast<std::int64_t>(span) || d == 0 || d == span);
                EXPECT_LT(n[a], kFinestCells);
            }
            // x fastest: (z, y, x) offsets ascend.
            const std::int64_t order =
                (static_cast<std::int64_t>(n.z) * kFinestCells + n.y) * kFinestCells + n.x;
            EXPECT_GT(order, previous);
            previous = order;
            EXPECT_TRUE(seen.insert(neighbours[i].code).second);
        }
        EXPECT_EQ(seen.count(key.code), 0u);
    }
}

TEST(CellKey, CellsAroundACornerShareIt) {
    struct Case {
        const char* where;
        GridPoint corner;  // in level-2 corners, 0 ... 4
        int expected;
    };
    // Each axis on which the corner lies at 0 or 4 halves the eight cells: one such axis leaves 4,
    // two leave 2, three leave 1.
    const Case cases[] = {
        {"interior", {1, 2, 3}, 8},
        {"face", {0, 2, 3}, 4},
        {"edge", {4, 0, 3}, 2},
        {"cube corner", {0, 0, 0}, 1},
        {"far cube corner", {4, 4, 4}, 1},
    };
    const int level = 2;
    const std::uint32_t span = reconstruction::cellSpan(level);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const std::uint64_t corner =
            reconstruction::mortonCode({c.corner.x * span, c.corner.y * span, c.corner.z * span});
        std::array<CellKey, 8> cells;
        const int count = reconstruction::cellsAroundCorner(corner, level, cells);
        ASSERT_EQ(count, c.expected);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(cells[i].level, level);
            const auto corners = reconstruction::cornerCodes(cells[i]);
            EXPECT_NE(std::find(corners.begin(), corners.end(), corner), corners.end());
        }
    }
}

}  // namespace
