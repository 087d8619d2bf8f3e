/*
 * Keeps the window of key frames near a set length and decides how a key frame leaves it. cull
 * drops detached key frames if asked to, then lets cullOne pick one by its index from the newest:
 * a near-duplicate, one from the thinning range, or one from a binary schedule over the oldest
 * positions. removeAt turns the index into ids and hands them to the remover, which marginalises,
 * merges factors or removes plainly. Key frames shared with the SLAM side are passed over as long
 * as another candidate is found.
 */
#include "aft/vio_map_culling.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "aft/map_culling_helpers.hpp"
#include "parameters/parameters.hpp"
#include "util/se3.hpp"

namespace aft {
namespace mapCullingHelpers {

KeyFrameRemover::~KeyFrameRemover() = default;

namespace {

bool hasAbsolutePoseSample(const slam::Map& map, int keyFrameId) {
    for (const slam::KeyFramePoseSample& s : map.keyFramePoseSamples(keyFrameId))
        if (s.kind == slam::KeyFramePoseSample::kAbsolutePose)
            return true;
    return false;
}

class KeyFrameRemoverImpl : public KeyFrameRemover {
public:
    // A helper left null makes removeKeyFrame fall through to the next way of removal. Full
    // marginalisation does not depend on pre-integration; the other two do.
    KeyFrameRemoverImpl(bool marginalization, const odometry::Parameters& parameters) {
        const bool preIntegration = !parameters.slam.disableImuPreIntegration;
        if (preIntegration)
            factorMerger = createFactorMerger(parameters);
        if (marginalization && preIntegration)
            simpleMarginalizer = createSimpleMarginalizer(parameters);
        if (marginalization && parameters.slam.fullMarginalization)
            fullMarginalizer = createFullMarginalizer(parameters);
    }

    bool removeKeyFrame(slam::Map& map, int keyFrameId, int nextId, int anchorId) override {
        if (nextId == -1) {
            map.removeKeyFrame(keyFrameId, false);
            return true;
        }
        // Higher ids are newer: with anchor 12, key frame 9 is marginalised here and 14 goes on to
        // the cases below.
        if (fullMarginalizer && anchorId != -1 && anchorId >= keyFrameId)
            return fullMarginalizer->marginalize(map, keyFrameId, nextId, anchorId);
        // Without a predecessor there are no two links to join into one, so what the key frame
        // knew goes into a prior or is lost with it.
        if (map.getKeyFrame(keyFrameId, false).previous == nullptr) {
            if (simpleMarginalizer)
                return simpleMarginalizer->marginalize(map, keyFrameId, nextId, anchorId);
            map.removeKeyFrame(keyFrameId, false);
            // The new first key frame starts the odometry chain where the map
            // has it.
            if (slam::KeyFrame* first = map.findKeyFrame(nextId, false))
                first->vioPose = first->pose;
            return true;
        }
        if (factorMerger)
            return factorMerger->removeKeyFrame(map, keyFrameId, nextId, anchorId);
        map.removeKeyFrame(keyFrameId, false);
        return true;
    }

