/*
 * Places the candidate key frame by outside evidence, either landmark detections or re-recognised
 * map points, and reports whether that worked. The landmark variant moves the whole map once,
 * keeps that move only if the optimiser accepts it, and afterwards just re-optimises on each call.
 * It counts optimiser failures so that its caller can ask whether to start the map afresh. The
 * single-shot variant moves just the candidate, plus the points that no other key frame supports.
 */
#include "slam/mapping/localizers.hpp"

#include <vector>

namespace slam {

LandmarkLocalizer::~LandmarkLocalizer() = default;
Localizer::~Localizer() = default;

namespace {

// The first detector field of an observation says that it comes from a
// detection of this key frame.
bool flagged(const LandmarkObservation& o) {
    return o.valid;
}

// Alignment happens at most until the first success: localized is set then and not cleared again
// in this class.
class LandmarkLocalizerImpl : public LandmarkLocalizer {
public:
    LandmarkLocalizerImpl(const odometry::ParametersSlam& parameters,
                          LoopClosureOptimizer& optimizer)
        : slam(parameters), optimizer(optimizer) {}

    bool isLocalized() const override { return localized; }

    // Returns false without touching the map when there is no candidate, no valid landmark
    // observation on it, or too little evidence in the map. These early exits do not alter
    // failureCount, so failures separated by key frames without landmarks still add up.
    bool localize(Map& map, ReRecognition::Result& result) override {
        result.keyFrame = nullptr;
        KeyFrame* candidate = map.candidateKeyFrame();
        if (candidate == nullptr)
            return false;
        const LandmarkObservation* first = nullptr;
        // One valid observation is enough to fix the alignment; the others come in through the
        // optimisation.
        for (const LandmarkObservation& o : map.keyFrameLandmarkObservations(candidate->id))
            if (flagged(o)) {
                first = &o;
                break;
            }
        if (first == nullptr)
            return false;
        bool aligned = false;
        if (!localized) {
            std::size_t count = 0;
            for (const auto& entry : map.keyFrames())
                for (const LandmarkObservation& o : map.keyFrameLandmarkObservations(entry.first))
                    count += flagged(o);
            // The evidence is counted over the map's key frames and is required just for the first
            // alignment; with a minimum of 5, four valid observations are refused.
            if (count < static_cast<std::size_t>(slam.minLandmarkObservations))
                return false;
            // Must come before the alignment, which overwrites the poses and positions in place.
            saveState(map);
            alignMapToLandmarks(map, *candidate, *first);
            aligned = true;
        }
        // After the first success a failed solve has no alignment to take back, so only the count
        // changes.
        if (!optimizer.optimizeWithLandmarks(map, *candidate, result.statistics)) {
            // The alignment stands only with an optimisation that accepts it.
            if (aligned)
                restoreState(map);
            ++failureCount;
            return false;
        }
        failureCount = 0;
        localized = true;
        return true;
    }

    bool shouldResetMap(const Map& map) override {
        if (map.keyFrameCount() == 0 || slam.landmarkMapResetFailures == 0 ||
            failureCount < slam.landmarkMapResetFailures)
            return false;
        // Restarting the count makes a further reset need a full new run of failures: with a limit
        // of 3, the third failure gives true once, then three more are needed.
        failureCount = 0;
        return true;
    }

private:
    // Moves the key frames, the candidate and the map points by the
    // transform that puts the candidate's camera where its landmark
    // observation says it is.
    static void alignMapToLandmarks(Map& map, KeyFrame& candidate, const LandmarkObservation& o) {
        const Landmark& landmark = map.getLandmark(o.landmarkId);
        // The observation holds the camera's pose in the landmark's frame, so composing it after
        // the landmark's pose gives the camera in the map.
        const util::SE3 cameraPose = util::SE3::compose(landmark.pose, o.pose);
        // Computed before the candidate changes: t undoes its old pose and applies the observed
        // one. Applying the same t everywhere keeps all relative poses and point distances as they
        // were.
        const util::SE3 t = util::SE3::compose(cameraPose, util::SE3::inverse(candidate.pose));
        candidate.pose = util::SE3::normalized(util::SE3::compose(t, candidate.pose));
        for (auto& entry : map.keyFrames())
            entry.second.pose = util::SE3::compose(t, entry.second.pose);
        for (auto& entry : map.mapPoints())
            entry.second.position = util::SE3::transformPoint(t, entry.second.position);
    }

