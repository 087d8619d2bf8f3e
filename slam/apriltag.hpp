#ifndef TAVIREL_SLAM_APRILTAG_HPP
#define TAVIREL_SLAM_APRILTAG_HPP

// Detects AprilTag markers in the images of each key-frame candidate,
// estimates each marker's pose relative to the camera, refines it against the
// marker's corner geometry with the map optimiser, checks the corner
// reprojection and, in landmark mode (useLandmarks), records the markers as
// landmarks of the map with one landmark observation per detection.
//
// Marker definitions (id, side, family, pose in the world) come from the file
// named by aprilTagPath; without one, the first detected marker is defined at
// the world origin with the configured side (slam.aprilTagSize), its x axis
// along the world's and its normal along world y. Without slam.useAprilTags
// the component does nothing.
//
// Owned by the synchronous SLAM runner and called on its thread; the library
// detects with one thread.

#include <memory>

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;

class AprilTag {
public:
    // Detects in the frame set's images and attaches what it finds to the
    // map's candidate key frame (nothing without a candidate).
    virtual void process(const tracker::FrameSet& frameSet, Map& map) = 0;
    virtual ~AprilTag();
};

// Configuration errors ("AprilTag: 0 markers defined in %s!", "All AprilTags
// must have the same family!", "Unrecognized tag family name: %s.", the
// definitions file's own errors) are engine errors of the factory.
std::unique_ptr<AprilTag> createAprilTag(const odometry::Parameters& parameters,
                                         DebugPublisher* debugPublisher);

}  // namespace slam

#endif
