/*
 * Runs a calibration through a wrapper around the tool's phases and turns the state it captures
 * into figures and tables. runCalibration clears the cache, expresses the IMU truth in the
 * calibration's frame, builds TimedPhases around the run's RunResult and calls the calibration
 * entry with standard output sent to a log. During that call the wrapper forwards each phase to
 * the real implementation, adds up times and iterations, and copies out the visual state. Once it
 * returns, reprojectionRms and measureAgainstTruth work on those copies, so they depend on the
 * visual calibration having been captured. The two print functions read nothing but finished
 * results.
 */
#include "tools/calibration_bench/bench_runs.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "rigcal/imu_calibration.hpp"
#include "rigcal/optimization/poses_optimize.hpp"
#include "rigcal/optimization/spline_optimize.hpp"
#include "tavirel/calibration/calibration_phases.hpp"
#include "tavirel/calibration/run.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "util/error.hpp"

namespace calibration_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time, so work spread over several threads counts once, and the steady clock keeps
// it unaffected by changes of the system time.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The build's phases, timed by stage; the final visual state is copied into
// the result when the run asks for the calibration.
class TimedPhases : public tavirel::calibration::CalibrationPhases {
public:
    // `truthTic`: each camera's T_i_c in the calibration's terms (empty
    // without an IMU).
    TimedPhases(RunResult& result, const RunOptions& options, std::vector<rigcal::SE3> truthTic)
        : inner(tavirel::calibration::createCalibrationPhases()),
          result(result),
          runOptions(options),
          truthTic(std::move(truthTic)) {}

    // The order of these stamps later serves as the frame index into the dataset's truth corners.
    void attachDataset(rigcal::CamCalibState& state,
                       std::shared_ptr<rigcal::VioDataset> dataset) override {
        // Has to come before the move below, which leaves the pointer empty.
        result.frameTimes = dataset->imageTimestamps();
        inner->attachDataset(state, std::move(dataset));
    }
    // The time covers whichever happens, loading cached corners or detecting them, so with a kept
    // cache it is no measure of the detector.
    std::uint64_t loadOrDetectCorners(rigcal::CamCalibState& state) override {
        return timed(result.detectionSeconds, [&] { return inner->loadOrDetectCorners(state); });
    }
    // This stage, the frame poses and the initial extrinsics add to the same total. The lambda
    // returns a dummy 0 because timed() stores the result in a variable, which a void call cannot
    // give.
    void initCamIntrinsics(rigcal::CamCalibState& state) override {
        timed(result.initSeconds, [&] {
            inner->initCamIntrinsics(state);
            return 0;
        });
    }
    void initFramePoses(rigcal::CamCalibState& state) override {
        timed(result.initSeconds, [&] {
            inner->initFramePoses(state);
            return 0;
        });
    }
    void estimateInitialExtrinsics(rigcal::CamCalibState& state) override {
        timed(result.initSeconds, [&] {
            inner->estimateInitialExtrinsics(state);
            return 0;
        });
    }
    // The setup counts towards the optimisation time but not towards the iterations, so time
    // divided by iterations slightly exceeds the cost of a step.
    void initializeOptimization(rigcal::CamCalibState& state) override {
        timed(result.optimisationSeconds, [&] {
            inner->initializeOptimization(state);
            return 0;
        });
    }
    // One call is one iteration of the visual phase.
    bool optimizeStep(rigcal::CamCalibState& state, const rigcal::CamCalibStepOptions& options,
                      bool verbose, const std::string& label) override {
        ++result.iterations;
        const bool converged = timed(result.optimisationSeconds, [&] {
            return inner->optimizeStep(state, options, verbose, label);
        });
        // Overwritten at each step, so the value left at the end is that of the last one.
        result.converged = converged;
        return converged;
    }
    // Besides passing the calibration on, takes the snapshot that the figures are computed from.
    // If this is never reached with a calibration and an optimizer, the result's intrinsics stay
    // empty and runCalibration throws.
    std::shared_ptr<rigcal::Calibration<double>> visualCalibration(
        const rigcal::CamCalibState& state) override {
        const std::shared_ptr<rigcal::Calibration<double>> calibration =
            inner->visualCalibration(state);
        // The state is copied by value, since the result is read after the run has ended; a later
        // call replaces the earlier snapshot.
        if (calibration && state.optimizer) {
            result.calibration = *calibration;
            result.framePoses = state.optimizer->frame_poses;
            result.corners = state.detected_corners;
            result.targetPoints = state.pattern->corner_positions;
        }
        return calibration;
    }

