#ifndef TAVIREL_TOOLS_SIM_BOARD_TRUTH_HPP
#define TAVIREL_TOOLS_SIM_BOARD_TRUTH_HPP

// Corner-level truth of the calibration boards: where each camera images every
// corner of every board, and whether the corner can be seen.

#include <vector>

#include <Eigen/Core>

#include "tools/sim/board.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/trajectory.hpp"

namespace sim {

struct BoardCornerTruth {
    int id = 0;
    // Exact projection at the capture pose (rolling shutter: at the corner's
    // own line time); zero when the corner does not project.
    Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
    double depth = 0.0;  // camera z, metres
    // In front of the camera, inside the image at least the border from its
    // edges, on the board's printed side and not hidden by the scene or
    // another board.
    bool visible = false;
};

struct BoardTruth {
    int board = 0;                          // index into SceneConfig::boards
    std::vector<BoardCornerTruth> corners;  // every corner, ordered by id
};

// Every board's corners as the camera sees them in the frame captured at
// `captureTime`. `geometry` is the scene without boards' ray tests (its boxes
// and walls hide corners); `boards` are the scene's boards in order.
std::vector<BoardTruth> observeBoards(const Scene& geometry,
                                      const std::vector<BoardPattern>& boards,
                                      const CameraConfig& camera, const Trajectory& trajectory,
                                      double captureTime, double border);

// Whether a board stands between the camera centre and the world point.
bool boardHides(const std::vector<BoardPattern>& boards, const Eigen::Vector3d& from,
                const Eigen::Vector3d& to);

// Share of a board's corners that are visible.
double visibleShare(const BoardTruth& truth);

}  // namespace sim

#endif