    // Values are stored without ids, in iteration order. restoreState relies on that order, so no
    // key frame or map point may be added or removed between the two calls.
    void saveState(const Map& map) {
        keyFramePoses.clear();
        pointPositions.clear();
        if (const KeyFrame* c = map.candidateKeyFrame())
            candidatePose = c->pose;
        for (const auto& entry : map.keyFrames())
            keyFramePoses.push_back(entry.second.pose);
        for (const auto& entry : map.mapPoints())
            pointPositions.push_back(entry.second.position);
    }

    void restoreState(Map& map) const {
        if (KeyFrame* c = map.candidateKeyFrame())
            c->pose = candidatePose;
        std::size_t i = 0;
        for (auto& entry : map.keyFrames())
            entry.second.pose = keyFramePoses[i++];
        i = 0;
        for (auto& entry : map.mapPoints())
            entry.second.position = pointPositions[i++];
    }

    const odometry::ParametersSlam& slam;
    LoopClosureOptimizer& optimizer;
    std::size_t failureCount = 0;
    bool localized = false;
    util::SE3 candidatePose;
    std::vector<util::SE3> keyFramePoses;
    std::vector<Eigen::Vector3d> pointPositions;
};

class SingleShotLocalizer : public Localizer {
public:
    explicit SingleShotLocalizer(ReRecognition& reRecognition) : reRecognition(reRecognition) {}

    bool localize(Map& map, const Camera& camera, ReRecognition::Result& result) override {
        KeyFrame* candidate = map.candidateKeyFrame();
        if (candidate == nullptr)
            return false;
        reRecognition.matchAllMapPoints(map, *candidate, camera, result);
        // No matches means no recognised pose; the candidate's poses are then left alone.
        if (result.matches.empty())
            return false;
        candidate->pose = result.pose;
        // The odometry pose is replaced too, because the loop closure's tilt check compares
        // solutions against it; the old value would belong to a different placement.
        candidate->vioPose = result.pose;
        // createKeyFrame adds this sample unless the map is fixed, so the test avoids a second
        // one.
        if (map.findKeyFramePoseSample(candidate->id, KeyFramePoseSample::kSlamSideMarker) ==
            nullptr)
            map.addKeyFramePoseSample(candidate->id).initKind3();
        for (const int id : map.observedMapPointIds(candidate->id)) {
            // A count above 1 means that another key frame also observes the point, so its
            // position does not hang on the candidate's old pose.
            if (map.mapPointObservationCount(id) > 1)
                continue;
            Eigen::Vector3d point;
            // Points seen by the candidate alone were placed from its old pose and must move along
            // with it. Without a usable depth the position stays.
            if (map.getObservation(candidate->id, id).pointFromDepth(candidate->pose, map, point))
                map.getMapPoint(id).position = point;
        }
        return true;
    }

    cv::Mat debugImage(const cv::Mat& image) const override {
        return reRecognition.debugImage(image);
    }

private:
    ReRecognition& reRecognition;
};

}  // namespace

std::unique_ptr<LandmarkLocalizer> createLandmarkLocalizer(
    const odometry::ParametersSlam& parameters, LoopClosureOptimizer& optimizer) {
    return std::make_unique<LandmarkLocalizerImpl>(parameters, optimizer);
}

std::unique_ptr<Localizer> createLocalizer(ReRecognition& reRecognition) {
    return std::make_unique<SingleShotLocalizer>(reRecognition);
}

}  // namespace slam
