// The visual update of one frame: candidate order, then per track frame
// selection, the point (state point, SLAM point or triangulation), the stacked
// rows, the gate and the application, alone or batched.

#include "odometry/filter/visual_update.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <utility>

#include "odometry/filter/feature_texture.hpp"
#include "odometry/filter/fixed_point_rows.hpp"
#include "odometry/filter/slam_result_update.hpp"
#include "odometry/filter/track_jacobian.hpp"
#include "odometry/filter/visual_update_debug.hpp"
#include "odometry/filter/vps_update.hpp"
#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/trail_camera_poses.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/primitives/dynamic_threshold.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// SLAM update mode in which matched SLAM points serve as known track points,
// and the one in which SLAM resets state points itself.
constexpr int kSlamTrackPointsMode = 3;
// In this mode an accepted track is never turned into a state point here; gateAndApply applies its
// rows as an ordinary measurement instead.
constexpr int kSlamStatePointsMode = 4;

// Output statuses of PointFeature.
constexpr std::int32_t kPointTriangulated = 1;
constexpr std::int32_t kPointInState = 2;
constexpr std::int32_t kPointFromSlam = 3;
// Replaces whichever of the other statuses the point had, so a rejected point no longer tells
// where its position came from.
constexpr std::int32_t kPointGateRejected = 4;

// The gates and noise of one frame, in normalised image units.
struct FrameSettings {
    // Not constant over the frame: gateAndApply multiplies this and the RMSE limit after each gate
    // rejection.
    double gateSigma = 0;
    double rmseLimit = 0;
    double noiseStd = 0;
    double minDistanceSquared = 0;
    double maxDistanceSquared = 0;
    bool batching = false;
    // Counted in measurement rows, not in tracks.
    Eigen::Index batchCapacity = 0;
};

// One candidate on its way through the frame.
struct TrackState {
    const TrackerFeature* feature = nullptr;
    // Index into the frame's feature list, unlike feature->id, which names the track in the trail.
    std::uint64_t candidate = 0;
    bool inState = false;
    // Index into the SLAM point list, -1 when no SLAM point is used for this track.
    std::int64_t slamIndex = -1;
    // The point is already known, from the state or from SLAM, so the track needs no triangulation
    // and skips the minimum frame count.
    bool located = false;
    int layout = kTrackFramesSingle;
    int frameCount = 0;
    int slot = -1;
    int triangulationStatus = kTriangulationNotRun;
    int jacobianStatus = kTrackJacobianSuccess;
    // Keeps its accepted default when the gate never ran; evaluated tells that case from a real
    // pass.
    int gate = EKF::kGateAccepted;
    bool evaluated = false;
    bool accepted = false;
    PointFeature output;
};

// Picks the frame whose focal length converts pixel limits to normalised units. Null entries and
// frames without a camera are passed over, so the second camera's frame serves when the first has
// none.
const tracker::Frame& scalingFrame(const std::vector<tracker::Frame*>& frames) {
    for (const tracker::Frame* frame : frames) {
        if (frame && frame->camera)
            return *frame;
    }
    // Reached for an empty list as well as for one without a usable camera.
    util::throwError("No frames to compute visual scaling factor.");
}

// The selection holds at least one frame seen by two cameras, which the
// stereo-point method pairs.
bool hasStereoPair(int layout, int frameCount) {
    return layout != kTrackFramesSingle && frameCount > 0;
}

// One candidate at a time passes through the workspace members below. prepareTrack fills the
// selection, observations and poses, locateOrTriangulate fills the point from them, and
// gateAndApply builds the rows from both. Each step reads what the one before left, so the order
// is fixed, two tracks cannot be interleaved, and one object cannot serve two threads at once.
class VisualUpdateImplementation : public VisualUpdate {
public:
    // The parameters are kept by reference and must outlive this object. The random engine is
    // seeded here once and then runs on from frame to frame.
    VisualUpdateImplementation(const Parameters& parameters, bool weightByTexture)
        : parameters(parameters),
          triangulator(parameters),
          engine(parameters.odometry.visualUpdateRandomSeed),
          statistics(parameters.odometry.visualUpdateStatistics),
          weightByTexture(weightByTexture),
          textureWeights(parameters.tracker.opticalFlowWindowSize / 2) {
        // Left null when the option is off, which frameSettings takes as the sign to use the fixed
        // gate sigma.
        if (parameters.odometry.useDynamicVisualThreshold) {
            dynamicThreshold = tracker::DynamicThreshold::createForVisualUpdate(
                parameters.odometry.visualUpdateGateSigma);
        }
    }

