// The camera–IMU phase's optimiser: its parameter layout and increments, the
// calibration it loads, the Levenberg–Marquardt step's damping and its
// refusals, and the recovery of a perturbed T_i_c and time offset from
// noiseless simulated data. Also the IMU-time readings the phase takes from
// a dataset's samples.

#include "rigcal/optimization/spline_optimize.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Core>

#include "rigcal/imu_sample_times.hpp"
#include "tests/calibration/spline_problem.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using calibration_test::SplineOpt;

// A fresh optimiser must hold these values before any data arrive. The damping limits and the
// growth factor are fixed here because the trial sequences in the later tests are worked out from
// them.
TEST(SplineOptimize, StartsWithItsDocumentedValues) {
    const SplineOpt opt(10'000'000, 1e-12);
    EXPECT_EQ(opt.pose_var_inv, 1e4);
    EXPECT_EQ(opt.lambda, 1e-12);
    EXPECT_EQ(opt.lambda_min, 1e-18);
    EXPECT_EQ(opt.lambda_max, 100.0);
    EXPECT_EQ(opt.lambda_growth, 2.0);
    // The empty range is inverted, minimum at the largest value and maximum at the smallest, so
    // the first measurement of any kind sets both ends without a special case.
    EXPECT_EQ(opt.min_time_ns, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(opt.max_time_ns, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(opt.spline.getDtNs(), 10'000'000);
    EXPECT_EQ(opt.spline.numKnots(), 0u);
}

// The four kinds of measurement share one time range. The times come in mixed order, so the range
// must follow the smallest and largest time and not the first and last call.
TEST(SplineOptimize, MeasurementsWidenTheTimeRange) {
    SplineOpt opt;
    opt.addAccelMeasurement(500, Eigen::Vector3d::Zero());
    opt.addGyroMeasurement(700, Eigen::Vector3d::Zero());
    // A record without corners is still stored and still widens the range: 300 becomes the minimum
    // although the lists are empty.
    opt.addCornerMeasurement(300, 0, {}, {});
    opt.addPoseMeasurement(900, rigcal::SE3());
    EXPECT_EQ(opt.min_time_ns, 300);
    EXPECT_EQ(opt.max_time_ns, 900);
    EXPECT_EQ(opt.corner_measurements.size(), 1u);
    // Two pixels with a single id cannot be paired, so the measurement is refused.
    EXPECT_THROW(opt.addCornerMeasurement(1, 0, rigcal::Pixels(2), {0}), std::runtime_error);
}

// Pinhole (4) then Kannala–Brandt 18 (22): intrinsics at 6K+36, 6K+40, 6K+62.
TEST(SplineOptimize, LayoutOfAPinholeAndAKb18Camera) {
    SplineOpt opt;
    rigcal::Calibration<double> calibration;
    calibration.intrinsics = {rigcal::CameraModelVariant::fromName("pinhole"),
                              rigcal::CameraModelVariant::fromName("kb18")};
    // init wants one camera pose for each camera model, so both cameras get an identity pose.
    calibration.T_imu_cam.assign(2, rigcal::SE3());
    calibration.resolution = {{640, 480}, {640, 480}};
    opt.loadCalibration(&calibration, "");
    // The two pose times are the only data here. They span 0.1 s, and that span decides how many
    // knots init creates.
    opt.addPoseMeasurement(0, rigcal::SE3());
    opt.addPoseMeasurement(100'000'000, rigcal::SE3());
    opt.init();
    const std::uint64_t K = opt.spline.numKnots();
    EXPECT_EQ(K, 16u);  // 0.1 s / 10 ms + 6
    // Each knot takes six entries, so the block after the trajectory starts at 6K. It is 24 wide:
    // 9 for the accelerometer bias, 12 for the gyroscope bias and 3 for gravity.
    EXPECT_EQ(opt.bias_block_offset, 6 * K);
    // The offset lists hold one entry more than there are cameras. The last is the end of the
    // block, so the width of camera c is offset[c + 1] − offset[c]: 6 for a pose here, and 4 and
    // 22 for the two intrinsics.
    EXPECT_EQ(opt.offset_T_i_c, (std::vector<std::uint64_t>{6 * K + 24, 6 * K + 30, 6 * K + 36}));
    EXPECT_EQ(opt.offset_intrinsics,
              (std::vector<std::uint64_t>{6 * K + 36, 6 * K + 40, 6 * K + 62}));
    // The mocap block begins where the last camera's intrinsics end, so both come to 6K + 62.
    EXPECT_EQ(opt.mocap_block_offset, 6 * K + 62);
    // The last block has 14 entries, 76 − 62. The camera time offset lives in it too, at
    // kCamTimeOffsetIndex.
    EXPECT_EQ(opt.opt_size, 6 * K + 76);
    EXPECT_TRUE(opt.common_data.opt_g);
    // The shared data must point at the optimiser's own calibration, not at the local one passed
    // to loadCalibration.
    EXPECT_EQ(opt.common_data.calibration, opt.calib.get());
    EXPECT_EQ(opt.common_data.mocap_block_offset, opt.mocap_block_offset);
    // 1 / (σ·√rate)² from the record's defaults: rate 200 Hz.
    EXPECT_DOUBLE_EQ(opt.common_data.gyro_var_inv[1], 1.0 / (0.000282 * 0.000282 * 200.0));
    // The accelerometer weight follows the same formula: 0.016² · 200 = 0.0512, so the weight is
    // about 19.5.
    EXPECT_DOUBLE_EQ(opt.common_data.accel_var_inv[2], 1.0 / (0.016 * 0.016 * 200.0));
    EXPECT_EQ(opt.common_data.pose_var_inv, 1e4);
    EXPECT_EQ(opt.common_data.mocap_var_inv, 1e4);
}

TEST(SplineOptimize, InitRefusesMismatchedCameraLists) {
    SplineOpt opt;
    rigcal::Calibration<double> calibration;
    calibration.intrinsics = {rigcal::CameraModelVariant::fromName("pinhole")};
    opt.loadCalibration(&calibration, "");
    // A pose gives init a time range, so what is left to refuse is the count of models against
    // poses. The whole message is compared, with both counts in it.
    opt.addPoseMeasurement(0, rigcal::SE3());
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { opt.init(); }),
              "Tavirel The calibration has 1 camera models but 0 camera poses.");
}

