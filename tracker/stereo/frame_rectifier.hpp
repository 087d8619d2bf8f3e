#ifndef TAVIREL_TRACKER_FRAME_RECTIFIER_HPP
#define TAVIREL_TRACKER_FRAME_RECTIFIER_HPP

// Adds undistorted (single camera) or rectified (stereo pair) copies of the
// input frames to every frame set, from index `input frame count` on, marked
// rectified and naming their source frame; the input frames stay. For a
// stereo pair the first copy carries the disparity-to-depth matrix.
//
// Made from the first frame set and kept: pairing, undistortion tables and
// frame counts never change. Used on the thread that builds frame sets.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"

namespace tracker {

class FrameRectifier {
public:
    // `imuToCameras`: the calibration's transforms, indexed by camera.
    static std::unique_ptr<FrameRectifier> create(const FrameSet& first,
                                                  const std::vector<Eigen::Matrix4d>& imuToCameras,
                                                  const odometry::Parameters& parameters);

    virtual ~FrameRectifier();

    // Missing calibration transforms are "invalid vector subscript"; colour
    // images other than 1, 3 or 4 channels fail with
    // "unsuppored number of channels %d".
    virtual void rectify(FrameSet& frameSet, const std::vector<Eigen::Matrix4d>& imuToCameras) = 0;
};

}  // namespace tracker

#endif