    void setDebugAPI(DebugAPI* api) override { debugAPI = api; }
    const VisualUpdateStatistics& getStatistics() const override { return statistics; }

    std::int32_t updateVps(EKF& ekf, CameraTrail& trail, const std::vector<tracker::Frame*>& frames,
                           const VpsSample& sample, FrameDebugData* debug) override {
        return updateWithVpsSample(externalContext(), ekf, trail, frames, sample, debug);
    }

    void updateWithSlamResult(EKF& ekf, CameraTrail& trail,
                              const std::vector<tracker::Frame*>& frames,
                              const slam::Slam::Result& result,
                              const std::vector<SlamMatchedFrame>& matched) override {
        odometry::updateWithSlamResult(externalContext(), ekf, trail, frames, result, matched);
    }

    void update(EKF& ekf, CameraTrail& trail, const VioAdapter* adapter,
                const std::vector<tracker::Frame*>& frames,
                const std::vector<TrackerFeature>& features,
                const std::vector<SlamPoint>& slamPoints, const SlamPointIndex& slamPointIndex,
                std::vector<PointFeature>& pointFeatures, bool fullUpdate, bool allowStatePoints,
                std::vector<std::uint64_t>& candidates, VisualUpdateResult& result,
                std::vector<VisualUpdateDebugRecord>* debugRecords) override;

private:
    ExternalUpdateContext externalContext() {
        return ExternalUpdateContext{parameters, engine, debugAPI, externalRows,
                                     pointBehindKeyFrame};
    }
    FrameSettings frameSettings(const EKF& ekf, const std::vector<tracker::Frame*>& frames,
                                bool fullUpdate) const;
    // Selection and observations of one candidate; false when it goes no
    // further this frame.
    bool prepareTrack(EKF& ekf, CameraTrail& trail, const VioAdapter* adapter,
                      const std::vector<tracker::Frame*>& frames,
                      const SlamPointIndex& slamPointIndex, bool fullUpdate, TrackState& track);
    // Far stereo points are measured as two monocular series.
    bool isFarStereoTrack(const EKF& ekf, CameraTrail& trail,
                          const std::vector<tracker::Frame*>& frames, std::int32_t trackId);
    void locateOrTriangulate(const EKF& ekf, const std::vector<SlamPoint>& slamPoints,
                             TrackState& track);
    void gateAndApply(EKF& ekf, CameraTrail& trail, const VioAdapter* adapter,
                      const std::vector<tracker::Frame*>& frames, bool allowStatePoints,
                      FrameSettings& settings, TrackState& track, VisualUpdateResult& result);
    // Into the batch, or on its own when longer than the whole batch; the
    // rows are divided by the track's noise factor.
    void applyTrack(EKF& ekf, const FrameSettings& settings, double noiseFactor);
    void flushBatch(EKF& ekf, const FrameSettings& settings);
    void storeDepth(const EKF& ekf, CameraTrail& trail, const std::vector<tracker::Frame*>& frames,
                    const FrameSettings& settings, std::int32_t trackId);
    // A slot value of -1 means free. gateAndApply asks this before it assigns a slot to a track.
    static bool hasFreeTrackSlot(const CameraTrail& trail) {
        const std::vector<std::int32_t>& slots = trail.getTrackSlots();
        return std::find(slots.begin(), slots.end(), -1) != slots.end();
    }
    bool isPreviouslyRejected(std::int32_t trackId) const {
        return std::find(previousRejected.begin(), previousRejected.end(), trackId) !=
               previousRejected.end();
    }