TEST(SplineOptimize, StepsOnlyAfterInit) {
    SplineOpt opt;
    double error = 0.0, reprojection = 0.0;
    int points = 0;
    // The same call is made twice, in two stages of setup, so that each missing stage is seen to
    // give its own message.
    const auto step = [&] {
        opt.levenbergMarquardtStep(false, false, true, false, false, false, 4.0, 1e-8, error,
                                   points, reprojection, false);
    };
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(step),
              "Tavirel The camera-IMU optimisation has no calibration to start from.");
    // An empty calibration is enough to get past the first check; the second one, for init, then
    // answers.
    const rigcal::Calibration<double> calibration;
    opt.loadCalibration(&calibration, "");
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(step),
              "Tavirel The camera-IMU optimisation steps before its initialisation.");
}

// The cut is made on the sum and not on the step: from 10 ns a step of −2.5 ns gives 7.5 and so 7,
// whereas cutting the step first would give 8. From 0 ns, −1.5 becomes −1, not −2.
TEST(SplineOptimize, TimeOffsetStepsRoundTowardZeroToWholeNanoseconds) {
    const struct {
        double step_s;
        std::int64_t start_ns, expected_ns;
    } cases[] = {{1.5e-9, 0, 1},
                 {-1.5e-9, 0, -1},
                 {0.9e-9, 0, 0},
                 {2.5e-9, 10, 12},
                 {-2.5e-9, 10, 7},
                 {1e-3, 500, 1'000'500},
                 {-3e-3, 1'000'000, -2'000'000}};
    auto opt = calibration_test::makeSplineProblem({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step_s);
        // The cases share one optimiser and applyIncrement adds to what it finds, so the start is
        // set again for each case.
        opt->calib->cam_time_offset_ns = c.start_ns;
        // All other entries stay zero, so only the time offset moves.
        Eigen::VectorXd inc = Eigen::VectorXd::Zero(Eigen::Index(opt->opt_size));
        inc[calibration_test::timeOffsetIndex(*opt)] = c.step_s;
        opt->applyIncrement(inc, opt->offset_intrinsics);
        EXPECT_EQ(opt->calib->cam_time_offset_ns, c.expected_ns);
        // The free function must give the same result as the path through the parameter vector.
        EXPECT_EQ(rigcal::addSecondsToNs(c.start_ns, c.step_s), c.expected_ns);
    }
}

