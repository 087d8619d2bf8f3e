/*
 * Carries descriptor tracks from one frame set to the next. Each call to process loads the frames'
 * features into point lists and grids, continues tracks from the previous lists, opens tracks for
 * the points left over, looks for stereo partners, then verifies, culls and emits the result. The
 * steps share the track map and two history slots of point lists, and a point's id ties it to its
 * track. Their order is fixed, since each step relies on ids and statuses set by the ones before
 * it.
 */
#include "tracker/descriptors/descriptor_tracker.hpp"

#include <algorithm>
#include <functional>
#include <numeric>

#include "odometry/debug_api.hpp"
#include "tracker/descriptors/descriptor_tracker_impl.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/tracking/epipolar_check.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

constexpr Feature::Point kNoPoint{-1.0f, -1.0f};

// Gives false for a frame without a camera as well; the ray itself is not needed, only whether it
// exists.
bool unprojects(const Frame& frame, float x, float y) {
    Eigen::Vector3d ray;
    return frame.camera && frame.camera->pixelToRay(Eigen::Vector2d(x, y), ray);
}

void appendPoints(const Frame& frame, const std::vector<OrbDescriptorFeature>& features,
                  util::PointGrid& grid, DescriptorPoints& out) {
    for (const OrbDescriptorFeature& f : features) {
        if (!unprojects(frame, f.x, f.y))
            continue;
        // out.size() is the index the point is about to get, so it must be read before
        // emplace_back. Skipped features leave no gap, hence these indices can differ from the
        // positions in the frame's own feature list.
        grid.add(f.x, f.y, out.size());
        DescriptorPoint& p = out.emplace_back();
        std::copy(std::begin(f.descriptor), std::end(f.descriptor), p.descriptor.begin());
        p.x = f.x;
        p.y = f.y;
        // Marks the size as unknown, which switches off the size term in match and makes entryOf
        // fall back to 1.
        p.size = -1.0f;
    }
}

// Same steps as above, but these features bring a size, so the size term in match can apply.
void appendPoints(const Frame& frame, const std::vector<odometry::FreakDescriptorFeature>& features,
                  util::PointGrid& grid, DescriptorPoints& out) {
    for (const odometry::FreakDescriptorFeature& f : features) {
        if (!unprojects(frame, f.x, f.y))
            continue;
        grid.add(f.x, f.y, out.size());
        DescriptorPoint& p = out.emplace_back();
        std::copy(std::begin(f.descriptor), std::end(f.descriptor), p.descriptor.begin());
        p.x = f.x;
        p.y = f.y;
        p.size = f.size;
    }
}

// The entry points into the descriptor bytes of `p` and does not own them, so it must be used up
// before the point list changes.
slam::DescriptorStore::Entry entryOf(const DescriptorPoint& p) {
    slam::DescriptorStore::Entry e;
    e.present = true;
    e.keyPoint.size = p.size > 0.0f ? p.size : 1.0f;
    e.keyPoint.angle = -1.0f;
    e.descriptor = p.descriptor.data();
    return e;
}

}  // namespace

// Byte count and normaliser belong together: 32 bytes are 256 bits and 64 bytes are 512, which
// keeps distances within 0 to 1 for both kinds. A negative track limit turns culling off. The
// generator is seeded from the parameters and shared by the overlap shuffle and the culling.
DescriptorTrackerImpl::DescriptorTrackerImpl(int kind, bool forOdometry,
                                             const std::vector<OverlapRect>& overlaps,
                                             const odometry::Parameters& parameters)
    : parameters(parameters),
      descriptorBytes(kind == 1 ? 32 : 64),
      normaliser(kind == 1 ? 1.0f / 256.0f : 1.0f / 512.0f),
      matcher(util::UniqueMatcher::create()),
      overlaps(overlaps),
      overlapOrder(overlaps.size()),
      forOdometry(forOdometry),
      maxTracks(forOdometry ? parameters.tracker.odometryDescriptorTrackLimit
                            : parameters.tracker.slamDescriptorTrackLimit),
      random(parameters.odometry.visualUpdateRandomSeed) {
    std::iota(overlapOrder.begin(), overlapOrder.end(), 0);
}

