#include "tools/sim/board.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using sim::BoardConfig;
using sim::BoardKind;
using sim::BoardPattern;

BoardConfig aprilGrid(int cols, int rows, double size, double spacing, bool gapSquares = false) {
    BoardConfig b;
    b.kind = BoardKind::AprilGrid;
    b.tagCols = cols;
    b.tagRows = rows;
    b.tagSize = size;
    b.tagSpacing = spacing;
    b.gapSquares = gapSquares;
    return b;
}

BoardConfig grid(BoardKind kind, int cols, int rows, double spacing) {
    BoardConfig b;
    b.kind = kind;
    b.cols = cols;
    b.rows = rows;
    b.squareSize = spacing;
    b.pointDistance = spacing;
    return b;
}

// Corner ids and positions of the three kinds, with the cases the
// calibration's targets are checked against.
TEST(Board, CornerIdsAndPositions) {
    struct Case {
        const char* name;
        BoardConfig board;
        std::size_t count;
        int id;
        Eigen::Vector2d position;
    };
    const Case cases[] = {
        {"aprilgrid tag (2, 1) corner 2", aprilGrid(6, 6, 0.05, 0.3), 144, 34, {0.18, 0.115}},
        {"aprilgrid tag 0 corner 1", aprilGrid(6, 6, 0.05, 0.3), 144, 1, {0.05, 0.0}},
        {"aprilgrid 3 x 2 last corner", aprilGrid(3, 2, 0.1, 0.25), 24, 23, {0.25, 0.225}},
        {"checkerboard 9 x 6 id 10",
         grid(BoardKind::Checkerboard, 9, 6, 0.025),
         54,
         10,
         {0.025, 0.025}},
        {"checkerboard 9 x 6 last",
         grid(BoardKind::Checkerboard, 9, 6, 0.025),
         54,
         53,
         {0.2, 0.125}},
        {"circle grid 4 x 11 id 5", grid(BoardKind::CircleGrid, 11, 4, 0.02), 44, 5, {0.01, 0.03}},
        {"circle grid 4 x 11 id 4", grid(BoardKind::CircleGrid, 11, 4, 0.02), 44, 4, {0.01, 0.01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BoardPattern pattern(c.board);
        ASSERT_EQ(pattern.corners().size(), c.count);
        for (std::size_t i = 0; i < pattern.corners().size(); ++i)
            EXPECT_EQ(pattern.corners()[i].id, static_cast<int>(i));
        const Eigen::Vector3d& p = pattern.corners()[c.id].position;
        EXPECT_NEAR((p.head<2>() - c.position).norm(), 0.0, 1e-12);
        EXPECT_EQ(p.z(), 0.0);
    }
}

// The tags are libapriltag's tag36h11 codes: every data cell holds its code
// bit (white for 1), the two outer rings are black, and the image is upright:
// cell row 0 is the top of the tag on the print (largest board y).
TEST(Board, AprilGridTagsCarryTheirCodesUpright) {
    const BoardConfig config = aprilGrid(4, 3, 0.1, 0.3);
    const BoardPattern pattern(config);
    ASSERT_EQ(pattern.codeBitCells().size(), 36u);
    const double cell = config.tagSize / 10, pitch = config.tagSize * 1.3;
    for (int t = 0; t < 12; ++t) {
        SCOPED_TRACE(t);
        const auto& cells = pattern.tagCells(t);
        for (int i = 0; i < 10; ++i) {
            for (int ring : {0, 1, 8, 9}) {
                EXPECT_TRUE(cells[ring][i]);
                EXPECT_TRUE(cells[i][ring]);
            }
        }
        const std::uint64_t code = pattern.tagCode(t);
        const Eigen::Vector2d origin((t % 4) * pitch, (t / 4) * pitch);
        for (int bit = 0; bit < 36; ++bit) {
            const auto& at = pattern.codeBitCells()[bit];
            const bool white = (code >> (35 - bit)) & 1u;
            EXPECT_EQ(cells[at[1]][at[0]], !white) << "bit " << bit;
            // The same cell on the board plane: column right, row down from the top.
            const Eigen::Vector2d centre =
                origin +
                Eigen::Vector2d((at[0] + 0.5) * cell, config.tagSize - (at[1] + 0.5) * cell);
            EXPECT_EQ(pattern.isBlack(centre), !white) << "bit " << bit;
        }
    }
    // Tag codes differ (a wrong tag index would repeat one).
    EXPECT_NE(pattern.tagCode(0), pattern.tagCode(1));
    // Gaps are white without gap squares and black where the squares are.
    const Eigen::Vector2d gapCorner(config.tagSize + 0.5 * 0.03, config.tagSize + 0.5 * 0.03);
    EXPECT_FALSE(pattern.isBlack(gapCorner));
    EXPECT_TRUE(BoardPattern(aprilGrid(4, 3, 0.1, 0.3, true)).isBlack(gapCorner));
    EXPECT_FALSE(BoardPattern(aprilGrid(4, 3, 0.1, 0.3, true))
                     .isBlack({config.tagSize + 0.015, 0.5 * config.tagSize}));
}

// Black shares of pixel footprints: exact for squares (a quadrilateral cut
// by an edge, a corner and a rotated square round a checkerboard corner),
// and sampled finely at circle edges.
TEST(Board, BlackFractionOfFootprints) {
    const BoardPattern checker(grid(BoardKind::Checkerboard, 4, 3, 0.1));
    // Square (0, 0) is black (its index sum is even), (1, 0) is white.
    const bool firstBlack = checker.isBlack({0.05, 0.05});
    ASSERT_NE(firstBlack, checker.isBlack({0.15, 0.05}));
    using Quad = std::array<Eigen::Vector2d, 4>;
    const auto square = [](double x, double y, double h, double angle) {
        Quad q;
        for (int k = 0; k < 4; ++k) {
            const double a = angle + k * M_PI / 2 + M_PI / 4;
            q[k] = Eigen::Vector2d(x + h * std::sqrt(2.0) * std::cos(a),
                                   y + h * std::sqrt(2.0) * std::sin(a));
        }
        return q;
    };
    struct Case {
        const char* name;
        Quad quad;
        double black;  // share of square (0, 0)'s colour
    };
    const Case cases[] = {
        {"inside", square(0.05, 0.05, 0.01, 0.0), 1.0},
        {"a quarter across the edge x = 0.1", square(0.095, 0.05, 0.01, 0.0), 0.75},
        {"centred on the corner (0.1, 0.1)", square(0.1, 0.1, 0.01, 0.0), 0.5},
        {"rotated on the corner", square(0.1, 0.1, 0.01, 0.4), 0.5},
        {"off the corner by a quarter each way", square(0.095, 0.095, 0.01, 0.0),
         0.75 * 0.75 + 0.25 * 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double expected = firstBlack ? c.black : 1.0 - c.black;
        EXPECT_NEAR(checker.blackFraction(c.quad), expected, 1e-12);
        EXPECT_NEAR(checker.level(c.quad), 220.0 + expected * (20.0 - 220.0), 1e-9);
    }
    // A footprint halved by a circle's edge, and one holding a whole circle.
    BoardConfig circles = grid(BoardKind::CircleGrid, 3, 2, 0.1);
    const BoardPattern circle(circles);
    const double radius = 0.2 * 0.1;
    EXPECT_NEAR(circle.blackFraction(square(radius, 0.0, 0.001, 0.0)), 0.5, 0.02);
    EXPECT_NEAR(circle.blackFraction(square(0.0, 0.0, 0.001, 0.3)), 1.0, 1e-12);
    EXPECT_NEAR(circle.blackFraction(square(0.0, 0.0, 0.03, 0.0)),
                M_PI * radius * radius / (0.06 * 0.06), 0.01);
}

TEST(Board, TargetsDefinitionsAndBadInput) {
    const BoardConfig a = sim::boardFromTarget("aprilgrid-6x4");
    EXPECT_EQ(a.kind, BoardKind::AprilGrid);
    EXPECT_EQ(a.tagCols, 6);
    EXPECT_EQ(a.tagRows, 4);
    const BoardConfig c = sim::boardFromTarget("checkerboard-9x6");
    EXPECT_EQ(c.cols, 9);
    EXPECT_EQ(c.rows, 6);
    const BoardConfig g = sim::boardFromTarget("circlegrid-4x11");
    EXPECT_EQ(g.rows, 4);
    EXPECT_EQ(g.cols, 11);
    const nlohmann::json definition = nlohmann::json::parse(sim::boardDefinitionJson(a));
    EXPECT_EQ(definition["tagCols"], 6);
    EXPECT_EQ(definition["tagRows"], 4);
    EXPECT_EQ(definition["tagSpacing"], 0.3);
    EXPECT_EQ(nlohmann::json::parse(sim::boardDefinitionJson(g))["rows"], 4);

    for (const char* bad : {"aprilgrid", "aprilgrid-6", "aprilgrid-6x0", "board-6x6",
                            "checkerboard-1x6", "aprilgrid-6x6x"}) {
        EXPECT_THROW(sim::boardFromTarget(bad), std::runtime_error) << bad;
    }
    // tag36h11 has 587 codes.
    EXPECT_THROW(BoardPattern(aprilGrid(25, 24, 0.05, 0.3)), std::runtime_error);
    BoardConfig levels = aprilGrid(2, 2, 0.05, 0.3);
    levels.whiteLevel = 300.0;
    EXPECT_THROW(BoardPattern{levels}, std::runtime_error);

    // A board facing -y stands upright: its y axis is world up, x to the
    // right of a viewer facing it, centre where asked.
    const Eigen::Isometry3d pose =
        sim::boardFacing(a, Eigen::Vector3d(1.0, 2.0, 1.5), Eigen::Vector3d(0.0, -1.0, 0.0));
    EXPECT_NEAR((pose.linear().col(1) - Eigen::Vector3d::UnitZ()).norm(), 0.0, 1e-12);
    EXPECT_NEAR((pose.linear().col(0) - Eigen::Vector3d::UnitX()).norm(), 0.0, 1e-12);
    EXPECT_NEAR((pose * sim::boardCentre(a) - Eigen::Vector3d(1.0, 2.0, 1.5)).norm(), 0.0, 1e-12);
}

}  // namespace