// Each block of the vector moves only its own quantity, by its own rule.
TEST(SplineOptimize, IncrementMovesEachBlockByItsRule) {
    auto opt = calibration_test::makeSplineProblem({});
    // A copy by value, so the expected results below can be computed from the state as it was
    // before the increment.
    const calibration_test::SplineState before = calibration_test::saveState(*opt);
    Eigen::VectorXd inc = Eigen::VectorXd::Zero(Eigen::Index(opt->opt_size));
    // Knot 2 starts at entry 6 · 2 = 12. Translation comes first and rotation second, an order the
    // camera poses share.
    inc.segment<6>(12) << 0.01, 0.02, 0.03, 0.1, -0.2, 0.05;  // knot 2
    const Eigen::Index b = Eigen::Index(opt->bias_block_offset);
    // 24 different values, 0.001 to 0.024 in steps of 0.001, so that an exchanged or shifted entry
    // shows up in the bias and gravity checks.
    inc.segment<24>(b).setLinSpaced(0.001, 0.024);
    const Eigen::Index e1 = Eigen::Index(opt->offset_T_i_c[1]);
    inc.segment<6>(e1) << 0.01, -0.02, 0.005, 0.03, 0.02, -0.01;
    const Eigen::Index k0 = Eigen::Index(opt->offset_intrinsics[0]);
    inc.segment<4>(k0) << 1.0, 2.0, 3.0, 4.0;
    const Eigen::Index m = Eigen::Index(opt->mocap_block_offset);
    inc.segment<6>(m) << 0.1, 0.0, 0.0, 0.0, 0.0, 0.2;
    // Time offsets are given in seconds in the vector and kept in whole nanoseconds in the state,
    // so 2e-9 must arrive as 2.
    inc[m + 12] = 2e-9;
    opt->applyIncrement(inc, opt->offset_intrinsics);

    const rigcal::SE3 knot = before.spline.getKnot(2);
    EXPECT_TRUE(
        opt->spline.getKnotPos(2).isApprox(knot.translation() + Eigen::Vector3d(0.01, 0.02, 0.03)));
    // A knot's rotation step is multiplied on the left and its translation step is simply added.
    // The camera poses below take theirs on the right, so the two rules must not be exchanged.
    EXPECT_TRUE(opt->spline.getKnotSO3(2).matrix().isApprox(
        (rigcal::SO3::exp(Eigen::Vector3d(0.1, -0.2, 0.05)) * knot.so3()).matrix()));
    // The first knot and the direct neighbour of the moved one must be exactly as before, hence
    // the comparison without tolerance.
    for (std::size_t k : {std::size_t(0), std::size_t(3)})
        EXPECT_EQ(opt->spline.getKnot(k).matrix(), before.spline.getKnot(k).matrix()) << k;
    // The 24-wide block is split as 9, 12 and 3 entries, so gravity starts at b + 21.
    EXPECT_TRUE(
        opt->calib->calib_accel_bias.isApprox(before.calib.calib_accel_bias + inc.segment<9>(b)));
    EXPECT_TRUE(opt->calib->calib_gyro_bias.isApprox(before.calib.calib_gyro_bias +
                                                     inc.segment<12>(b + 9)));
    EXPECT_TRUE(opt->g.isApprox(before.g + inc.segment<3>(b + 21)));
    // T·(Exp(w), v): translation t + R·v, rotation R·Exp(w).
    const rigcal::SE3& T1 = before.calib.T_imu_cam[1];
    EXPECT_TRUE(opt->calib->T_imu_cam[1].translation().isApprox(
        T1.translation() + T1.so3() * Eigen::Vector3d(0.01, -0.02, 0.005)));
    EXPECT_TRUE(opt->calib->T_imu_cam[1].so3().matrix().isApprox(
        (T1.so3() * rigcal::SO3::exp(Eigen::Vector3d(0.03, 0.02, -0.01))).matrix()));
    // Camera 0 had zero entries and must stay bit for bit the same.
    EXPECT_EQ(opt->calib->T_imu_cam[0].matrix(), before.calib.T_imu_cam[0].matrix());
    EXPECT_TRUE(opt->calib->intrinsics[0].intrinsicsVector().isApprox(
        before.calib.intrinsics[0].intrinsicsVector() + Eigen::Vector4d(1, 2, 3, 4)));
    // The mocap pose starts at identity, so its translation afterwards is the step itself.
    EXPECT_TRUE(opt->mocap_calib->T_moc_w.translation().isApprox(Eigen::Vector3d(0.1, 0, 0)));
    EXPECT_EQ(opt->mocap_calib->mocap_time_offset_ns, 2);
    EXPECT_EQ(opt->mocap_calib->T_i_mark.matrix(), rigcal::SE3().matrix());
}

