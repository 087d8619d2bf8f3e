#ifndef TAVIREL_TESTS_CALIBRATION_VISUAL_PROBLEM_HPP
#define TAVIREL_TESTS_CALIBRATION_VISUAL_PROBLEM_HPP

// A visual calibration problem from the corner generator: the optimiser
// loaded with the observed corners, started from the truth disturbed by
// seeded amounts, and the figures that say how well an estimate recovered the
// truth. Used by the optimiser's tests and the calibration benchmark.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "rigcal/optimization/poses_optimize.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/support/calibration_corners.hpp"
#include "tools/sim/random.hpp"

namespace calibration_test {

// How far the start lies from the truth.
struct StartOffsets {
    double intrinsics = 0.05;                       // relative, every parameter
    double poseTranslation = 0.05;                  // metres
    double poseRotation = 3.0 * M_PI / 180.0;       // radians
    double extrinsicTranslation = 0.02;             // metres, cameras after the first
    double extrinsicRotation = 2.0 * M_PI / 180.0;  // radians
};

inline Eigen::Vector3d randomDirection(sim::Random& random) {
    Eigen::Vector3d v(random.normal(), random.normal(), random.normal());
    return v.normalized();
}

// T moved by exactly `translation` metres and `rotation` radians, in seeded
// directions.
inline rigcal::SE3 disturbed(const rigcal::SE3& T, double translation, double rotation,
                             sim::Random& random) {
    const rigcal::SO3 turn = rigcal::SO3::exp(rotation * randomDirection(random));
    return rigcal::SE3(T.so3() * turn, T.translation() + translation * randomDirection(random));
}

// Every parameter scaled by 1 ± `relative`, the sign seeded.
inline void disturbIntrinsics(rigcal::CameraModelVariant& camera, double relative,
                              sim::Random& random) {
    const Eigen::VectorXd p = camera.intrinsicsVector();
    Eigen::VectorXd step(p.size());
    for (Eigen::Index i = 0; i < p.size(); ++i)
        step[i] = (random.uniform() < 0.5 ? -relative : relative) * p[i];
    camera.applyIncrement(step);
}

// The optimiser holding the observed corners of every image with at least
// `minCorners` of them, started from the disturbed truth; camera 0's
// extrinsics start (and stay) at the truth.
inline std::unique_ptr<rigcal::PosesOptimization> loadProblem(
    const test_support::SimulatedCorners& corners, const StartOffsets& offsets, std::uint64_t seed,
    std::size_t minCorners = 5) {
    sim::Random random(sim::deriveSeed(seed, 77));
    auto optimizer = std::make_unique<rigcal::PosesOptimization>();
    optimizer->calibration = std::make_shared<rigcal::Calibration<double>>(corners.calibration);
    rigcal::Calibration<double>& calibration = *optimizer->calibration;
    for (rigcal::CameraModelVariant& camera : calibration.intrinsics)
        disturbIntrinsics(camera, offsets.intrinsics, random);
    for (std::size_t c = 1; c < calibration.T_imu_cam.size(); ++c)
        calibration.T_imu_cam[c] = disturbed(calibration.T_imu_cam[c], offsets.extrinsicTranslation,
                                             offsets.extrinsicRotation, random);
    optimizer->corner_pos_3d = corners.targetPoints;
    for (const auto& frame : corners.frames) {
        bool used = false;
        for (std::size_t c = 0; c < frame.observed.size(); ++c) {
            const rigcal::CornerObservations& observed = frame.observed[c];
            if (observed.corners.size() < minCorners)
                continue;
            optimizer->addFrameCorners(frame.time_ns, static_cast<int>(c), observed.corners,
                                       observed.corner_ids);
            used = true;
        }
        if (used)
            optimizer->frame_poses[frame.time_ns] =
                disturbed(frame.T_w_i, offsets.poseTranslation, offsets.poseRotation, random);
    }
    optimizer->computeOffsets();
    return optimizer;
}

// The test lens of the named model (camera_cases.hpp).
inline rigcal::CameraModelVariant lens(const std::string& name) {
    for (const ModelCase& c : modelCases())
        if (name == c.name)
            return makeCamera(c);
    throw std::invalid_argument(name);
}

// A few views of the default AprilGrid by a stereo rig of the two named
// lenses, started off the truth by the default offsets.
struct SmallProblem {
    test_support::SimulatedCorners corners;
    std::unique_ptr<rigcal::PosesOptimization> optimizer;
};

inline SmallProblem smallProblem(const std::string& camera0, const std::string& camera1,
                                 int views = 3, int cameraOneLimit = -1) {
    test_support::SimulatedCornerOptions options = test_support::stereoCornerOptions(lens(camera0));
    options.cameras[1] = lens(camera1);
    options.cameras[1].intrinsics_limit = cameraOneLimit;
    options.views = views;
    options.seed = 21;
    SmallProblem problem;
    problem.corners = test_support::simulateCorners(options);
    problem.optimizer = loadProblem(problem.corners, StartOffsets(), 5);
    return problem;
}

struct RunResult {
    int iterations = 0;
    bool converged = false;
    double error = 0.0;
    int points = 0;
    double reprojectionError = 0.0;
};

// Levenberg–Marquardt steps as the calibration tool runs them, until the
// first that returns true or `maxIterations`.
inline RunResult runToConvergence(rigcal::PosesOptimization& optimizer, int maxIterations = 70,
                                  double huberThresh = 4.0, double stopThresh = 1e-8) {
    RunResult result;
    for (int k = 1; k <= maxIterations; ++k) {
        result.iterations = k;
        if (optimizer.levenbergMarquardtStep(true, true, huberThresh, stopThresh, result.error,
                                             result.points, result.reprojectionError, false)) {
            result.converged = true;
            break;
        }
    }
    return result;
}

struct Recovery {
    // Pixels, the noise-free corners that the estimate projects validly.
    double truthRms = 0.0;
    std::size_t truthCorners = 0;
    std::size_t unprojected = 0;       // noise-free corners the estimate cannot project
    double worstFocalRelative = 0.0;   // |f − f*| / f*, over fx and fy of every camera
    double worstCentre = 0.0;          // pixels, over cx and cy of every camera
    double worstRigRotation = 0.0;     // radians, camera-to-camera, cameras after the first
    double worstRigTranslation = 0.0;  // metres
};

inline Recovery measureRecovery(const rigcal::PosesOptimization& optimizer,
                                const test_support::SimulatedCorners& corners) {
    Recovery r;
    const rigcal::Calibration<double>& estimate = *optimizer.calibration;
    const rigcal::Calibration<double>& truth = corners.calibration;
    double sumSquares = 0.0;
    std::size_t count = 0;
    rigcal::Pixels pixels;
    std::vector<bool> valid;
    for (const auto& frame : corners.frames) {
        const auto pose = optimizer.frame_poses.find(frame.time_ns);
        if (pose == optimizer.frame_poses.end())
            continue;
        for (std::size_t c = 0; c < frame.truth.size(); ++c) {
            const rigcal::SE3 T_c_w = (pose->second * estimate.T_imu_cam[c]).inverse();
            estimate.intrinsics[c].projectPoints(corners.targetPoints, T_c_w.matrix(), pixels,
                                                 valid);
            const rigcal::CornerObservations& exact = frame.truth[c];
            for (std::size_t i = 0; i < exact.corners.size(); ++i) {
                const int id = exact.corner_ids[i];
                ++r.truthCorners;
                if (!valid[id]) {
                    ++r.unprojected;
                    continue;
                }
                sumSquares += (pixels[id] - exact.corners[i]).squaredNorm();
                ++count;
            }
        }
    }
    r.truthRms = std::sqrt(sumSquares / std::max<std::size_t>(count, 1));
    for (std::size_t c = 0; c < truth.intrinsics.size(); ++c) {
        const Eigen::VectorXd e = estimate.intrinsics[c].intrinsicsVector();
        const Eigen::VectorXd t = truth.intrinsics[c].intrinsicsVector();
        for (int i = 0; i < 2; ++i)
            r.worstFocalRelative = std::max(r.worstFocalRelative, std::abs(e[i] - t[i]) / t[i]);
        for (int i = 2; i < 4; ++i)
            r.worstCentre = std::max(r.worstCentre, std::abs(e[i] - t[i]));
    }
    for (std::size_t c = 1; c < truth.T_imu_cam.size(); ++c) {
        const rigcal::SE3 e = estimate.T_imu_cam[0].inverse() * estimate.T_imu_cam[c];
        const rigcal::SE3 t = truth.T_imu_cam[0].inverse() * truth.T_imu_cam[c];
        const rigcal::SE3 difference = t.inverse() * e;
        r.worstRigRotation = std::max(r.worstRigRotation, difference.so3().log().norm());
        r.worstRigTranslation =
            std::max(r.worstRigTranslation, (e.translation() - t.translation()).norm());
    }
    return r;
}

// How well the data determine the figures of Recovery: one standard
// deviation of each, from the inverse of the Gauss–Newton Hessian at the
// estimate and the corner noise. Rig figures are for the right increments of
// the extrinsics of the cameras after the first (camera 0 is held), whose
// rotation and translation errors are the camera-to-camera ones.
struct Precision {
    double focalRelative = 0.0;   // the largest over fx and fy of every camera
    double centre = 0.0;          // pixels, the largest over cx and cy
    double rigRotation = 0.0;     // radians, √trace of the rotation block
    double rigTranslation = 0.0;  // metres, √trace of the translation block
};

inline Precision measurePrecision(rigcal::PosesOptimization& optimizer, double noiseStd,
                                  double huberThresh = 4.0) {
    optimizer.common_data.opt_intrinsics = true;
    optimizer.common_data.opt_extrinsics_translation = true;
    optimizer.common_data.huber_thresh = huberThresh;
    rigcal::PosesLinearizer linearizer(optimizer.opt_size, &optimizer.frame_poses,
                                       optimizer.common_data);
    for (const rigcal::FrameCornerData& record : optimizer.frame_corners)
        std::visit([&](const auto& model) { linearizer.accumulate_frame(record, model); },
                   optimizer.calibration->intrinsics.at(record.camera_index).variant);
    linearizer.accum.assembleSparseMatrix();
    Eigen::MatrixXd H(linearizer.accum.hessian);
    H = H.selfadjointView<Eigen::Lower>();
    // Camera 0's extrinsics have no terms; they do not take part.
    for (std::size_t i = optimizer.offset_T_i_c[0]; i < optimizer.offset_T_i_c[1]; ++i)
        H(i, i) = 1.0;
    const Eigen::MatrixXd covariance = noiseStd * noiseStd * H.inverse();
    Precision p;
    const rigcal::Calibration<double>& calibration = *optimizer.calibration;
    for (std::size_t c = 0; c < calibration.intrinsics.size(); ++c) {
        const Eigen::VectorXd parameters = calibration.intrinsics[c].intrinsicsVector();
        const std::size_t k = optimizer.offset_intrinsics[c];
        for (int i = 0; i < 2; ++i)
            p.focalRelative =
                std::max(p.focalRelative, std::sqrt(covariance(k + i, k + i)) / parameters[i]);
        for (int i = 2; i < 4; ++i)
            p.centre = std::max(p.centre, std::sqrt(covariance(k + i, k + i)));
    }
    for (std::size_t c = 1; c < calibration.T_imu_cam.size(); ++c) {
        const std::size_t e = optimizer.offset_T_i_c[c];
        p.rigTranslation =
            std::max(p.rigTranslation, std::sqrt(covariance.block(e, e, 3, 3).trace()));
        p.rigRotation =
            std::max(p.rigRotation, std::sqrt(covariance.block(e + 3, e + 3, 3, 3).trace()));
    }
    return p;
}

}  // namespace calibration_test

#endif
