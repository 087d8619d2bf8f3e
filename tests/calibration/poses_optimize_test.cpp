// The visual calibration's Levenberg–Marquardt step: its parameter layout,
// its damping, when it accepts, rejects, converges and stalls, and what a
// rejected trial leaves behind.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigcal/optimization/poses_optimize.hpp"
#include "tests/calibration/visual_problem.hpp"

namespace {

using rigcal::LmStepStatus;
using rigcal::PosesOptimization;

// Gathers everything one optimiser step reports: its output arguments, its return value, and the
// text it wrote to stdout.
struct StepOutputs {
    double error = 0.0;
    int points = 0;
    double norms = 0.0;
    bool result = false;
    std::string printed;
};

// Runs one step with 4.0 as the threshold that also enters the Huber bound in
// AStepCannotLowerTheErrorByLosingCorners. The flags oi and oe free the intrinsics and the
// extrinsics. GoogleTest allows one stdout capture at a time, so each call ends its own before
// returning. Tests that read the trial lines need verbose left on.
StepOutputs step(PosesOptimization& o, double stopThresh = 1e-8, bool oi = true, bool oe = true,
                 bool verbose = true) {
    StepOutputs out;
    ::testing::internal::CaptureStdout();
    out.result = o.levenbergMarquardtStep(oi, oe, 4.0, stopThresh, out.error, out.points, out.norms,
                                          verbose);
    out.printed = ::testing::internal::GetCapturedStdout();
    return out;
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, not past it, so overlapping occurrences
    // would count too. The bracketed tags searched for here cannot overlap themselves.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The damping each trial printed, in order.
std::vector<double> printedLambdas(const std::string& text) {
    std::vector<double> lambdas;
    const std::string key = "lambda:";
    // std::stod skips blanks after the key and stops at the first character that cannot belong to
    // a number, so the rest of the line does no harm. It throws if no number follows the key.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        lambdas.push_back(std::stod(text.substr(at + key.size())));
    return lambdas;
}

// The parameter vector holds the poses first, then the extrinsics, then the intrinsics: 3 frames ×
// 6 + 2 cameras × 6 + 2 pinholes × 4 = 38.
TEST(PosesOptimization, LayoutOfThreeFramesAndTwoPinholes) {
    PosesOptimization o;
    o.resetCalib(2, {"pinhole", "pinhole"});
    ASSERT_EQ(o.calibration->intrinsics.size(), 2u);
    EXPECT_EQ(o.calibration->intrinsics[1].modelName(), "pinhole");
    ASSERT_EQ(o.calibration->T_imu_cam.size(), 2u);
    EXPECT_TRUE(o.calibration->T_imu_cam[1].matrix().isIdentity(0.0));
    // The times go in out of order, and before computeOffsets, because the layout is derived from
    // the poses present at that call.
    for (const std::int64_t t : {30, 10, 20})
        o.frame_poses[t] = rigcal::SE3();
    o.computeOffsets();
    EXPECT_EQ(o.opt_size, 38u);
    // Both offset vectors carry one entry more than there are cameras, the end of the last block.
    // The extrinsics end at 30, where the intrinsics begin, and the intrinsics end at opt_size,
    // 38.
    EXPECT_EQ(o.offset_T_i_c, (std::vector<std::uint64_t>{18, 24, 30}));
    EXPECT_EQ(o.offset_intrinsics, (std::vector<std::uint64_t>{30, 34, 38}));
    std::vector<std::uint64_t> poseOffsets;
    for (const auto& entry : o.offset_poses)
        poseOffsets.push_back(entry.second);
    // Sorting drops which frame owns which block. The test only demands that the three blocks of
    // six tile 0 to 18 without gap or overlap.
    std::sort(poseOffsets.begin(), poseOffsets.end());
    EXPECT_EQ(poseOffsets, (std::vector<std::uint64_t>{0, 6, 12}));
    // The linearizer's common data must point at the optimiser's own calibration and offset map,
    // not at copies, or it would keep working on stale values.
    EXPECT_EQ(o.common_data.calibration, o.calibration.get());
    EXPECT_EQ(o.common_data.offset_poses, &o.offset_poses);
}

TEST(PosesOptimization, RefusesInconsistentInput) {
    PosesOptimization o;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(o.resetCalib(2, {"kb4"}), std::runtime_error);
    const std::string text = ::testing::internal::GetCapturedStderr();
    // Calling rfind with position 0 tests for a prefix: the message must open with the failed
    // condition, while the location after "in " is left free.
    EXPECT_EQ(text.rfind("***** Assertion (cam_types.size() == num_cams) failed in ", 0), 0u)
        << text;
    EXPECT_THROW(o.resetCalib(1, {"kb5"}), std::runtime_error);
    // Three corners with two ids cannot be paired. The check after this one shows that the refused
    // record is not stored.
    EXPECT_THROW(o.addFrameCorners(1, 0, rigcal::Pixels(3), std::vector<int>(2)),
                 std::runtime_error);
    EXPECT_TRUE(o.frame_corners.empty());
}

TEST(PosesOptimization, DampingAfterAnAcceptedTrial) {
    struct Case {
        double quality, lambda, expected;
    };
    // The expected values follow λ · max(1/3, 1 − (2q − 1)³), then the floor of 1e-12. For q =
    // 0.25 the cube is −0.125 and the factor 1.125; for q = 2 it is 27, so the limit of 1/3
    // applies. A λ of 2e-12 cut to a third would be 6.7e-13 and is raised to the floor.
    const std::vector<Case> cases = {
        {0.5, 1e-3, 1e-3},       // the model predicted half: unchanged
        {1.0, 1e-3, 1e-3 / 3},   // as predicted: a third
        {0.0, 1e-3, 2e-3},       // no change of error: doubled
        {1e-9, 1e-3, 2e-3},      // close to 0 from above: close to doubled
        {0.25, 1e-3, 1.125e-3},  // 1 − (−0.5)³
        {2.0, 1e-3, 1e-3 / 3},   // better than predicted: a third at most
        {1.0, 2e-12, 1e-12},     // never below the floor
        {0.5, 1e-12, 1e-12},     //
    };
    // The tolerance is relative because the expected values span nine decades. It also has to
    // admit the case q = 1e-9, whose factor is about 2 − 6e-9 rather than exactly 2.
    for (const Case& c : cases)
        EXPECT_NEAR(rigcal::dampingAfterAcceptance(c.lambda, c.quality, 1e-12), c.expected,
                    1e-8 * c.expected)
            << "quality " << c.quality << ", lambda " << c.lambda;
}

// Each rejection multiplies λ by the growth and then doubles the growth, so the increases are 2,
// 4, 8 and so on. The seventh would give 2.097152 × 128 ≈ 268 and is capped at 100. The growth
// goes on doubling at the cap: after call i, counted from 0, it is 2^(i + 2).
TEST(PosesOptimization, DampingAfterRejectedTrials) {
    double lambda = 1e-6, growth = 2;
    const std::vector<double> expected = {2e-6,      8e-6,     6.4e-5, 1.024e-3,
                                          3.2768e-2, 2.097152, 100.0,  100.0};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        rigcal::dampingAfterRejection(lambda, growth, 100.0);
        EXPECT_NEAR(lambda, expected[i], 1e-12 * expected[i]) << i;
        EXPECT_EQ(growth, std::pow(2.0, i + 2)) << i;
    }
}

// Holds copies by value, the calibration included, so that later steps on the optimiser cannot
// change what is compared.
struct Snapshot {
    rigcal::FramePoses poses;
    rigcal::Calibration<double> calibration;
};

Snapshot snapshot(const PosesOptimization& o) {
    return {o.frame_poses, *o.calibration};
}

::testing::AssertionResult sameState(const Snapshot& a, const PosesOptimization& o) {
    // All comparisons are exact. A rejected trial has to bring back the very same numbers; a state
    // that is merely close, as after applying and then subtracting an increment, may fail here.
    if (!(a.calibration == *o.calibration))
        return ::testing::AssertionFailure() << "the calibration moved";
    if (a.poses.size() != o.frame_poses.size())
        return ::testing::AssertionFailure() << "poses were added or removed";
    for (const auto& [time, pose] : a.poses) {
        const rigcal::SE3& now = o.frame_poses.at(time);
        if (now.translation() != pose.translation() ||
            now.unitQuaternion().coeffs() != pose.unitQuaternion().coeffs())
            return ::testing::AssertionFailure() << "the pose of " << time << " moved";
    }
    return ::testing::AssertionSuccess();
}

// One frame of camera 0 seeing one target corner on its optical axis through
// a unit pinhole: every Jacobian entry is 0 or ±1, so that the undamped
// system has exactly zero pivots.
std::unique_ptr<PosesOptimization> singularProblem() {
    auto o = std::make_unique<PosesOptimization>();
    o->resetCalib(1, {"pinhole"});
    o->calibration->intrinsics[0] = calibration_test::makeCamera("pinhole", {1, 1, 0, 0});
    o->corner_pos_3d = {Eigen::Vector4d(0, 0, 1, 1)};
    o->frame_poses[5] = rigcal::SE3();
    o->addFrameCorners(5, 0, {Eigen::Vector2d(0.5, 0.25)}, {0});
    o->computeOffsets();
    // A rejection scales the damping, so starting from zero it stays zero and every trial meets
    // the same singular system. With 16 unknowns and only two residuals, nothing but damping could
    // make it solvable.
    o->lambda = 0;
    o->lambda_min = 0;
    return o;
}

// Three different causes of failure must end alike: ten rejected trials, a stalled status, and
// poses and calibration exactly as before the call.
TEST(PosesOptimization, TenRejectionsStallAndLeaveTheStateAsItWas) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<PosesOptimization>()> make;
        bool applied;  // whether the trials moved the state before it was restored
    };
    const std::vector<Case> cases = {
        {"a residual that overflows makes every trial's error NaN",
         [] {
             auto o = std::move(calibration_test::smallProblem("pinhole", "kb4").optimizer);
             // The square of 1e300 exceeds the largest double, about 1.8e308, although the
             // observation itself is finite.
             o->frame_corners[1].corners[0].x() = 1e300;
             return o;
         },
         true},
        {"a NaN observation makes every increment NaN",
         [] {
             auto o = std::move(calibration_test::smallProblem("pinhole", "kb4").optimizer);
             o->frame_corners[0].corners[2].y() = std::numeric_limits<double>::quiet_NaN();
             return o;
         },
         false},
        {"an exactly zero pivot fails every solve", singularProblem, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PosesOptimization> o = c.make();
        const double lambdaBefore = o->lambda;
        const Snapshot before = snapshot(*o);
        ::testing::internal::CaptureStderr();
        const StepOutputs out = step(*o);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // True means that iterating should stop, not that the step succeeded; a stall returns it
        // just as convergence does.
        EXPECT_TRUE(out.result);
        EXPECT_EQ(o->last_status, LmStepStatus::kStalled);
        EXPECT_EQ(o->rejection_count, 10u);
        EXPECT_TRUE(sameState(before, *o));
        EXPECT_EQ(countOf(out.printed, "[REJECTED]"), 10) << out.printed;
        EXPECT_EQ(countOf(out.printed, "[ACCEPTED]"), 0);
        EXPECT_EQ(countOf(out.printed, "[CONVERGED]"), 0);
        EXPECT_EQ(countOf(out.printed, "[STALLED]"), 1);
        // A trial that never gets as far as moving the state prints NaN and zero points, once for
        // each of the ten trials. Where increments were applied, the trial was really evaluated
        // and this text must not appear.
        EXPECT_EQ(countOf(out.printed, "Error: nan num points 0"), c.applied ? 0 : 10);
        // The outputs describe the state before the call.
        rigcal::PosesLinearizer again(o->opt_size, &o->frame_poses, o->common_data);
        // Linearises the current state afresh. As sameState has just shown that it equals the
        // starting state, the totals must match the step's outputs to the last bit.
        for (const rigcal::FrameCornerData& record : o->frame_corners)
            std::visit([&](const auto& model) { again.accumulate_frame(record, model); },
                       o->calibration->intrinsics.at(record.camera_index).variant);
        EXPECT_GT(out.points, 0);
        EXPECT_EQ(out.points, again.num_points);
        // NaN compares unequal to itself, so the case with a NaN observation needs the second
        // alternative.
        EXPECT_TRUE(out.error == again.error || (std::isnan(out.error) && std::isnan(again.error)));
        if (lambdaBefore > 0) {
            const std::vector<double> lambdas = printedLambdas(out.printed);
            // The first trial prints the starting damping and the tenth the value after nine
            // rejections, so this is the rejection sequence shifted by one. The text keeps about
            // six digits, 2.09715 for 2.097152, hence the looser tolerance of 1e-5.
            const std::vector<double> expected = {1e-6,      2e-6,    8e-6,  6.4e-5, 1.024e-3,
                                                  3.2768e-2, 2.09715, 100.0, 100.0,  100.0};
            ASSERT_EQ(lambdas.size(), expected.size());
            for (std::size_t i = 0; i < lambdas.size(); ++i)
                EXPECT_NEAR(lambdas[i], expected[i], 1e-5 * expected[i]) << i;
            // Only poses and calibration are restored after a stall; the raised damping stays in
            // the optimiser for the next call.
            EXPECT_EQ(o->lambda, 100.0);
        }
    }
}

