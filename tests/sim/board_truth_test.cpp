#include "tools/sim/board_truth.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tools/sim/excitation.hpp"
#include "tools/sim/sequence.hpp"

namespace {

sim::BoardConfig checkerboard() {
    sim::BoardConfig board;
    board.kind = sim::BoardKind::Checkerboard;
    board.cols = 9;
    board.rows = 6;
    board.squareSize = 0.04;
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    return board;
}

// A camera on the board's normal through its centre, `distance` in front
// (negative: behind), looking at it, shifted sideways by `side` metres.
Eigen::Isometry3d facing(const sim::BoardConfig& board, double distance, double side = 0.0) {
    const Eigen::Matrix3d axes = board.worldFromBoard.linear();
    const Eigen::Vector3d centre = board.worldFromBoard * sim::boardCentre(board);
    const double s = distance > 0 ? 1.0 : -1.0;
    Eigen::Isometry3d view = Eigen::Isometry3d::Identity();
    view.linear() << s * axes.col(0), -axes.col(1), -s * axes.col(2);
    view.translation() = centre + distance * axes.col(2) + side * axes.col(0);
    return view;
}

struct World {
    std::unique_ptr<sim::Trajectory> trajectory;
    std::unique_ptr<sim::Scene> scene;
    sim::CameraConfig camera;
    std::vector<sim::BoardPattern> boards;
};

World makeWorld(const Eigen::Isometry3d& worldFromCamera, std::vector<sim::Box> boxes,
                std::vector<sim::BoardConfig> boards, double readout = 0.0) {
    World s;
    s.camera = sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 640, 480))[0];
    s.camera.readoutTime = readout;
    sim::TrajectoryConfig t;
    // A rolling shutter needs motion: the excitation in front of the first board.
    t.kind = readout > 0.0 ? sim::TrajectoryKind::Excitation : sim::TrajectoryKind::Static;
    t.stationaryPeriods = {};
    t.excitation = sim::excitationFacing(boards.at(0));
    t.staticPose = worldFromCamera * s.camera.imuToCamera;
    s.trajectory = sim::createTrajectory(t);
    sim::SceneConfig scene;
    scene.flatTextures = true;
    scene.boxes = std::move(boxes);
    s.scene = sim::createScene(scene);
    for (const sim::BoardConfig& b : boards)
        s.boards.emplace_back(b);
    return s;
}

int visibleCount(const sim::BoardTruth& truth) {
    int n = 0;
    for (const sim::BoardCornerTruth& c : truth.corners)
        n += c.visible ? 1 : 0;
    return n;
}

