#ifndef TAVIREL_TRACKER_DESCRIPTORS_DESCRIPTOR_CULLING_HPP
#define TAVIREL_TRACKER_DESCRIPTORS_DESCRIPTOR_CULLING_HPP

// Limits the descriptor tracks observed in one frame set. Tracks seen by one
// camera only (mono) may hold a share of the limit, tracks with a stereo
// partner fill the rest; the youngest go first. The grid method (the
// odometry's tracker) also spreads the removals over the image: it takes one
// track per sweep from each of the most crowded cells, so survivors cover the
// image evenly. The plain method (SLAM's tracker) removes the youngest.
//
// Owned by a descriptor tracker, whose generator it draws from; its lists keep
// their storage from call to call. One thread at a time.

#include <cstdint>
#include <map>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "tracker/frames/feature.hpp"
#include "util/point_grid.hpp"

namespace tracker {

class Frame;

// For k from size - 1 down to 1, swap element k with element (next 32-bit
// draw mod (k + 1)): the front end's one seeded shuffle.
template <typename T>
void shuffleSeeded(std::vector<T>& list, std::mt19937& random) {
    for (std::size_t k = list.size(); k >= 2; --k)
        std::swap(list[k - 1], list[random() % k]);
}

class DescriptorCulling {
public:
    using TrackMap = std::map<std::int32_t, Feature>;

    struct Context {
        TrackMap& tracks;
        std::int32_t maxTracks;   // 0 or more
        std::int32_t frameIndex;  // tracks observed now have at least this frame index
        std::mt19937& random;
        std::unordered_set<std::int32_t>& removedIds;  // removed tracks are added
    };

    // Removed tracks get status (8, 8). Each camera has its own grid over its
    // own image (null frames: no grid, their tracks are not culled by cell).
    void cullGrid(const Context& context, const std::vector<Frame*>& frames,
                  const odometry::Parameters& parameters);
    void cullPlain(const Context& context, const odometry::Parameters& parameters);

    // The mono limit: maxTracks x the mono share (1 with camera overlaps off).
    static int monoLimit(std::int32_t maxTracks, const odometry::Parameters& parameters);

private:
    using AgeId = std::pair<std::uint64_t, std::int32_t>;

    // Places this pass's tracks into the buckets; returns how many.
    std::size_t fillBuckets(const Context& context, bool stereo);
    void sweep(const Context& context, std::size_t count);

    std::vector<util::PointGrid> grids;                              // per camera
    std::vector<int> gridWidth;                                      // per camera
    std::vector<int> gridHeight;                                     // per camera
    std::vector<std::size_t> bucketOffset;                           // per camera, into buckets
    std::vector<std::vector<AgeId>> buckets;                         // per camera and cell
    std::vector<std::pair<std::uint64_t, std::size_t>> bucketOrder;  // (size, bucket)
    std::vector<AgeId> mono;
    std::vector<AgeId> stereo;
};

// A track that takes part in culling at this frame index.
bool takesPartInCulling(const Feature& track, std::int32_t frameIndex);

}  // namespace tracker

#endif