TEST(PosesOptimization, StopThresholdIsStrict) {
    // Three runs of one problem: the first says what mean residual norm the
    // first step reaches; it is compared with 0 on that step.
    auto first = std::move(calibration_test::smallProblem("ds", "ds").optimizer);
    // A mean of norms is never below 0, so a threshold of 0 under a strict comparison cannot
    // report convergence, and the step ends as plainly accepted.
    const StepOutputs a = step(*first, 0.0);
    ASSERT_FALSE(a.result);
    ASSERT_EQ(first->last_status, LmStepStatus::kAccepted);
    const double mean = a.norms / a.points;
    EXPECT_EQ(first->prev_mean_reprojection_error, mean);

    auto equal = std::move(calibration_test::smallProblem("ds", "ds").optimizer);
    const StepOutputs b = step(*equal, mean);
    // The exact match matters: the threshold taken from the first run only probes the boundary if
    // the runs repeat each other bit for bit.
    EXPECT_EQ(b.error, a.error);
    EXPECT_FALSE(b.result);
    EXPECT_EQ(equal->last_status, LmStepStatus::kAccepted);
    EXPECT_EQ(countOf(b.printed, "[CONVERGED]"), 0);

    auto above = std::move(calibration_test::smallProblem("ds", "ds").optimizer);
    // nextafter yields the smallest double above the mean. Together with the run at the mean
    // itself, it pins the comparison to "less than" with no gap between the two.
    const StepOutputs c = step(*above, std::nextafter(mean, 1.0e300));
    EXPECT_EQ(c.error, a.error);
    EXPECT_TRUE(c.result);
    EXPECT_EQ(above->last_status, LmStepStatus::kConverged);
    EXPECT_EQ(countOf(c.printed, "[CONVERGED]"), 1);
}