TEST(SplineOptimize, LoadingWithoutACalibrationNeedsTheCacheFile) {
    SplineOpt opt;
    // With neither a calibration nor a path there is nowhere to load from, and the message names
    // the option to give.
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { opt.loadCalibration(nullptr, ""); }),
              "Tavirel --cache_path is required for camera-IMU calibration.");
    // The new directory exists but holds no calibration file, which is a different failure from an
    // empty path.
    test_support::TempDir dir;
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { opt.loadCalibration(nullptr, dir.path() + "/"); }),
              "Tavirel No calibration found. Run camera calibration first.");
    // Neither failed load may leave a calibration behind.
    EXPECT_FALSE(opt.calib);
}

TEST(SplineOptimize, LoadsTheCachedCalibration) {
    const calibration_test::SplineTruth truth = calibration_test::makeTruth({});
    rigcal::Calibration<double> saved = calibration_test::truthCalibration(truth);
    // The rate differs from the record's default of 200 Hz, so reading back 400 shows that the
    // value came from the file.
    saved.imu_update_rate = 400.0;
    test_support::TempDir dir;
    rigcal::saveLibraryCalibrationFile(dir.file("calibration.json"), saved);
    SplineOpt opt;
    ::testing::internal::CaptureStdout();
    // A null calibration means reading from the path. The file name is appended to it directly, so
    // the path has to end in a slash.
    opt.loadCalibration(nullptr, dir.path() + "/");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Loaded calibration from: " + dir.path() + "/calibration.json\n");
    ASSERT_TRUE(opt.calib);
    EXPECT_EQ(opt.calib->imu_update_rate, 400.0);
    EXPECT_EQ(opt.calib->intrinsics.size(), 2u);
    // The pose has been written out and read back, so it is compared within 1e-12 and not exactly.
    EXPECT_TRUE(opt.calib->T_imu_cam[1].matrix().isApprox(saved.T_imu_cam[1].matrix(), 1e-12));

    // A copy when one is handed over: later changes to the original stay out.
    rigcal::Calibration<double> handed = saved;
    opt.loadCalibration(&handed, "");
    handed.cam_time_offset_ns = 99;
    EXPECT_EQ(opt.calib->cam_time_offset_ns, saved.cam_time_offset_ns);
}