void DescriptorTrackerImpl::process(const std::vector<Frame*>& frames,
                                    const PointPredictor& predictor, std::int32_t frameIndex,
                                    Output& output, FrameVisualization* visualization) {
    // prepare and the later steps dereference the frames without testing them again.
    for (const Frame* frame : frames)
        util::check(frame != nullptr, util::kCheckDescriptorNullFrame);
    if (!predictor)
        throw std::bad_function_call();
    const int n = parameters.tracker.descriptorTrackedCameras;
    // A setting below 1 means all cameras: 0 with four frames tracks four. A setting above the
    // number of frames throws before any tracking state changes.
    trackedCameras = n >= 1 ? static_cast<std::size_t>(n) : frames.size();
    if (trackedCameras > frames.size())
        util::throwOutOfRange("invalid vector subscript");
    if (visualization != nullptr) {
        visualization->predictions.resize(frames.size());
        for (auto& map : visualization->predictions)
            map.clear();
    }
    observationIndex.clear();
    observations.reset();
    // The copy must be taken before matchTemporally overwrites points and frame indices in place;
    // verifyAndCull needs the old values as the other half of its pairs.
    previousTracks = tracks;

    prepare(frames);
    matchTemporally(frames, predictor, frameIndex, visualization);
    openTracks(frameIndex);
    matchStereo(frames, predictor, visualization);
    verifyAndCull(frames, frameIndex, visualization);
    emit(frameIndex, output);
    // Set last, because verifyAndCull compares with the index of the preceding call.
    lastFrameIndex = frameIndex;
}

// Empties the camera's newest point list, so the next frame set finds nothing to continue there
// and opens new tracks. The old tracks stay in the map until emit drops them by age. A camera
// index out of range is ignored.
void DescriptorTrackerImpl::clearCameraTracks(int camera) {
    std::vector<DescriptorPoints>& last = history[slot];
    if (camera >= 0 && static_cast<std::size_t>(camera) < last.size())
        last[static_cast<std::size_t>(camera)].clear();
}

void DescriptorTrackerImpl::prepare(const std::vector<Frame*>& frames) {
    // The two slots swap roles: the older one is overwritten with the new frame set and the other
    // becomes the previous one. `entries` stops at 2 and tells whether a previous one exists yet.
    slot = 1 - slot;
    entries = std::min<std::size_t>(entries + 1, 2);
    std::vector<DescriptorPoints>& entry = history[slot];
    entry.resize(frames.size());
    grids.resize(frames.size());
    const bool orb = descriptorBytes == 32;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = *frames[i];
        entry[i].clear();
        grids[i].reset(frame.getCameraWidth(), frame.getCameraHeight(),
                       parameters.tracker.descriptorCellFraction);
        if (orb)
            appendPoints(frame, frame.extraFeatures, grids[i], entry[i]);
        else
            appendPoints(frame, frame.descriptorFeatures, grids[i], entry[i]);
        // All points of the camera are in by now, and match asks the grid for neighbours only
        // after this.
        grids[i].build();
    }
}

// Stores the descriptors behind a track's current observation and points the track's id at them. A
// null `first` means a single-camera observation, with the point passed as `second`. When a stereo
// match follows in the same call, a new observation is appended and the index moves to it; emit
// follows the index, so the earlier one is not output.
void DescriptorTrackerImpl::record(const Feature& track, const DescriptorPoint* first,
                                   const DescriptorPoint& second) {
    std::array<slam::DescriptorStore::Entry, 2> e;
    // A stereo observation: the first entry from the first camera's point,
    // the second from the partner camera's.
    if (first != nullptr) {
        if (Feature::isTracked(track.status[0]))
            e[0] = entryOf(*first);
        if (Feature::isTracked(track.status[1]))
            e[1] = entryOf(second);
    } else if (Feature::isTracked(track.status[0])) {
        e[0] = entryOf(second);
    }
    if (!e[0].present && !e[1].present)
        return;
    observationIndex[track.id] =
        static_cast<std::int32_t>(observations.appendObservation(e, descriptorBytes));
}

