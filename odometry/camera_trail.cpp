// The camera trail's store: its settings, the frames with their drop policy
// and protection, the queries and the clean-ups. The track slots, the track
// frame selection and the rolling-shutter step have files of their own.

#include "odometry/camera_trail.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>

#include "parameters/parameters.hpp"
#include "util/pose_math.hpp"

namespace odometry {

// Turns the parameters into the trail's own settings and checks them before any frame exists.
// chooseFrameToDrop relies on these checks: they keep its start index at 1 or more, so the newest
// frame at index 0 is out of reach.
CameraTrail::Settings CameraTrail::readSettings(const Parameters& parameters) {
    const auto& odometry = parameters.odometry;
    const auto& slam = parameters.slam;
    Settings s;
    s.trailLength = odometry.cameraTrailLength;
    s.thinnedFrames = odometry.keyFrameCullingLevels;
    s.keptFrames = odometry.keyFrameThinningWindow;
    // With no kept frames the configured stride is ignored and the period is 1, so every scheduled
    // drop is a thinning turn as long as thinnedFrames is above 0.
    s.thinningPeriod = s.keptFrames > 0 ? odometry.keyFrameThinningStride : 1;
    s.keepEmptyFrames = odometry.keepEmptyTrailFrames;
    s.trackSlotCount = odometry.statePointCount;
    s.rollingShutterCorrection = odometry.rollingShutterCorrection;
    s.allowMissingCameras = parameters.tracker.allowMissingCameras;
    const int mode = static_cast<int>(slam.slamOdometryUpdateMode);
    // While this is false, isProtected ignores slamProtectedFrames altogether.
    s.slamProtection =
        (slam.fixedMap || slam.slamEnabled) && (mode == 1 || mode == 2 || mode == 5 || mode == 6);
    s.selectionFraction = odometry.trackFrameSelectionFraction;
    s.perCameraFrames = parameters.tracker.perCameraTrackFrames;

    if (s.trailLength < 1)
        util::throwError("cameraTrailLength must be at least 1, got %d.", s.trailLength);
    // Signs are checked on their own because a negative count could offset the other one and still
    // pass the sum check below.
    if (s.thinnedFrames < 0 || s.keptFrames < 0)
        util::throwError(
            "keyFrameCullingLevels and keyFrameThinningWindow must not be negative, got %d and %d.",
            s.thinnedFrames, s.keptFrames);
    if (s.thinningPeriod < 1)
        util::throwError(
            "keyFrameThinningStride must be at least 1 when keyFrameThinningWindow is set, got %d.",
            s.thinningPeriod);
    // Every frame the schedule may drop lies between index L − b − n and L; it
    // must stay older than the newest frame.
    if (s.trailLength - s.keptFrames - s.thinnedFrames < 1)
        util::throwError(
            "keyFrameCullingLevels (%d) plus keyFrameThinningWindow (%d) must be below "
            "cameraTrailLength (%d): the camera trail would drop its newest frame.",
            s.thinnedFrames, s.keptFrames, s.trailLength);
    // The constructor casts this count to an unsigned size, where a negative value would become
    // enormous.
    if (s.trackSlotCount < 0)
        util::throwError("statePointCount must not be negative, got %d.", s.trackSlotCount);
    return s;
}

CameraTrail::CameraTrail(const Parameters& parameters)
    : parameters(parameters), settings(readSettings(parameters)) {
    // A slot of -1 holds no track.
    trackSlots.assign(static_cast<std::size_t>(settings.trackSlotCount), -1);
    // The trail starts with a placeholder frame, so frameAt(0) is valid from construction on and
    // getFrameCount() is at least 1.
    addFrame(0, 0, 0);
}

// A negative index becomes a huge unsigned value in the cast, so it falls beyond the upper end of
// the range.
const CameraTrail::TrailFrame& CameraTrail::frameAt(int index) const {
    return util::at(frames, static_cast<std::size_t>(index));
}

CameraTrail::TrailFrame& CameraTrail::frameAt(int index) {
    return util::at(frames, static_cast<std::size_t>(index));
}

// --- Frames ---

int CameraTrail::addFrame(int frameNumber, double time, double frameTime) {
    // The result when nothing is dropped. While the trail is still filling, this index is at or
    // past its end.
    int removed = settings.trailLength;
    // The drop happens before the insertion, so the trail holds at most trailLength + 1 frames,
    // and the returned index refers to positions before the new frame shifts them by one.
    if (getFrameCount() > settings.trailLength)
        removed = chooseFrameToDrop();
    TrailFrame frame;
    frame.frameNumber = frameNumber;
    frame.time = time;
    frame.frameTime = frameTime;
    frames.insert(frames.begin(), std::move(frame));
    return removed;
}

// Picks and removes one frame, and returns its index. It expects trailLength + 1 frames, so that
// index trailLength exists. An empty frame triggers the first rule; otherwise a counter alternates
// between thinning the oldest frames and dropping at the start index, passing over protected
// frames until the attempts run out.
int CameraTrail::chooseFrameToDrop() {
    const int length = settings.trailLength;
    if (!settings.keepEmptyFrames) {
        // Index 0 is left out, so an empty newest frame does not trigger this rule. If every frame
        // from the first empty one on is protected, the schedule below decides.
        for (int i = 1; i < getFrameCount(); ++i) {
            if (!frames[i].observations.empty())
                continue;
            // The oldest droppable frame from the first empty one on.
            for (int index = length; index >= i; --index) {
                if (tryRemoveFrame(index))
                    return index;
            }
            break;
        }
    }

    const int thinned = settings.thinnedFrames;
    const int start = length - settings.keptFrames - thinned;
    const std::uint32_t period = static_cast<std::uint32_t>(settings.thinningPeriod);
    // The limit ends the search when protection blocks every candidate. Each attempt advances
    // dropCounter, so a refused candidate usually leads to a different one next time.
    const int attempts = getFrameCount();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Counted in unsigned arithmetic so that a very long run wraps around.
        const std::uint32_t e = static_cast<std::uint32_t>(dropCounter) + 1u;
        dropCounter = static_cast<std::int32_t>(e);
        if (thinned > 0 && e % period == 0) {
            const std::uint32_t d = e / period;
            // The trailing zero count is undefined for 0, which d reaches when the counter wraps;
            // 32 then selects the oldest frame, as thinnedFrames is normally far smaller.
            const int bit = d == 0 ? 32 : __builtin_ctz(d);
            // Lower indices are hit more often, so spacing grows with age. With length 20 and
            // thinned 3, d = 1, 2, 3, 4 gives candidates 17, 18, 17, 19, and d = 8 gives 20.
            const int candidate = bit < thinned ? length - thinned + bit : length;
            if (tryRemoveFrame(candidate))
                return candidate;
            continue;
        }
        // Moves towards newer frames when the start frame is protected, but stops at 2 so that the
        // frame next to the newest survives. With length 20, 5 kept and 3 thinned, the search
        // begins at 12.
        for (int index = start; index >= 2; --index) {
            if (tryRemoveFrame(index))
                return index;
        }
    }
    // Last resort: this removal disregards protection, because the trail must shrink before a
    // frame is added.
    return removeFrame(start);
}