TEST(PosesOptimization, AStepCannotLowerTheErrorByLosingCorners) {
    // One corner 2e-5 m in front of a pinhole's plane, observed far beyond its
    // projection: the undamped step pulls it behind the camera, where it
    // would leave the sum and the error would drop to 0.
    PosesOptimization o;
    o.resetCalib(1, {"pinhole"});
    o.calibration->intrinsics[0] = calibration_test::makeCamera("pinhole", {100, 100, 0, 0});
    // The corner projects to 100 · 0.01 / 2e-5 = 5e4 pixels, while it is observed at 1e6, so the
    // residual is 9.5e5 pixels. A tiny forward motion is enough to put the corner behind the
    // camera.
    o.corner_pos_3d = {Eigen::Vector4d(0.01, 0, 2e-5, 1)};
    o.frame_poses[7] = rigcal::SE3();
    o.addFrameCorners(7, 0, {Eigen::Vector2d(1e6, 0)}, {0});
    o.computeOffsets();
    // With the intrinsics held and camera 0's extrinsics fixed in any case, the frame pose is all
    // that can move.
    const StepOutputs out = step(o, 1e-8, false, true);
    ASSERT_EQ(o.last_status, LmStepStatus::kAccepted) << out.printed;
    EXPECT_EQ(out.points, 1);
    // Proves that the trap was sprung: at least one trial did lose the corner before a better
    // damped one was accepted.
    EXPECT_GE(countOf(out.printed, "num points 0"), 1) << out.printed;
    EXPECT_EQ(countOf(out.printed, "[ACCEPTED]"), 1);
    // The bound is the starting energy under a Huber loss with threshold 4, 2 · 4 · |r| − 4²,
    // which is 7599984 for r = 9.5e5. The accepted step has to fall below it with the corner still
    // counted.
    EXPECT_LT(out.error, 2 * 4.0 * (1e6 - 5e4) - 16.0);
}

