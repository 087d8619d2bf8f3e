#ifndef TAVIREL_TESTS_CALIBRATION_BOARD_VIEWS_HPP
#define TAVIREL_TESTS_CALIBRATION_BOARD_VIEWS_HPP

// Still images of a simulated calibration board with its exact corner truth,
// for the corner-detection tests and benchmark.

#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "tools/sim/sequence.hpp"

namespace calibration_test {

// One still image of a board alone on a plain background, with its truth.
struct BoardView {
    cv::Mat image;
    std::vector<sim::BoardCornerTruth> corners;
};

// A camera `distance` from the board's centre, `tilt` off its normal (turned
// `azimuth` about the normal), looking at the centre, image upright.
inline Eigen::Isometry3d boardView(const sim::BoardConfig& board, double tilt, double distance,
                                   double azimuth) {
    const Eigen::Matrix3d axes = board.worldFromBoard.linear();
    const Eigen::Vector3d centre = board.worldFromBoard * sim::boardCentre(board);
    const Eigen::Vector3d away =
        axes * Eigen::Vector3d(std::sin(tilt) * std::cos(azimuth),
                               std::sin(tilt) * std::sin(azimuth), std::cos(tilt));
    const Eigen::Vector3d forward = -away;
    const Eigen::Vector3d down = (-axes.col(1) + axes.col(1).dot(forward) * forward).normalized();
    Eigen::Isometry3d view = Eigen::Isometry3d::Identity();
    view.linear() << down.cross(forward), down, forward;
    view.translation() = centre + distance * away;
    return view;
}

// The board (placed in the world here) seen by a 752 × 480 pinhole camera,
// or by the camera model given.
inline BoardView renderBoard(sim::BoardConfig board, double tilt, double distance, double azimuth,
                             const sim::CameraModel& model =
                                 sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 752, 480)) {
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    sim::SequenceConfig c;
    c.cameras = sim::monoRig(model);
    c.trajectory.kind = sim::TrajectoryKind::Static;
    c.trajectory.duration = 0.05;
    c.trajectory.staticPose = boardView(board, tilt, distance, azimuth) * c.cameras[0].imuToCamera;
    c.frameRate = 20.0;
    c.imu.rate = 200.0;
    c.scene.flatTextures = true;
    c.scene.flatLevel = 110.0;
    c.scene.boxes.clear();
    c.scene.boards = {board};
    c.features.landmarkCount = 0;
    const auto sequence = sim::createSequence(c);
    sim::RenderOptions options;
    options.depth = false;
    options.threads = 2;
    BoardView v;
    v.image = sequence->render(0, 0, options).image;
    v.corners = sequence->frameTruth(0).cameras[0].boards.at(0).corners;
    return v;
}

}  // namespace calibration_test

#endif
