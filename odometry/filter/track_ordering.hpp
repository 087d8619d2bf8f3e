#ifndef TAVIREL_ODOMETRY_FILTER_TRACK_ORDERING_HPP
#define TAVIREL_ODOMETRY_FILTER_TRACK_ORDERING_HPP

// The order in which the visual update takes its candidate tracks. It stops
// after a per-frame number of accepted updates or triangulations, so the order
// decides which tracks are used. The order is random, drawn from the visual
// update's seeded engine: a uniform shuffle, or a draw without replacement in
// which each remaining track is picked with a probability proportional to its
// score. Every draw takes 32-bit outputs of the engine, so a run repeats for a
// given seed and history of draws.

#include <cstdint>
#include <random>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "odometry/camera_trail.hpp"
#include "odometry/tracker_feature.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

// Track id → index of the SLAM handler's SLAM point matched to it.
using SlamPointIndex = absl::flat_hash_map<std::int32_t, std::size_t>;

// Fisher–Yates from the back with j = next32 mod (i + 1).
void shuffleCandidates(std::vector<std::uint64_t>& candidates, std::mt19937& engine);

// The score of one candidate (trackScoringMethod 1 or 2): 1, or 10 for a track
// known to SLAM in the modes that use SLAM points; times the mono weight for a
// track seen by its first camera only (unless frames are listed per camera);
// divided by 20 with a positive newest inverse depth, else by 0.1, when
// scoring by depth; method 1 multiplies by the track's displacement. Another
// method is the engine error "invalid scoring method".
float scoreTrack(const CameraTrail& trail, const TrackerFeature& feature,
                 const SlamPointIndex& slamPoints, const Parameters& parameters);

// Reorders `candidates` (and `scores` along with them) by a weighted draw
// without replacement; `scratch` is work storage. Scores that sum to a
// non-positive value draw nothing and give c0, c(n−1), …, c1.
void drawWeightedOrder(std::vector<float>& scores, std::vector<std::uint64_t>& candidates,
                       std::vector<std::uint64_t>& scratch, std::mt19937& engine);

// The visual update's order: a shuffle for trackScoringMethod 0, else the
// weighted draw over the candidates' scores (`scores` is work storage).
void orderCandidates(const CameraTrail& trail, const std::vector<TrackerFeature>& features,
                     const SlamPointIndex& slamPoints, const Parameters& parameters,
                     std::vector<std::uint64_t>& candidates, std::vector<float>& scores,
                     std::vector<std::uint64_t>& scratch, std::mt19937& engine);

}  // namespace odometry

#endif
