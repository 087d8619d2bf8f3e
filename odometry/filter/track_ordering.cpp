/*
 * Puts candidate indices into the random order in which they will be tried, either by a uniform
 * shuffle or by a draw weighted with a score per track. During the draw scores[k] belongs to
 * candidates[k], so the two lists are swapped together. All randomness comes from the caller's
 * engine, so changing the number or order of draws changes every later result of the same seed.
 */
#include "odometry/filter/track_ordering.hpp"

#include <utility>

#include "util/error.hpp"

namespace odometry {

void shuffleCandidates(std::vector<std::uint64_t>& candidates, std::mt19937& engine) {
    // The index runs from the last element down to 1, so n elements take n - 1 draws, and an empty
    // or single-element list takes none.
    for (std::size_t i = candidates.size(); i-- > 1;) {
        const std::uint32_t range = static_cast<std::uint32_t>(i + 1);
        const std::size_t j = static_cast<std::uint32_t>(engine()) % range;
        std::swap(candidates[i], candidates[j]);
    }
}

float scoreTrack(const CameraTrail& trail, const TrackerFeature& feature,
                 const SlamPointIndex& slamPoints, const Parameters& parameters) {
    const int slamMode = parameters.slam.slamOdometryUpdateMode;
    float score = 1.0f;
    if ((slamMode == 3 || slamMode == 4) && slamPoints.contains(feature.id))
        score = 10.0f;
    // Method 1 also hands this weight to trackDisplacement, so it can act there as well as on the
    // score below.
    const float weight =
        parameters.odometry.limitStereoDistance ? 1.0f : parameters.tracker.monoTrackScoreWeight;
    if (!parameters.tracker.perCameraTrackFrames && hasView(feature, 0) && !hasView(feature, 1))
        score *= weight;
    if (parameters.tracker.scoreTracksByDepth) {
        const float inverseDepth = trail.getNewestInverseDepth(feature.id);
        // Tracks without a positive inverse depth are favoured: a score of 1 becomes 10 for them
        // but 0.05 for the others, a ratio of 200.
        score /= inverseDepth > 0 ? 20.0f : 0.1f;
    }
    switch (parameters.odometry.trackScoringMethod) {
        case 1:
            return trail.trackDisplacement(feature.id, weight,
                                           parameters.odometry.trackFrameSelectionMode) *
                   score;
        case 2:
            return score;
        default:
            util::throwError("invalid scoring method");
    }
}

void drawWeightedOrder(std::vector<float>& scores, std::vector<std::uint64_t>& candidates,
                       std::vector<std::uint64_t>& scratch, std::mt19937& engine) {
    const std::size_t n = candidates.size();
    float remaining = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        remaining += scores[i];
    scratch.clear();
    for (std::size_t i = n; i-- > 0;) {
        // Index 0 is also the fallback when rounding in the running total leaves no prefix sum
        // above the target.
        std::size_t j = 0;
        if (remaining > 0.0f) {
            // Separate statements fix which engine output is the low half; inside one expression
            // the order of the two calls would be unspecified.
            const double low = static_cast<double>(static_cast<std::uint32_t>(engine()));
            const double high = static_cast<double>(static_cast<std::uint32_t>(engine()));
            const double u = (low + high * 4294967296.0) / 18446744073709551616.0;
            const float target = static_cast<float>(u * remaining);
            float sum = 0.0f;
            for (std::size_t k = 0; k <= i; ++k) {
                // With scores 1, 3, 6 and u = 0.35 the target is 3.5; the prefix sums 1 and 4
                // select index 1.
                sum += scores[k];
                if (sum > target) {
                    j = k;
                    break;
                }
            }
        }
        scratch.push_back(candidates[j]);
        remaining -= scores[j];
        // The pick moves behind the range still to be drawn; in that example the scores become 1,
        // 6, 3 and the next scan covers only 1 and 6.
        std::swap(candidates[j], candidates[i]);
        std::swap(scores[j], scores[i]);
    }
    candidates.swap(scratch);
}

void orderCandidates(const CameraTrail& trail, const std::vector<TrackerFeature>& features,
                     const SlamPointIndex& slamPoints, const Parameters& parameters,
                     std::vector<std::uint64_t>& candidates, std::vector<float>& scores,
                     std::vector<std::uint64_t>& scratch, std::mt19937& engine) {
    // Method 0 must leave here, because scoreTrack throws for it.
    if (parameters.odometry.trackScoringMethod == 0) {
        shuffleCandidates(candidates, engine);
        return;
    }
    scores.clear();
    for (std::uint64_t candidate : candidates)
        scores.push_back(scoreTrack(trail, util::at(features, candidate), slamPoints, parameters));
    drawWeightedOrder(scores, candidates, scratch, engine);
}

}  // namespace odometry