    const Parameters& parameters;
    TrackTriangulator triangulator;
    std::unique_ptr<tracker::DynamicThreshold> dynamicThreshold;
    // Shared by candidate ordering, frame selection and the external updates, so adding, removing
    // or reordering a call that draws from it changes the random choices of everything after it.
    std::mt19937 engine;
    VisualUpdateStatistics statistics;
    DebugAPI* debugAPI = nullptr;
    // Track ids blacklisted for the current frame. The list under construction is kept apart in
    // currentRejected, so a rejection takes effect from the next frame on.
    std::vector<std::int32_t> previousRejected;
    // Widen the noise of tracks on weak texture (feature_texture.hpp).
    bool weightByTexture;
    TextureWeights textureWeights;

    // Workspace, reused from frame to frame.
    std::vector<std::int32_t> currentRejected;
    // Track id to state slot, built at the start of the frame and not refreshed within it: a track
    // converted to a state point during the frame counts as held in the state only from the next
    // one.
    std::map<int, int> slotMap;
    Eigen::MatrixXd batchJacobian;
    Eigen::VectorXd batchPredicted;
    Eigen::VectorXd batchMeasured;
    // Number of rows waiting in the three batch arrays; whatever lies beyond it is not part of the
    // batch.
    Eigen::Index batchRows = 0;
    PairedJacobian trackRows;
    Eigen::MatrixXd trackJacobian;
    Eigen::VectorXd trackPredicted;
    Eigen::VectorXd trackMeasured;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> velocities;
    std::vector<TrackFrameRef> selection;
    std::vector<TrackCameraPose> poses;
    // Its hasStereo flag is set in prepareTrack and its other inputs in locateOrTriangulate.
    // isFarStereoTrack also writes it for its trial run, so no field may be assumed to keep its
    // value from an earlier track.
    TriangulationTrack triangulationTrack;
    TriangulatedPoint point;
    std::vector<float> scores;
    std::vector<std::uint64_t> scratch;
    // The SLAM-result and VPS updates.
    FixedPointRows externalRows;
    util::RepeatedWarning pointBehindKeyFrame;
};

FrameSettings VisualUpdateImplementation::frameSettings(const EKF& ekf,
                                                        const std::vector<tracker::Frame*>& frames,
                                                        bool fullUpdate) const {
    const ParametersOdometry& o = parameters.odometry;
    // Dividing by the focal length turns pixel limits into normalised image units: with a focal
    // length of 600, a gate sigma of 3 pixels becomes 0.005.
    const double scale = 1 / scalingFrame(frames).camera->getFocalLength();
    FrameSettings settings;
    settings.gateSigma = (dynamicThreshold ? static_cast<double>(dynamicThreshold->value())
                                           : o.visualUpdateGateSigma) *
                         scale;
    settings.rmseLimit = o.visualUpdateRmseLimit * scale;
    settings.noiseStd = o.visualUpdateNoiseStd * scale;
    // Squared once here so that storeDepth can compare squared lengths without a square root.
    settings.minDistanceSquared = o.minTrackPointDistance * o.minTrackPointDistance;
    settings.maxDistanceSquared = o.maxTrackPointDistance * o.maxTrackPointDistance;
    // A partial update is batched even when the batching option is off.
    settings.batching = o.batchVisualUpdates || !fullUpdate;
    // Adding 0.5 before the cast rounds to the nearest row count: a state of 151 with factor 0.5
    // gives 75.5, then 76.
    settings.batchCapacity =
        static_cast<Eigen::Index>(ekf.getStateSize() * o.visualUpdateBatchRowsFactor + 0.5);
    return settings;
}

