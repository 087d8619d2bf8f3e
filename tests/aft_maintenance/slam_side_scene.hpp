#ifndef TAVIREL_TESTS_AFT_MAINTENANCE_SLAM_SIDE_SCENE_HPP
#define TAVIREL_TESTS_AFT_MAINTENANCE_SLAM_SIDE_SCENE_HPP

// The SLAM side of the optimisation path at a steady frame rate: a VIO map
// of one key frame per frame (the IMU chain scene, kind-3 links, stereo map
// points) is sent in updates of `framesPerStep` new key frames plus the last
// one sent, as the back end sends them, and merged into a SLAM map; the
// shared set is the newest key frame, as the message names it.

#include <memory>

#include "aft/map_culling_helpers.hpp"
#include "slam/map.hpp"
#include "slam/map_slice.hpp"
#include "tests/aft_maintenance/imu_chain_scene.hpp"

namespace slam_side {

struct SteadySequence {
    imu_chain::Scene source;
    std::unique_ptr<slam::Map> slam = slam::createMap();
    slam::VariableIdSet shared;
    int lastSent = 0;

    explicit SteadySequence(int keyFrames, int pointsPerKeyFrame = 12)
        : source(keyFrames, pointsPerKeyFrame) {}

    int keyFrameCount() const { return static_cast<int>(source.truth.size()); }

    // Sends the next `frames` key frames; false when the source has no more.
    // With `descriptors` every new SLAM key frame gets a key-frame descriptor
    // set, as the SLAM-side key-frame creator gives one.
    bool step(int frames = 8, bool descriptors = false) {
        const int newest = std::min(lastSent + frames, keyFrameCount());
        if (newest <= lastSent)
            return false;
        slam::MapSlice::Builder builder;
        slam::MapSlice slice;
        builder.reset(*source.map).addCameras(false);
        for (int id = newest; id >= std::max(1, lastSent); --id)
            builder.addKeyFrame(id);
        for (int id = newest; id > lastSent; --id)
            builder.addObservedMapPoints(id);
        builder.build(slice);
        std::unique_ptr<slam::Map> update = slam::createMap();
        slam::MapSlice::copySubMap(slice, *source.map, *update);
        aft::mergeVioMapUpdate(*slam, *update);
        if (descriptors)
            for (int id = lastSent + 1; id <= newest; ++id)
                slam->addKeyFrameDescriptors(id);
        lastSent = newest;
        shared.clear();
        shared.insert({slam::VariableId::kKeyFrame, newest});
        return true;
    }
};

}  // namespace slam_side

#endif