void DescriptorTrackerImpl::matchTemporally(const std::vector<Frame*>& frames,
                                            const PointPredictor& predictor,
                                            std::int32_t frameIndex,
                                            FrameVisualization* visualization) {
    // The first frame set has nothing to be matched with; all its points get new tracks in
    // openTracks.
    if (entries < 2)
        return;
    std::vector<DescriptorPoints>& previous = history[1 - slot];
    for (std::size_t i = 0; i < trackedCameras; ++i) {
        // The previous frame set may have had fewer cameras than this one.
        if (i >= previous.size())
            break;
        DescriptorPoints& b = current(i);
        match({previous[i], b, grids[i], *frames[i], *frames[i], 1, 0, 1}, predictor, visualization,
              matches);
        for (const Match& m : matches) {
            const DescriptorPoint& pa = previous[i][m.a];
            DescriptorPoint& pb = b[m.b];
            Feature& t = tracks.at(pa.id);
            // Passing the id on is what continues the track, and it also makes openTracks leave
            // this point alone.
            pb.id = t.id;
            ++t.age;
            // The second camera's status and point are reset because stereo must be found anew in
            // each frame set. cameraIndex[1] is left as it is, so match accepts only the earlier
            // partner.
            t.status = {kStatusTracked, kStatusNone};
            t.frameIndex = frameIndex;
            t.point = {Feature::Point{pb.x, pb.y}, kNoPoint};
            t.featureIndex[0] = m.b;
            record(t, nullptr, pb);
        }
    }
}

// Gives every point still without an id a track of its own. It has to run after matchTemporally,
// or continued points would get new ids, and before matchStereo, which needs tracks to attach
// partners to.
void DescriptorTrackerImpl::openTracks(std::int32_t frameIndex) {
    for (std::size_t i = 0; i < trackedCameras; ++i) {
        DescriptorPoints& list = current(i);
        for (std::size_t k = 0; k < list.size(); ++k) {
            DescriptorPoint& p = list[k];
            if (p.id >= 0)
                continue;
            p.id = nextTrackId++;
            Feature t;
            t.id = p.id;
            t.cameraIndex = {static_cast<std::int32_t>(i), -1};
            t.status = {kStatusTracked, kStatusNone};
            t.point = {Feature::Point{p.x, p.y}, kNoPoint};
            t.stereoDistance = -1.0f;
            // The first observation counts, so a track continued through two further frame sets
            // has age 3.
            t.age = 1;
            t.frameIndex = frameIndex;
            t.featureIndex = {static_cast<std::int32_t>(k), -1};
            record(tracks.emplace(t.id, t).first->second, nullptr, p);
        }
    }
}

void DescriptorTrackerImpl::matchStereo(const std::vector<Frame*>& frames,
                                        const PointPredictor& predictor,
                                        FrameVisualization* visualization) {
    // Order matters where several overlaps could give a track its partner: the first match sets
    // cameraIndex[1] and match then refuses other cameras. Shuffling keeps one overlap from being
    // favoured in every frame set.
    shuffleSeeded(overlapOrder, random);
    const float minDepth = static_cast<float>(parameters.odometry.minTrackPointDistance);
    for (const std::size_t o : overlapOrder) {
        const OverlapRect& overlap = overlaps[o];
        const std::size_t i = overlap.sourceIndex;
        const std::size_t j = overlap.targetIndex;
        const Frame& frameI = *util::at(frames, i);
        const Frame& frameJ = *util::at(frames, j);
        // Each camera pair is searched in one direction, from the lower index to the higher:
        // source 1 with target 0 is used, source 0 with target 1 is skipped. The higher camera
        // need not be a tracked one, as its points serve only as partners.
        if (!(j < i && j < trackedCameras))
            continue;
        const DescriptorPoints& a = current(j);
        const DescriptorPoints& b = current(i);
        // The search runs in camera i, so the grid must be that camera's. Its points are not
        // modified and keep the ids of their own tracks, if they have any.
        match({a, b, grids[i], frameJ, frameI, 0, 0, 2}, predictor, visualization, matches);
        stereoFirst.clear();
        stereoSecond.clear();
        for (const Match& m : matches) {
            const DescriptorPoint& pa = a[m.a];
            const DescriptorPoint& pb = b[m.b];
            Feature& t = tracks.at(pa.id);
            t.cameraIndex[1] = static_cast<std::int32_t>(i);
            t.status[1] = kStatusTracked;
            t.point[1] = {pb.x, pb.y};
            t.featureIndex[1] = m.b;
            record(t, &pa, pb);
            stereoFirst.push_back({pa.x, pa.y});
            stereoSecond.push_back({pb.x, pb.y});
        }
        if (visualization != nullptr && parameters.tracker.stereoDebugMode == 1 && j == 0 && i == 1)
            recordStereoCurves(stereoFirst, stereoSecond, *frames[0], *frames[1], {},
                               *visualization, minDepth);
    }
}