    // The camera–IMU stages, all in one time.
    void setupSplineOptimization(rigcal::CamImuCalibState& state,
                                 const rigcal::Calibration<double>& calibration) override {
        timed(result.camImuSeconds, [&] {
            inner->setupSplineOptimization(state, calibration);
            return 0;
        });
    }
    // Lets the real phase make its guess, replaces the rotation if the run asks for a chosen
    // starting error, and records how far the start is from the truth. The work after the timed
    // call does not count in the stage's time.
    void initCamImuTransform(rigcal::CamImuCalibState& state, bool printInfo) override {
        timed(result.camImuSeconds, [&] {
            inner->initCamImuTransform(state, printInfo);
            return 0;
        });
        if (!state.spline_optimizer || !state.spline_optimizer->calib)
            return;
        // A reference into the optimizer's own calibration, so the changes below are what the
        // iterations start from.
        std::vector<rigcal::SE3>& tic = state.spline_optimizer->calib->T_imu_cam;
        if (runOptions.startOffDegrees != 0.0 && !tic.empty() && !truthTic.empty()) {
            // The whole rig turned about the IMU so that camera 0 sits the
            // angle off its true rotation, the cameras' relative poses kept.
            const rigcal::SO3 off = rigcal::SO3::exp(Eigen::Vector3d(1.0, -2.0, 0.5).normalized() *
                                                     (runOptions.startOffDegrees * M_PI / 180.0));
            // Chosen so that turn · tic[0] = off · truth[0]. With startOffDegrees = 10, camera 0
            // starts exactly 10 degrees from its true rotation, however good the guess was.
            const rigcal::SO3 turn = off * truthTic[0].so3() * tic[0].so3().inverse();
            // Rotation and translation are both turned, so (turn · T0)⁻¹ · (turn · T1) = T0⁻¹ · T1
            // and the stereo geometry found by the visual phase is unchanged. Turning the
            // rotations alone would break it.
            for (rigcal::SE3& t : tic)
                t = rigcal::SE3(turn * t.so3(), turn * t.translation());
        }
        // Measured after the optional turn, so it describes the start really used. The worst
        // camera counts, and without any truth the figure stays 0.
        for (std::size_t i = 0; i < tic.size() && i < truthTic.size(); ++i)
            result.guessDegrees =
                std::max(result.guessDegrees,
                         (truthTic[i].so3().inverse() * tic[i].so3()).log().norm() * 180.0 / M_PI);
    }
    void initializeOptimization(rigcal::CamImuCalibState& state, std::int32_t first,
                                std::int32_t last) override {
        timed(result.camImuSeconds, [&] {
            inner->initializeOptimization(state, first, last);
            return 0;
        });
    }
    bool optimizeStep(rigcal::CamImuCalibState& state, const rigcal::CamImuStepOptions& options,
                      bool verbose, const std::string& label) override {
        ++result.camImuIterations;
        // A local time, because the step goes into two totals: the whole camera–IMU phase and the
        // iterations alone, from which the tables derive the seconds per iteration.
        double seconds = 0.0;
        const bool converged =
            timed(seconds, [&] { return inner->optimizeStep(state, options, verbose, label); });
        result.camImuSeconds += seconds;
        result.camImuStepSeconds += seconds;
        // Read again after each step, so the last step's gravity and status remain. The
        // convergence figure comes from the optimizer's status, while the returned flag goes to
        // the caller untouched.
        if (state.spline_optimizer) {
            gravity = state.spline_optimizer->g;
            result.camImuConverged =
                state.spline_optimizer->last_status == rigcal::LmStepStatus::kConverged;
        }
        return converged;
    }
    std::shared_ptr<rigcal::Calibration<double>> camImuCalibration(
        const rigcal::CamImuCalibState& state) override {
        std::shared_ptr<rigcal::Calibration<double>> calibration = inner->camImuCalibration(state);
        // Shares ownership instead of copying, which keeps the calibration alive for
        // runCalibration after the phase's state is gone. It stays null if this stage is never
        // reached, and runCalibration checks for that.
        camImu = calibration;
        return calibration;
    }

