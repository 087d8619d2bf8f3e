// The visual calibration's optimiser on the corner generator: from a start
// off the truth it recovers every camera model's intrinsics and the rig, and
// it reaches the same minimum as Ceres Solver on the same problem.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <gtest/gtest.h>

#include "rigcal/optimization/poses_optimize.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/calibration/visual_problem.hpp"

namespace {

using calibration_test::ModelCase;
using rigcal::PosesOptimization;

constexpr double kDegree = M_PI / 180.0;

// The start is off by 5 % in every intrinsic parameter, by 5 cm and 3° in
// every frame pose and by 2 cm and 2° in camera 1's extrinsics; corners carry
// 0.3 px of noise. The estimate must reproject the noise-free corners within
// 0.1 px RMS and hold fx and fy within 0.1 %, cx and cy within 0.5 px and the
// camera-to-camera rotation and translation within 0.05° and 1 mm, except
// where the data themselves do not determine a figure that well: then within
// four standard deviations of what they do determine (the double sphere's
// focal length trades against ξ and α, and the 18-parameter model's
// asymmetric terms against the centre and the rig rotation).
TEST(PosesRecovery, EveryModelRecoversIntrinsicsAndRigOverFiveSeeds) {
    constexpr double kNoise = 0.3;
    std::printf("%-16s %4s %4s %9s %9s %6s %15s %17s %17s %17s\n", "model", "seed", "iter",
                "status", "truth rms", "lost", "focal % (sd)", "centre px (sd)", "rig deg (sd)",
                "rig mm (sd)");
    for (const ModelCase& c : calibration_test::modelCases()) {
        for (std::uint64_t seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            test_support::SimulatedCornerOptions options =
                test_support::stereoCornerOptions(calibration_test::makeCamera(c));
            options.seed = seed;
            options.noiseStd = kNoise;
            const test_support::SimulatedCorners corners = test_support::simulateCorners(options);
            const std::unique_ptr<PosesOptimization> optimizer =
                calibration_test::loadProblem(corners, calibration_test::StartOffsets(), seed);
            const calibration_test::RunResult run = calibration_test::runToConvergence(*optimizer);
            const rigcal::LmStepStatus status = optimizer->last_status;
            const calibration_test::Recovery r =
                calibration_test::measureRecovery(*optimizer, corners);
            const calibration_test::Precision sd =
                calibration_test::measurePrecision(*optimizer, kNoise);
            std::printf(
                "%-16s %4llu %4d %9s %6.4f px %6zu %7.4f (%.4f) %8.4f (%.4f) %8.4f (%.4f) "
                "%8.4f (%.4f)\n",
                c.name, static_cast<unsigned long long>(seed), run.iterations,
                status == rigcal::LmStepStatus::kConverged ? "converged"
                : status == rigcal::LmStepStatus::kStalled ? "stalled"
                                                           : "limit",
                r.truthRms, r.unprojected, 100 * r.worstFocalRelative, 100 * sd.focalRelative,
                r.worstCentre, sd.centre, r.worstRigRotation / kDegree, sd.rigRotation / kDegree,
                1e3 * r.worstRigTranslation, 1e3 * sd.rigTranslation);
            EXPECT_LT(r.truthRms, 0.1);
            // The radial-tangential model's radius limit, recomputed from the
            // estimate, may cut off a few corners at the very edge.
            EXPECT_LE(r.unprojected, r.truthCorners / 500);
            EXPECT_LT(r.worstFocalRelative, std::max(1e-3, 4 * sd.focalRelative));
            EXPECT_LT(r.worstCentre, std::max(0.5, 4 * sd.centre));
            EXPECT_LT(r.worstRigRotation, std::max(0.05 * kDegree, 4 * sd.rigRotation));
            EXPECT_LT(r.worstRigTranslation, std::max(1e-3, 4 * sd.rigTranslation));
        }
    }
}

// T·Δ on a pose stored as (qw, qx, qy, qz, tx, ty, tz): the rotation becomes
// R·exp(ω) and the translation R·v + t, as the optimiser moves its poses.
struct RightIncrement {
    template <typename T>
    bool Plus(const T* x, const T* delta, T* out) const {
        T turn[4];
        const T omega[3] = {delta[3], delta[4], delta[5]};
        ceres::AngleAxisToQuaternion(omega, turn);
        ceres::QuaternionProduct(x, turn, out);
        T moved[3];
        ceres::UnitQuaternionRotatePoint(x, delta, moved);
        for (int i = 0; i < 3; ++i)
            out[4 + i] = x[4 + i] + moved[i];
        return true;
    }
    template <typename T>
    bool Minus(const T* y, const T* x, T* out) const {
        const T inverse[4] = {x[0], -x[1], -x[2], -x[3]};
        T relative[4];
        ceres::QuaternionProduct(inverse, y, relative);
        ceres::QuaternionToAngleAxis(relative, out + 3);
        const T d[3] = {y[4] - x[4], y[5] - x[5], y[6] - x[6]};
        ceres::UnitQuaternionRotatePoint(inverse, d, out);
        return true;
    }
};

// The corner residual of the optimiser: the target point through the inverse
// of frame pose · extrinsics into the four-coefficient Kannala–Brandt model,
// minus the observation.
struct Kb4CornerResidual {
    Eigen::Vector3d target;
    Eigen::Vector2d observed;