// Runs the frame in three stages: order the candidates with state tracks in front, take them one
// by one until a limit is reached, then flush the batch and carry the threshold and the blacklist
// over to the next frame.
void VisualUpdateImplementation::update(
    EKF& ekf, CameraTrail& trail, const VioAdapter* adapter,
    const std::vector<tracker::Frame*>& frames, const std::vector<TrackerFeature>& features,
    const std::vector<SlamPoint>& slamPoints, const SlamPointIndex& slamPointIndex,
    std::vector<PointFeature>& pointFeatures, bool fullUpdate, bool allowStatePoints,
    std::vector<std::uint64_t>& candidates, VisualUpdateResult& result,
    std::vector<VisualUpdateDebugRecord>* debugRecords) {
    const ParametersOdometry& o = parameters.odometry;
    // The outputs are reset before anything else, so a frame without candidates leaves empty lists
    // and zero counts rather than those of the last call.
    pointFeatures.clear();
    currentRejected.clear();
    result.usedTrackIndices.clear();
    result.rejectedTrackIds.clear();
    result.processedCount = 0;
    result.acceptedCount = 0;
    // Must come before the reordering below and before prepareTrack, which both look tracks up in
    // this map.
    trail.buildTrackSlotMap(slotMap);

    orderCandidates(trail, features, slamPointIndex, parameters, candidates, scores, scratch,
                    engine);
    // Tracks held in the state come first, in their drawn order.
    std::size_t front = 0;
    // Swapping in place keeps the state tracks in order, because all entries between front and i
    // are tracks outside the state. Those others may change places: with only C in the state, A B
    // C becomes C B A.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (slotMap.count(util::at(features, candidates[i]).id))
            std::swap(candidates[front++], candidates[i]);
    }

    FrameSettings settings = frameSettings(ekf, frames, fullUpdate);
    textureWeights.beginFrame(frames.size());
    if (settings.batching) {
        const Eigen::Index n = ekf.getStateSize();
        // The state size fixes the width, so the matrix is reallocated only when that or the
        // capacity changes. The vectors below need no such test, since setZero with a length also
        // resizes them.
        if (batchJacobian.rows() != settings.batchCapacity || batchJacobian.cols() != n)
            batchJacobian.resize(settings.batchCapacity, n);
        batchJacobian.setZero();
        batchPredicted.setZero(settings.batchCapacity);
        batchMeasured.setZero(settings.batchCapacity);
        batchRows = 0;
    }

    // Counts attempts, so a triangulation that fails uses up the per-frame limit just like one
    // that succeeds.
    int triangulations = 0;
    for (const std::uint64_t candidate : candidates) {
        TrackState track;
        track.feature = &util::at(features, candidate);
        track.candidate = candidate;
        if (statistics.enabled)
            ++statistics.visited;
        // A track turned away here counts neither as processed nor towards the limits, and leaves
        // no debug record.
        if (!prepareTrack(ekf, trail, adapter, frames, slamPointIndex, fullUpdate, track))
            continue;

        locateOrTriangulate(ekf, slamPoints, track);
        if (!track.located)
            ++triangulations;
        ++result.processedCount;
        gateAndApply(ekf, trail, adapter, frames, allowStatePoints, settings, track, result);

        if (debugRecords) {
            VisualUpdateDebugRecord record;
            record.jacobianStatus = track.jacobianStatus;
            record.triangulationStatus = static_cast<std::uint8_t>(track.triangulationStatus);
            record.frameLayout = track.layout;
            record.accepted = track.accepted;
            record.blacklisted = o.blacklistRejectedTracks && !track.accepted;
            record.cameraIndex = track.feature->cameraIndex[0];
            record.secondCameraIndex = track.feature->cameraIndex[1];
            fillDebugPixels(record, frames, selection, trackPredicted, trackMeasured,
                            track.feature->cameraIndex[0]);
            debugRecords->push_back(std::move(record));
        }
        statistics.classify(track.triangulationStatus, track.jacobianStatus, track.gate,
                            track.evaluated);

        // The track that reaches a limit still reports its point.
        if (track.feature->cameraIndex[0] == 0 &&
            (track.triangulationStatus == kTriangulationSuccess || track.located))
            pointFeatures.push_back(track.output);
        // A limit of zero or less is off. With a limit of 20 updates the loop ends after the
        // twentieth accepted track and the remaining candidates are not visited. Located tracks
        // never advance the triangulation count, though they do count as updates when accepted.
        if ((o.maxVisualUpdatesPerFrame > 0 &&
             result.acceptedCount >= o.maxVisualUpdatesPerFrame) ||
            (o.maxTriangulationsPerFrame > 0 && triangulations >= o.maxTriangulationsPerFrame))
            break;
    }
    // Applies the rows still waiting. Without it they would be lost, because the next batched
    // frame starts again from row zero.
    if (settings.batching && batchRows > 0)
        flushBatch(ekf, settings);

    // The threshold learns from the number of refused tracks: 12 processed and 9 accepted passes
    // in 3. The new value first matters in the next frame, as this frame's settings were already
    // computed, and a frame that processed nothing leaves it unchanged.
    if (dynamicThreshold && result.processedCount >= 1) {
        dynamicThreshold->update(static_cast<float>(result.processedCount - result.acceptedCount));
    }
    // Rounding in the updates can make the covariance drift from symmetry; it is restored once,
    // after the last update of the frame.
    ekf.symmetrizeCovariance();
    // This frame's rejections become the blacklist of the next. The old list ends up in
    // currentRejected and is cleared when the next update begins.
    previousRejected.swap(currentRejected);
    statistics.flush();
}

