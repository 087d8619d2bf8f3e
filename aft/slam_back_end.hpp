#ifndef TAVIREL_AFT_SLAM_BACK_END_HPP
#define TAVIREL_AFT_SLAM_BACK_END_HPP

// The VIO side's end of the optimisation path's SLAM exchange. sendUpdates
// sends the newest part of the VIO map (the key frames since the last one
// sent, that one again as the link, their new map points and the cameras)
// through the channel to the SLAM side; fetchResponses applies what the SLAM
// side answered: an alignment into the absolute frame, the SLAM estimates of
// the key frames the two sides share from now on (or a prior over them), and
// with them the list of key frames the VIO window holds fixed. An estimate
// about a key frame the VIO map still has is taken as the change the SLAM
// side made to what it was sent, laid over the VIO map's newer estimate; the
// fixed list names only the key frames the SLAM side changed, and such a
// change drops the window's own prior (it holds the uncorrected poses).
//
// The first slam.skippedInitialUpdates send opportunities send nothing.
// Unless slam.nonBlockingResponses is set, responses are taken only by a
// waiting fetch, and only while a message is in flight, so a fetch never
// waits for an answer that cannot come.
//
// Owned by the VIO driver; every operation runs on its thread. The back end
// owns the channel, which owns the SLAM side; destroying the back end stops
// the channel's worker before the SLAM side shuts down.

#include <memory>
#include <vector>

#include "aft/absolute_pose_aligner.hpp"
#include "aft/sync_slam.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/map_slice.hpp"

namespace api {
class OutputProcessor;
}
namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace aft {

class SlamBackEnd {
public:
    virtual ~SlamBackEnd();
    // True when a response changed the map. `error`: the SLAM side reported a
    // failed step.
    virtual bool fetchResponses(slam::Map& map, bool wait, bool& error) = 0;
    // Whether an update has ever been sent. The samples of key frames in the
    // update become their pose samples; `samples` is emptied either way.
    virtual bool sendUpdates(slam::Map& map, const std::shared_ptr<tracker::FrameSet>& frameSet,
                             AbsolutePoseSamples& samples) = 0;
    // The key frames shared with the SLAM side (kind 1), which the VIO map
    // culling keeps when it can.
    virtual const slam::VariableIdSet& sharedKeyFrames() const = 0;
    // The key frames the last applied response changed; the VIO window holds
    // those it still has fixed.
    virtual const std::vector<slam::VariableId>& fixedKeyFrames() const = 0;
};

// Builds the SLAM side (createSyncSlam with `debugPublisher`, which may be
// null and must outlive the back end) and the channel around it.
// `outputProcessor` is the session's, handed on for the SLAM side's outputs;
// this path's SLAM side makes none yet.
std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters& parameters,
                                               api::OutputProcessor* outputProcessor,
                                               slam::DebugPublisher* debugPublisher);

// With a given SLAM side (tests).
std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters& parameters,
                                               std::unique_ptr<SyncSlam> slamSide);

}  // namespace aft

#endif