    template <typename T>
    bool operator()(const T* pose, const T* extrinsics, const T* intrinsics, T* residual) const {
        const T inversePose[4] = {pose[0], -pose[1], -pose[2], -pose[3]};
        const T inverseExtrinsics[4] = {extrinsics[0], -extrinsics[1], -extrinsics[2],
                                        -extrinsics[3]};
        const T offset[3] = {T(target.x()) - pose[4], T(target.y()) - pose[5],
                             T(target.z()) - pose[6]};
        T inImu[3], inCamera[3];
        ceres::UnitQuaternionRotatePoint(inversePose, offset, inImu);
        for (int i = 0; i < 3; ++i)
            inImu[i] -= extrinsics[4 + i];
        ceres::UnitQuaternionRotatePoint(inverseExtrinsics, inImu, inCamera);
        const Eigen::Matrix<T, 8, 1> parameters =
            Eigen::Map<const Eigen::Matrix<T, 8, 1>>(intrinsics);
        const rigcal::KannalaBrandtCamera4<T> camera(parameters);
        Eigen::Matrix<T, 2, 1> pixel;
        camera.project(Eigen::Matrix<T, 4, 1>(inCamera[0], inCamera[1], inCamera[2], T(1)), pixel);
        residual[0] = pixel[0] - T(observed.x());
        residual[1] = pixel[1] - T(observed.y());
        return true;
    }
};

using Pose7 = std::array<double, 7>;

Pose7 toPose7(const rigcal::SE3& T) {
    const Eigen::Quaterniond& q = T.unitQuaternion();
    return {
        q.w(), q.x(), q.y(), q.z(), T.translation().x(), T.translation().y(), T.translation().z()};
}

TEST(PosesRecovery, Kb4ReachesTheMinimumCeresReaches) {
    test_support::SimulatedCornerOptions options =
        test_support::stereoCornerOptions(calibration_test::lens("kb4"));
    options.seed = 1;
    const test_support::SimulatedCorners corners = test_support::simulateCorners(options);
    const std::unique_ptr<PosesOptimization> ours =
        calibration_test::loadProblem(corners, calibration_test::StartOffsets(), 1);

    // Ceres from the same start, before ours moves.
    std::map<std::int64_t, Pose7> poses;
    for (const auto& [time, pose] : ours->frame_poses)
        poses[time] = toPose7(pose);
    std::vector<Pose7> extrinsics;
    std::vector<std::array<double, 8>> intrinsics;
    for (std::size_t c = 0; c < 2; ++c) {
        extrinsics.push_back(toPose7(ours->calibration->T_imu_cam[c]));
        std::array<double, 8> p;
        Eigen::Map<Eigen::Matrix<double, 8, 1>>(p.data()) =
            ours->calibration->intrinsics[c].intrinsicsVector();
        intrinsics.push_back(p);
    }
    ceres::Problem::Options problemOptions;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);
    ceres::HuberLoss huber(4.0);
    ceres::AutoDiffManifold<RightIncrement, 7, 6> increment;
    int residuals = 0;
    for (const rigcal::FrameCornerData& record : ours->frame_corners) {
        for (std::size_t i = 0; i < record.corners.size(); ++i) {
            auto* cost = new ceres::AutoDiffCostFunction<Kb4CornerResidual, 2, 7, 7, 8>(
                new Kb4CornerResidual{ours->corner_pos_3d[record.corner_ids[i]].head<3>(),
                                      record.corners[i]});
            problem.AddResidualBlock(cost, &huber, poses.at(record.frame_time_ns).data(),
                                     extrinsics[record.camera_index].data(),
                                     intrinsics[record.camera_index].data());
            ++residuals;
        }
    }
    for (auto& [time, pose] : poses)
        problem.SetManifold(pose.data(), &increment);
    for (Pose7& e : extrinsics)
        problem.SetManifold(e.data(), &increment);
    problem.SetParameterBlockConstant(extrinsics[0].data());
    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    solverOptions.max_num_iterations = 200;
    solverOptions.function_tolerance = 1e-15;
    solverOptions.gradient_tolerance = 1e-16;
    solverOptions.parameter_tolerance = 1e-15;
    solverOptions.num_threads = 1;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.FullReport();

    const calibration_test::RunResult run = calibration_test::runToConvergence(*ours);
    ASSERT_TRUE(run.converged);
    EXPECT_EQ(run.points, residuals);
    const double reference = 2.0 * summary.final_cost;
    const double relative = std::abs(run.error - reference) / reference;
    std::printf(
        "kb4, 2 cameras, %zu images, %d corners: our energy %.12g after %d iterations; "
        "Ceres 2 x cost %.12g after %zu iterations (%s); relative difference %.3g\n",
        ours->frame_corners.size(), residuals, run.error, run.iterations, reference,
        summary.iterations.size() - 1, ceres::TerminationTypeToString(summary.termination_type),
        relative);
    const Eigen::VectorXd fx = ours->calibration->intrinsics[1].intrinsicsVector();
    std::printf("camera 1 fx: ours %.9f, Ceres %.9f\n", fx[0], intrinsics[1][0]);
    EXPECT_LT(relative, 1e-6);
}

}  // namespace