TEST(PosesOptimization, NoStepTradesACornerForTheOthersDecrease) {
    // The corner above, and a second one far in front whose error the same
    // pull lowers a little. Losing the first corner while the second gets
    // better would lower the sum with the lost corner's energy counted, but
    // from the next linearisation on that corner would be gone for good.
    PosesOptimization o;
    o.resetCalib(1, {"pinhole"});
    o.calibration->intrinsics[0] = calibration_test::makeCamera("pinhole", {100, 100, 0, 0});
    // The second corner projects to 100 · 0.01 / 1 = 1 pixel against an observed 1.5, so it starts
    // with a small error that the pull can reduce.
    o.corner_pos_3d = {Eigen::Vector4d(0.01, 0, 2e-5, 1), Eigen::Vector4d(0.01, 0, 1, 1)};
    o.frame_poses[7] = rigcal::SE3();
    o.addFrameCorners(7, 0, {Eigen::Vector2d(1e6, 0), Eigen::Vector2d(1.5, 0)}, {0, 1});
    o.computeOffsets();
    for (int k = 0; k < 3; ++k) {
        // The status is deliberately not asserted: a step may accept or stall, as long as both
        // corners remain.
        const StepOutputs out = step(o, 1e-12, false, true);
        EXPECT_EQ(out.points, 2) << out.printed;
        // Every accepted trial kept both corners.
        for (std::size_t at = out.printed.find("[ACCEPTED]"); at != std::string::npos;
             at = out.printed.find("[ACCEPTED]", at + 1)) {
            // Cuts the text from the tag to the end of its line, so that a point count printed by
            // another trial cannot satisfy the check.
            const std::string line = out.printed.substr(at, out.printed.find('\n', at) - at);
            EXPECT_NE(line.find("num points 2"), std::string::npos) << line;
        }
    }
}

