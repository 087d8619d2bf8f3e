#ifndef TAVIREL_TRACKER_CONSENSUS_STEREO_ABSOLUTE_POSE_HPP
#define TAVIREL_TRACKER_CONSENSUS_STEREO_ABSOLUTE_POSE_HPP

// The absolute-pose model of the track RANSAC for an overlapping camera pair:
// the pose of the current first camera against the points triangulated from
// the reference pair. Owned by the RANSAC pipeline, which builds it on the
// first pair group, and used on its thread.

#include <array>
#include <memory>
#include <vector>

#include "tracker/consensus/ransac_result.hpp"
#include "tracker/consensus/stereo_upright_2p.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

class StereoAbsolutePose {
public:
    virtual ~StereoAbsolutePose();

    // Frames are the reference pair (camera a, camera b) and the current
    // camera a; the point lists those of cameras a and b (only the reference
    // list of camera b is read). On success (at least three usable tracks and
    // a pose) sets `record`'s kind and inlier count and the mask bit of every
    // inlier candidate; otherwise leaves both alone.
    virtual bool estimate(const std::array<const Frame*, 2>& referenceFrames,
                          const Frame& currentFrameA, const PointListPair& cameraA,
                          const PointListPair& cameraB, RansacResult& record,
                          std::vector<bool>& mask) = 0;

    static std::unique_ptr<StereoAbsolutePose> create(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
