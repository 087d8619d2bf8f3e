#ifndef TAVIREL_TESTS_ODOMETRY_FILTER_SIMULATED_ODOMETRY_HPP
#define TAVIREL_TESTS_ODOMETRY_FILTER_SIMULATED_ODOMETRY_HPP

// The filter and its visual update driven by the simulator: IMU samples
// propagate the filter, and each frame's feature truth (true projections with
// pixel noise, plus drifting outlier tracks) stands in for the tracker. The
// calls follow the back end's order: propagation with the stationary flag and
// the start-up zero velocity per IMU sample; per frame the trail intake, the
// visual update, the removal of rejected tracks from the tracker, then the
// trail append with its pose clone. The filter starts at the true pose at rest;
// the simulated tracker keeps at most `maxTracks` tracks and gives a landmark
// that is found again a new track id.
//
// Used by the visual-update tests (a short run in the default suite, 60 s runs
// as heavy cases) and by the visual-update benchmark.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <Eigen/Dense>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/tracker_output_intake.hpp"
#include "odometry/filter/visual_update.hpp"
#include "odometry/output.hpp"
#include "parameters/parameters.hpp"
#include "tools/sim/random.hpp"
#include "tools/sim/sequence.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "util/pose_math.hpp"

namespace sim_odometry {

class Run;

struct RunConfig {
    bool stereo = true;
    double duration = 60;
    double restDuration = 2;  // at the start
    double frameRate = 20;
    // A multiple of the frame rate, so that every frame falls on an IMU sample.
    double imuRate = 600;
    double pixelNoise = 0.7;
    // Drifting outlier tracks alive at any time in the first camera.
    int outlierTracks = 6;
    // Per track and frame, the chance that the tracker jumps to another
    // landmark's pixel and follows that one under the same id.
    double mismatchRate = 0.002;
    int maxTracks = 150;
    int landmarks = 4000;
    int width = 640;
    int height = 480;
    double readoutTime = 0;  // rolling shutter of every camera; 0: global shutter
    std::uint64_t seed = 1;
    sim::TrajectoryKind trajectory = sim::TrajectoryKind::Walking;
    // Candidates whose true parallax over the trail is below the limit are
    // withheld from the visual update (the comparison run of the parallax study).
    bool withholdLowParallax = false;
    // Experiment: tracks are dropped from the tracker once used.
    bool dropUsedTracks = false;
    double lowParallaxDegrees = 0.2;
    bool imuNoise = true;
    // Parameter changes on top of the run's own.
    std::function<void(odometry::Parameters&)> configure;
    // Called after every frame's visual update (for timing or inspection).
    std::function<void(const odometry::VisualUpdateResult&)> afterUpdate;
    // Called after every frame's visual update, before the trail append, with
    // the frame's truth (for corrections from outside the tracker).
    std::function<void(Run&, const sim::FrameTruth&)> afterVisualUpdate;
};

// Per processed frame.
struct FrameRecord {
    double time = 0;
    Eigen::Vector3d positionError = Eigen::Vector3d::Zero();
    // The filter's position covariance in physical units.
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double orientationError = 0;  // radians
    bool updated = false;         // the visual update ran
    double updateSeconds = 0;     // wall time of the visual update call
    double updateCpuSeconds = 0;  // the calling thread's processor time in it
    int candidates = 0;
    int processed = 0;
    int accepted = 0;
    int triangulated = 0;
    int rejected = 0;
};

// Standard deviations of the inertial state in physical units: velocity,
// tilt and yaw (world-frame rotation error), gyroscope and accelerometer bias
// (largest axis), position.
struct Deviations {
    double velocity = 0;
    double tilt = 0;
    double yaw = 0;
    double gyroscopeBias = 0;
    double accelerometerBias = 0;
    double position = 0;
};

// The triangulated tracks of the run by true parallax: those under the limit
// (and among them those more than 50 % wrong in depth), with what the update
// did with them.
struct ParallaxCounts {
    int lowSucceeded = 0;
    int lowWrongDepth = 0;
    int lowAccepted = 0;
    int lowWrongAccepted = 0;
    int succeeded = 0;
    int accepted = 0;
    int withheld = 0;
};

struct RunResult {
    std::vector<FrameRecord> frames;
    double pathLength = 0;
    double ate = 0;  // RMSE of the position error over the processed frames
    double finalError = 0;
    // Shares of frames whose position error lies inside the filter's own 3σ:
    // the 3-D ellipsoid (χ²₃ 0.9973 = 14.16) and every axis.
    double inside3Sigma = 0;
    double insideAxis3Sigma = 0;
    Deviations initial;
    Deviations final;
    std::map<int, std::int32_t> bins;
    std::int32_t visited = 0;
    int maxAcceptedPerFrame = 0;
    int maxTriangulatedPerFrame = 0;
    int maxRejectedPerFrame = 0;
    int blacklistedReturns = 0;  // rejected ids that were measured again later
    // Updates of outlier tracks (simulator outliers and wrong matches) that were
    // accepted, and rejections of them.
    int outlierUpdatesAccepted = 0;
    int outlierRejections = 0;
    ParallaxCounts parallax;
    Eigen::VectorXd finalState;
    Eigen::MatrixXd finalCovariance;
    // Final errors over their standard deviations, largest axis.
    double velocityZ = 0;
    double gyroscopeBiasZ = 0;
    double accelerometerBiasZ = 0;
};

// What the back end hands the trail intake and the visual update each frame.
struct UpdateBuffers {
    std::vector<odometry::TrackerFeature> features;
    odometry::Output output;
    std::vector<std::uint64_t> candidates;
    std::vector<odometry::SlamPoint> slamPoints;
    odometry::SlamPointIndex slamIndex;
    std::vector<odometry::PointFeature> pointFeatures;
    odometry::VisualUpdateResult updateResult;
};

inline odometry::Parameters runParameters(const RunConfig& config, const sim::ImuConfig& imu) {
    odometry::Parameters p;
    odometry::ParametersOdometry& o = p.odometry;
    // The filter's noise model from the simulator's densities.
    const sim::ImuNoise& n = imu.noiseModel;
    o.accelerometerNoiseStd = n.accelerometerNoiseDensity * std::sqrt(imu.rate);
    o.gyroscopeNoiseStd = n.gyroscopeNoiseDensity * std::sqrt(imu.rate);
    o.accelerometerBiasRandomWalkStd = n.accelerometerBiasRandomWalk;
    o.gyroscopeBiasRandomWalkStd = n.gyroscopeBiasRandomWalk;
    o.initialGyroscopeBiasStd = n.gyroscopeInitialBiasStd;
    o.initialAccelerometerBiasStd = n.accelerometerInitialBiasStd;
    o.gravityMagnitude = imu.gravity;
    // The update's noise at the simulated pixel noise, so that the filter's own
    // covariance can be judged (the default is far below a tracker's noise).
    o.visualUpdateNoiseStd = config.pixelNoise > 0 ? config.pixelNoise : 0.1;
    // The variance of the mean accelerometer over the start-up rest, which the
    // tilt update at the end of rest uses.
    o.zeroVelocityVariance =
        2 * n.accelerometerNoiseDensity * n.accelerometerNoiseDensity / config.restDuration;
    p.tracker.useStereo = config.stereo;
    p.odometry.visualUpdateStatistics = true;
    if (config.configure)
        config.configure(p);
    return p;
}

inline sim::SequenceConfig sequenceConfig(const RunConfig& config) {
    sim::SequenceConfig c;
    c.trajectory.kind = config.trajectory;
    c.trajectory.duration = config.duration;
    c.trajectory.stationaryPeriods = {{0.0, config.restDuration}};
    c.trajectory.seed = config.seed;
    c.imu.rate = config.imuRate;
    c.imu.seed = config.seed;
    c.imu.noise = config.imuNoise;
    const sim::CameraModel model =
        sim::defaultCameraModel(sim::CameraModelKind::Pinhole, config.width, config.height);
    c.cameras = config.stereo ? sim::stereoRig(model) : sim::monoRig(model);
    for (sim::CameraConfig& camera : c.cameras)
        camera.readoutTime = config.readoutTime;
    c.frameRate = config.frameRate;
    c.firstFrameTime = 0.1;
    c.features.landmarkCount = config.landmarks;
    c.features.pixelNoiseStd = config.pixelNoise;
    c.features.outlierTracks = config.outlierTracks;
    c.features.border = 2;
    c.scene.seed = config.seed;
    c.seed = config.seed;
    return c;
}

// The engine's frames of the rig: camera models, mountings and shutters.
class EngineRig {
public:
    explicit EngineRig(const std::vector<sim::CameraConfig>& cameras) {
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            const sim::CameraConfig& c = cameras[i];
            tracker::FrameSetConfig::CameraEntry entry;
            entry.index = i;
            entry.width = c.model.width;
            entry.height = c.model.height;
            entry.imuToCamera = c.imuToCamera.matrix();
            entry.rollingShutter.rollTime = c.readoutTime;
            entry.rollingShutter.leftToRight = c.leftToRight;
            entries.push_back(entry);
            tracker::CameraDefinition definition;
            definition.focalLengthX = c.model.fx;
            definition.focalLengthY = c.model.fy;
            definition.principalPointX = c.model.cx;
            definition.principalPointY = c.model.cy;
            definition.model = tracker::kPinholeCameraModel;
            definition.distortionCoefficients = c.model.coefficients;
            std::unique_ptr<tracker::Frame> frame = tracker::Frame::create();
            frame->camera = tracker::buildCamera(definition, c.model.width, c.model.height);
            frame->width = c.model.width;
            frame->height = c.model.height;
            owned.push_back(std::move(frame));
        }
        for (std::size_t i = 0; i < owned.size(); ++i) {
            owned[i]->cameraEntry = &entries[i];
            list.push_back(owned[i].get());
        }
    }
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;
    const std::vector<tracker::Frame*>& frames() const { return list; }

private:
    std::deque<tracker::FrameSetConfig::CameraEntry> entries;
    std::vector<std::unique_ptr<tracker::Frame>> owned;
    std::vector<tracker::Frame*> list;
};