// Checks continued tracks against masks and RANSAC, then culls to the limit. Both lists hold
// copies, with the same index in each meaning the same track, so only the statuses written back
// below reach the track map.
void DescriptorTrackerImpl::verifyAndCull(const std::vector<Frame*>& frames,
                                          std::int32_t frameIndex,
                                          FrameVisualization* visualization) {
    currentList.clear();
    previousList.clear();
    for (const auto& [id, track] : tracks) {
        if (track.frameIndex < frameIndex)
            continue;
        const auto before = previousTracks.find(id);
        // Only tracks seen in the directly preceding frame set form a pair. Newly opened ones have
        // no earlier state and are left out.
        if (before == previousTracks.end() || before->second.frameIndex != lastFrameIndex)
            continue;
        currentList.push_back(track);
        previousList.push_back(before->second);
    }
    applyMaskedRegions(frames, currentList, maskState, parameters);
    if (!ransac)
        ransac = RansacPipeline::create(parameters);
    indexList.resize(currentList.size());
    std::iota(indexList.begin(), indexList.end(), 0);
    ransac->run(previousList, currentList, indexList, frames, frames, overlaps, nullptr);

    removedIds.clear();
    for (const Feature& copy : currentList) {
        for (std::size_t s = 0; s < 2; ++s) {
            const std::int32_t status = copy.status[s];
            if (status != kStatusRansacOutlier && status != kStatusMasked)
                continue;
            // Only the slot that failed is changed. If just the partner camera fails, status[0]
            // stays tracked and, unless culling takes the track, emit still outputs it this time;
            // its id is in removedIds all the same, so it is not continued.
            tracks.at(copy.id).status[s] = status;
            removedIds.insert(copy.id);
        }
    }
    if (visualization != nullptr && parameters.tracker.trackerVisualizationMode != 0) {
        visualization->previousTracks = previousList;
        visualization->trackedTracks = currentList;
    }
    if (maxTracks >= 0) {
        // Comes after the write-back so that culling works on the statuses left by masks and
        // RANSAC.
        const DescriptorCulling::Context context{tracks, maxTracks, frameIndex, random, removedIds};
        if (forOdometry)
            culling.cullGrid(context, frames, parameters);
        else
            culling.cullPlain(context, parameters);
    }
    if (removedIds.empty())
        return;
    // Without its point in the newest list a track cannot be continued next time. Erasing shifts
    // the remaining points, so the grids and stored feature indices no longer fit this list and no
    // matching may run before prepare rebuilds them.
    for (DescriptorPoints& list : history[slot])
        list.erase(std::remove_if(
                       list.begin(), list.end(),
                       [this](const DescriptorPoint& p) { return removedIds.count(p.id) != 0; }),
                   list.end());
}

// Fills tracks and observations in step, so entry k of one belongs to entry k of the other, then
// forgets tracks that have been unseen too long.
void DescriptorTrackerImpl::emit(std::int32_t frameIndex, Output& output) {
    output.tracks.clear();
    output.observations.reset();
    const bool publish = debugAPI != nullptr && parameters.tracker.publishTracks;
    publishList.clear();
    for (const auto& [id, track] : tracks) {
        if (track.frameIndex < frameIndex)
            continue;
        // Collected before the status test, so the debug list also holds the tracks rejected in
        // this frame set.
        if (publish)
            publishList.push_back(track);
        const auto index = observationIndex.find(id);
        if (!Feature::isTracked(track.status[0]) || index == observationIndex.end())
            continue;
        output.tracks.push_back(track);
        output.observations.appendObservation(
            observations.readObservation(static_cast<std::size_t>(index->second)), descriptorBytes);
    }
    if (publish)
        debugAPI->publishTracks(publishList);
    const std::int32_t gap = parameters.odometry.cameraTrailLength;
    for (auto it = tracks.begin(); it != tracks.end();) {
        // With a gap of 20 at frame index 100, a track last seen at 80 stays and one last seen at
        // 79 is erased. Continuing from the iterator that erase returns keeps the loop valid.
        if (frameIndex - it->second.frameIndex > gap)
            it = tracks.erase(it);
        else
            ++it;
    }
}

std::unique_ptr<DescriptorTracker> DescriptorTracker::create(
    int kind, bool forOdometry, const std::vector<OverlapRect>& overlaps,
    const odometry::Parameters& parameters) {
    // The constructor would treat any kind other than 1 as the 64-byte one, so unknown values have
    // to be stopped here.
    if (kind != 1 && kind != 2)
        util::throwError("Unknown FrameDescriptorKind.");
    return std::make_unique<DescriptorTrackerImpl>(kind, forOdometry, overlaps, parameters);
}

}  // namespace tracker