TEST(PosesOptimization, FixedPartsDoNotMove) {
    auto o = std::move(calibration_test::smallProblem("kb4", "ucm").optimizer);
    const Snapshot start = snapshot(*o);
    // Infinity lets the first step pass with any finite error; from then on each step must lower
    // the error strictly.
    double lastError = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 4; ++k) {
        // Neither intrinsics nor extrinsic translations.
        const StepOutputs out = step(*o, 0.0, false, false, false);
        EXPECT_LT(out.error, lastError);
        lastError = out.error;
    }
    // This is a reference, not a copy, so the checks after the final step below see the
    // calibration as that step left it.
    const rigcal::Calibration<double>& now = *o->calibration;
    EXPECT_TRUE(now.intrinsics == start.calibration.intrinsics);
    EXPECT_EQ(now.T_imu_cam[0].matrix(), start.calibration.T_imu_cam[0].matrix());
    EXPECT_EQ(now.T_imu_cam[1].translation(), start.calibration.T_imu_cam[1].translation());
    // The norm of the log is the angle in radians between the old and new rotation. Camera 1 must
    // have turned noticeably, or the unchanged translation would prove little.
    EXPECT_GT(
        (now.T_imu_cam[1].so3().inverse() * start.calibration.T_imu_cam[1].so3()).log().norm(),
        1e-4);
    // With everything on, camera 0's extrinsics still stay.
    step(*o, 0.0, true, true, false);
    EXPECT_EQ(now.T_imu_cam[0].matrix(), start.calibration.T_imu_cam[0].matrix());
    // The counterpart to the earlier equality: once freed, the intrinsics do move, so it was the
    // flag that held them.
    EXPECT_FALSE(now.intrinsics == start.calibration.intrinsics);
}

TEST(PosesOptimization, AProblemWithoutCornersHasConverged) {
    PosesOptimization o;
    o.resetCalib(2, {"kb4", "eucm"});
    o.frame_poses[1] = rigcal::SE3();
    o.computeOffsets();
    const StepOutputs out = step(o);
    EXPECT_TRUE(out.result);
    EXPECT_EQ(o.last_status, LmStepStatus::kConverged);
    EXPECT_EQ(out.points, 0);
    EXPECT_EQ(out.error, 0.0);
    // The whole output is compared, so no trial line may appear: with nothing to fit, the step
    // converges straight after linearising, and the mean over zero points must not upset that.
    EXPECT_EQ(out.printed, "[LINEARIZE] Error: 0 num points 0\n[CONVERGED]\n");
}

}  // namespace