// Feature truth into tracker features: tracks continue while their landmark
// stays visible in the first camera and the odometry has not rejected them;
// free places go to newly seen landmarks in a seeded random order.
class SimulatedTracker {
public:
    SimulatedTracker(int maxTracks, bool stereo, double mismatchRate, std::uint64_t seed)
        : maxTracks(maxTracks), stereo(stereo), mismatchRate(mismatchRate), random(seed) {}

    void track(const sim::FrameTruth& truth, std::vector<odometry::TrackerFeature>& out) {
        out.clear();
        std::map<int, const sim::FeatureObservation*> first, second;
        for (const sim::FeatureObservation& f : truth.cameras[0].features)
            first[f.id] = &f;
        if (stereo) {
            for (const sim::FeatureObservation& f : truth.cameras[1].features)
                second[f.id] = &f;
        }
        std::map<int, int> kept;
        std::vector<int> visible;
        for (const auto& entry : first)
            visible.push_back(entry.first);
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        for (const auto& [landmark, id] : active) {
            if (!first.count(landmark) || removed.count(id))
                continue;
            int followed = landmark;
            if (chance(random) < mismatchRate) {
                // A wrong match: the track goes on on another visible landmark.
                const int other = visible[random() % visible.size()];
                if (!active.count(other) && !kept.count(other)) {
                    followed = other;
                    mismatched.insert(id);
                }
            }
            kept[followed] = id;
        }
        std::vector<int> fresh;
        for (const auto& entry : first) {
            if (!kept.count(entry.first))
                fresh.push_back(entry.first);
        }
        std::shuffle(fresh.begin(), fresh.end(), random);
        for (int landmark : fresh) {
            if (static_cast<int>(kept.size()) >= maxTracks)
                break;
            kept[landmark] = nextId++;
        }
        active.swap(kept);
        for (const auto& [landmark, id] : active) {
            odometry::TrackerFeature feature;
            feature.id = id;
            const sim::FeatureObservation& a = *first.at(landmark);
            feature.cameraIndex = {0, -1};
            feature.status = {tracker::kStatusTracked, tracker::kStatusNone};
            feature.point[0] = {static_cast<float>(a.measured.x()),
                                static_cast<float>(a.measured.y())};
            const auto it = second.find(landmark);
            if (it != second.end() && !a.outlier) {
                feature.cameraIndex[1] = 1;
                feature.status[1] = tracker::kStatusTracked;
                feature.point[1] = {static_cast<float>(it->second->measured.x()),
                                    static_cast<float>(it->second->measured.y())};
            }
            out.push_back(feature);
            landmarkOf[id] = landmark;
        }
    }

