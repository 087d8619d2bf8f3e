#ifndef TAVIREL_TOOLS_SIM_EXCITATION_HPP
#define TAVIREL_TOOLS_SIM_EXCITATION_HPP

// Motions and views for calibration: the excitation trajectory in front of a
// board (a trajectory kind, see trajectory.hpp) and seeded static views.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Geometry>

#include "tools/sim/board.hpp"
#include "tools/sim/jet.hpp"
#include "tools/sim/trajectory.hpp"

namespace sim {

// The IMU pose of the excitation trajectory at motion time s, with exact first
// and second derivatives: position (world) and IMU-to-world rotation.
struct ExcitationMotion {
    std::array<Jet, 3> position;
    std::array<std::array<Jet, 3>, 3> rotation;
};
ExcitationMotion excitationMotion(const Jet& s, const ExcitationConfig& config, std::uint64_t seed);

// The excitation about the centre of a board, in front of its printed side.
ExcitationConfig excitationFacing(const BoardConfig& board, double distance = 1.0);

struct StaticViewRange {
    double minTilt = 0.0;                  // radians off the board's normal
    double maxTilt = 50.0 * M_PI / 180.0;  //
    double minDistance = 0.4;              // metres from the aimed point
    double maxDistance = 1.5;
    double maxRoll = 0.5;  // radians about the optical axis from the board's upright
    // The aimed point lies within this share of the pattern's half size from its centre.
    double aimSpread = 0.3;
};

// `count` seeded camera poses (world from camera: x right, y down, z forward)
// looking at the board's printed side.
std::vector<Eigen::Isometry3d> staticBoardViews(const BoardConfig& board, int count,
                                                std::uint64_t seed,
                                                const StaticViewRange& range = {});

}  // namespace sim

#endif
