// The corner generator of the calibration tests: its truth is the projection
// of the target through each camera, its noise what was asked for, and OpenCV's
// calibration recovers the rig from it.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "tests/calibration/camera_cases.hpp"
#include "tests/support/calibration_corners.hpp"

namespace {

using calibration_test::makeCamera;
using calibration_test::ModelCase;
using calibration_test::modelCases;
using test_support::SimulatedCorners;

// Checks simulated calibration corners against geometry, statistics and OpenCV. The first test
// unprojects the true pixels and compares their rays with the target points carried into the
// camera's frame, then pools the pixel errors to measure the noise. The second repeats a run with
// equal and changed seeds and expects a throw once only one camera is left. The third pairs by id
// the corners both cameras saw, calibrates each camera alone, then solves for the pose between
// them with those intrinsics held fixed.
TEST(SimulatedCorners, TruthLiesOnTheRaysOfTheTargetAndNoiseIsAsAsked) {
    std::printf("%-16s %7s %9s %14s %12s %10s\n", "model", "frames", "corners", "worst angle",
                "noise std", "noise mean");
    for (const ModelCase& c : modelCases()) {
        SCOPED_TRACE(c.name);
        test_support::SimulatedCornerOptions options =
            test_support::stereoCornerOptions(makeCamera(c));
        options.seed = 3;
        const SimulatedCorners corners = test_support::simulateCorners(options);
        ASSERT_EQ(corners.frames.size(), 40u);
        ASSERT_EQ(corners.targetPoints.size(), 144u);  // 6 × 6 tags, 4 corners each
        EXPECT_EQ(corners.calibration.intrinsics.size(), 2u);
        double worstAngle = 0.0, sum = 0.0, sumSquares = 0.0;
        std::size_t count = 0;
        int framesSeenByBoth = 0;
        std::int64_t previousTime = 0;
        for (const auto& frame : corners.frames) {
            // previousTime starts at 0, so the first frame needs a positive time too, and no two
            // frames may share a timestamp.
            EXPECT_GT(frame.time_ns, previousTime);
            previousTime = frame.time_ns;
            ASSERT_EQ(frame.observed.size(), 2u);
            bool both = true;
            for (std::size_t camera = 0; camera < 2; ++camera) {
                const auto& truth = frame.truth[camera];
                const auto& observed = frame.observed[camera];
                // Equal id lists let one index k address the same corner in truth and observed
                // below; a mismatch ends the test before the two are read out of step.
                ASSERT_EQ(truth.corner_ids, observed.corner_ids);
                both = both && truth.corners.size() >= 20;
                // The pairing loop of OpenCvCalibratesTheRigFromThem relies on ascending ids.
                EXPECT_TRUE(std::is_sorted(truth.corner_ids.begin(), truth.corner_ids.end()));
                // T_w_i · T_imu_cam maps camera to world, so its inverse takes the target points,
                // given in the world frame, into the camera.
                const rigcal::SE3 T_c_w =
                    (frame.T_w_i * corners.calibration.T_imu_cam[camera]).inverse();
                const auto& model = corners.calibration.intrinsics[camera];
                const auto [width, height] = corners.calibration.resolution[camera];
                for (std::size_t k = 0; k < truth.corners.size(); ++k) {
                    const Eigen::Vector2d& pixel = truth.corners[k];
                    // True pixels stay two pixels inside the outermost pixel centres: at a width
                    // of 752, x runs from 2 to 749.
                    EXPECT_TRUE(pixel.x() >= 2.0 && pixel.x() <= width - 3.0 && pixel.y() >= 2.0 &&
                                pixel.y() <= height - 3.0)
                        << pixel.transpose();
                    Eigen::Vector3d bearing;
                    ASSERT_TRUE(model.unproject(pixel, bearing));
                    const Eigen::Vector3d point =
                        T_c_w * corners.targetPoints[truth.corner_ids[k]].head<3>().eval();
                    // Only directions are compared, since a pixel fixes the ray but not the depth
                    // along it.
                    worstAngle =
                        std::max(worstAngle, calibration_test::angleBetween(bearing, point));
                    const Eigen::Vector2d error = observed.corners[k] - pixel;
                    sum += error.x() + error.y();
                    sumSquares += error.squaredNorm();
                    // The x and y errors are pooled as separate samples, so count is twice the
                    // number of corners.
                    count += 2;
                }
            }
            framesSeenByBoth += both;
        }
        const double mean = sum / count;
        const double std = std::sqrt(sumSquares / count - mean * mean);
        std::printf("%-16s %7zu %9zu %11.3g rad %9.4f px %7.4f px\n", c.name, corners.frames.size(),
                    count / 2, worstAngle, std, mean);
        EXPECT_LT(worstAngle, 1e-8);
        // The band narrows as corners are added: 10000 corners allow 0.3 · 5 / 100 = 0.015 px
        // around 0.3. The mean's limit is five standard errors over their 20000 components, about
        // 0.0106 px.
        EXPECT_NEAR(std, 0.3, 0.3 * 5 / std::sqrt(count / 2.0));
        EXPECT_LT(std::abs(mean), 0.3 * 5 / std::sqrt(static_cast<double>(count)));
        EXPECT_GE(framesSeenByBoth, 30);
    }
}

// Runs a and b use the same options and must agree exactly, while c changes nothing but the seed.
TEST(SimulatedCorners, RepeatWithTheirSeed) {
    test_support::SimulatedCornerOptions options =
        test_support::stereoCornerOptions(makeCamera(modelCases()[0]));
    options.views = 20;
    const SimulatedCorners a = test_support::simulateCorners(options);
    const SimulatedCorners b = test_support::simulateCorners(options);
    options.seed = 2;
    const SimulatedCorners c = test_support::simulateCorners(options);
    ASSERT_EQ(a.frames.size(), 20u);
    bool allSame = true, anyDifferent = false;
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
        // The observed corners carry the noise, so exact equality covers the noise draws as well
        // as the geometry.
        allSame = allSame && a.frames[f].observed[1].corners == b.frames[f].observed[1].corners;
        // One differing body pose is enough: the seed has to reach the trajectory, not just the
        // pixel noise.
        anyDifferent = anyDifferent || a.frames[f].T_w_i.matrix() != c.frames[f].T_w_i.matrix();
    }
    EXPECT_TRUE(allSame);
    EXPECT_TRUE(anyDifferent);
    options.cameras.pop_back();
    EXPECT_THROW(test_support::simulateCorners(options), std::runtime_error);
}

