/*
 * Builds the filter back end, rebuilds it, and keeps a second filter whose pose is moved by the
 * SLAM correction. What must outlive a rebuild sits in one state block: createSession fills it,
 * the Session constructor builds its parts from it, and BackEnd::createFrom takes it from the old
 * session to construct the next. The transformer's updateCorrection stores how far odometry and
 * SLAM disagree, and syncFromFilter then copies the main filter's state and applies that
 * correction to the copy.
 */
#include <sstream>

#include <Eigen/Dense>

#include "odometry/pipeline/aft_session.hpp"
#include "odometry/pipeline/session_impl.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

constexpr std::size_t kFpsWindow = 10;

// A target rate of zero or below yields 30, so the frame rate estimator always starts from a
// positive rate.
double defaultFrameRate(const Parameters& parameters) {
    const double rate = parameters.tracker.targetFrameRate;
    return rate > 0 ? rate : 30.0;
}

Parameters oneTrailPose(const Parameters& parameters) {
    Parameters copy = parameters;
    copy.odometry.cameraTrailLength = 1;
    return copy;
}

}  // namespace

// The filter is created from ownParameters, so that member must stay declared before ekf: C++
// initialises members in declaration order, whatever this list says.
CoordinateTransformer::CoordinateTransformer(const Parameters& parameters)
    : ownParameters(oneTrailPose(parameters)), ekf(EKF::create(ownParameters)) {}

// The main filter is just read. Each call overwrites the whole inertial state before correcting
// it, so the correction is applied once to a fresh pose and does not build up over calls.
void CoordinateTransformer::syncFromFilter(const EKF& main) {
    main.getInertialState(state, covariance);
    ekf->setInertialState(state, covariance);
    identity = worldCorrection == Eigen::Matrix4d::Identity();
    if (identity)
        return;
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    // Reads the pose back from the transformer's own filter, so setInertialState has to come
    // first.
    correctPose(ekf->getPosition(), ekf->getOrientation(), p, q);
    ekf->setPose(p, q, -1);
}

void CoordinateTransformer::correctPose(const Eigen::Vector3d& p, const Eigen::Vector4d& q,
                                        Eigen::Vector3d& outP, Eigen::Vector4d& outQ) const {
    // The comparison is exact. Without a correction the pose passes through unchanged, which also
    // spares it the rounding of a round trip through a matrix.
    if (worldCorrection == Eigen::Matrix4d::Identity()) {
        outP = p;
        outQ = q;
        return;
    }
    const Eigen::Matrix4d t = applyCorrection(util::inversePoseToMatrixTimes(p, q, cameraMatrix));
    util::inverseTimesMatrixToPose(t, cameraMatrix, outP, outQ);
}

// The two stored matrices are inverses of each other and must be replaced together. The camera
// centre, the last column of the inverted odometry matrix, is mapped with the old and the new
// point transform; the old pair stays if the results lie within the threshold. With a threshold of
// 0.1, a shift of 0.1 changes nothing and one of 0.11 replaces both.
void CoordinateTransformer::updateCorrection(const Eigen::Matrix4d& odometry,
                                             const Eigen::Matrix4d& slam, double threshold) {
    const Eigen::Matrix4d odometryInverse = odometry.inverse();
    const Eigen::Matrix4d x = odometryInverse * slam;
    const Eigen::Matrix4d y = slam.inverse() * odometry;
    const Eigen::Vector4d centre = odometryInverse.col(3);
    if ((pointTransform * centre - y * centre).squaredNorm() <= threshold * threshold)
        return;
    worldCorrection = x;
    pointTransform = y;
}