    void removeTrack(int id) { removed.insert(id); }
    // The track id following a landmark, or -1.
    int trackOf(int landmark) const {
        const auto it = active.find(landmark);
        return it == active.end() ? -1 : it->second;
    }
    // A simulator outlier or a track that switched landmarks.
    bool isOutlier(int id) const {
        return mismatched.count(id) > 0 || landmark(id) >= sim::kOutlierIdBase;
    }
    // The landmark of a track id (simulator outliers have ids from kOutlierIdBase).
    int landmark(int id) const {
        const auto it = landmarkOf.find(id);
        return it == landmarkOf.end() ? -1 : it->second;
    }

private:
    int maxTracks;
    bool stereo;
    double mismatchRate;
    std::mt19937 random;
    int nextId = 1;
    std::map<int, int> active;  // landmark → track id
    std::set<int> removed;
    std::set<int> mismatched;
    std::map<int, int> landmarkOf;
};

inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// 2 vec(conj(q) ⊗ δq): the world-frame rotation error of a quaternion error.
inline Eigen::Matrix<double, 3, 4> rotationErrorJacobian(const Eigen::Vector4d& q) {
    Eigen::Matrix<double, 3, 4> g;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector4d product = util::quaternionMultiply(
            util::quaternionConjugate(q), Eigen::Vector4d(Eigen::Vector4d::Unit(k)));
        g.col(k) = 2 * product.tail<3>();
    }
    return g;
}