// Which corners count as visible: all of them in a clear view; none from
// behind the board, through a box, or behind another board; those near the
// image edge only beyond the border.
TEST(BoardTruth, VisibilityOfCorners) {
    const sim::BoardConfig board = checkerboard();
    sim::BoardConfig shield = board;  // a second board 20 cm in front of the first
    shield.worldFromBoard.translation() += 0.2 * board.worldFromBoard.linear().col(2);
    const sim::Box box{{-0.5, 1.6, 1.0}, {0.5, 1.7, 1.6}};
    struct Case {
        const char* name;
        Eigen::Isometry3d view;
        std::vector<sim::Box> boxes;
        std::vector<sim::BoardConfig> boards;
        double border;
        int expected;  // visible corners of board 0; -1: some but not all
    };
    const std::vector<Case> cases = {
        {"clear view", facing(board, 0.8), {}, {board}, 2.0, 54},
        {"from behind", facing(board, -0.8), {}, {board}, 2.0, 0},
        {"through a box", facing(board, 0.8), {box}, {board}, 2.0, 0},
        {"behind another board", facing(board, 0.8), {}, {board, shield}, 2.0, 0},
        {"partly out of the image", facing(board, 0.5, 0.35), {}, {board}, 2.0, -1},
        {"a wide border", facing(board, 0.8), {}, {board}, 200.0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const World s = makeWorld(c.view, c.boxes, c.boards);
        const std::vector<sim::BoardTruth> truth =
            sim::observeBoards(*s.scene, s.boards, s.camera, *s.trajectory, 0.5, c.border);
        ASSERT_EQ(truth.size(), c.boards.size());
        ASSERT_EQ(truth[0].corners.size(), 54u);
        const int visible = visibleCount(truth[0]);
        if (c.expected >= 0) {
            EXPECT_EQ(visible, c.expected);
        } else {
            EXPECT_GT(visible, 0);
            EXPECT_LT(visible, 54);
        }
        for (const sim::BoardCornerTruth& corner : truth[0].corners) {
            if (corner.visible) {
                EXPECT_TRUE(s.camera.model.isInside(corner.pixel, c.border));
                EXPECT_GT(corner.depth, 0.0);
            }
        }
    }
}

// The pixel is the exact projection at the capture pose, its depth the
// camera z; with a rolling shutter, the projection from the pose at the
// corner's own line time.
TEST(BoardTruth, PixelsAreExactProjections) {
    const sim::BoardConfig board = checkerboard();
    for (double readout : {0.0, 0.03}) {
        SCOPED_TRACE(readout);
        const World s = makeWorld(facing(board, 0.8), {}, {board}, readout);
        const double time = 2.0;
        const sim::BoardTruth truth =
            sim::observeBoards(*s.scene, s.boards, s.camera, *s.trajectory, time, 0.0)[0];
        int checked = 0;
        for (const sim::BoardCornerTruth& c : truth.corners) {
            const Eigen::Vector3d world =
                board.worldFromBoard * s.boards[0].corners()[c.id].position;
            const double line = sim::lineTime(s.camera, c.pixel, time);
            if (readout == 0.0) {
                EXPECT_EQ(line, time);
            }
            const Eigen::Vector3d inCamera =
                sim::worldFromCamera(*s.trajectory, s.camera, line).inverse() * world;
            // Outside the image the line time is clamped to the first or last line.
            Eigen::Vector2d pixel;
            if (!s.camera.model.isInside(c.pixel) || !s.camera.model.project(inCamera, pixel))
                continue;
            EXPECT_LT((pixel - c.pixel).norm(), 1e-6);
            EXPECT_NEAR(c.depth, inCamera.z(), 1e-9);
            ++checked;
        }
        EXPECT_GT(checked, 20);
    }
}

// The sequence carries the corner truth of every board for every camera, and
// a board hides the landmarks behind it.
TEST(BoardTruth, SequenceFrameTruthHasEveryBoard) {
    sim::SequenceConfig c = sim::fixtureConfig(sim::TrajectoryKind::Static);
    const sim::BoardConfig board = checkerboard();
    c.trajectory.staticPose = facing(board, 0.8) * c.cameras[0].imuToCamera;
    c.features.landmarkCount = 3000;
    const auto without = sim::createSequence(c);
    c.scene.boards = {board, board};
    c.scene.boards[1].worldFromBoard.translation() +=
        Eigen::Vector3d(0.0, 0.0, 5.0);  // out of view
    const auto with = sim::createSequence(c);
    const sim::FrameTruth truth = with->frameTruth(0);
    ASSERT_EQ(truth.cameras.size(), 2u);
    for (const sim::CameraFrameTruth& camera : truth.cameras) {
        ASSERT_EQ(camera.boards.size(), 2u);
        EXPECT_EQ(camera.boards[0].board, 0);
        EXPECT_GT(visibleCount(camera.boards[0]), 0);
        EXPECT_EQ(visibleCount(camera.boards[1]), 0);
    }
    EXPECT_LT(truth.cameras[0].features.size(), without->frameTruth(0).cameras[0].features.size());
    EXPECT_TRUE(without->frameTruth(0).cameras[0].boards.empty());
}

}  // namespace
