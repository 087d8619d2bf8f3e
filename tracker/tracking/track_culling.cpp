/*
 * Track lists are filtered in two steps here: the checks write a failure status into a track, and
 * `cullTracks` later erases whatever is no longer tracked. `checkView` marks tracks outside the
 * usable image, while `cullTracks` itself marks duplicates and the excess of one-camera tracks
 * before it compacts the list. The status left in slot 0 then decides whether the statistics count
 * a track as ended or merely drop it. List order breaks ties in merging and capping, so a shuffle
 * beforehand changes which tracks survive.
 */
#include "tracker/tracking/track_culling.hpp"

#include <algorithm>

#include "tracker/frames/frame_set.hpp"
#include "tracker/tracking/track_statistics.hpp"

namespace tracker {

namespace {

int trackedObservations(const Feature& t) {
    return static_cast<int>(Feature::isTracked(t.status[0])) +
           static_cast<int>(Feature::isTracked(t.status[1]));
}

bool observationInView(const Feature& track, int slot, const Frame& frame,
                       const odometry::Parameters& parameters) {
    const Feature::Point& p = track.point[slot];
    // A frame without a camera model fails too, since no ray can be computed for the point.
    if (parameters.tracker.requireValidRays) {
        Eigen::Vector3d ray;
        if (!frame.camera || !frame.camera->pixelToRay(Eigen::Vector2d(p.x, p.y), ray))
            return false;
    }
    const double f = parameters.tracker.centralImageFraction;
    if (f < 1.0) {
        // `m` is the margin cut from each side, as a share of the image: with f = 0.8 and a width
        // of 640 it is 0.1, so x must lie in [64, 576).
        const double m = (1.0 - f) / 2.0;
        const double w = frame.getCameraWidth(), h = frame.getCameraHeight();
        // The negated form also rejects NaN coordinates, for which each comparison is false.
        if (!(m * w <= p.x && p.x < w - m * w && m * h <= p.y && p.y < h - m * h))
            return false;
    }
    return true;
}

void mergeDuplicates(std::vector<Feature>& tracks, int spacing, CullScratch& scratch) {
    // In squared pixels, so the merge radius is a quarter of the spacing: a spacing of 20 gives
    // 400 / 16 = 25, that is 5 pixels. Spacings from 0 to 5 fall back to the floor of 2.0.
    const double threshold = std::max(2.0, static_cast<double>(spacing * spacing) / 16.0);
    auto& pairs = scratch.pairs;
    pairs.clear();
    // The pairs are searched among the tracked observations only, packed
    // side by side (a track record is much larger than what is compared).
    auto& tracked = scratch.tracked;
    tracked.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Feature& t = tracks[i];
        if (Feature::isTracked(t.status[0]))
            tracked.push_back({t.point[0].x, t.point[0].y, t.cameraIndex[0], t.cameraIndex[1], i});
    }
    for (std::size_t j = 0; j < tracked.size(); ++j) {
        const CullScratch::Observation& a = tracked[j];
        for (std::size_t l = j + 1; l < tracked.size(); ++l) {
            const CullScratch::Observation& b = tracked[l];
            if (a.camera0 != b.camera0)
                continue;
            // Different second cameras rule a pair out only when both exist, so a one-camera track
            // can be a duplicate of a two-camera track.
            if (a.camera1 != b.camera1 && a.camera1 >= 0 && b.camera1 >= 0)
                continue;
            const double dy = static_cast<double>(a.y - b.y);
            const double dx = static_cast<double>(a.x - b.x);
            const double d2 = dy * dy + dx * dx;
            // Entries beyond the threshold are never reached by the walk below.
            if (d2 <= threshold)
                pairs.emplace_back(d2, a.index, b.index);
        }
    }
    // Ordering by (d², i, k) is the stable order by d² of pairs made in (i, k)
    // order, without the stable sort's buffer.
    std::sort(pairs.begin(), pairs.end());
    // The closest pairs are settled first and a culled track takes no further part. If A and B are
    // 1 pixel apart, B and C are 2 apart and B loses to A, the pair of B and C is skipped and C
    // stays.
    for (const auto& [d2, i, k] : pairs) {
        (void)d2;
        Feature& a = tracks[i];
        Feature& b = tracks[k];
        if (a.status[0] == kStatusCulled || b.status[0] == kStatusCulled)
            continue;
        // Each pair has i < k, so on a full tie the later track goes.
        Feature* removed = &b;
        const int na = trackedObservations(a), nb = trackedObservations(b);
        if (na != nb)
            removed = na < nb ? &a : &b;
        else if (a.age != b.age)
            removed = a.age < b.age ? &a : &b;
        removed->status[0] = kStatusCulled;
        if (removed->status[1] != kStatusNone)
            removed->status[1] = kStatusCulled;
    }
}

void capOneCameraTracks(std::vector<Feature>& tracks, const odometry::Parameters& parameters,
                        CullScratch& scratch) {
    auto& ages = scratch.ages;
    ages.clear();
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (Feature::isTracked(tracks[i].status[0]) && !Feature::isTracked(tracks[i].status[1]))
            ages.emplace_back(tracks[i].age, i);
    // Ascending, so the youngest come first and equal ages go by list position.
    std::sort(ages.begin(), ages.end());
    // With `maxTracks` 200 and a share of 0.25, 50 are allowed; of 60 one-camera tracks the first
    // 10 in `ages` are culled.
    const int allowed = static_cast<int>(static_cast<float>(parameters.tracker.maxTracks) *
                                         parameters.tracker.oneCameraTrackShare);
    // Signed arithmetic: below the cap the excess is negative and the loop does not run.
    const long excess = static_cast<long>(ages.size()) - allowed;
    for (long e = 0; e < excess; ++e)
        tracks[ages[static_cast<std::size_t>(e)].second].status = {kStatusCulled, kStatusCulled};
}

}  // namespace

