#ifndef TAVIREL_TRACKER_DESCRIPTORS_DESCRIPTOR_TRACKER_IMPL_HPP
#define TAVIREL_TRACKER_DESCRIPTORS_DESCRIPTOR_TRACKER_IMPL_HPP

// The descriptor tracker's one implementation, shared by its source files
// (the per-call steps, and the matching routine). Not for other users.

#include <array>
#include <map>
#include <random>
#include <unordered_set>

#include "tracker/consensus/ransac_pipeline.hpp"
#include "tracker/descriptors/descriptor_culling.hpp"
#include "tracker/descriptors/descriptor_tracker.hpp"
#include "tracker/tracking/masked_regions.hpp"
#include "util/point_grid.hpp"
#include "util/unique_matcher.hpp"

namespace tracker {

// One descriptor feature of one camera and frame set.
struct DescriptorPoint {
    std::array<std::uint8_t, 64> descriptor{};  // the first `descriptorBytes` are used
    float x = 0.0f;
    float y = 0.0f;
    std::int32_t id = -1;  // the track it belongs to; -1 none
    float size = -1.0f;    // FREAK size; -1 for ORB
};

using DescriptorPoints = std::vector<DescriptorPoint>;

class DescriptorTrackerImpl : public DescriptorTracker {
public:
    DescriptorTrackerImpl(int kind, bool forOdometry, const std::vector<OverlapRect>& overlaps,
                          const odometry::Parameters& parameters);

    void process(const std::vector<Frame*>& frames, const PointPredictor& predictor,
                 std::int32_t frameIndex, Output& output,
                 FrameVisualization* visualization) override;
    void setDebugAPI(odometry::DebugAPI* hook) override { debugAPI = hook; }
    void clearCameraTracks(int camera) override;
    // Every track still kept, rejected and culled ones included.
    const std::map<std::int32_t, Feature>& liveTracks() const { return tracks; }

    struct Match {
        std::int32_t a = 0;
        std::int32_t b = 0;
        float cost = 0.0f;
    };

    struct MatchRequest {
        const DescriptorPoints& pointsA;
        const DescriptorPoints& pointsB;
        const util::PointGrid& gridB;
        const Frame& frameA;
        const Frame& frameB;
        int poseA;
        int poseB;
        int stage;  // 1 temporal, 2 stereo
    };

    // Unique matches of A's points (all of tracks) to B's, best cost first.
    void match(const MatchRequest& request, const PointPredictor& predictor,
               FrameVisualization* visualization, std::vector<Match>& out);

private:
    void prepare(const std::vector<Frame*>& frames);
    void matchTemporally(const std::vector<Frame*>& frames, const PointPredictor& predictor,
                         std::int32_t frameIndex, FrameVisualization* visualization);
    void openTracks(std::int32_t frameIndex);
    void matchStereo(const std::vector<Frame*>& frames, const PointPredictor& predictor,
                     FrameVisualization* visualization);
    void verifyAndCull(const std::vector<Frame*>& frames, std::int32_t frameIndex,
                       FrameVisualization* visualization);
    void emit(std::int32_t frameIndex, Output& output);
    void record(const Feature& track, const DescriptorPoint* first, const DescriptorPoint& second);
    float distance(const DescriptorPoint& x, const DescriptorPoint& y) const;

    DescriptorPoints& current(std::size_t camera) { return history[slot][camera]; }

    const odometry::Parameters& parameters;
    const std::size_t descriptorBytes;
    const float normaliser;
    std::unique_ptr<RansacPipeline> ransac;
    std::unique_ptr<util::UniqueMatcher> matcher;
    std::vector<OverlapRect> overlaps;
    std::vector<std::size_t> overlapOrder;
    bool forOdometry;
    std::int32_t maxTracks;
    std::mt19937 random;
    // Two frame-set entries used in turn: `slot` is the current one.
    std::array<std::vector<DescriptorPoints>, 2> history;
    std::size_t slot = 1;
    std::size_t entries = 0;
    std::vector<util::PointGrid> grids;
    std::int32_t nextTrackId = 1;
    std::map<std::int32_t, Feature> tracks;
    std::map<std::int32_t, Feature> previousTracks;
    std::map<std::int32_t, std::int32_t> observationIndex;
    slam::DescriptorStore observations;
    std::unordered_set<std::int32_t> removedIds;
    std::int32_t lastFrameIndex = -1;
    MaskState maskState;
    odometry::DebugAPI* debugAPI = nullptr;
    std::size_t trackedCameras = 0;

    // Scratch, kept for its storage.
    std::vector<Feature::Point> positions;
    std::vector<Feature::Point> predicted;
    std::vector<std::int32_t> ids;
    std::vector<std::uint64_t> nearby;
    std::vector<Feature::Point> curve;
    std::vector<Match> matches;
    std::vector<Feature> currentList;
    std::vector<Feature> previousList;
    std::vector<std::uint64_t> indexList;
    std::vector<Feature> publishList;
    std::vector<Feature::Point> stereoFirst;
    std::vector<Feature::Point> stereoSecond;
    DescriptorCulling culling;
};

}  // namespace tracker

#endif