    void refresh(slam::Map& map) override {
        if (fullMarginalizer)
            fullMarginalizer->refresh(map);
    }

private:
    std::unique_ptr<FactorMerger> factorMerger;
    std::unique_ptr<SimpleMarginalizer> simpleMarginalizer;
    std::unique_ptr<FullMarginalizer> fullMarginalizer;
};

}  // namespace

std::unique_ptr<KeyFrameRemover> createKeyFrameRemover(bool marginalization,
                                                       const odometry::Parameters& parameters) {
    return std::make_unique<KeyFrameRemoverImpl>(marginalization, parameters);
}

}  // namespace mapCullingHelpers

VioMapCulling::~VioMapCulling() = default;

// Index 0 is the newest: with ids 9, 8 and 6, index 2 gives 6 and index 3 gives −1.
int keyFrameIdAt(const slam::Map& map, int index) {
    if (index < 0)
        return -1;
    int i = 0;
    for (const auto& entry : map.keyFramesReversed()) {
        if (i++ == index)
            return entry.first;
    }
    return -1;
}

bool isDistinctKeyFrame(const slam::Map& map, const slam::KeyFrame& keyFrame, double maxDistance,
                        double maxAngleDegrees, int minimumId) {
    if (!map.loopClosureLinks(keyFrame.id).empty())
        return true;
    // Keeps the first key frame of a run with absolute poses; later ones in the run must pass the
    // distance test.
    if (mapCullingHelpers::hasAbsolutePoseSample(map, keyFrame.id) &&
        !(keyFrame.previous &&
          mapCullingHelpers::hasAbsolutePoseSample(map, keyFrame.previous->id)))
        return true;
    // The test compares the z axes of the two poses, so a roll about that axis goes unnoticed. For
    // 60 degrees the limit is 0.5, and a larger cosine means a smaller angle.
    const float minimumCosine = static_cast<float>(std::cos(maxAngleDegrees * M_PI / 180.0));
    const Eigen::Vector3d axis = keyFrame.pose.rotation * Eigen::Vector3d::UnitZ();
    for (const auto& entry : map.keyFramesReversed()) {
        const slam::KeyFrame& other = entry.second;
        if (other.id >= keyFrame.id)
            continue;
        // Ids fall along this loop, so all that follow are below the minimum as well and no near
        // neighbour can turn up.
        if (other.id < minimumId)
            return true;
        const float cosine =
            static_cast<float>(axis.dot(other.pose.rotation * Eigen::Vector3d::UnitZ()));
        const double distance2 = (other.pose.translation - keyFrame.pose.translation).squaredNorm();
        if (cosine >= minimumCosine && distance2 < maxDistance * maxDistance)
            return false;
    }
    return true;
}

namespace {

class VioMapCullingImpl : public VioMapCulling {
public:
    VioMapCullingImpl(const odometry::Parameters& parameters, const slam::VariableIdSet* shared,
                      std::unique_ptr<mapCullingHelpers::KeyFrameRemover> givenRemover)
        : parameters(parameters),
          shared(shared),
          // The oldest key frame goes into the window's prior with a SLAM
          // side as well: removed plainly it would take what the window
          // knew of it along, and the window would lose its anchor with it
          // whenever the SLAM side corrects nothing.
          remover(givenRemover ? std::move(givenRemover)
                               : mapCullingHelpers::createKeyFrameRemover(true, parameters)) {}

    bool cull(slam::Map& map) override {
        const int maximum = parameters.odometry.cameraTrailLength;
        int count = static_cast<int>(map.keyFrameCount());
        if (parameters.slam.removeDetachedKeyFrames && shared)
            count = removeDetachedKeyFrames(map);
        if (count <= maximum)
            return true;
        return cullOne(map, count, maximum);
    }

    void refreshAfterResponse(slam::Map& map) override { remover->refresh(map); }

private:
    bool isShared(int keyFrameId) const {
        return shared &&
               shared->contains(slam::VariableId{slam::VariableId::kKeyFrame, keyFrameId});
    }