// Settles whether the track's point is known, picks its frames and gathers its measurements and
// camera poses. The checks return early in turn, so the poses are computed only for tracks that go
// on.
bool VisualUpdateImplementation::prepareTrack(EKF& ekf, CameraTrail& trail,
                                              const VioAdapter* adapter,
                                              const std::vector<tracker::Frame*>& frames,
                                              const SlamPointIndex& slamPointIndex, bool fullUpdate,
                                              TrackState& track) {
    const ParametersOdometry& o = parameters.odometry;
    const TrackerFeature& feature = *track.feature;
    const std::int32_t id = feature.id;
    track.inState = slotMap.count(id) > 0;
    // A track can have both a state point and a SLAM point; locateOrTriangulate then takes the one
    // in the state.
    if (parameters.slam.slamEnabled &&
        parameters.slam.slamOdometryUpdateMode == kSlamTrackPointsMode) {
        const auto it = slamPointIndex.find(id);
        if (it != slamPointIndex.end())
            track.slamIndex = static_cast<std::int64_t>(it->second);
    }
    track.located = track.inState || track.slamIndex >= 0;

    // The distance test below runs its own selection and triangulation in the shared workspace,
    // overwriting selection, observations, poses and point. It therefore has to come before the
    // real selection.
    bool stereo = parameters.tracker.useStereoObservations;
    if (o.limitStereoDistance && stereo && hasView(feature, 0) && hasView(feature, 1) &&
        isFarStereoTrack(ekf, trail, frames, id))
        stereo = false;
    track.layout = trail.selectTrackFrames(id, selection, o.trackFrameSelectionMode, engine, stereo,
                                           track.frameCount);
    // Only a track that must be triangulated needs this many frames; a known point can be measured
    // from fewer.
    if (!track.located && track.frameCount < o.minTrackFrames) {
        statistics.count(kOutcomeTooFewFrames);
        return false;
    }
    // A partial update spends no time on triangulation: it uses state and SLAM points only. Tracks
    // dropped for this reason are not counted in the statistics.
    if (!fullUpdate && !track.located)
        return false;
    // The id is put on the list again, so a rejected track stays blacklisted for as long as it
    // reaches this check in consecutive frames. One frame in which it does not is enough to
    // release it.
    if (o.blacklistRejectedTracks && isPreviouslyRejected(id)) {
        currentRejected.push_back(id);
        statistics.count(kOutcomeBlacklisted);
        return false;
    }

    trail.collectTrackObservations(id, selection, coordinates, velocities, trackMeasured);
    // Nothing left to measure (no observation of the listed cameras).
    if (selection.empty()) {
        statistics.count(kOutcomeTooFewFrames);
        return false;
    }
    // Follows the observation step and its empty check because the poses are computed for the
    // selection as that step leaves it.
    computeCameraPoses(ekf, frames, selection, poses);
    // Cleared first because the far-stereo trial, or an earlier track, may have left it set.
    triangulationTrack.hasStereo = false;
    if (stereo && o.useStereoTrackTriangulation) {
        const bool copied = trail.copyTrackObservationData(id, selection, poses);
        // Stereo triangulation needs a selection with a two-camera frame in every case. With
        // per-camera track frames it is used even if no stereo observation data was copied.
        triangulationTrack.hasStereo = (copied || parameters.tracker.perCameraTrackFrames) &&
                                       hasStereoPair(track.layout, track.frameCount);
    }
    if (debugAPI)
        debugAPI->reportSelectedTrack(adapter, selection, coordinates);
    return true;
}

