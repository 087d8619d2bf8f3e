/*
 * Cuts the tracks observed in one frame set down to a limit by marking them, not by erasing them:
 * a removed track stays in the caller's map with a new status, and its id joins the caller's
 * removed set. Both entry points settle the mono tracks first, then let stereo tracks fill what
 * the mono survivors leave. The grid path fills buckets and sweeps them, the plain path sorts two
 * lists by age. Ties are broken by draws from the caller's generator, so each draw shifts the
 * later ones.
 */
#include "tracker/descriptors/descriptor_culling.hpp"

#include <algorithm>
#include <cmath>

#include "tracker/frames/frame_set.hpp"
#include "util/warning.hpp"

namespace tracker {

namespace {

bool isStereo(const Feature& track) {
    return Feature::isTracked(track.status[1]);
}

void removeTrack(const DescriptorCulling::Context& context, std::int32_t id) {
    Feature& track = context.tracks.at(id);
    track.status = {kStatusCulled, kStatusCulled};
    context.removedIds.insert(id);
}

}  // namespace

bool takesPartInCulling(const Feature& track, std::int32_t frameIndex) {
    return track.frameIndex >= frameIndex && Feature::isTracked(track.status[0]);
}

int DescriptorCulling::monoLimit(std::int32_t maxTracks, const odometry::Parameters& parameters) {
    const float share =
        parameters.tracker.cameraOverlapMode == 1 ? 1.0f : parameters.tracker.oneCameraTrackShare;
    // The cast drops the fraction: 15 tracks with a share of 0.5 give 7.5 and so a limit of 7.
    return static_cast<int>(static_cast<float>(maxTracks) * share);
}

std::size_t DescriptorCulling::fillBuckets(const Context& context, bool stereoPass) {
    // Survivors of the mono pass are still in the buckets when the stereo pass starts and must not
    // be counted again.
    for (std::vector<AgeId>& bucket : buckets)
        bucket.clear();
    std::size_t placed = 0;
    for (const auto& [id, track] : context.tracks) {
        // Negative camera indices have to go here, because the cast below would turn them into
        // huge positive ones.
        if (id < 0 || track.cameraIndex[0] < 0 || !takesPartInCulling(track, context.frameIndex) ||
            isStereo(track) != stereoPass)
            continue;
        const auto camera = static_cast<std::size_t>(track.cameraIndex[0]);
        std::size_t bucket = 0;
        if (camera < grids.size() && grids[camera].cellCount() > 0) {
            util::PointGrid& grid = grids[camera];
            // Keep the cell lookup inside this camera's own image.
            const float x = std::clamp(track.point[0].x, 0.0f,
                                       std::nextafter(static_cast<float>(gridWidth[camera]), 0.0f));
            // With a height of 480 the upper bound is the largest float below 480, so a point on
            // or past the bottom edge is looked up just inside it.
            const float y =
                std::clamp(track.point[0].y, 0.0f,
                           std::nextafter(static_cast<float>(gridHeight[camera]), 0.0f));
            bucket = bucketOffset[camera] + static_cast<std::size_t>(grid.add(x, y, 0));
        } else {
            // A camera without a frame this time shares one bucket.
            bucket = buckets.size() - 1;
        }
        buckets[bucket].push_back({track.age, id});
        ++placed;
    }
    return placed;
}

// Levels the buckets from the top: each round takes the youngest track from every bucket that has
// the current largest size. Sizes 5, 3, 3 with a count of 4 become 4, 3, 3, then 3, 3, 3, and the
// last round stops after two removals at 2, 2, 3.
void DescriptorCulling::sweep(const Context& context, std::size_t count) {
    bucketOrder.clear();
    for (std::size_t i = 0; i < buckets.size(); ++i)
        bucketOrder.push_back({buckets[i].size(), i});
    // The stable sort keeps the shuffled order among buckets of equal size, so chance and not the
    // cell index decides which of them lose a track when the count runs out within a round.
    shuffleSeeded(bucketOrder, context.random);
    std::stable_sort(bucketOrder.begin(), bucketOrder.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    // Oldest first puts the youngest at the back, where pop_back removes it cheaply.
    for (std::vector<AgeId>& bucket : buckets)
        if (bucket.size() >= 2)
            std::sort(bucket.begin(), bucket.end(),
                      [](const AgeId& x, const AgeId& y) { return x.first > y.first; });
    std::size_t removed = 0;
    bool ranOut = false;
    while (removed < count) {
        const std::size_t top = buckets[bucketOrder.front().second].size();
        if (top == 0) {
            util::warn("Track culling removed too much.");
            ranOut = true;
            break;
        }
        for (const auto& entry : bucketOrder) {
            std::vector<AgeId>& bucket = buckets[entry.second];
            // A round lowers the leading buckets to top - 1 and the rest are no larger than that,
            // so the order stays sorted and the first smaller bucket ends the round.
            if (bucket.size() != top)
                break;
            removeTrack(context, bucket.back().second);
            bucket.pop_back();
            if (++removed == count)
                break;
        }
    }
    if (removed != count || ranOut)
        util::warn("Track culling did not remove correct number of tracks.");
}

void DescriptorCulling::cullGrid(const Context& context, const std::vector<Frame*>& frames,
                                 const odometry::Parameters& parameters) {
    grids.resize(frames.size());
    gridWidth.assign(frames.size(), 0);
    gridHeight.assign(frames.size(), 0);
    bucketOffset.assign(frames.size(), 0);
    // Running sum of cells: two cameras with 12 cells each get offsets 0 and 12, so cell 5 of the
    // second is bucket 17.
    std::size_t total = 0;
    for (std::size_t c = 0; c < frames.size(); ++c) {
        bucketOffset[c] = total;
        if (frames[c] == nullptr)
            continue;
        gridWidth[c] = frames[c]->getCameraWidth();
        gridHeight[c] = frames[c]->getCameraHeight();
        grids[c].reset(gridWidth[c], gridHeight[c],
                       parameters.tracker.descriptorCullingCellFraction);
        total += static_cast<std::size_t>(grids[c].cellCount());
    }
    buckets.resize(total + 1);  // the last one for cameras without a frame
    const int limit = monoLimit(context.maxTracks, parameters);

    std::size_t kept = 0;
    // The mono pass must come first because the stereo pass needs `kept`. With a maximum of 100, a
    // mono limit of 50, 70 mono and 80 stereo tracks, 20 mono go, 50 are kept, and 50 + 80 - 100 =
    // 30 stereo go.
    for (const bool stereoPass : {false, true}) {
        const std::size_t placed = fillBuckets(context, stereoPass);
        const long long excess = stereoPass
                                     ? static_cast<long long>(kept + placed) - context.maxTracks
                                     : static_cast<long long>(placed) - limit;
        if (!stereoPass)
            kept = excess < 0 ? placed : static_cast<std::size_t>(limit);
        if (excess <= 0)
            continue;
        // When all placed tracks must go, as with a limit of 0, their order is irrelevant, so
        // nothing is sorted or drawn.
        if (static_cast<std::size_t>(excess) == placed) {
            for (std::vector<AgeId>& bucket : buckets)
                for (const AgeId& entry : bucket)
                    removeTrack(context, entry.second);
            continue;
        }
        sweep(context, static_cast<std::size_t>(excess));
    }
}

void DescriptorCulling::cullPlain(const Context& context, const odometry::Parameters& parameters) {
    mono.clear();
    stereo.clear();
    for (const auto& [id, track] : context.tracks) {
        if (!takesPartInCulling(track, context.frameIndex))
            continue;
        (isStereo(track) ? stereo : mono).push_back({track.age, id});
    }
    const long long monoCount = static_cast<long long>(mono.size());
    const long long monoExcess = monoCount - monoLimit(context.maxTracks, parameters);
    const long long removedMono = std::max(monoExcess, 0LL);
    // Mono tracks already over their limit are subtracted so that they are not charged to the
    // stereo list a second time.
    const long long stereoExcess =
        static_cast<long long>(stereo.size()) + monoCount - context.maxTracks - removedMono;
    for (auto [list, excess] :
         {std::make_pair(&mono, monoExcess), std::make_pair(&stereo, stereoExcess)}) {
        if (excess <= 0)
            continue;
        // Shuffling before the stable sort makes the choice among tracks of equal age random
        // instead of following their ids.
        shuffleSeeded(*list, context.random);
        std::stable_sort(list->begin(), list->end(),
                         [](const AgeId& x, const AgeId& y) { return x.first < y.first; });
        // Keeps the loop inside the list if the excess is larger than the list.
        const std::size_t count = std::min(static_cast<std::size_t>(excess), list->size());
        for (std::size_t i = 0; i < count; ++i)
            removeTrack(context, (*list)[i].second);
    }
}

}  // namespace tracker
