#ifndef TAVIREL_ODOMETRY_FRAME_DEBUG_DATA_HPP
#define TAVIREL_ODOMETRY_FRAME_DEBUG_DATA_HPP

// Optional per-frame debug and visualisation data of the odometry, attached to
// a frame set when debugging or visualisation asks for it (null otherwise).
// Filled on the odometry thread by the trail intake, the visual update and
// the session step.

#include <cstdint>
#include <map>
#include <vector>

#include <Eigen/Core>

#include "odometry/camera_trail.hpp"

namespace odometry {

// What the visual update did with one track it processed.
struct VisualUpdateDebugRecord {
    std::int32_t jacobianStatus = 0;
    std::uint8_t triangulationStatus = 0;
    std::int32_t frameLayout = 0;
    bool accepted = false;
    bool blacklisted = false;
    // Pixels of the selected entries, (x, y) at 2 × the entry's frame index
    // (zero where nothing is stored): predicted and measured in the track's
    // first camera, then in the other cameras.
    Eigen::VectorXd predictedFirst;
    Eigen::VectorXd measuredFirst;
    Eigen::VectorXd predictedOther;
    Eigen::VectorXd measuredOther;
    // The tracker feature's two camera indices, as they were.
    std::int32_t cameraIndex = -1;
    std::int32_t secondCameraIndex = -1;
};

// One match of a VPS sample: pixels of the measured ray and of the matched
// point's projection before and after the sample's update ((-1, -1) where a
// projection fails), and what became of the match (the VPS match statuses of
// the visual update).
struct VpsDebugEntry {
    Eigen::Vector2f measuredPixel = Eigen::Vector2f::Zero();
    Eigen::Vector2f predictedPixel = Eigen::Vector2f::Zero();
    Eigen::Vector2f updatedPixel = Eigen::Vector2f::Zero();
    std::int32_t status = 0;
    std::int32_t cameraIndex = 0;
};

struct FrameDebugData {
    std::vector<VisualUpdateDebugRecord> visualUpdates;
    // Every track over the trail (pixels newest first).
    std::map<int, CameraTrail::DebugTrack> tracks;
    // Rolling-shutter records of the newest frame, in pixels once the intake
    // has converted them: uncorrected and corrected position, and the image
    // velocity in pixels per second.
    std::vector<CameraTrail::VelocityDebugEntry> velocities;
    // Appended by each VPS sample of the frame.
    std::vector<VpsDebugEntry> vps;
    // Where the SLAM map points (in the order of the applied result's list)
    // fall in each tracker frame, after the frame's update: one list per
    // tracker frame, (-1, -1) where a point cannot be projected.
    std::vector<std::vector<Eigen::Vector2f>> slamMapPointPixels;
    // For each track of the tracker output, in order, the index of its map
    // point in that list, or -1 for a track SLAM has no point of.
    std::vector<int> trackMapPoints;
};

}  // namespace odometry

#endif