    // The camera–IMU phase's calibration and last gravity, when it ran.
    std::shared_ptr<rigcal::Calibration<double>> camImu;
    // Stays zero if no step ran; the gravity error would then equal the true magnitude.
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero();

private:
    // Adds to the total instead of setting it, so stages that share a total or run repeatedly
    // accumulate. When f throws, nothing is added.
    template <class F>
    static std::invoke_result_t<F> timed(double& seconds, F f) {
        const Clock::time_point start = Clock::now();
        auto value = f();
        seconds += secondsSince(start);
        return value;
    }

    std::unique_ptr<tavirel::calibration::CalibrationPhases> inner;
    // The result and the options are held by reference and must outlive this object. In
    // runCalibration the result is declared before the phases, and the options belong to the
    // caller.
    RunResult& result;
    const RunOptions& runOptions;
    std::vector<rigcal::SE3> truthTic;
};

// The rotation R from the IMU's own frame into the frame in which the
// accelerometer's scale matrix comes out lower triangular: the calibrated
// reading (I + S)·m must be R·A⁻¹·(m − b) for the sensor model m = A·f + b,
// so R·A⁻¹ is lower triangular, and Rᵀ is the orthogonal factor of A⁻¹ = Q·L
// (Gram–Schmidt from the last column).
Eigen::Matrix3d accelerometerFrame(const Eigen::Matrix3d& accelMatrix) {
    // The matrix must be invertible.
    const Eigen::Matrix3d a = accelMatrix.inverse();
    Eigen::Matrix3d q;
    // The last column comes first because the last column of a lower triangular L has a single
    // nonzero entry, so that column of A⁻¹ is a plain multiple of Q's last axis. Column 1 then
    // mixes two axes and column 0 all three. Example: if A⁻¹ is the identity but for 0.01 in row
    // 1, column 2, this axis becomes (0, 0.01, 1) normalised, and the frame is turned by about
    // 0.57 degrees about x.
    q.col(2) = a.col(2).normalized();
    q.col(1) = (a.col(1) - q.col(2).dot(a.col(1)) * q.col(2)).normalized();
    q.col(0) = (a.col(0) - q.col(1).dot(a.col(0)) * q.col(1) - q.col(2).dot(a.col(0)) * q.col(2))
                   .normalized();
    // Normalising makes L's diagonal positive, so for an A with positive determinant Q is a proper
    // rotation and its transpose can be turned into an SO3 by the caller.
    return q.transpose();
}