// OpenCV's calibrateCamera and stereoCalibrate on the generated corners of a
// pinhole rig: exact corners give back the truth, noisy ones come close.
TEST(SimulatedCorners, OpenCvCalibratesTheRigFromThem) {
    // In the order fx, fy, cx, cy, the same as found below; the principal point is the centre of
    // the 752 × 480 image.
    const std::vector<double> truth = {460.0, 461.0, 376.0, 240.0};
    for (const double noise : {0.0, 0.3}) {
        SCOPED_TRACE(noise);
        test_support::SimulatedCornerOptions options =
            test_support::stereoCornerOptions(makeCamera("pinhole", truth));
        options.noiseStd = noise;
        const SimulatedCorners corners = test_support::simulateCorners(options);
        std::vector<std::vector<cv::Point3f>> objects;
        std::vector<std::vector<cv::Point2f>> left, right;
        for (const auto& frame : corners.frames) {
            // Corners both cameras see.
            std::vector<cv::Point3f> object;
            std::vector<cv::Point2f> l, r;
            const auto& a = frame.observed[0];
            const auto& b = frame.observed[1];
            // Merges two ascending id lists: the side with the smaller id advances, and equal ids
            // give a pair. With left 3, 4, 7 and right 4, 7, 9, id 3 is skipped, 4 and 7 are
            // paired, and the loop ends when left runs out.
            for (std::size_t i = 0, j = 0; i < a.corner_ids.size() && j < b.corner_ids.size();) {
                if (a.corner_ids[i] < b.corner_ids[j]) {
                    ++i;
                } else if (b.corner_ids[j] < a.corner_ids[i]) {
                    ++j;
                } else {
                    const Eigen::Vector4d& p = corners.targetPoints[a.corner_ids[i]];
                    object.emplace_back(p.x(), p.y(), p.z());
                    l.emplace_back(a.corners[i].x(), a.corners[i].y());
                    r.emplace_back(b.corners[j].x(), b.corners[j].y());
                    ++i;
                    ++j;
                }
            }
            // A view with few shared corners is dropped from all three lists together, which keeps
            // them aligned by index as stereoCalibrate requires.
            if (object.size() < 20)
                continue;
            objects.push_back(object);
            left.push_back(l);
            right.push_back(r);
        }
        ASSERT_GE(objects.size(), 20u);
        const cv::Size size(752, 480);
        // Without an intrinsic guess the fixed coefficients stay at zero, leaving fx, fy, cx and
        // cy as the only intrinsics to fit.
        const int flags =
            cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3;
        const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100,
                                        1e-15);
        cv::Mat k0, d0, k1, d1, rotation, translation, essential, fundamental;
        std::vector<cv::Mat> rvecs, tvecs;
        const double rms0 =
            cv::calibrateCamera(objects, left, size, k0, d0, rvecs, tvecs, flags, criteria);
        const double rms1 =
            cv::calibrateCamera(objects, right, size, k1, d1, rvecs, tvecs, flags, criteria);
        // CALIB_FIX_INTRINSIC keeps k0, d0, k1 and d1 from the two single-camera runs, so only the
        // pose between the cameras is estimated. It takes points from the first camera's frame
        // into the second's.
        const double stereoRms =
            cv::stereoCalibrate(objects, left, right, k0, d0, k1, d1, size, rotation, translation,
                                essential, fundamental, cv::CALIB_FIX_INTRINSIC, criteria);
        // T_c1_c0 = T_c1_i · T_i_c0.
        const rigcal::SE3 relative =
            corners.calibration.T_imu_cam[1].inverse() * corners.calibration.T_imu_cam[0];
        Eigen::Matrix3d r;
        for (int i = 0; i < 9; ++i)
            r(i / 3, i % 3) = rotation.at<double>(i / 3, i % 3);
        const Eigen::Vector3d t(translation.at<double>(0), translation.at<double>(1),
                                translation.at<double>(2));
        // rᵀ times the true rotation is the identity when both agree, so its angle is the whole
        // rotation error in one number.
        const double angle = Eigen::AngleAxisd(r.transpose() * relative.so3().matrix()).angle();
        const double offset = (t - relative.translation()).norm();
        double worstIntrinsic = 0.0;
        for (const cv::Mat& k : {k0, k1}) {
            const double found[4] = {k.at<double>(0, 0), k.at<double>(1, 1), k.at<double>(0, 2),
                                     k.at<double>(1, 2)};
            for (int i = 0; i < 4; ++i)
                worstIntrinsic = std::max(worstIntrinsic, std::abs(found[i] - truth[i]));
        }
        std::printf(
            "noise %.1f px, %zu frames: rms %.4f / %.4f / stereo %.4f px, worst intrinsic "
            "error %.3g px, extrinsics %.3g rad %.3g m\n",
            noise, objects.size(), rms0, rms1, stereoRms, worstIntrinsic, angle, offset);
        if (noise == 0.0) {
            // OpenCV works on single-precision corners: 752 px to 6e-8.
            EXPECT_LT(rms0, 1e-4);
            EXPECT_LT(worstIntrinsic, 1e-3);
            EXPECT_LT(angle, 1e-7);
            EXPECT_LT(offset, 1e-7);
        } else {
            // OpenCV's RMS is of the 2-D error: √2 σ.
            EXPECT_NEAR(rms0, std::sqrt(2.0) * noise, 0.05);
            EXPECT_LT(worstIntrinsic, 2.0);
            EXPECT_LT(angle, 1e-3);
            EXPECT_LT(offset, 2e-3);
        }
    }
}

}  // namespace
