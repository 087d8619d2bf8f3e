#ifndef TAVIREL_AFT_ABSOLUTE_POSE_ALIGNER_HPP
#define TAVIREL_AFT_ABSOLUTE_POSE_ALIGNER_HPP

// Absolute poses on the optimisation path: external poses (or positions) in a
// world frame of their own, attached to key frames so that the optimisers can
// pull the map towards them, and the one-time estimate of the rigid transform
// from the map's frame into that absolute frame.
//
// addAbsolutePoseSample runs on the VIO driver's thread for each processed
// frame. The aligner belongs to the owner of one map (the VIO driver without a
// SLAM side, the SLAM side with one) and is used on that owner's thread: the
// owner calls update after each step and, when it reports kAligned, moves its
// whole map by alignment() (transformMap), sets the map's alignment status to
// 1 and drops the aligner.

#include <memory>

#include <absl/container/flat_hash_map.h>

#include "slam/map.hpp"
#include "slam/slam_aft.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

// Samples waiting to be attached, by key-frame id.
using AbsolutePoseSamples = absl::flat_hash_map<int, slam::AbsolutePoseSample>;

// The key frame that takes a measurement at `time`: the newer N of the first
// adjacent pair (older O, newer N), walking from the newest key frame, with
// O.time < time <= N.time, or the oldest key frame when `time` is exactly its
// time. False (outputs untouched) when the time lies outside the key frames.
// `relativePose`, when given, receives inverse(N.pose) ∘ the map pose
// interpolated at `time` between O and N.
bool findBracketingKeyFrame(const slam::Map& map, double time, double& keyFrameTime,
                            int& keyFrameId, util::SE3* relativePose);

// Turns the frame's absolute pose (when it has one and slam.useAbsolutePosePrior
// is set) into a sample at the key frame that brackets its time, stated for that
// key frame, and stores it under the key frame's id (replacing an earlier one).
// A prior from GNSS or with an all-zero orientation is position-only.
void addAbsolutePoseSample(const slam::Map& map, const slam::SlamAft::FrameInput& input,
                           AbsolutePoseSamples& samples, const odometry::Parameters& parameters);

class AbsolutePoseAligner {
public:
    enum Status : int {
        kNothingSeen = 0,
        kWaiting = 1,  // samples seen, not enough for an alignment yet
        kAligned = 2   // final; alignment() holds the transform
    };

    virtual ~AbsolutePoseAligner();
    // Looks at the map's kind-1 pose samples; the status never goes back.
    virtual int update(const slam::Map& map) = 0;
    // Map frame to absolute frame; a rotation about the vertical axis only.
    virtual util::SE3 alignment() const = 0;
};

std::unique_ptr<AbsolutePoseAligner> createAbsolutePoseAligner(
    const odometry::Parameters& parameters);

}  // namespace aft

#endif