// Standard output into a file for the life of the object.
class StdoutToFile {
public:
    // Works on the file descriptor, not on a stream object, so whatever the process writes to
    // standard output lands in the file. The flush comes first so that text buffered earlier still
    // goes to the old destination.
    explicit StdoutToFile(const std::string& path) {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (saved < 0 || !file)
            util::throwError("cannot redirect the run's output to %s", path.c_str());
        // Standard output now has its own duplicate of the descriptor, so closing the FILE below
        // leaves the log open.
        dup2(fileno(file), STDOUT_FILENO);
        std::fclose(file);
    }
    // The flush must precede the dup2, or the tail of the run's buffered output would appear on
    // the restored output instead of in the log. As a destructor it also runs when the calibration
    // throws.
    ~StdoutToFile() {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

private:
    int saved = -1;
};

// A file that cannot be opened gives an empty string, not an error.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Fills the truth figures from the captured visual state in three parts: intrinsics and rig,
// detected corners against exact ones, and exact corners against the estimate's projection. The
// second part judges the detector alone, the third the calibration without the detector's noise in
// the reference pixels.
void measureAgainstTruth(const BenchDataset& dataset, RunResult& r) {
    const rigcal::Calibration<double>& estimate = r.calibration;
    const rigcal::Calibration<double>& truth = dataset.truth;
    const std::size_t cameras = std::min(estimate.intrinsics.size(), truth.intrinsics.size());
    for (std::size_t c = 0; c < cameras; ++c) {
        // Just the first four entries, fx, fy, cx and cy, are compared.
        const Eigen::VectorXd e = estimate.intrinsics[c].intrinsicsVector();
        const Eigen::VectorXd t = truth.intrinsics[c].intrinsicsVector();
        // Relative, and the worst camera wins: 402 estimated for a true 400 gives 0.005, which the
        // table shows as 0.5 %.
        r.fxError = std::max(r.fxError, std::abs(e[0] - t[0]) / t[0]);
        r.fyError = std::max(r.fyError, std::abs(e[1] - t[1]) / t[1]);
        r.cxError = std::max(r.cxError, std::abs(e[2] - t[2]));
        r.cyError = std::max(r.cyError, std::abs(e[3] - t[3]));
    }
    if (cameras > 1) {
        // Camera 1 seen from camera 0. The common reference frame cancels, so the estimate and the
        // truth may use different ones.
        const rigcal::SE3 e = estimate.T_imu_cam[0].inverse() * estimate.T_imu_cam[1];
        const rigcal::SE3 t = truth.T_imu_cam[0].inverse() * truth.T_imu_cam[1];
        r.rigMillimetres = 1000.0 * (e.translation() - t.translation()).norm();
        r.rigDegrees = (t.so3().inverse() * e.so3()).log().norm() * 180.0 / M_PI;
    }

    // Frames of the dataset in order; the truth has one entry per frame.
    double detected = 0.0, reprojected = 0.0;
    // Sums for a least-squares fit of one scale s, displacement ≈ s · radius, whose solution is Σ
    // d·r / Σ r·r. A corner 100 px from the principal point and detected 0.1 px too far inwards
    // adds −10 and 10000, giving s = −0.001.
    double radialAlong = 0.0, radialSquared = 0.0;
    std::size_t reprojectedCount = 0;
    for (const auto& entry : r.corners) {
        // Corners are keyed by time stamp and the truth by position, so the stamp is turned into
        // an index. A stamp not found yields frameTimes.size(), which the check below skips as the
        // truth has one entry per frame.
        const auto it = std::find(r.frameTimes.begin(), r.frameTimes.end(), entry.first.frame_time);
        const std::size_t frame = static_cast<std::size_t>(it - r.frameTimes.begin());
        if (frame >= dataset.truthCorners.size())
            continue;
        const auto& exact = dataset.truthCorners[frame].at(entry.first.camera_index);
        for (std::size_t i = 0; i < entry.second.corners.size(); ++i) {
            const auto corner = exact.find(entry.second.corner_ids[i]);
            // A detected id without an exact pixel has nothing to be compared with and is left out
            // of the count too.
            if (corner == exact.end())
                continue;
            detected += (entry.second.corners[i] - corner->second).squaredNorm();
            ++r.detectedMatched;
            const std::size_t c = entry.first.camera_index;
            if (c < truth.intrinsics.size()) {
                const Eigen::VectorXd k = truth.intrinsics[c].intrinsicsVector();
                const Eigen::Vector2d radius = corner->second - Eigen::Vector2d(k[2], k[3]);
                radialAlong += (entry.second.corners[i] - corner->second).dot(radius);
                radialSquared += radius.squaredNorm();
            }
        }
    }
    rigcal::Pixels pixels;
    std::vector<bool> valid;
    // Goes over the exact corners, including those the detector missed. Frames that never got a
    // pose are skipped.
    for (std::size_t frame = 0; frame < r.frameTimes.size() && frame < dataset.truthCorners.size();
         ++frame) {
        const auto pose = r.framePoses.find(r.frameTimes[frame]);
        if (pose == r.framePoses.end())
            continue;
        for (std::size_t c = 0; c < estimate.intrinsics.size(); ++c) {
            // Pose times T_imu_cam is the camera's pose in the target's frame; its inverse brings
            // target points into the camera. The pixels come back in target order, so a corner id
            // is an index.
            estimate.intrinsics[c].projectPoints(
                r.targetPoints, (pose->second * estimate.T_imu_cam[c]).inverse().matrix(), pixels,
                valid);
            for (const auto& corner : dataset.truthCorners[frame][c]) {
                // Points the model flags invalid are dropped here, whereas reprojectionRms keeps
                // them.
                if (!valid[static_cast<std::size_t>(corner.first)])
                    continue;
                reprojected +=
                    (pixels[static_cast<std::size_t>(corner.first)] - corner.second).squaredNorm();
                ++reprojectedCount;
            }
        }
    }
    // The floor of 1 on the divisor makes the figure 0 instead of NaN when nothing matched.
    r.detectionRms = std::sqrt(detected / std::max<std::size_t>(r.detectedMatched, 1));
    r.detectionScale = radialSquared > 0.0 ? radialAlong / radialSquared : 0.0;
    r.truthRms = std::sqrt(reprojected / std::max<std::size_t>(reprojectedCount, 1));
}

// Keeps a figure that was not measured distinct from a measured zero in the tables.
std::string dash(bool show, const char* format, double value) {
    if (!show)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

double reprojectionRms(const rigcal::Calibration<double>& calibration,
                       const rigcal::FramePoses& poses, const rigcal::CornerMap& corners,
                       const rigcal::HomogeneousPoints& target, std::size_t& count,
                       std::size_t* outsideValid) {
    double sum = 0.0;
    // Both counters are outputs that start afresh on each call; the second may be null.
    count = 0;
    if (outsideValid)
        *outsideValid = 0;
    rigcal::Pixels pixels;
    std::vector<bool> valid;
    for (const auto& entry : corners) {
        const auto pose = poses.find(entry.first.frame_time);
        if (pose == poses.end() || entry.first.camera_index >= calibration.intrinsics.size())
            continue;
        const std::size_t c = entry.first.camera_index;
        // The whole target is projected once per image and the detected corners are then picked
        // out by id.
        calibration.intrinsics[c].projectPoints(
            target, (pose->second * calibration.T_imu_cam[c]).inverse().matrix(), pixels, valid);
        for (std::size_t i = 0; i < entry.second.corners.size(); ++i) {
            const std::size_t id = static_cast<std::size_t>(entry.second.corner_ids[i]);
            // Every corner counts, as in OpenCV's figure: a corner that the
            // model flags outside its valid field (the radius limit of the
            // radial-tangential lens) still has its pixel and its residual.
            if (!pixels[id].allFinite())
                continue;
            // Counted but still summed below, so the number tells how much of the RMS comes from
            // corners outside the valid field.
            if (!valid[id] && outsideValid)
                ++*outsideValid;
            sum += (pixels[id] - entry.second.corners[i]).squaredNorm();
            ++count;
        }
    }
    // Divides by corners, not by coordinates: residuals (0.3, 0.4) and (0, 0) give sqrt(0.25 / 2)
    // ≈ 0.354 px.
    return std::sqrt(sum / std::max<std::size_t>(count, 1));
}

// The order matters: the cache is cleared before the run, the phases object exists before the
// entry is called, and the figures are computed after the run has filled the result.
RunResult runCalibration(const BenchDataset& dataset, const std::string& camModel,
                         const std::string& cacheFolder, const RunOptions& options) {
    const Clock::time_point started = Clock::now();
    RunResult result;
    result.dataset = dataset.name;
    result.camModel = camModel;
    result.cameras = dataset.cameras;
    if (!options.keepCache)
        std::filesystem::remove_all(cacheFolder);
    // The truth in the calibration's terms.
    const Eigen::Matrix3d frame = options.optImuScale ? accelerometerFrame(dataset.truthAccelMatrix)
                                                      : Eigen::Matrix3d::Identity();
    // Identity unless the IMU scale is estimated; then T_i_c, biases and scales are all compared
    // in this turned frame.
    const rigcal::SO3 frameRotation = rigcal::SO3::fromMatrix(frame);
    std::vector<rigcal::SE3> truthTic;
    for (const rigcal::SE3& t : dataset.truthTic)
        truthTic.emplace_back(frameRotation * t.so3(), frameRotation * t.translation());
    tavirel::calibration::Args args;
    args.dataset_path = dataset.path;
    args.cam_model = camModel;
    args.pattern_type = dataset.patternType;
    args.tag_size = dataset.tagSize;
    args.cache_path = cacheFolder;
    args.visual_only = !dataset.camImu;
    args.opt_cam_time_offset = dataset.camImu;
    args.opt_imu_scale = options.optImuScale;
    args.max_iter_imu = options.maxIterImu;
    // NaN marks an option as not given and leaves the default in Args. It needs isnan, as NaN
    // compares unequal even to itself.
    if (!std::isnan(options.accelNoiseStd))
        args.accel_noise_std = options.accelNoiseStd;
    if (!std::isnan(options.gyroNoiseStd))
        args.gyro_noise_std = options.gyroNoiseStd;
    TimedPhases phases(result, options, truthTic);
    // Beside the cache folder, not inside it, so clearing the cache does not delete the log.
    const std::string logPath = cacheFolder + ".log";
    std::int32_t code = -1;
    {
        // The scope ends the redirection before the log is read, so its last lines have been
        // flushed to the file by then.
        StdoutToFile redirect(logPath);
        code = tavirel::calibration::run(args, phases);
    }
    // Taken before the figures are computed, so it covers the run and its setup but not the
    // evaluation.
    result.totalSeconds = secondsSince(started);
    result.log = readText(logPath);
    if (code != tavirel::calibration::kRunDone)
        util::throwError("the calibration of %s ended with %d (see %s)", dataset.name.c_str(), code,
                         logPath.c_str());
    if (result.calibration.intrinsics.empty())
        util::throwError("the calibration of %s left no calibration", dataset.name.c_str());
    result.frames = result.frameTimes.size();
    result.posedFrames = result.framePoses.size();
    result.reprojectionRms =
        reprojectionRms(result.calibration, result.framePoses, result.corners, result.targetPoints,
                        result.residuals, &result.outsideValid);
    result.hasTruth = dataset.hasTruth;
    if (dataset.hasTruth)
        measureAgainstTruth(dataset, result);
    if (dataset.camImu) {
        if (!phases.camImu)
            util::throwError("the camera-IMU calibration of %s left no calibration",
                             dataset.name.c_str());
        result.camImu = true;
        const rigcal::Calibration<double>& c = *phases.camImu;
        // The worst camera counts, and translation and rotation may come from different cameras.
        for (std::size_t i = 0; i < c.T_imu_cam.size() && i < truthTic.size(); ++i) {
            const rigcal::SE3& truth = truthTic[i];
            result.ticMillimetres =
                std::max(result.ticMillimetres,
                         1000.0 * (c.T_imu_cam[i].translation() - truth.translation()).norm());
            result.ticDegrees = std::max(
                result.ticDegrees,
                (truth.so3().inverse() * c.T_imu_cam[i].so3()).log().norm() * 180.0 / M_PI);
        }
        // Nanoseconds to milliseconds: 5,000,000 ns becomes 5 ms.
        result.timeOffsetErrorMs =
            std::abs(static_cast<double>(c.cam_time_offset_ns) * 1e-6 - dataset.truthTimeOffsetMs);
        // Magnitudes alone are compared, so the direction of gravity in the estimate's world frame
        // has no influence.
        result.gravityError = std::abs(phases.gravity.norm() - dataset.truthGravity);

        result.accelFrameDegrees = frameRotation.log().norm() * 180.0 / M_PI;
        // From raw = A · f + b, the ideal correction is R · A⁻¹ · raw − R · A⁻¹ · b, so I + S is
        // compared with R · A⁻¹ and the bias with R · A⁻¹ · b. For A = 1.01 · I, b = 0.1 and no
        // turn, the true S is about −0.0099 and the true bias about 0.099. The gyroscope uses the
        // same R, since both sensors share one frame.
        const Eigen::Matrix3d gyroTruth = frame * dataset.truthGyroMatrix.inverse();
        const Eigen::Matrix3d accelTruth = frame * dataset.truthAccelMatrix.inverse();
        // The first three entries are the bias; the scale matrix is built from the same parameter
        // vector below.
        result.gyroBiasError =
            (c.calib_gyro_bias.head<3>() - gyroTruth * dataset.truthGyroBias).norm();
        result.accelBiasError =
            (c.calib_accel_bias.head<3>() - accelTruth * dataset.truthAccelBias).norm();
        const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
        // The largest absolute entry, so an off-diagonal misalignment counts as much as a scale
        // error on the diagonal.
        result.gyroScaleError = (identity + rigcal::gyroScaleMatrix(c.calib_gyro_bias) - gyroTruth)
                                    .cwiseAbs()
                                    .maxCoeff();
        result.accelScaleError =
            (identity + rigcal::accelScaleMatrix(c.calib_accel_bias) - accelTruth)
                .cwiseAbs()
                .maxCoeff();
    }
    return result;
}

// Truth columns show a dash for datasets without truth. The column widths are repeated in the
// heading and row formats and have to change together.
void printTable(const std::vector<RunResult>& runs) {
    std::printf("\n%-24s %-16s %3s %7s %5s %8s %8s %7s %7s %8s %8s %8s %8s %7s %7s %7s %7s %7s\n",
                "dataset", "model", "cam", "frames", "iter", "fx %", "fy %", "cx px", "cy px",
                "rms px", "det px", "det sc %", "true px", "rig mm", "rig deg", "det s", "init s",
                "opt s");
    for (const RunResult& r : runs) {
        char frames[16];
        std::snprintf(frames, sizeof frames, "%zu/%zu", r.posedFrames, r.frames);
        const bool t = r.hasTruth;
        // The rig figures need a second camera; for a single one they were never computed.
        const bool rig = t && r.cameras > 1;
        std::printf(
            "%-24s %-16s %3d %7s %4d%s %8s %8s %7s %7s %8.4f %8s %8s %8s %7s %7s %7.2f %7.2f "
            "%7.2f\n",
            r.dataset.c_str(), r.camModel.c_str(), r.cameras, frames, r.iterations,
            r.converged ? " " : "*", dash(t, "%.4f", 100.0 * r.fxError).c_str(),
            dash(t, "%.4f", 100.0 * r.fyError).c_str(), dash(t, "%.3f", r.cxError).c_str(),
            dash(t, "%.3f", r.cyError).c_str(), r.reprojectionRms,
            dash(t, "%.4f", r.detectionRms).c_str(),
            dash(t, "%+.4f", 100.0 * r.detectionScale).c_str(), dash(t, "%.4f", r.truthRms).c_str(),
            dash(rig, "%.3f", r.rigMillimetres).c_str(), dash(rig, "%.4f", r.rigDegrees).c_str(),
            r.detectionSeconds, r.initSeconds, r.optimisationSeconds);
    }
    std::printf(
        "frames: posed/all; iter: Levenberg-Marquardt iterations (* not converged); fx, fy: "
        "worst camera's error relative to the truth; cx, cy: worst error; rms: reprojection "
        "(root mean square of the residual norms); det: detected corners against the true ones; "
        "det sc: their radial scale about the true principal point; "
        "true: true corners against the estimate's projection; rig: camera 1 against camera 0; "
        "times by stage: detection, initial intrinsics, poses and extrinsics, optimisation.\n");

    // Without a camera–IMU run the second table and its legend are left out entirely.
    if (std::none_of(runs.begin(), runs.end(), [](const RunResult& r) { return r.camImu; }))
        return;
    std::printf("\n%-24s %-16s %5s %8s %8s %9s %10s %8s %8s %8s %8s\n", "camera-IMU", "model",
                "iter", "T_i_c mm", "T_i_c °", "offset ms", "|g| m/s^2", "guess °", "total s",
                "cam-imu s", "s/iter");
    for (const RunResult& r : runs) {
        if (!r.camImu)
            continue;
        std::printf("%-24s %-16s %4d%s %8.3f %8.4f %9.4f %10.5f %8.3f %8.2f %8.2f %8.3f\n",
                    r.dataset.c_str(), r.camModel.c_str(), r.camImuIterations,
                    r.camImuConverged ? " " : "*", r.ticMillimetres, r.ticDegrees,
                    r.timeOffsetErrorMs, r.gravityError, r.guessDegrees, r.totalSeconds,
                    r.camImuSeconds, r.camImuStepSeconds / std::max(r.camImuIterations, 1));
    }
    std::printf(
        "iter: camera-IMU Levenberg-Marquardt iterations (* not converged); T_i_c: worst camera's "
        "translation and rotation error; offset: camera time offset error; |g|: gravity "
        "magnitude error; guess: the rotation the iterations started from against the truth; "
        "total: the whole calibration (detection and both phases); cam-imu: the camera-IMU "
        "stages' time; s/iter: one of its iterations.\n");
}

// Unlike printTable it does not filter, so the caller passes runs that had the camera–IMU phase;
// others would show the zero defaults.
void printLongTable(const std::vector<RunResult>& runs, const std::vector<std::string>& labels) {
    std::printf("\n%-16s %5s %7s %7s %8s %9s %9s %9s %9s %8s %8s %7s %8s %7s %7s %8s %7s\n",
                "long camera-IMU", "iter", "guess °", "T_i_c °", "T_i_c mm", "offset ms",
                "|g| m/s^2", "bg rad/s", "ba m/s^2", "Sg", "Sa", "frame °", "total s", "det s",
                "visual s", "cam-imu s", "s/iter");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunResult& r = runs[i];
        // Labels are matched to runs by position, and a run beyond the last label shows its
        // dataset's name. The visual time is initialisation plus optimisation, with detection in
        // its own column.
        std::printf(
            "%-16s %4d%s %7.3f %7.4f %8.3f %9.4f %9.5f %9.6f %9.5f %8.5f %8.5f %7.4f %8.1f %7.1f "
            "%7.1f %8.1f %7.2f\n",
            i < labels.size() ? labels[i].c_str() : r.dataset.c_str(), r.camImuIterations,
            r.camImuConverged ? " " : "*", r.guessDegrees, r.ticDegrees, r.ticMillimetres,
            r.timeOffsetErrorMs, r.gravityError, r.gyroBiasError, r.accelBiasError,
            r.gyroScaleError, r.accelScaleError, r.accelFrameDegrees, r.totalSeconds,
            r.detectionSeconds, r.initSeconds + r.optimisationSeconds, r.camImuSeconds,
            r.camImuStepSeconds / std::max(r.camImuIterations, 1));
    }
    // The limit of 50 is fixed text that matches the default maxIterImu, so changing that default
    // means changing this legend.
    std::printf(
        "iter: camera-IMU iterations (* not converged, limit 50); guess: the start's rotation "
        "against the truth; T_i_c: worst camera; offset: camera time offset error; bg, ba: "
        "gyroscope and accelerometer bias error (norm); Sg, Sa: largest entry of the scale "
        "matrices' error; frame: the accelerometer-aligned frame the truth is measured in, off "
        "the IMU's own; times: the whole calibration, detection, the visual phase, the "
        "camera-IMU phase, one spline iteration.\n");
}

}  // namespace calibration_bench