// The state has to be initialised first, since the parameters, options and factories used below
// are read through it. The filter, trail, transformer and point clouds must likewise be declared
// before the adapter and SLAM handler that are given them.
Session::Session(std::unique_ptr<SessionState> sessionState)
    : state(std::move(sessionState)),
      parameters(state->parameters),
      ekf(EKF::create(parameters)),
      trail(parameters),
      fps(util::FpsEstimator::create(defaultFrameRate(parameters), kFpsWindow)),
      visualUpdate(VisualUpdate::create(parameters, state->options.weightTracksByTexture)),
      altitude(parameters.odometry.useAltitudeEstimator ? AltitudeEstimator::create(parameters)
                                                        : nullptr),
      ekfInit(state->options.stereoInitialiser && parameters.tracker.useStereo
                  ? EkfInit::create(parameters)
                  : nullptr),
      gnss(parameters.odometry.useGnss ? GnssState::create(parameters) : nullptr),
      magnetometer(parameters.odometry.useMagnetometer ? MagnetometerState::create(parameters)
                                                       : nullptr),
      trackingQuality(TrackingQualityEstimator::create(parameters)),
      divergence(DivergenceDetector::create(parameters.odometry)),
      trackerControl(state->trackerControlFactory(parameters)),
      adapter(EKFVioAdapter::create(*ekf, trail, parameters)),
      duplicateCheck(parameters.tracker.duplicateFrameCheck
                         ? DuplicateFrameCheck::create(parameters)
                         : nullptr),
      stationarity(parameters.odometry),
      transformer(parameters),
      pointClouds(PointCloudHandler::create(parameters)),
      lidar(parameters),
      slam(SlamHandler::create(parameters, state->outputProcessor, state->slamInputs, transformer,
                               *pointClouds, state->options.slamFactory)) {
    util::check(trackerControl != nullptr, util::kCheckSessionStateMissing);
    // The hint is used up here: it moves into this session and is cleared in the state, so a later
    // rebuild does not start from it again.
    motionStart = state->motionHint;
    state->motionHint = MotionHint();
    if (DebugAPI* hook = state->debugAPI())
        connectHook(hook);
}

Session::~Session() = default;

void Session::lockBiases() {
    ekf->lockBiases();
}

void Session::conditionOnLastPose() {
    condition(false);
}

// Needs a filter that already has a time. With a period of 1 and the last run at 10.0, a throttled
// call at 10.6 returns early and one at 11.0 runs. A previous time of 0 means no run yet.
// Unthrottled calls ignore the period but still restart it.
void Session::condition(bool throttled) {
    double now = 0;
    util::check(ekf->getTime(now), util::kCheckConditionBeforeStart);
    if (throttled && previousConditioning != 0 &&
        parameters.odometry.conditionOnLastPosePeriod > now - previousConditioning)
        return;
    trail.clearTrackSlots();
    ekf->conditionOnLastPose();
    previousConditioning = now;
}

void Session::connectDebugAPI(DebugAPI** holder) {
    state->debugHolder = holder;
    if (holder && *holder) {
        slam->connectDebugAPI(holder);
        connectHook(*holder);
    }
}

void Session::connectHook(DebugAPI* hook) {
    if (ekfInit)
        ekfInit->setDebugAPI(hook);
    pointClouds->connectDebugAPI(hook);
    visualUpdate->setDebugAPI(hook);
    trackerControl->connectDebugAPI(hook);
    if (magnetometer)
        magnetometer->setDebugAPI(hook);
    // The initialiser lives in the state and may be absent; setInitialPose connects the hook
    // itself when it creates one later.
    if (state->vioInit)
        state->vioInit->setDebugAPI(hook);
}

std::string Session::statusString() const {
    std::ostringstream text;
    text << ekf->stateAsString() << ", trail len (s) "
         << trail.getTime(0) - trail.getTime(trail.getFrameCount() - 1);
    const std::string quality = trackingQuality->statusText();
    if (!quality.empty())
        text << ", " << quality;
    return text.str();
}

void Session::setInitialPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
    state->vioInit = VioInit::create(parameters, position, orientation);
    if (DebugAPI* hook = state->debugAPI())
        state->vioInit->setDebugAPI(hook);
    startPosition = position;
}

bool Session::getTime(double& time) const {
    return ekf->getTime(time);
}

double Session::getTimeShift() const {
    return ekf->getTimeShift();
}