inline Deviations deviations(const odometry::EKF& ekf, double noiseScale) {
    const Eigen::MatrixXd& P = ekf.getCovariance();
    const odometry::EkfStateLayout& l = ekf.getStateLayout();
    const double s = 1 / (noiseScale * noiseScale);
    const auto largest = [&](int offset) {
        return std::sqrt(s * P.diagonal().segment<3>(offset).maxCoeff());
    };
    const Eigen::Matrix<double, 3, 4> g = rotationErrorJacobian(ekf.getOrientation());
    const Eigen::Matrix3d rotation = s * g * P.block<4, 4>(l.ori, l.ori) * g.transpose();
    Deviations d;
    d.velocity = largest(l.vel);
    d.tilt = std::sqrt(std::max(rotation(0, 0), rotation(1, 1)));
    d.yaw = std::sqrt(rotation(2, 2));
    d.gyroscopeBias = largest(l.bga);
    d.accelerometerBias = largest(l.baa);
    d.position = largest(l.pos);
    return d;
}

inline double angleBetween(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
    const Eigen::Vector4d d = util::quaternionMultiply(util::quaternionConjugate(a), b);
    return 2 * std::atan2(d.tail<3>().norm(), std::abs(d(0)));
}

// The filter's world: the simulator's world turned about the vertical so that
// the device starts with heading 0, as a gravity-aligned initialisation would
// set it up (the heading is unobservable and only fixes the gauge).
class AlignedTruth {
public:
    explicit AlignedTruth(const sim::TrajectorySample& start) {
        const Eigen::Matrix3d r = start.orientation.toRotationMatrix();
        const double heading = std::atan2(r(1, 0), r(0, 0));
        turn = Eigen::AngleAxisd(-heading, Eigen::Vector3d::UnitZ());
    }
    Eigen::Vector3d position(const sim::TrajectorySample& s) const { return turn * s.position; }
    Eigen::Vector3d point(const Eigen::Vector3d& simulatorPoint) const {
        return turn * simulatorPoint;
    }
    Eigen::Vector3d velocity(const sim::TrajectorySample& s) const { return turn * s.velocity; }
    // World to IMU, w first.
    Eigen::Vector4d orientation(const sim::TrajectorySample& s) const {
        sim::TrajectorySample aligned = s;
        aligned.orientation = turn * s.orientation;
        return sim::engineQuaternion(aligned);
    }

private:
    Eigen::Quaterniond turn;
};

