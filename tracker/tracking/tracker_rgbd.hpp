#ifndef TAVIREL_TRACKER_TRACKER_RGBD_HPP
#define TAVIREL_TRACKER_TRACKER_RGBD_HPP

// The variant tracker of RGB-D frame sets: features are detected and tracked
// in the colour frame; the second observation of each track is computed by
// lifting the colour pixel with the depth frame and projecting the point into
// the depth camera. Created once by the tracker driver and called on its thread.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_visualization.hpp"

namespace tracker {

class DepthFrame;
class FrameSet;

class TrackerRgbd {
public:
    virtual ~TrackerRgbd();
    // As the legacy variant's, with the previous frame set by reference.
    virtual void trackFeatures(const TrackerInput& input, const FrameSet& previous,
                               const std::vector<Feature>& previousTracks,
                               std::vector<Feature>& tracks, FrameVisualization* visualization) = 0;
    virtual void detectFeatures(const TrackerInput& input,
                                const std::vector<Feature>& previousTracks,
                                std::vector<Feature>& candidates, int minDistance,
                                FrameVisualization* visualization) = 0;

    // `alignedPair`: work on the configuration's aligned pair, else its unaligned one.
    static std::unique_ptr<TrackerRgbd> create(const odometry::Parameters& parameters,
                                               bool alignedPair);
};

// One projected point and status per colour point: 1 with the depth camera's
// pixel, or 3 with the colour pixel itself where there is no depth or the
// projection fails. `colourToDepth` takes colour-camera to depth-camera
// coordinates. When `distances` is given it receives, per point, the distance
// (m) of the depth frame's point from the colour camera for status 1, else −1.
void projectByDepth(const std::vector<Feature::Point>& colourPoints,
                    std::vector<Feature::Point>& depthPoints, std::vector<std::int32_t>& statuses,
                    const DepthFrame& depthFrame, const Camera& depthCamera,
                    const Eigen::Matrix4d& colourToDepth, std::vector<float>* distances = nullptr);

}  // namespace tracker

#endif
