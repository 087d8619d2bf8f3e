// The visual update's view of one track over the camera trail: frame
// selection, stacked observations, stereo data, displacement score and the
// used-observation bookkeeping.

#include <algorithm>
#include <cmath>
#include <limits>

#include "odometry/camera_trail.hpp"
#include "util/check_ids.hpp"
#include "util/rounded_product.hpp"

namespace odometry {

namespace {

bool hasBothCameras(const TrackObservation& observation) {
    return observation.cameraIndex[0] >= 0 && observation.cameraIndex[1] >= 0;
}

// The block of `observation` made by `camera`, or −1.
int blockOfCamera(const TrackObservation& observation, std::uint64_t camera) {
    // The sign test comes before the cast: −1 as unsigned would become a huge number. If both
    // blocks name the camera, the first wins.
    for (int block = 0; block < 2; ++block) {
        const std::int32_t index = observation.cameraIndex[block];
        if (index >= 0 && static_cast<std::uint64_t>(index) == camera)
            return block;
    }
    return -1;
}

}  // namespace

// Collects frame indices by mode, then lays them out per camera, as stereo blocks or as one
// series, and returns the layout used. The refs hold trail indices, so the trail must not shift
// before they are read back.
int CameraTrail::selectTrackFrames(int trackId, std::vector<TrackFrameRef>& selection, int mode,
                                   std::mt19937& generator, bool stereo, int& count) {
    selection.clear();
    selectedFrames.clear();
    candidateFrames.clear();
    count = 0;
    util::check(mode >= 0 && mode <= 2, util::kCheckTrackFrameSelectionMode);

    const int oldest = mode == 0 ? lastFrameWithTrack(trackId) : -1;
    for (int i = 0; i < getFrameCount(); ++i) {
        const TrackObservation* observation = findObservation(i, trackId);
        if (!observation)
            continue;
        // Mode 0 takes the unused observations plus frame `oldest`, used or not; mode 1 ignores
        // the flag. With the track in frames 0 to 3, frames 2 and 3 used and `oldest` 3, mode 0
        // gives 0, 1, 3.
        if (mode == 0) {
            if (!observation->used || i == oldest)
                selectedFrames.push_back(i);
        } else if (mode == 1) {
            selectedFrames.push_back(i);
        } else if (!observation->used) {
            candidateFrames.push_back(i);
        }
    }

    if (mode == 2) {
        // Never more draws than candidates (a share above 1 would empty the list).
        const std::uint64_t draws = std::min<std::uint64_t>(
            util::roundedProduct(settings.selectionFraction, candidateFrames.size()),
            candidateFrames.size());
        // Draws without replacement: the chosen entry is overwritten by the last, which is then
        // removed. From {2, 5, 7}, j = 0 selects 2 and leaves {7, 5}. With `draws` at most the
        // candidate count, the modulus is never zero.
        for (std::uint64_t n = 0; n < draws; ++n) {
            const std::size_t j = generator() % candidateFrames.size();
            selectedFrames.push_back(candidateFrames[j]);
            candidateFrames[j] = candidateFrames.back();
            candidateFrames.pop_back();
        }
        // The newest frame is always measured when it holds the track.
        if (!selectedFrames.empty() && findObservation(0, trackId) &&
            std::find(selectedFrames.begin(), selectedFrames.end(), 0) == selectedFrames.end())
            selectedFrames.front() = 0;
        // Draws arrive in random order; after sorting, the front frame taken as reference below is
        // the newest one selected.
        std::sort(selectedFrames.begin(), selectedFrames.end());
    }

    // Nothing usable: the caller skips the track.
    if (selectedFrames.empty())
        return kTrackFramesSingle;

    // Block 0's refs come first, then block 1's; `count` is the number of frames seen by both.
    // Frame 0 with cameras 0 and 1 and frame 1 with camera 0 only give (0,0), (1,0), (0,1) and
    // count 1.
    if (stereo && settings.perCameraFrames) {
        for (int block = 0; block < 2; ++block) {
            for (int i : selectedFrames) {
                const TrackObservation& observation = *findObservation(i, trackId);
                const std::int32_t camera = observation.cameraIndex[block];
                if (camera < 0)
                    continue;
                selection.push_back({i, static_cast<std::uint64_t>(camera)});
                if (block == 0 && hasBothCameras(observation))
                    ++count;
            }
        }
        return kTrackFramesPerCamera;
    }

    const TrackObservation& first = *findObservation(selectedFrames.front(), trackId);
    // Stereo needs the same camera pair, in the same order, in every selected frame; one deviation
    // falls back to a single series. Three matching frames give six refs, grouped by camera, and
    // count 3.
    bool stereoLayout = stereo && hasBothCameras(first);
    for (int i : selectedFrames) {
        if (!stereoLayout)
            break;
        stereoLayout = findObservation(i, trackId)->cameraIndex == first.cameraIndex;
    }
    if (stereoLayout) {
        for (int block = 0; block < 2; ++block) {
            for (int i : selectedFrames)
                selection.push_back({i, static_cast<std::uint64_t>(first.cameraIndex[block])});
        }
        count = static_cast<int>(selectedFrames.size());
        return kTrackFramesStereo;
    }

    // One series with the first observation's camera, over the frames that saw
    // the track with it.
    const std::int32_t camera =
        first.cameraIndex[0] >= 0 ? first.cameraIndex[0] : first.cameraIndex[1];
    // Either block may hold the camera. A frame that saw the track only with another one is left
    // out, so `count` can be below the number of selected frames.
    for (int i : selectedFrames) {
        if (blockOfCamera(*findObservation(i, trackId), static_cast<std::uint64_t>(camera)) >= 0)
            selection.push_back({i, static_cast<std::uint64_t>(camera)});
    }
    count = static_cast<int>(selection.size());
    return kTrackFramesSingle;
}

void CameraTrail::markTrackUsed(int trackId, const std::vector<TrackFrameRef>& selection,
                                int mode) {
    // Mode 0 marks the track in the whole trail, selected or not; mode 2 marks only the selected
    // frames, leaving the rest as candidates for later draws; mode 1 changes nothing.
    if (mode == 0) {
        for (TrailFrame& frame : frames) {
            auto it = frame.observations.find(trackId);
            if (it != frame.observations.end())
                it->second.used = true;
        }
    } else if (mode == 2) {
        for (const TrackFrameRef& ref : selection) {
            ObservationMap& observations = frameAt(ref.frameIndex).observations;
            auto it = observations.find(trackId);
            if (it != observations.end())
                it->second.used = true;
        }
    }
}

void CameraTrail::collectTrackObservations(int trackId, std::vector<TrackFrameRef>& selection,
                                           std::vector<Eigen::Vector2d>& coordinates,
                                           std::vector<Eigen::Vector2d>& velocities,
                                           Eigen::VectorXd& stacked) const {
    coordinates.clear();
    velocities.clear();
    std::size_t kept = 0;
    // Filters `selection` in place: `kept` never passes the read position, so no unread ref is
    // overwritten. The lookup uses `at`, so each listed frame must still hold the track.
    for (const TrackFrameRef& ref : selection) {
        const TrackObservation& observation = frameAt(ref.frameIndex).observations.at(trackId);
        const int block = blockOfCamera(observation, ref.cameraIndex);
        if (block < 0)
            continue;
        coordinates.push_back(observation.cameras[block].normalized);
        velocities.push_back(observation.cameras[block].velocity);
        selection[kept++] = ref;
    }
    selection.resize(kept);
    // Ref i fills entries 2i and 2i + 1, so three refs give six values.
    stacked.setZero(static_cast<Eigen::Index>(2 * kept));
    for (std::size_t i = 0; i < kept; ++i)
        stacked.segment<2>(static_cast<Eigen::Index>(2 * i)) = coordinates[i];
}

float CameraTrail::trackDisplacement(int trackId, float singleCameraWeight, int mode) const {
    util::check(mode >= 0 && mode <= 2, util::kCheckTrackDisplacementMode);
    const bool perCamera = settings.perCameraFrames;
    const int oldest = mode == 0 ? lastFrameWithTrack(trackId) : -1;
    int count = 0;
    double result = 0;
    const TrackObservation* previous = nullptr;
    for (int i = 0; i < getFrameCount(); ++i) {
        const TrackObservation* observation = findObservation(i, trackId);
        if (!observation)
            continue;
        bool counts = true;
        if (mode == 2) {
            counts = !observation->used;
        } else if (mode == 0) {
            counts = !observation->used || (i == oldest && !perCamera);
        }
        if (counts) {
            ++count;
            const bool oneCamera =
                (observation->cameraIndex[0] >= 0) != (observation->cameraIndex[1] >= 0);
            const double factor = perCamera && oneCamera ? singleCameraWeight : 1.0;
            // Frames run from newest to older, so `previous` is the next newer observation of the
            // track, whether it counted or not. Both must have the same camera in block 0, or
            // their pixels could not be compared.
            if (previous && observation->cameraIndex[0] >= 0 &&
                previous->cameraIndex[0] == observation->cameraIndex[0]) {
                const Eigen::Vector2d delta =
                    observation->cameras[0].pixel - previous->cameras[0].pixel;
                // Sum of the absolute x and y steps, not the Euclidean length: a move of (3, −4)
                // pixels scores 7 at factor 1.
                result = factor * (std::abs(delta.x()) + std::abs(delta.y()));
                break;
            }
        }
        previous = observation;
    }
    if (mode == 2)
        return static_cast<float>(
            util::roundedProduct(settings.selectionFraction, static_cast<std::uint64_t>(count)));
    return static_cast<float>(result);
}

float CameraTrail::getNewestInverseDepth(int trackId) const {
    const ObservationMap& observations = frameAt(0).observations;
    auto it = observations.find(trackId);
    if (it == observations.end())
        return std::numeric_limits<float>::quiet_NaN();
    // `point` is stored in inverse-depth form: its third component is 1/z.
    const double inverseDepth = it->second.point.z();
    // The negated comparison also refuses a stored NaN, along with zero and negative values. An
    // inverse depth of 0.25 passes and means z = 4.
    if (!(inverseDepth > 0))
        return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(inverseDepth);
}

// Gives one ref per trail frame, newest first, with `value` in the camera slot.
void CameraTrail::listFrames(std::vector<TrackFrameRef>& list, std::uint64_t value) const {
    list.clear();
    for (int i = 0; i < getFrameCount(); ++i)
        list.push_back({i, value});
}

}  // namespace odometry