class Run : private UpdateBuffers {
public:
    explicit Run(const RunConfig& config)
        : config(config),
          sequence(sim::createSequence(sequenceConfig(config))),
          parameters(runParameters(config, sequence->config().imu)),
          rig(sequence->config().cameras),
          ekf(odometry::EKF::create(parameters)),
          trail(parameters),
          update(odometry::VisualUpdate::create(parameters)),
          tracker(config.maxTracks, config.stereo, config.mismatchRate,
                  sim::deriveSeed(config.seed, 77)) {}

    const odometry::Parameters& getParameters() const { return parameters; }
    odometry::EKF& filter() { return *ekf; }
    odometry::CameraTrail& cameraTrail() { return trail; }
    odometry::VisualUpdate& visualUpdate() { return *update; }
    const std::vector<tracker::Frame*>& frames() const { return rig.frames(); }
    const sim::Sequence& simulation() const { return *sequence; }
    const SimulatedTracker& simulatedTracker() const { return tracker; }
    // The filter's world (valid once run() has started).
    const AlignedTruth& alignedTruth() const { return *aligned; }

    RunResult run() {
        RunResult result;
        const odometry::ParametersOdometry& o = parameters.odometry;
        const std::vector<sim::ImuSample>& samples = sequence->imuSamples();
        const sim::Trajectory& trajectory = sequence->trajectory();
        const sim::TrajectorySample start = trajectory.evaluate(samples.front().time);
        aligned = std::make_unique<AlignedTruth>(start);
        ekf->initializeAtRest(aligned->position(start), aligned->orientation(start), false);
        result.initial = deviations(*ekf, o.noiseScale);

        const int frameCount = sequence->frameCount();
        int frame = 0;
        Eigen::Vector3d previousPosition = start.position;
        double squaredErrors = 0;
        int inside = 0, insideAxes = 0;
        for (const sim::ImuSample& sample : samples) {
            ekf->setStationary(trajectory.isStationary(sample.time));
            ekf->predict(sample.time, sample.gyroscope, sample.accelerometer);
            ekf->normalizeQuaternions(true);
            if (o.useStartupZeroVelocity)
                ekf->applyStartupZeroVelocity();
            if (frame >= frameCount || std::abs(sequence->captureTime(frame) - sample.time) > 1e-9)
                continue;
            const sim::FrameTruth truth = sequence->frameTruth(frame);
            FrameRecord record = processFrame(truth, frame, result);
            const sim::TrajectorySample& now = truth.imu;
            result.pathLength += (now.position - previousPosition).norm();
            previousPosition = now.position;
            record.positionError = ekf->getPosition() - aligned->position(now);
            const double s = 1 / (o.noiseScale * o.noiseScale);
            record.positionCovariance = s * ekf->getPositionCovariance();
            record.orientationError =
                angleBetween(ekf->getOrientation(), aligned->orientation(now));
            squaredErrors += record.positionError.squaredNorm();
            const Eigen::Vector3d e = record.positionError;
            if (e.dot(record.positionCovariance.ldlt().solve(e)) <= 14.16)
                ++inside;
            if ((e.array().abs() <= 3 * record.positionCovariance.diagonal().array().sqrt()).all())
                ++insideAxes;
            result.frames.push_back(record);
            ++frame;
        }
        const double count = std::max<double>(1, static_cast<double>(result.frames.size()));
        result.ate = std::sqrt(squaredErrors / count);
        result.finalError = result.frames.empty() ? 0 : result.frames.back().positionError.norm();
        result.inside3Sigma = inside / count;
        result.insideAxis3Sigma = insideAxes / count;
        result.final = deviations(*ekf, o.noiseScale);
        {
            const Eigen::MatrixXd& P = ekf->getCovariance();
            const odometry::EkfStateLayout& l = ekf->getStateLayout();
            const double s = 1 / (o.noiseScale * o.noiseScale);
            const sim::ImuSample& last = samples.back();
            const sim::TrajectorySample t = trajectory.evaluate(last.time);
            const auto z = [&](const Eigen::Vector3d& e, int offset) {
                return (e.array().abs() / (s * P.diagonal().segment<3>(offset).array()).sqrt())
                    .maxCoeff();
            };
            result.velocityZ = z(ekf->getVelocity() - aligned->velocity(t), l.vel);
            result.gyroscopeBiasZ = z(ekf->getGyroscopeBias() - last.gyroscopeBias, l.bga);
            result.accelerometerBiasZ =
                z(ekf->getAccelerometerBias() - last.accelerometerBias, l.baa);
        }
        result.bins = update->getStatistics().cumulative;
        result.visited = update->getStatistics().totalVisited;
        result.finalState = ekf->getState();
        result.finalCovariance = ekf->getCovariance();
        return result;
    }

private:
    // True parallax (degrees) of a track over the trail frames holding it: the
    // largest angle at its landmark between the newest camera centre and
    // another; negative for an outlier.
    double trueParallax(int trackId) const {
        const int landmark = tracker.landmark(trackId);
        if (landmark < 0 || landmark >= sim::kOutlierIdBase)
            return -1;
        const Eigen::Vector3d& X =
            sequence->landmarks().at(static_cast<std::size_t>(landmark)).position;
        const Eigen::Vector3d newest = X - centres.at(trail.getFrameNumber(0));
        double largest = 0;
        for (int i = 1; i < trail.getFrameCount(); ++i) {
            if (!trail.findObservation(i, trackId))
                continue;
            const Eigen::Vector3d other = X - centres.at(trail.getFrameNumber(i));
            largest = std::max(largest, std::atan2(newest.cross(other).norm(), newest.dot(other)));
        }
        return largest * 180 / M_PI;
    }