bool CameraTrail::isProtected(int frameNumber) const {
    auto contains = [frameNumber](const std::vector<std::int32_t>& list) {
        return std::find(list.begin(), list.end(), frameNumber) != list.end();
    };
    return contains(protectedFrames) || (settings.slamProtection && contains(slamProtectedFrames));
}

// Returns false and leaves the trail unchanged when the frame is protected.
bool CameraTrail::tryRemoveFrame(int index) {
    if (isProtected(frameAt(index).frameNumber))
        return false;
    removeFrame(index);
    return true;
}

int CameraTrail::removeFrame(int index) {
    frameAt(index);  // index check
    frames.erase(frames.begin() + index);
    return index;
}

// Only the leading run of smaller numbers is released, so the list must be in ascending order:
// with 3, 5, 9 and frameNumber 6, only 9 remains.
void CameraTrail::releaseProtectedFramesBefore(int frameNumber) {
    auto end = protectedFrames.begin();
    while (end != protectedFrames.end() && *end < frameNumber)
        ++end;
    protectedFrames.erase(protectedFrames.begin(), end);
}

// --- Queries ---

CameraTrail::TrailFrame* CameraTrail::getFrame(int index) {
    if (index < 0 || index >= getFrameCount())
        return nullptr;
    return &frames[index];
}