void checkView(std::vector<Feature>& tracks, const std::vector<Frame*>& frames,
               const odometry::Parameters& parameters) {
    if (!parameters.tracker.requireValidRays && parameters.tracker.centralImageFraction >= 1.0)
        return;
    for (Feature& track : tracks) {
        for (int slot = 0; slot < 2; ++slot) {
            const std::int32_t c = track.cameraIndex[slot];
            if (c < 0 || !Feature::isTracked(track.status[slot]))
                continue;
            const Frame* frame = static_cast<std::size_t>(c) < frames.size() ? frames[c] : nullptr;
            if (!frame)
                continue;
            if (!observationInView(track, slot, *frame, parameters)) {
                // One failing observation ends the whole track, even if the other camera still
                // sees it. As this is not the culled status, `cullTracks` reports the track as
                // ended.
                track.status = {kStatusOutsideRegion, kStatusOutsideRegion};
                break;
            }
        }
    }
}

void shuffleTracks(std::vector<Feature>& tracks, std::mt19937& random) {
    // A modulo of the raw output gives the same order for a seed with any standard library, which
    // `std::uniform_int_distribution` does not promise. A list of n tracks uses n - 1 outputs.
    for (std::size_t k = tracks.size(); k >= 2; --k)
        std::swap(tracks[k - 1], tracks[random() % k]);
}

void cullTracks(std::vector<Feature>& tracks, const CullContext& context,
                const odometry::Parameters& parameters, CullScratch& scratch) {
    if (!context.preTracked)
        mergeDuplicates(tracks, context.spacing, scratch);
    // With a single camera each track is a one-camera track, so the cap is skipped. It runs after
    // merging so that culled duplicates do not count towards it.
    if (parameters.tracker.keepOneCameraTracks && context.frameCount > 1)
        capOneCameraTracks(tracks, parameters, scratch);
    // Survivors move forward in place and keep their relative order; `kept` never passes `i`, so
    // no unread track is overwritten.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        Feature& track = tracks[i];
        if (Feature::isTracked(track.status[0])) {
            if (kept != i)
                tracks[kept] = track;
            ++kept;
            continue;
        }
        if (context.statistics) {
            if (track.status[0] == kStatusCulled)
                context.statistics->forgetTrack(track.id);
            else
                context.statistics->trackEnded(context.time, track);
        }
    }
    tracks.resize(kept);
}

}  // namespace tracker