    FrameRecord processFrame(const sim::FrameTruth& truth, int frame, RunResult& result) {
        const odometry::ParametersOdometry& o = parameters.odometry;
        FrameRecord record;
        record.time = truth.captureTime;
        // The trail's newest frame is filled now; it was appended (and numbered)
        // at the end of the previous frame.
        centres[trail.getFrameNumber(0)] = truth.cameras[0].worldFromCamera.translation();
        tracker.track(truth, features);

        const bool stationaryFullTrail =
            ekf->isStationary() && trail.getFrameCount() >= o.cameraTrailLength + 1;
        if (!stationaryFullTrail) {
            odometry::addTrackerOutputToTrail(trail, features, output, candidates, rig.frames(),
                                              parameters, nullptr);
            if (config.withholdLowParallax) {
                const auto end =
                    std::remove_if(candidates.begin(), candidates.end(), [&](std::uint64_t k) {
                        const double parallax = trueParallax(features[k].id);
                        return parallax >= 0 && parallax < config.lowParallaxDegrees;
                    });
                result.parallax.withheld += static_cast<int>(candidates.end() - end);
                candidates.erase(end, candidates.end());
            }
            record.candidates = static_cast<int>(candidates.size());
            const auto begin = std::chrono::steady_clock::now();
            const double cpuBegin = threadCpuSeconds();
            update->update(*ekf, trail, nullptr, rig.frames(), features, slamPoints, slamIndex,
                           pointFeatures, true, true, candidates, updateResult, nullptr);
            record.updateCpuSeconds = threadCpuSeconds() - cpuBegin;
            record.updateSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            if (config.afterUpdate)
                config.afterUpdate(updateResult);
            if (config.afterVisualUpdate)
                config.afterVisualUpdate(*this, truth);
            record.updated = true;
            record.processed = updateResult.processedCount;
            record.accepted = updateResult.acceptedCount;
            record.rejected = static_cast<int>(updateResult.rejectedTrackIds.size());
            countParallax(result);
            if (config.dropUsedTracks) {
                for (std::uint64_t k : updateResult.usedTrackIndices)
                    tracker.removeTrack(features[k].id);
            }
            for (std::uint64_t k : updateResult.usedTrackIndices) {
                if (tracker.isOutlier(features[k].id))
                    ++result.outlierUpdatesAccepted;
            }
            for (std::int32_t id : updateResult.rejectedTrackIds) {
                if (tracker.isOutlier(id))
                    ++result.outlierRejections;
                tracker.removeTrack(id);
                rejectedIds.insert(id);
            }
            result.maxAcceptedPerFrame = std::max(result.maxAcceptedPerFrame, record.accepted);
            result.maxRejectedPerFrame = std::max(result.maxRejectedPerFrame, record.rejected);
            const int removed = trail.addFrame(frame + 1, truth.captureTime, truth.timestamp);
            ekf->augmentPoseTrail(removed - 1);
        }
        record.triangulated = triangulatedThisFrame;
        result.maxTriangulatedPerFrame =
            std::max(result.maxTriangulatedPerFrame, record.triangulated);
        return record;
    }

