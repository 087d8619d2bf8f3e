/*
 * Checks the point grid, which files integer values into image cells and returns those around the
 * nearest cell corner. A grid is used in a fixed order: reset sets the image size and the cells,
 * add files values, and build makes them visible to getNearby. Result lists are compared in order
 * as well as in content.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "util/point_grid.hpp"

namespace {

using Values = std::vector<std::uint64_t>;

TEST(PointGrid, CellCountsFollowTheSmallerSide) {
    struct Case {
        int width, height;
        float fraction;
        int columns, rows;
    };
    // The expected counts equal floor(side / (fraction · smaller side)) + 1, held to at most 20.
    // For 1280 x 720 at 0.1 a cell side is 72, giving 17 + 1 = 18 and 10 + 1 = 11; at 0.02 both
    // counts stop at 20.
    const Case cases[] = {
        {1280, 720, 0.1f, 18, 11},  {640, 480, 0.1f, 14, 11},  {1280, 720, 0.2f, 9, 6},
        {1280, 720, 0.02f, 20, 20}, {640, 480, 0.02f, 20, 20}, {100, 100, 2.0f, 1, 1},
    };
    for (const Case& c : cases) {
        util::PointGrid g;
        g.reset(c.width, c.height, c.fraction);
        EXPECT_EQ(g.columnCount(), c.columns) << c.width << "x" << c.height << " " << c.fraction;
        EXPECT_EQ(g.rowCount(), c.rows) << c.width << "x" << c.height << " " << c.fraction;
        EXPECT_EQ(g.cellCount(), c.columns * c.rows);
    }
}

TEST(PointGrid, AddFindsTheCellAndRejectsPositionsPastTheLastCell) {
    util::PointGrid g;
    g.reset(1280, 720, 0.1f);  // 18 x 11
    struct Case {
        float x, y;
        int cell;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0},
        {1279.99f, 719.99f, 18 * 11 - 1},
        {1280.0f / 18.0f + 0.01f, 0.0f, 1},
        {0.0f, 720.0f / 11.0f + 0.01f, 18},
    };
    for (const Case& c : cases)
        EXPECT_EQ(g.add(c.x, c.y, 7), c.cell) << c.x << "," << c.y;
    // Cells are numbered row by row. Here the row is 720 / (720 / 11) = 11, one past the last, so
    // the cell would be 11 · 18 + 17 = 215, beyond 197.
    EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { g.add(1279.0f, 720.0f, 1); }),
              "invalid vector subscript");
}

TEST(PointGrid, NearbyGivesTheFourCellsAroundTheNearestCorner) {
    util::PointGrid g;
    g.reset(400, 400, 0.25f);  // 5 x 5 cells of 80 px
    g.add(10, 10, 1);          // cell (0, 0)
    g.add(20, 20, 2);          // cell (0, 0), after 1
    g.add(90, 10, 3);          // cell (0, 1)
    g.add(10, 90, 4);          // cell (1, 0)
    g.add(90, 90, 5);          // cell (1, 1)
    g.add(170, 170, 6);        // cell (2, 2)
    g.add(399, 399, 9);        // last cell
    g.build();
    EXPECT_EQ(g.size(), 7u);
    struct Case {
        float x, y;
        Values expected;
    };
    // The last case sits at x = 200 / 80 = 2.5 and must round up to corner 3; corner 2 would touch
    // column 1 and return value 3.
    const Case cases[] = {
        // Corner 0: three of its four cells lie outside the grid.
        {0.0f, 0.0f, {1, 2}},
        {30.0f, 30.0f, {1, 2}},
        // Nearest corner (1, 1): cells (0,0), (1,0), (0,1), (1,1) in corner order.
        {70.0f, 75.0f, {1, 2, 4, 3, 5}},
        {399.0f, 399.0f, {9}},
        {200.0f, 40.0f, {}},
    };
    // The stale 42 shows that getNearby replaces the list's contents.
    Values out{42};
    for (const Case& c : cases) {
        g.getNearby(c.x, c.y, out);
        EXPECT_EQ(out, c.expected) << c.x << "," << c.y;
    }
    EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { g.getNearby(399.0f, 500.0f, out); }),
              "invalid vector subscript");
}

TEST(PointGrid, ResetEmptiesTheCellsAndValuesNeedABuild) {
    util::PointGrid g;
    g.reset(640, 480, 0.1f);
    g.add(5, 5, 1);
    g.build();
    Values out;
    g.reset(640, 480, 0.1f);  // same size: the corner table is kept
    g.getNearby(5, 5, out);
    EXPECT_TRUE(out.empty());
    g.add(5, 5, 2);
    g.getNearby(5, 5, out);
    EXPECT_TRUE(out.empty()) << "values added after the last build are not seen";
    g.build();
    g.getNearby(5, 5, out);
    EXPECT_EQ(out, Values{2});

    g.reset(1280, 720, 0.1f);  // another size: cells and corners rebuilt
    EXPECT_EQ(g.cellCount(), 18 * 11);
    g.add(1279, 719, 3);
    g.build();
    g.getNearby(1279, 719, out);
    EXPECT_EQ(out, Values{3});
}

}  // namespace