// Triangulates the track once as stereo and compares its distance with the limit. Whenever that
// cannot be done, for want of a stereo layout, frames, observations or a valid point, the answer
// is false and the track keeps its stereo observations.
bool VisualUpdateImplementation::isFarStereoTrack(const EKF& ekf, CameraTrail& trail,
                                                  const std::vector<tracker::Frame*>& frames,
                                                  std::int32_t trackId) {
    const ParametersOdometry& o = parameters.odometry;
    int count = 0;
    const int layout =
        trail.selectTrackFrames(trackId, selection, o.trackFrameSelectionMode, engine, true, count);
    if (layout != kTrackFramesStereo || count < o.minTrackFrames)
        return false;
    trail.collectTrackObservations(trackId, selection, coordinates, velocities, trackMeasured);
    if (selection.empty())
        return false;
    computeCameraPoses(ekf, frames, selection, poses);
    triangulationTrack.frames = selection;
    triangulationTrack.coordinates = &coordinates;
    triangulationTrack.velocities = &velocities;
    triangulationTrack.poses = &poses;
    triangulationTrack.frameLayout = kTrackFramesStereo;
    triangulationTrack.hasStereo = trail.copyTrackObservationData(trackId, selection, poses);
    // The trial needs only the position, so the derivatives and the time shift are left out;
    // locateOrTriangulate sets both again for the real run.
    triangulationTrack.computeDerivatives = false;
    triangulationTrack.withTimeShift = false;
    // A track whose point cannot be found is not known to be far.
    if (triangulator.triangulate(triangulationTrack, point, nullptr) != kTriangulationSuccess)
        return false;
    // Measured from the camera pose of the first selected frame. With a limit of 20, a point 25
    // away is far, while one at exactly 20 is not.
    return (point.point - poses.front().position).norm() > o.maxStereoDistance;
}

// Leaves the track's position and its derivatives in the shared point, either looked up or
// triangulated from what prepareTrack gathered, and fills the output record from it.
void VisualUpdateImplementation::locateOrTriangulate(const EKF& ekf,
                                                     const std::vector<SlamPoint>& slamPoints,
                                                     TrackState& track) {
    const ParametersOdometry& o = parameters.odometry;
    if (track.located) {
        if (track.inState) {
            track.slot = slotMap.at(track.feature->id);
            point.point = ekf.getStatePoint(track.slot);
            track.output.status = kPointInState;
        } else {
            point.point = util::at(slamPoints, static_cast<std::size_t>(track.slamIndex)).position;
            track.output.status = kPointFromSlam;
        }
        // A known point was not computed from this track's camera poses, so it has no derivatives
        // with respect to them. The point object is reused, and without this the derivatives of an
        // earlier triangulated track would enter the Jacobian.
        point.positionDerivatives.clear();
        point.orientationDerivatives.clear();
        point.timeShiftDerivative.setZero();
        track.triangulationStatus = kTriangulationNotRun;
    } else {
        triangulationTrack.frames = selection;
        triangulationTrack.coordinates = &coordinates;
        triangulationTrack.velocities = &velocities;
        triangulationTrack.poses = &poses;
        triangulationTrack.frameLayout = track.layout;
        // A triangulated point depends on the camera poses it was computed from; these derivatives
        // let the Jacobian account for that.
        triangulationTrack.computeDerivatives = true;
        triangulationTrack.withTimeShift = o.estimateCameraTimeShift;
        track.triangulationStatus = triangulator.triangulate(triangulationTrack, point, debugAPI);
        const double distance = (point.point - util::at(poses, 0).position).norm();
        // A distance that is not a number is outside every range.
        if (!(distance >= o.minTrackPointDistance && distance <= o.maxTrackPointDistance))
            track.triangulationStatus = kTriangulationOutOfRange;
        // gateAndApply builds the Jacobian even after a failed triangulation, so the derivatives
        // are emptied rather than left for it to read.
        if (track.triangulationStatus != kTriangulationSuccess) {
            point.positionDerivatives.clear();
            point.orientationDerivatives.clear();
        }
        // Set on failure as well; update reports the point only if the triangulation succeeded.
        track.output.status = kPointTriangulated;
    }
    track.output.id = track.feature->id;
    track.output.pixel = Eigen::Vector2f(track.feature->point[0].x, track.feature->point[0].y);
    track.output.position = point.point;
}