    // What the update did with the triangulated tracks of this frame, by true
    // parallax, from its point output (status 1 triangulated, 4 gate-rejected)
    // and its list of used tracks.
    void countParallax(RunResult& result) {
        std::set<std::int32_t> used;
        for (std::uint64_t k : updateResult.usedTrackIndices)
            used.insert(features.at(k).id);
        triangulatedThisFrame = 0;
        for (const odometry::PointFeature& p : pointFeatures) {
            if (p.status != 1 && p.status != 4)
                continue;
            if (rejectedIds.count(p.id))
                ++result.blacklistedReturns;
            ++result.parallax.succeeded;
            const bool accepted = used.count(p.id) > 0;
            if (accepted)
                ++result.parallax.accepted;
            const double parallax = trueParallax(p.id);
            if (parallax < 0 || parallax >= config.lowParallaxDegrees)
                continue;
            ++result.parallax.lowSucceeded;
            const int landmark = tracker.landmark(p.id);
            const Eigen::Vector3d& X =
                sequence->landmarks().at(static_cast<std::size_t>(landmark)).position;
            const Eigen::Vector3d c = centres.at(trail.getFrameNumber(0));
            const bool wrong =
                std::abs((p.position - c).norm() - (X - c).norm()) > 0.5 * (X - c).norm();
            if (wrong)
                ++result.parallax.lowWrongDepth;
            if (accepted) {
                ++result.parallax.lowAccepted;
                if (wrong)
                    ++result.parallax.lowWrongAccepted;
            }
        }
        // Every triangulation attempt counts towards the per-frame limit; the
        // located tracks (none here: no state or SLAM points) do not.
        triangulatedThisFrame = updateResult.processedCount;
    }

    RunConfig config;
    std::unique_ptr<sim::Sequence> sequence;
    odometry::Parameters parameters;
    EngineRig rig;
    std::unique_ptr<odometry::EKF> ekf;
    odometry::CameraTrail trail;
    std::unique_ptr<odometry::VisualUpdate> update;
    SimulatedTracker tracker;
    std::unique_ptr<AlignedTruth> aligned;
    std::map<int, Eigen::Vector3d> centres;  // trail frame number → true first-camera centre
    std::set<std::int32_t> rejectedIds;
    int triangulatedThisFrame = 0;
};

}  // namespace sim_odometry

#endif
