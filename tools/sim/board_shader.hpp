#ifndef TAVIREL_TOOLS_SIM_BOARD_SHADER_HPP
#define TAVIREL_TOOLS_SIM_BOARD_SHADER_HPP

// Draws the scene's calibration boards into rendered rows. A board pixel is
// the print averaged over the pixel's whole area: the rays through the pixel's
// four corners meet the board plane in a quadrilateral, and the share of it
// printed black (exact for squares) sets the grey level; where the
// quadrilateral crosses the board's outline, the scene behind shows through in
// proportion. So edges carry no sampling bias, and the corner truth is where
// the image puts the corners. The board's lens blur averages the same over
// grown footprints (see BoardConfig::lensBlur).

#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "tools/sim/board.hpp"
#include "tools/sim/camera_model.hpp"

namespace sim {

class BoardShader {
public:
    BoardShader(const std::vector<BoardConfig>& boards, const CameraModel& model);

    // Draws the boards over the scene's values (grey, or RGB when `color`) and
    // distances (along the unit rays, 0: nothing hit) of pixels [x0, x1) of row
    // y, for a camera whose camera-to-world rotation and centre are given.
    // The buffers are indexed from pixel 0 of the row.
    void shade(int y, int x0, int x1, const Eigen::Matrix3d& rotation,
               const Eigen::Vector3d& origin, bool color, float* values, float* distances) const;

private:
    struct Board {
        BoardPattern pattern;
        Eigen::Matrix3d boardFromWorld;
        Eigen::Vector3d worldOrigin;
    };
    CameraModel cameraModel;
    std::vector<Board> boardList;
    // Rays through the pixel corners: (width + 1) x (height + 1), corner (i, j)
    // at pixel (i - 0.5, j - 0.5).
    std::vector<Eigen::Vector3d> cornerRays;
    std::vector<unsigned char> cornerValid;
    std::vector<Eigen::Vector3d> centreRays;
    std::vector<unsigned char> centreValid;
};

}  // namespace sim

#endif