// Builds the track's rows, tests them, and on acceptance does one of three things: make the point
// a state point, apply the rows at once, or add them to the batch. The settings are taken by
// reference because a rejection changes them for later tracks.
void VisualUpdateImplementation::gateAndApply(EKF& ekf, CameraTrail& trail,
                                              const VioAdapter* adapter,
                                              const std::vector<tracker::Frame*>& frames,
                                              bool allowStatePoints, FrameSettings& settings,
                                              TrackState& track, VisualUpdateResult& result) {
    const ParametersOdometry& o = parameters.odometry;
    const std::int32_t id = track.feature->id;
    TrackJacobianInput input;
    input.point = &point;
    input.velocities = &velocities;
    input.poses = &poses;
    input.frames = &selection;
    input.stateSize = ekf.getStateSize();
    // A batch needs full-width rows.
    input.compactColumns = !settings.batching;
    input.statePointIndex = ekf.getStatePointIndex(track.slot);
    input.withTimeShift = o.estimateCameraTimeShift;
    track.jacobianStatus =
        buildTrackJacobian(input, trackRows, trackPredicted, ekf.getStateLayout());

    // A located track was never triangulated, so its status is not success either; the second test
    // has to leave it out.
    const bool rejectedEarly =
        track.jacobianStatus != kTrackJacobianSuccess ||
        (track.triangulationStatus != kTriangulationSuccess && !track.located);
    if (!rejectedEarly) {
        track.evaluated = true;
        // Such a track is gated like the others, but on acceptance its triangulated point goes
        // into the state and its rows are not applied. It needs a newly triangulated point, enough
        // frames, a first view in camera 0 and a free slot.
        const bool mayConvert = !track.located && allowStatePoints &&
                                track.frameCount >= o.minTrackFrames &&
                                parameters.slam.slamOdometryUpdateMode != kSlamStatePointsMode &&
                                track.feature->cameraIndex[0] == 0 && hasFreeTrackSlot(trail);
        // A track that is applied on its own right away is gated and applied in
        // one call, which shares the projection of the covariance.
        const bool applyAlone = !mayConvert && !settings.batching;
        // The gate stays that of every track: a weakly textured track is
        // trusted less, not refused more readily.
        const TrackerFeature& f = *track.feature;
        const double noiseFactor =
            weightByTexture
                ? textureWeights.factor(frames, f.cameraIndex[0], f.point[0].x, f.point[0].y)
                : 1.0;
        // While a batch is open, the gate tests against the filter as it was at the last flush;
        // accepted rows still waiting have not changed it.
        track.gate =
            ekf.testAndApplyUpdate(trackRows, trackPredicted, trackMeasured, settings.gateSigma,
                                   settings.rmseLimit, applyAlone, settings.noiseStd * noiseFactor);
        if (track.gate != EKF::kGateAccepted) {
            track.output.status = kPointGateRejected;
            // Each rejection widens the gate for the rest of the frame.
            settings.gateSigma *= o.visualUpdateGateGrowth;
            // With a growth of 1.1, a gate sigma of 0.005 becomes 0.0055 after one rejection and
            // 0.00605 after two. The next frame starts from fresh settings.
            settings.rmseLimit *= o.visualUpdateGateGrowth;
        } else {
            track.accepted = true;
            if (mayConvert) {
                ekf.resetStatePoint(trail.assignTrackSlot(id), point.point);
            } else if (!applyAlone) {
                // Only reached while batching, so the batch arrays have been sized for this frame
                // and the rows have the full state width that applyTrack copies.
                applyTrack(ekf, settings, noiseFactor);
            }
            ++result.acceptedCount;
            trail.markTrackUsed(id, selection, o.trackFrameSelectionMode);
            // Lists feature indices, not track ids, and only of tracks that were triangulated for
            // this update.
            if (!track.located)
                result.usedTrackIndices.push_back(track.candidate);
            storeDepth(ekf, trail, frames, settings, id);
        }
    }
    if (debugAPI && track.accepted && !settings.batching)
        debugAPI->reportUpdatedTrack(adapter, selection, coordinates);
    // Covers tracks refused by the gate as well as those that failed earlier, in triangulation or
    // in the Jacobian.
    if (o.blacklistRejectedTracks && !track.accepted) {
        currentRejected.push_back(id);
        result.rejectedTrackIds.push_back(id);
    }
}