    bool cullOne(slam::Map& map, int count, int maximum) {
        // Tests the second newest, because the newest belongs to the current frame and is needed
        // for its output.
        if (parameters.slam.removeStationaryKeyFrames) {
            const int second = keyFrameIdAt(map, 1);
            if (second != -1 && !isShared(second) &&
                !isDistinctKeyFrame(map, map.getKeyFrame(second, false),
                                    parameters.slam.stationaryKeyFrameDistance,
                                    parameters.slam.stationaryKeyFrameAngle, 0))
                return removeAt(map, 1);
        }
        const int levels = parameters.odometry.keyFrameCullingLevels;
        const int window = parameters.odometry.keyFrameThinningWindow;
        const int stride = parameters.odometry.keyFrameThinningStride;
        if (window > 0 && stride > 1) {
            // The first unshared id that is not a multiple of the stride goes. With maximum 20,
            // window 5, levels 3 and stride 2 the search starts at index 11; for ids 30 down to 10
            // that is 19, which is removed.
            for (int i = std::max(0, maximum - window - levels - 1); i < count; ++i) {
                const int id = keyFrameIdAt(map, i);
                if (id == -1 || id % stride == 0 || isShared(id))
                    continue;
                return removeAt(map, i);
            }
        }
        // The lowest set bit of the count picks the position. With 3 levels and 21 key frames, odd
        // counts take index 17, counts 2 and 6 take 18, count 4 takes 19, and count 8 finds no bit
        // and takes the oldest, 20. Older positions are thus hit less often, which spaces the old
        // key frames out.
        const int k = ++cullCount;
        int index = count - 1;
        for (int b = 0; b < levels; ++b) {
            if ((k >> b) & 1) {
                index = count - 1 - levels + b;
                break;
            }
        }
        // A window shorter than the levels: never the newest key frame.
        index = std::max(index, std::min(1, count - 1));
        // Looks from the old end towards the new for an unshared key frame, sparing index 0. If
        // none turns up, the oldest goes after all.
        if (isShared(keyFrameIdAt(map, index))) {
            index = count - 1;
            for (int i = maximum; i >= 1; --i) {
                const int id = keyFrameIdAt(map, i);
                if (id != -1 && !isShared(id)) {
                    index = i;
                    break;
                }
            }
        }
        return removeAt(map, index);
    }

    bool removeAt(slam::Map& map, int index) {
        int nextId = -1;
        int keyFrameId = -1;
        int i = 0;
        for (const auto& entry : map.keyFramesReversed()) {
            if (i == index) {
                keyFrameId = entry.first;
                break;
            }
            // Walking from the newest, the entry before the match is the next newer one; for index
            // 0 it stays −1.
            nextId = entry.first;
            ++i;
        }
        if (keyFrameId == -1)
            return true;
        return remover->removeKeyFrame(map, keyFrameId, nextId, anchorId(map));
    }

    // Gives the newest shared key frame, or without a SLAM side the one at index interval − 1: an
    // interval of 6 gives index 5. A result of −1 rules out full marginalisation.
    int anchorId(const slam::Map& map) const {
        if (shared) {
            for (const auto& entry : map.keyFramesReversed())
                if (isShared(entry.first))
                    return entry.first;
            return -1;
        }
        const int position = static_cast<int>(parameters.slam.keyframeCandidateInterval);
        return position >= 1 ? keyFrameIdAt(map, position - 1) : -1;
    }

    // Removes the detached key frames that are not shared; returns the count
    // before the pass less the detached key frames found.
    int removeDetachedKeyFrames(slam::Map& map) {
        const int before = static_cast<int>(map.keyFrameCount());
        int detached = 0;
        scratch.clear();
        const slam::KeyFrame* visited = nullptr;
        for (const auto& entry : map.keyFrames()) {
            const slam::KeyFrame& next = entry.second;
            // A key frame is detached when the next newer one does not name it as its predecessor;
            // the newest is therefore never tested.
            if (visited && next.previous != visited) {
                ++detached;
                if (!isShared(visited->id))
                    scratch.push_back(visited->id);
            }
            visited = &next;
        }
        // Removed after the walk, so that the iteration above does not run over a changing map.
        for (const int id : scratch)
            map.removeKeyFrame(id, false);
        // Shared ones are counted though they stay: 21 before with two detached, one of them
        // shared, returns 19 while the map holds 20.
        return before - detached;
    }

    const odometry::Parameters& parameters;
    const slam::VariableIdSet* shared;
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover;
    int cullCount = 0;
    std::vector<int> scratch;
};

}  // namespace

std::unique_ptr<VioMapCulling> createVioMapCulling(
    const odometry::Parameters& parameters, const slam::VariableIdSet* shared,
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover) {
    return std::make_unique<VioMapCullingImpl>(parameters, shared, std::move(remover));
}

}  // namespace aft
