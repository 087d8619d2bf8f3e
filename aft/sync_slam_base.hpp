#ifndef TAVIREL_AFT_SYNC_SLAM_BASE_HPP
#define TAVIREL_AFT_SYNC_SLAM_BASE_HPP

// The base of the optimisation path's two drivers (the VIO driver and the
// SLAM side): the map optimisation driver with the map-point id counter and
// the key-frame creator of one side, and in absolute-pose mode the aligner
// that moves that side's map into the absolute frame once. The counter starts
// at 1 on the VIO side and at 1,000,000,000 on the SLAM side, so that map
// points made on the two sides never share an id.
//
// Construction refuses what the optimisation path does not support: landmark
// mode, a map to load and ICP.

#include <functional>
#include <memory>

#include "aft/absolute_pose_aligner.hpp"
#include "aft/key_frame_creator.hpp"
#include "slam/sync_slam_base.hpp"

namespace aft {

class SyncSlamBase : public slam::SyncSlamBase {
public:
    using BundleAdjusterFactory =
        std::function<std::unique_ptr<slam::BundleAdjuster>(const odometry::Parameters&)>;

protected:
    // `makeBundleAdjuster` empty: the bundle adjuster on the system's own
    // solver, the one back end that takes the marginalisation prior.
    SyncSlamBase(const odometry::Parameters& parameters, bool vioSide,
                 slam::DebugPublisher* debugPublisher,
                 const BundleAdjusterFactory& makeBundleAdjuster = {});
    ~SyncSlamBase();

    int nextMapPointId;
    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    // Only with slam.useAbsolutePosePrior, and only until the map has been
    // moved into the absolute frame.
    std::unique_ptr<AbsolutePoseAligner> absolutePoseAligner;
};

}  // namespace aft

#endif
