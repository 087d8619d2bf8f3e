#ifndef TAVIREL_TRACKER_CONSENSUS_STEREO_POINT_HPP
#define TAVIREL_TRACKER_CONSENSUS_STEREO_POINT_HPP

// The scene point of a track seen by both cameras of an overlapping pair,
// shared by the pair models of the track RANSAC.

#include <Eigen/Core>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/feature.hpp"

namespace tracker {

class Frame;

// The transform from camera b's frame to camera a's: imuToCamera(a) ·
// imuToCamera(b)⁻¹.
Eigen::Matrix4d cameraBToCameraA(const Frame& a, const Frame& b);

// The point of the pixel pair in camera a's frame, triangulated from the two
// normalised image points. False when a pixel cannot be unprojected, the
// triangulation fails or the point is not in front of camera a.
bool triangulatePairPoint(const Camera& cameraA, const Camera& cameraB, const Eigen::Matrix4d& bToA,
                          const Feature::Point& pixelA, const Feature::Point& pixelB,
                          Eigen::Vector3d& point);

}  // namespace tracker

#endif