const CameraTrail::TrailFrame* CameraTrail::getFrame(int index) const {
    if (index < 0 || index >= getFrameCount())
        return nullptr;
    return &frames[index];
}

// Searches from the newest frame, so the newer one wins if a number occurs twice. Returns -1 when
// there is none.
int CameraTrail::findFrame(int frameNumber) const {
    for (int i = 0; i < getFrameCount(); ++i) {
        if (frames[i].frameNumber == frameNumber)
            return i;
    }
    return -1;
}

int CameraTrail::findClosestFrame(double t) const {
    int best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int i = 0; i < getFrameCount(); ++i) {
        const double distance = std::abs(frames[i].time - t);
        // The strict comparison gives a tie to the newer frame: for times 2.0 and 1.0, t = 1.5
        // returns index 0.
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

int CameraTrail::findClosestPose(double t, double currentTime) const {
    int best = 0;
    // Index 0 is judged by currentTime rather than by the time stored in frames[0]; the loop
    // therefore starts at 1.
    double bestDistance = std::abs(currentTime - t);
    for (int i = 1; i < getFrameCount(); ++i) {
        const double distance = std::abs(frames[i].time - t);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

int CameraTrail::lastFrameWithTrack(int trackId) const {
    // The frame count, not -1, is the answer for a track that no frame holds. The scan runs to the
    // end because a track may have gaps, and the highest index is the oldest frame.
    int last = getFrameCount();
    for (int i = 0; i < getFrameCount(); ++i) {
        if (frames[i].observations.contains(trackId))
            last = i;
    }
    return last;
}

const TrackObservation* CameraTrail::findObservation(int index, int trackId) const {
    const TrailFrame* frame = getFrame(index);
    if (!frame)
        return nullptr;
    auto it = frame->observations.find(trackId);
    return it == frame->observations.end() ? nullptr : &it->second;
}

TrackObservation* CameraTrail::findObservation(int index, int trackId) {
    TrailFrame* frame = getFrame(index);
    if (!frame)
        return nullptr;
    auto it = frame->observations.find(trackId);
    return it == frame->observations.end() ? nullptr : &it->second;
}

// Searches frames start to end - 1, newest first, for a usable point of the track; an end of 0
// means the whole trail. The outputs are written only on success.
bool CameraTrail::findTrackPoint(int trackId, int start, int end, Eigen::Vector3d& point,
                                 int& cameraIndex, int& frameIndex) const {
    if (end == 0)
        end = getFrameCount();
    for (int index = start; index < end; ++index) {
        const ObservationMap& observations = frameAt(index).observations;
        auto it = observations.find(trackId);
        if (it == observations.end()) {
            // The track may be absent from the newest frame, but a gap in any older frame ends the
            // search.
            if (index == 0)
                continue;
            return false;
        }
        const TrackObservation& observation = it->second;
        // Written as a negation so that NaN is rejected too. Such a frame is skipped without
        // ending the search.
        if (!(observation.point.z() > 0))
            continue;
        // The map between (x, y, z) and (x/z, y/z, 1/z) is its own inverse.
        point = util::toInverseDepth(observation.point);
        cameraIndex = observation.cameraIndex[0];
        frameIndex = index;
        return true;
    }
    return false;
}

// Looks only at the two newest frames and prefers the newest. In a trail of one frame the second
// lookup gives null and is passed over.
bool CameraTrail::findRecentTrackReference(int trackId, int& cameraIndex, Eigen::Vector2f& pixel,
                                           int& frameIndex) const {
    for (int index = 0; index < 2; ++index) {
        const TrackObservation* observation = findObservation(index, trackId);
        if (!observation || observation->cameraIndex[0] < 0)
            continue;
        cameraIndex = observation->cameraIndex[0];
        pixel = observation->cameras[0].pixel.cast<float>();
        frameIndex = index;
        return true;
    }
    return false;
}

// Finds the newest and oldest frames that hold the track with a valid first camera, walking in
// from both ends. A track seen in a single frame still fills the outputs but returns false, as
// there is no second end.
bool CameraTrail::findTrackEnds(int trackId, int& newest, int& oldest, int& cameraIndex,
                                Eigen::Vector2d& newestCoordinates,
                                Eigen::Vector2d& oldestCoordinates) const {
    const int count = getFrameCount();
    if (count < 2)
        return false;
    auto withCamera = [&](int index) {
        const TrackObservation* observation = findObservation(index, trackId);
        return observation && observation->cameraIndex[0] >= 0 ? observation : nullptr;
    };
    int p = 0;
    const TrackObservation* first = nullptr;
    for (; p < count && !(first = withCamera(p)); ++p) {
    }
    if (!first)
        return false;
    int q = count - 1;
    const TrackObservation* last = nullptr;
    // This loop cannot run out, because it meets frame p at the latest; last is therefore never
    // null below.
    for (; q >= 0 && !(last = withCamera(q)); --q) {
    }
    newest = p;
    oldest = q;
    cameraIndex = first->cameraIndex[0];
    newestCoordinates = first->cameras[0].normalized;
    oldestCoordinates = last->cameras[0].normalized;
    return q != p;
}

void CameraTrail::getTracks(std::map<int, DebugTrack>& tracks) const {
    tracks.clear();
    std::set<int> newest;
    for (const auto& entry : frameAt(0).observations)
        newest.insert(entry.first);
    for (const TrailFrame& frame : frames) {
        for (const auto& [id, observation] : frame.observations) {
            auto [it, created] = tracks.try_emplace(id);
            if (created)
                it->second.inNewestFrame = newest.count(id) > 0;
            // Points run from newest to oldest. Frames without the track add nothing, so a
            // position in this list is not a frame index.
            it->second.points.push_back(observation.cameras[0].pixel);
        }
    }
}

// --- Clean-ups ---

void CameraTrail::removeLostTracks(bool keep) {
    const ObservationMap& newest = frameAt(0).observations;
    for (std::int32_t& slot : trackSlots) {
        if (!keep || !newest.contains(slot))
            slot = -1;
    }
    if (settings.allowMissingCameras) {
        for (TrailFrame& frame : frames)
            frame.coveredCount = kUnknownCoverage;
        return;
    }
    newestIds.clear();
    for (const auto& entry : newest)
        newestIds.push_back(entry.first);
    // std::set_difference needs both lists sorted. For example, cleaned 1, 2, 3 against newest 2,
    // 3, 4 leaves 1 as lost.
    std::sort(newestIds.begin(), newestIds.end());
    // An older frame that was cleaned against the previous newest frame, and
    // has gained nothing since, can only hold tracks lost since then.
    lostIds.clear();
    std::set_difference(cleanedIds.begin(), cleanedIds.end(), newestIds.begin(), newestIds.end(),
                        std::back_inserter(lostIds));
    // Starts at 1 because newest refers to the observations of frame 0, which must stay unchanged
    // during the sweep.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ObservationMap& observations = frames[i].observations;
        if (!keep) {
            observations.clear();
        } else if (frames[i].coveredCount != kUnknownCoverage &&
                   observations.size() <= frames[i].coveredCount) {
            for (const std::int32_t id : lostIds)
                observations.erase(id);
        } else {
            for (auto it = observations.begin(); it != observations.end();) {
                if (newest.contains(it->first))
                    ++it;
                else
                    observations.erase(it++);
            }
        }
        // Code that erases observations elsewhere must lower this count as well, or a later
        // addition could go unnoticed: 5 tracks less one plus a new one is again 5.
        frames[i].coveredCount = observations.size();
    }
    frames[0].coveredCount = newest.size();
    cleanedIds.swap(newestIds);
}

// Removes a camera from every frame, the newest included. With camera indices 2 and 3, removing 2
// erases the whole observation, while removing 3 leaves camera 2 alone and marks the point
// invalid. Track slots are not touched here.
void CameraTrail::removeReferences(int cameraIndex) {
    for (TrailFrame& frame : frames) {
        ObservationMap& observations = frame.observations;
        for (auto it = observations.begin(); it != observations.end();) {
            TrackObservation& observation = it->second;
            if (observation.cameraIndex[0] == cameraIndex) {
                observations.erase(it++);
                // An erasure keeps the frame within the tracks it was last
                // cleaned against; its bound shrinks with it.
                if (frame.coveredCount != kUnknownCoverage && frame.coveredCount > 0)
                    --frame.coveredCount;
                continue;
            }
            if (observation.cameraIndex[1] == cameraIndex) {
                observation.cameras[1] = CameraObservation();
                observation.cameraIndex[1] = -1;
                observation.pointValid = false;
            }
            ++it;
        }
    }
}

}  // namespace odometry