TEST(SplineOptimize, DampingAfterAnAcceptedTrial) {
    // The factors fit max(1/3, 1 − (2q − 1)³). For q = 0.25 that is 1 + 0.125 = 1.125; for q =
    // 0.95 it is 1 − 0.729 = 0.271, which the lower limit raises to 1/3.
    const struct {
        double quality, factor;
    } cases[] = {{0.0, 2.0}, {0.5, 1.0}, {0.25, 1.125}, {0.95, 1.0 / 3.0}, {1.0, 1.0 / 3.0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(rigcal::dampingAfterAcceptance(1e-6, c.quality, 1e-18), 1e-6 * c.factor)
            << c.quality;
    // A good step would cut the damping to a third, but it is already at the minimum and must stay
    // there.
    EXPECT_EQ(rigcal::dampingAfterAcceptance(1e-18, 0.99, 1e-18), 1e-18);
}

// The lambdas the trials printed, in order.
std::vector<double> printedLambdas(const std::string& out, const char* tag) {
    std::vector<double> lambdas;
    std::istringstream lines(out);
    std::string line;
    const std::string prefix = std::string("\t[") + tag + "] lambda:";
    // Only lines that begin with the prefix count. std::stod stops at the first character that is
    // not part of the number, so the rest of the line does no harm.
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0)
            lambdas.push_back(std::stod(line.substr(prefix.size())));
    return lambdas;
}

// A sample that is not a number makes every trial's step non-finite: each
// is refused without touching the state, the damping grows by 2, 4, 8, …
// (each factor twice the last) up to 100, and ten refusals end the step as stalled, not converged.
TEST(SplineOptimize, NonFiniteTrialsAreRefusedAndStall) {
    auto opt = calibration_test::makeSplineProblem({});
    // One bad component in one gyroscope sample is enough to spoil the whole step.
    opt->gyro_measurements[10].data.x() = std::numeric_limits<double>::quiet_NaN();
    // From 1e-6 the seventh growth reaches the limit: 2.097152 · 128 is about 268, cut to 100.
    // From the problem's own 1e-12, nine growths would only reach about 35 and the limit would go
    // untested.
    opt->lambda = 1e-6;
    const calibration_test::SplineState before = calibration_test::saveState(*opt);
    double error = 0.0, reprojection = 0.0;
    int points = 0;
    ::testing::internal::CaptureStdout();
    const bool stop = opt->levenbergMarquardtStep(false, false, true, true, false, false, 4.0, 1e-8,
                                                  error, points, reprojection, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stop);
    EXPECT_EQ(opt->last_status, rigcal::LmStepStatus::kStalled);
    EXPECT_EQ(out.find("[CONVERGED]"), std::string::npos) << out;
    EXPECT_NE(out.find("[STALLED]"), std::string::npos) << out;
    EXPECT_TRUE(printedLambdas(out, "ACCEPTED").empty());
    const std::vector<double> lambdas = printedLambdas(out, "REJECTED");
    // λ·2, then ·4, ·8, …: the growth doubles after every refusal.
    const std::vector<double> expected = {1e-6,     2e-6,     8e-6,  64e-6, 1024e-6,
                                          0.032768, 2.097152, 100.0, 100.0, 100.0};
    // An assertion, because the loop below indexes both lists by the same position.
    ASSERT_EQ(lambdas.size(), expected.size()) << out;
    // The values are read back from printed text with few digits, hence the relative tolerance.
    for (std::size_t i = 0; i < lambdas.size(); ++i)
        EXPECT_NEAR(lambdas[i], expected[i], 1e-5 * expected[i]) << i;
    EXPECT_EQ(opt->rejection_count, 10u);
    EXPECT_EQ(opt->lambda, 100.0);

    // Exact equality: a refused trial must put back the very values it started from, not values
    // close to them.
    EXPECT_EQ(*opt->calib, before.calib);
    EXPECT_EQ(opt->g, before.g);
    for (std::size_t k = 0; k < opt->spline.numKnots(); ++k)
        EXPECT_EQ(opt->spline.getKnot(k).matrix(), before.spline.getKnot(k).matrix()) << k;

    // The count carries over: one more refusal stalls the next step.
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(opt->levenbergMarquardtStep(false, false, true, true, false, false, 4.0, 1e-8,
                                            error, points, reprojection, true));
    // One printed refusal instead of ten shows that the count was not reset between the calls.
    EXPECT_EQ(printedLambdas(::testing::internal::GetCapturedStdout(), "REJECTED").size(), 1u);
    EXPECT_EQ(opt->last_status, rigcal::LmStepStatus::kStalled);
}

// The first field of a printed trial line after `key`.
double printedField(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    // A missing key gives NaN, which fails the comparisons it is used in rather than passing as a
    // zero.
    return at == std::string::npos ? std::nan("") : std::stod(line.substr(at + key.size()));
}

// An accepted trial reports its own state, updates the damping by its
// quality and compares its mean residual with the last one (0 at first).
TEST(SplineOptimize, AcceptedTrialUpdatesTheStep) {
    auto opt = calibration_test::makeSplineProblem({});
    // At the truth every residual is zero and nothing could improve, so camera 1 is moved by a few
    // millimetres.
    opt->calib->T_imu_cam[1].translation() += Eigen::Vector3d(0.003, -0.002, 0.001);
    opt->lambda = 1e-4;
    // A growth of 8 stands for earlier refusals; acceptance has to bring it back to 2.
    opt->lambda_growth = 8;
    double error = 0.0, reprojection = 0.0;
    int points = 0;
    ::testing::internal::CaptureStdout();
    const bool converged = opt->levenbergMarquardtStep(false, false, true, true, false, false, 4.0,
                                                       1e-8, error, points, reprojection, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::size_t at = out.find("\t[ACCEPTED] lambda:");
    ASSERT_NE(at, std::string::npos) << out;
    // The damping check below starts from 1e-4, which holds only if no refusal raised it before
    // the accepted trial.
    ASSERT_EQ(out.find("[REJECTED]"), std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const double linearized = printedField(out, "[LINEARIZE] Error: ");
    const double quality = printedField(line, "step_quality: ");
    // The mean residual is compared with a previous value of 0 here, so a first accepted step does
    // not count as converged.
    EXPECT_FALSE(converged);
    EXPECT_EQ(opt->last_status, rigcal::LmStepStatus::kAccepted);
    EXPECT_LT(error, linearized);
    EXPECT_NEAR(printedField(line, " Error: "), error, 1e-5 * error);
    EXPECT_EQ(int(printedField(line, " num points ")), points);
    // The quality comes from the printed line, so the damping can only be matched to the digits
    // printed there.
    EXPECT_NEAR(opt->lambda, rigcal::dampingAfterAcceptance(1e-4, quality, 1e-18),
                1e-5 * opt->lambda);
    EXPECT_EQ(opt->lambda_growth, 2.0);
    EXPECT_EQ(opt->rejection_count, 0u);
    EXPECT_EQ(opt->prev_mean_reprojection_error, reprojection / points);
    // The state it reports is the one it holds.
    opt->common_data.huber_thresh = 4.0;
    // The error is evaluated afresh with the same threshold as the step used, and must match
    // exactly.
    const auto now = opt->computeError({false, true, false}, nullptr);
    EXPECT_EQ(now.error, error);
    EXPECT_EQ(now.num_points, points);
}

TEST(SplineOptimize, MocapNoticeOncePerPass) {
    auto opt = calibration_test::makeSplineProblem({});
    // A small error in camera 1 gives the step something to reduce, so that a trial is accepted
    // and a second pass is printed.
    opt->calib->T_imu_cam[1].translation().x() += 0.002;
    double error = 0.0, reprojection = 0.0;
    int points = 0;
    ::testing::internal::CaptureStdout();
    opt->levenbergMarquardtStep(false, false, true, false, false, true, 4.0, 1e-8, error, points,
                                reprojection, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string notice = "Mocap residuals are not used. Initialize Mocap first!\n";
    std::size_t count = 0;
    // The search resumes one character after each hit, so every occurrence is counted.
    for (std::size_t at = out.find(notice); at != std::string::npos; at = out.find(notice, at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << out;  // the linearisation and one accepted trial
    // Asking for mocap without initialising it must leave its pose and time offset as they were.
    EXPECT_EQ(opt->mocap_calib->T_moc_w.matrix(), rigcal::SE3().matrix());
    EXPECT_EQ(opt->mocap_calib->mocap_time_offset_ns, 0);
}

// A record present in only one of the two states is left out of the
// comparison, on whichever side holds it.
TEST(SplineOptimize, ErrorsComparedOverTheRecordsBothStatesHold) {
    // Record 0 is processed in both states, record 1 only in the linearised one and record 2 only
    // in the trial.
    const std::vector<rigcal::CornerRecordSums> linearized = {
        {true, 5.0, 1.0, 3}, {true, 7.0, 1.0, 3}, {false, 0.0, 0.0, 0}};
    const std::vector<rigcal::CornerRecordSums> trial = {
        {true, 4.0, 1.0, 3}, {false, 0.0, 0.0, 0}, {true, 2.0, 1.0, 3}};
    double before = 100.0, after = 90.0;
    // Record 1's 7 leaves the first total, 100 − 7 = 93, and record 2's 2 leaves the second, 90 −
    // 2 = 88. The result of 1 agrees with the one record that both hold.
    EXPECT_EQ(rigcal::compareOverCommonRecords(linearized, trial, before, after), 1);
    EXPECT_EQ(before, 93.0);
    EXPECT_EQ(after, 88.0);
}

// A step whose time offset pushes frames out of the trajectory must not
// count their energy as a decrease. The only corners are the first frame's
// two records, moved to 0.2 ms after the start; they show the rig where the
// trajectory puts it about 20 ms earlier (the pose of the function its knots
// were sampled from), so they pull the time offset below −0.2 ms, where
// they would leave the range and take all the corner energy with them.
TEST(SplineOptimize, FramesLeavingTheRangeAreNoGain) {
    calibration_test::SplineProblemOptions options;
    // With no offset in the data, a frame's time is also its time on the trajectory.
    options.cam_time_offset_ns = 0;
    calibration_test::SplineTruth truth;
    auto opt = calibration_test::makeSplineProblem(options, &truth);
    const std::int64_t t_f = opt->spline.minTimeNs() + 200'000;
    // makeSplineProblem adds camera 0 and then camera 1 for each frame, so the first two records
    // belong to the first frame.
    for (std::size_t i = 0; i < 2; ++i) {
        rigcal::FrameCornerData& record = opt->corner_measurements[i];
        ASSERT_EQ(record.camera_index, int(i));
        record.frame_time_ns = t_f;
        // The nominal pose is camera 0's. Going back through its extrinsic to the IMU and out
        // through camera i's gives the pose for either camera.
        const rigcal::SE3 T_w_c = calibration_test::nominalCameraPose(double(t_f) * 1e-9, 1.0) *
                                  truth.T_i_c[0].inverse() * truth.T_i_c[i];
        rigcal::Pixels pixels;
        std::vector<bool> valid;
        opt->calib->intrinsics[i].projectPoints(opt->calib_corner_pos_3d, T_w_c.inverse().matrix(),
                                                pixels, valid);
        for (std::size_t c = 0; c < record.corners.size(); ++c)
            record.corners[c] = pixels[std::size_t(record.corner_ids[c])];
    }
    // The other frames would hold the time offset in place, so they are dropped.
    opt->corner_measurements.resize(2);
    std::vector<rigcal::CornerRecordSums> records;
    // No step has run yet to set the threshold, so it is set by hand to the value the steps below
    // pass.
    opt->common_data.huber_thresh = 4.0;
    const double spoiled = opt->computeError({false, true, false}, &records).error;
    // Both records must carry real energy, or dropping them would offer no false gain to guard
    // against.
    ASSERT_GT(records[0].error, 1.0);
    ASSERT_GT(records[1].error, 1.0);

    double error = 0.0, reprojection = 0.0;
    int points = 0;
    for (int step = 0; step < 5; ++step)
        opt->levenbergMarquardtStep(false, false, true, true, false, false, 4.0, 1e-12, error,
                                    points, reprojection, false);
    records.clear();
    opt->computeError({false, true, false}, &records);
    EXPECT_TRUE(records[0].processed && records[1].processed)
        << "time offset " << opt->calib->cam_time_offset_ns;
    // The frame sits 200,000 ns after the start, so any offset below −200,000 would put it before
    // the first valid time.
    EXPECT_GT(opt->calib->cam_time_offset_ns, -200'000);
    // The error must fall while both records are still counted, which makes it a true decrease.
    EXPECT_LT(error, spoiled);
}

TEST(SplineOptimize, RecoversAPerturbedExtrinsicAndTimeOffset) {
    calibration_test::SplineProblemOptions options;
    options.duration_s = 2.0;
    calibration_test::SplineTruth truth;
    auto opt = calibration_test::makeSplineProblem(options, &truth);
    // Camera 0 starts about 0.027 rad and 17.5 mm off, camera 1 about 0.024 rad and 15 mm.
    opt->calib->T_imu_cam[0] =
        truth.T_i_c[0] * rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(0.015, -0.01, 0.02)),
                                     Eigen::Vector3d(0.01, -0.008, 0.012));
    opt->calib->T_imu_cam[1] =
        truth.T_i_c[1] * rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(-0.01, 0.02, 0.01)),
                                     Eigen::Vector3d(-0.01, 0.006, 0.01));
    opt->calib->cam_time_offset_ns = 0;  // truth 3 ms

    double error = 0.0, reprojection = 0.0;
    int points = 0;
    int steps = 0;
    bool done = false;
    // The step also returns true when it stalls, so the loop's end alone does not prove
    // convergence; the status is checked afterwards. The limit of 60 keeps a failing run finite.
    while (!done && steps < 60) {
        done = opt->levenbergMarquardtStep(false, false, true, true, false, false, 4.0, 1e-10,
                                           error, points, reprojection, false);
        ++steps;
    }
    EXPECT_NE(opt->last_status, rigcal::LmStepStatus::kStalled);
    // About 40 frames with two cameras and 42 corners give up to 3360 points. The lower bound
    // makes sure the small mean error was not reached by losing corners.
    EXPECT_GT(points, 3000);
    EXPECT_LT(reprojection / points, 1e-4) << steps << " steps";
    std::printf("recovery: %d steps, mean reprojection error %.3g px, time offset %lld ns\n", steps,
                reprojection / points, static_cast<long long>(opt->calib->cam_time_offset_ns));
    EXPECT_NEAR(double(opt->calib->cam_time_offset_ns), double(truth.cam_time_offset_ns), 2000.0);
    for (std::size_t c = 0; c < 2; ++c) {
        // The product is the identity when estimate and truth agree, so the norm of its rotation
        // logarithm is the remaining angle in radians.
        const rigcal::SE3 difference = truth.T_i_c[c].inverse() * opt->calib->T_imu_cam[c];
        EXPECT_LT(difference.so3().log().norm(), 1e-5) << c;
        EXPECT_LT(difference.translation().norm(), 1e-5) << c;
    }
}

rigcal::GyroData gyroAt(std::int64_t t) {
    return {t, Eigen::Vector3d::Zero()};
}

TEST(ImuSampleTimes, RateFromFiveMillisecondGapsIs200Hz) {
    // At 1.7e18 ns neighbouring doubles lie 256 ns apart, so the gaps keep their precision only if
    // the times are subtracted as integers first.
    std::vector<rigcal::GyroData> samples;
    for (int i = 0; i < 150; ++i)
        samples.push_back(gyroAt(1'700'000'000'000'000'000 + 5'000'000 * std::int64_t(i)));
    const double rate = rigcal::imuRateFromGaps(samples);
    EXPECT_NEAR(rate, 200.0, 1e-9);
    char text[64];
    std::snprintf(text, sizeof text, "Initialized optimization. IMU freq: %.0fHz\n", rate);
    EXPECT_STREQ(text, "Initialized optimization. IMU freq: 200Hz\n");
    // Only the first 100 gaps count.
    samples[120].timestamp_ns += 3'000'000;
    // The first 100 gaps end at sample 100, so moving sample 120 must leave the rate exactly the
    // same.
    EXPECT_EQ(rigcal::imuRateFromGaps(samples), rate);
    // 100 samples have only 99 gaps, one too few, and the reading is refused.
    samples.resize(100);
    EXPECT_THROW(rigcal::imuRateFromGaps(samples), std::runtime_error);
}

TEST(ImuSampleTimes, NearestGyroscopeSampleFromTheSecondOn) {
    const std::vector<rigcal::GyroData> samples = {gyroAt(0), gyroAt(10), gyroAt(20), gyroAt(30)};
    // The first sample is passed over even at its own time, so t = 0 gives index 1. A tie goes to
    // the earlier sample: 15 lies midway between 10 and 20 and gives 1. Times beyond the last
    // sample give the last one.
    const struct {
        std::int64_t t;
        std::size_t index;
    } cases[] = {{-100, 1}, {0, 1}, {14, 1}, {15, 1}, {16, 2}, {25, 2}, {26, 3}, {1000, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(rigcal::nearestGyroSample(samples, c.t), std::optional<std::size_t>(c.index))
            << c.t;
    std::vector<rigcal::GyroData> one = samples;
    one.resize(1);
    // With a single sample there is no second one to choose, so the result is empty.
    EXPECT_FALSE(rigcal::nearestGyroSample(one, 5));
}

}  // namespace
