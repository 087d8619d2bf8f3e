#ifndef TAVIREL_TRACKER_DESCRIPTORS_DESCRIPTOR_TRACKER_HPP
#define TAVIREL_TRACKER_DESCRIPTORS_DESCRIPTOR_TRACKER_HPP

// Follows feature tracks by binary descriptors (ORB or FREAK) that the frames
// already carry: each camera's features are matched against the same
// camera's features of the previous frame set near their predicted positions,
// unmatched features open tracks, overlapping cameras are matched for second
// observations, and outliers (masked regions, RANSAC) and surplus tracks
// (culling) are dropped. Returns the tracks observed in the frame set, each
// with one descriptor observation.
//
// The tracker control owns the odometry's instance; SLAM's map-point creation
// owns its own (odometry flag off). One thread at a time; no locks.

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_store.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/overlap_rect.hpp"

namespace odometry {
class DebugAPI;
}

namespace tracker {

class Frame;
struct FrameVisualization;

class DescriptorTracker {
public:
    struct Output {
        std::vector<Feature> tracks;
        // Exactly one observation per track, in the same order.
        slam::DescriptorStore observations;
    };

    virtual ~DescriptorTracker() = default;
    // `frames`: the frame set's tracker frames in camera order, none null;
    // `predictor` must be set and write one point per input point;
    // `frameIndex` is the frame set's tag, increasing from call to call.
    virtual void process(const std::vector<Frame*>& frames, const PointPredictor& predictor,
                         std::int32_t frameIndex, Output& output,
                         FrameVisualization* visualization) = 0;
    // Not owned; null for none.
    virtual void setDebugAPI(odometry::DebugAPI* debugApi) = 0;
    // The camera's points of the last frame set match nothing next time: the
    // tracks it follows end there.
    virtual void clearCameraTracks(int camera) = 0;

    // Kind 1 (ORB, 32-byte descriptors) or 2 (FREAK, 64 bytes); any other kind is the engine error
    // "Unknown FrameDescriptorKind.". `parameters` must outlive the tracker.
    static std::unique_ptr<DescriptorTracker> create(int kind, bool forOdometry,
                                                     const std::vector<OverlapRect>& overlaps,
                                                     const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