Eigen::Vector3d Session::getInitialPosition() const {
    return startPosition;
}

// Falls back to the last good output when the filter's quaternion is not finite. Without such an
// output the bad value is returned, so callers must still test it, as createFrom does.
Eigen::Vector4d Session::getOrientation() const {
    const Eigen::Vector4d q = ekf->getOrientation();
    if (q.allFinite() || !hasLastGoodOutput)
        return q;
    return lastGoodOutput.getOrientation();
}

std::unique_ptr<BackEnd> createSession(const Parameters& parameters,
                                       api::OutputProcessor* outputProcessor,
                                       TrackerControlFactory trackerControlFactory,
                                       const SessionOptions& options) {
    // This branch comes before the test for an empty tracker control factory, which therefore
    // applies to the filter back end alone.
    if (parameters.slam.aftVio)
        return createAftSession(parameters, outputProcessor, std::move(trackerControlFactory),
                                options);
    if (!trackerControlFactory)
        util::throwError("The filter back end needs a tracker control.");
    auto state = std::make_unique<SessionState>(parameters, outputProcessor,
                                                std::move(trackerControlFactory));
    // Must be set before the session is constructed, because the constructor reads the options.
    state->options = options;
    return std::make_unique<Session>(std::move(state));
}

// Consumes the previous back end. The successor is built from the parameters held in the state,
// and the pose it keeps joins the old session's start position to its current orientation.
std::unique_ptr<BackEnd> BackEnd::createFrom(const Parameters& parameters,
                                             std::unique_ptr<BackEnd> previous, bool keepPose) {
    // The optimisation path keeps its own start pose in its state block.
    if (std::unique_ptr<BackEnd> replacement = createAftSessionFrom(previous))
        return replacement;
    Session* old = dynamic_cast<Session*>(previous.get());
    util::check(old != nullptr, util::kCheckSessionStateMissing);
    std::unique_ptr<SessionState> state = old->takeState();
    util::check(state != nullptr, util::kCheckSessionStateMissing);
    (void)parameters;
    const bool forced = old->rebuildRequested();
    if (forced)
        ++state->forcedRebuilds;
    // These values come from the old session itself, not from the state just taken out of it, so
    // they can still be read here.
    const Eigen::Vector3d position = old->getInitialPosition();
    const Eigen::Vector4d orientation = old->getOrientation();
    const bool reference = old->hasGlobalReference();
    if (keepPose && position.allFinite() && orientation.allFinite()) {
        state->vioInit = VioInit::create(state->parameters, position, orientation);
    } else {
        // Without a usable pose the motion hint goes too, or the new constructor would pick it up.
        state->vioInit.reset();
        state->motionHint = MotionHint();
    }
    if (state->externalPoses)
        state->externalPoses->reset();
    auto replacement = std::make_unique<Session>(std::move(state));
    if (keepPose) {
        // The constructor does not set the start position, and the next rebuild reads it back
        // through getInitialPosition. A position that is not finite becomes zero.
        replacement->setStartPosition(position.allFinite() ? position : Eigen::Vector3d::Zero());
        replacement->setGlobalReference(reference);
    }
    // The old session goes only after its successor owns the state, so destroying it does not free
    // the shared block.
    previous.reset();
    return replacement;
}

BackEndFactory sessionFactory(TrackerControlFactory trackerControlFactory,
                              const SessionOptions& options) {
    BackEndFactory factory;
    // Captures copies, so the factory can be called repeatedly and outlive the arguments. The
    // rebuild function below captures nothing, as the state carries both from session to session.
    factory.create = [trackerControlFactory, options](const Parameters& parameters,
                                                      api::OutputProcessor* outputProcessor) {
        return createSession(parameters, outputProcessor, trackerControlFactory, options);
    };
    factory.createFrom = [](const Parameters& parameters, std::unique_ptr<BackEnd> previous,
                            bool keepPose) {
        return BackEnd::createFrom(parameters, std::move(previous), keepPose);
    };
    return factory;
}

}  // namespace odometry
