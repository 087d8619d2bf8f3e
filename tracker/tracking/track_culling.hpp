#ifndef TAVIREL_TRACKER_TRACK_CULLING_HPP
#define TAVIREL_TRACKER_TRACK_CULLING_HPP

// The list stages of the tracker driver that work on tracks alone: the view
// check, the seeded shuffle and culling (duplicate merging, the cap on tracks
// seen by one camera, removal of invalid tracks).

#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"

namespace tracker {

class Frame;
class TrackStatistics;

// Reused lists of culling, so that a steady stream allocates nothing.
struct CullScratch {
    std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;  // (d², i, k)
    std::vector<std::pair<std::uint64_t, std::size_t>> ages;          // (age, index)
    // The tracked first observations, packed for the search for duplicates.
    struct Observation {
        float x, y;
        std::int32_t camera0, camera1;
        std::size_t index;
    };
    std::vector<Observation> tracked;
};

// Marks with status 6 the tracks with a tracked observation outside the
// central image fraction or, when valid rays are required, without a ray.
// Observations whose frame is absent are not checked.
void checkView(std::vector<Feature>& tracks, const std::vector<Frame*>& frames,
               const odometry::Parameters& parameters);

// Fisher–Yates from the end with the generator's 32-bit outputs.
void shuffleTracks(std::vector<Feature>& tracks, std::mt19937& random);

struct CullContext {
    int spacing = 0;             // pixels
    bool preTracked = false;     // no duplicate merging
    std::size_t frameCount = 0;  // tracker frames of the frame set
    double time = 0.0;           // seconds
    TrackStatistics* statistics = nullptr;
};

// Merges near duplicates (the track with more tracked observations, else the
// older, else the earlier in list order survives), caps tracks seen by one
// camera at their share of the maximum (the youngest go first), then erases
// every track whose first status is not tracked. Erased tracks end in the
// statistics, culled ones are forgotten there.
void cullTracks(std::vector<Feature>& tracks, const CullContext& context,
                const odometry::Parameters& parameters, CullScratch& scratch);

}  // namespace tracker

#endif