void VisualUpdateImplementation::applyTrack(EKF& ekf, const FrameSettings& settings,
                                            double noiseFactor) {
    trackRows.toDense(trackJacobian);
    // Rows divided by f weigh as rows of f times the batch's deviation.
    if (noiseFactor != 1.0) {
        // With a factor of 2 and a batch deviation of 0.01, halving both sides gives the same
        // weight as the full rows with a deviation of 0.02. This lets tracks of different noise
        // share one update.
        trackJacobian /= noiseFactor;
        trackPredicted /= noiseFactor;
        trackMeasured /= noiseFactor;
    }
    // A track is never split between two updates. With a capacity of 50 and 44 rows waiting, a
    // track of 10 rows makes 54, so the 44 are applied first and the 10 start a new batch.
    const Eigen::Index rows = trackJacobian.rows();
    if (batchRows + rows > settings.batchCapacity && batchRows > 0)
        flushBatch(ekf, settings);
    // A track longer than the whole batch is applied on its own.
    if (rows > settings.batchCapacity) {
        // The batch is empty by now, since a track this long always triggers the flush above; the
        // tracks accepted before it are thus applied first.
        ekf.applyUpdate(trackJacobian, trackPredicted, trackMeasured, settings.noiseStd);
        return;
    }
    batchJacobian.middleRows(batchRows, rows) = trackJacobian;
    batchPredicted.segment(batchRows, rows) = trackPredicted;
    batchMeasured.segment(batchRows, rows) = trackMeasured;
    batchRows += rows;
}

void VisualUpdateImplementation::flushBatch(EKF& ekf, const FrameSettings& settings) {
    // Only the filled part is passed on. One deviation fits all rows because applyTrack has
    // already divided out each track's own noise factor.
    ekf.applyUpdate(batchJacobian.topRows(batchRows), batchPredicted.head(batchRows),
                    batchMeasured.head(batchRows), settings.noiseStd);
    batchRows = 0;
}

// Writes the point found for the track back into its observation in trail frame 0, as normalised
// image coordinates and inverse depth.
void VisualUpdateImplementation::storeDepth(const EKF& ekf, CameraTrail& trail,
                                            const std::vector<tracker::Frame*>& frames,
                                            const FrameSettings& settings, std::int32_t trackId) {
    TrackObservation& observation = trail.getFrame(0)->observations.at(trackId);
    // An observation seen by two cameras keeps the point it already has.
    if (observation.cameraIndex[0] >= 0 && observation.cameraIndex[1] >= 0)
        return;
    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    // The pose is computed afresh because an update applied since prepareTrack may have moved the
    // camera states.
    computeCameraPose(ekf, frames, util::at(selection, 0), centre, rotation);
    // Brings the point from world into camera coordinates, with the depth along z.
    const Eigen::Vector3d v = rotation * (point.point - centre);
    const double squared = v.squaredNorm();
    // Outside the range, or exactly on a bound, the observation keeps its earlier point. For v =
    // (1, 2, 4) the squared distance is 21 and the stored value is (0.25, 0.5, 0.25).
    if (settings.minDistanceSquared < squared && squared < settings.maxDistanceSquared)
        observation.point = Eigen::Vector3d(v.x() / v.z(), v.y() / v.z(), 1 / v.z());
}

}  // namespace

std::unique_ptr<VisualUpdate> VisualUpdate::create(const Parameters& parameters,
                                                   bool weightByTexture) {
    // Runs before the object is built, so the SLAM update parameters are checked once here and not
    // in every frame.
    checkSlamUpdateParameters(parameters);
    return std::make_unique<VisualUpdateImplementation>(parameters, weightByTexture);
}

}  // namespace odometry
