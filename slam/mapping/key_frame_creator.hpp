#ifndef TAVIREL_SLAM_MAPPING_KEY_FRAME_CREATOR_HPP
#define TAVIREL_SLAM_MAPPING_KEY_FRAME_CREATOR_HPP

// Turns one SLAM input into the map's candidate key frame: its id, time and
// frame number, its odometry pose and its map pose, the odometry link to the
// newest key frame (the relative pose between the two frames of the
// odometry's pose trail), its cameras, pose samples and motion record, and
// map points placed by the depths of the input's tracks, with the tracks'
// descriptors when the tracker delivers them. Then the map-point creator adds
// the key frame's own key points.
//
// It also keeps the correction that carries odometry poses into the map
// frame (a yaw and a translation) and moves it toward the map after each
// committed key frame, so that a key frame made without a link (the first
// one, or one made while lost) starts where the map expects it.
//
// One per SLAM runner, called once per input on the runner's thread in this
// order: createKeyFrame, then (once the candidate is committed)
// updateOdometryCorrection, and at the end of every step
// resetPendingOdometryLink. Not thread-safe.

#include <memory>

#include "parameters/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/slam.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/se3.hpp"

namespace slam {

class KeyFrameCreator {
public:
    virtual ~KeyFrameCreator();
    // `skipOdometryLink`: the runner is not tracking against the map, so the
    // candidate is not chained to the newest key frame.
    virtual void createKeyFrame(Map& map, const Slam::Input& input, bool skipOdometryLink) = 0;
    virtual void resetPendingOdometryLink() = 0;
    // The id of the next candidate: a loaded map continues its numbering.
    // Internal check 113 for id ≤ 0, 114 for an id below the current one.
    virtual void setNextKeyFrameId(int id) = 0;
    // `mapPose` is the committed candidate's map pose; `reset` replaces the
    // correction instead of moving it by slam.odometryCorrectionSmoothing.
    virtual void updateOdometryCorrection(const util::SE3& mapPose, bool reset) = 0;
    virtual bool isDebugEnabled() const = 0;
    // The odometry track a map point came from, or −1.
    virtual int trackIdOfMapPoint(int mapPointId) const = 0;
    // The map point was made while the last candidate was created.
    virtual bool isNewMapPoint(int mapPointId) const = 0;
    // T(map ← odometry world) as it stands.
    virtual util::SE3 odometryCorrection() const = 0;
};

// `nextMapPointId` is the runner's counter, shared with every component that
// creates map points; it must outlive the creator. A map-point creator is
// made for the first frame set unless its configuration uses descriptor
// tracks. `debugPublisher` may be null.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(int& nextMapPointId,
                                                       const tracker::FrameSet& firstFrameSet,
                                                       const odometry::Parameters& parameters,
                                                       DebugPublisher* debugPublisher);
// The creator keeps the parameters by reference: a temporary would be gone
// before its first key frame.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(int& nextMapPointId,
                                                       const tracker::FrameSet& firstFrameSet,
                                                       const odometry::Parameters&& parameters,
                                                       DebugPublisher* debugPublisher) = delete;

}  // namespace slam

#endif
