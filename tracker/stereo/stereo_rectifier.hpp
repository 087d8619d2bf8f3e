#ifndef TAVIREL_TRACKER_STEREO_RECTIFIER_HPP
#define TAVIREL_TRACKER_STEREO_RECTIFIER_HPP

// Rectification of a stereo pair: two virtual cameras that look in parallel
// directions with a common image plane, and the 4x4 matrix that turns a pixel
// of the rectified primary image and its disparity into homogeneous
// coordinates of the point in the (unrectified) primary camera's frame. The
// rectified cameras carry the rectifying rotation, so their rays are in the
// unrectified cameras' frames. Lens distortion of the inputs is not modelled
// here: undistortion into the rectified cameras resamples the images.
//
// Computed once at construction; immutable afterwards and usable from any
// thread.

#include <array>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"

namespace tracker {

class StereoRectifier {
public:
    // `imuToCameras` holds at least two transforms, primary first (else
    // "invalid vector subscript"); cameras at the same position fail with
    // "Stereo rectifier requires non-zero translation between cameras.".
    static std::unique_ptr<StereoRectifier> create(int width, int height,
                                                   const CameraDefinition& primary,
                                                   const CameraDefinition& secondary,
                                                   const std::vector<Eigen::Matrix4d>& imuToCameras,
                                                   const odometry::Parameters& parameters);

    virtual ~StereoRectifier();

    // Primary first.
    virtual std::array<std::shared_ptr<const Camera>, 2> getRectifiedCameras() const = 0;
    // (x, y, disparity, 1) of the rectified primary image to homogeneous
    // coordinates in the primary camera's frame. All zeros (no stereo depth,
    // with a warning) when the inputs are declared rectified but the
    // calibration puts them more than half a pixel from a rectified pair
    // (lens distortion, relative rotation, differing intrinsics).
    virtual Eigen::Matrix4d getDisparityToDepth() const = 0;
};

// A rectified camera: `definition` as a pinhole camera, or as a cylindrical one
// when cylindrical rectification is configured, with `rotation` from rectified
// to unrectified camera coordinates.
std::shared_ptr<const Camera> buildRectifiedCamera(const odometry::ParametersTracker& parameters,
                                                   const CameraDefinition& definition, int width,
                                                   int height, const Eigen::Matrix3d& rotation);

}  // namespace tracker

#endif
