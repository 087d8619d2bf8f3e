// Initial camera poses by absolute-pose RANSAC: accuracy on generated corners
// for every camera model, the inlier threshold, the images that get no pose
// or no count, the corners each model leaves out, and repeatability with a
// seed.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "rigcal/camera/camera_model_variant.hpp"
#include "rigcal/pose_ransac.hpp"
#include "tavirel/calibration/args.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/support/calibration_corners.hpp"
#include "tools/sim/random.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_init.hpp"

namespace {

using calibration_test::makeCamera;
using calibration_test::ModelCase;
using calibration_test::modelCases;

// Takes a copy, so the caller's order survives the sort. An even count gives the upper of the two
// middle values: {1, 2, 3, 4} takes index 2, the value 3.
double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The truth of one image: the camera's pose in the target frame.
rigcal::SE3 truePose(const test_support::SimulatedCorners& corners,
                     const test_support::SimulatedCornerFrame& frame, std::size_t camera) {
    return frame.T_w_i * corners.calibration.T_imu_cam[camera];
}

TEST(PoseRansac, PosesOnGeneratedCornersForEveryModel) {
    for (const ModelCase& c : modelCases()) {
        test_support::SimulatedCornerOptions options =
            test_support::stereoCornerOptions(makeCamera(c));
        options.views = 40;
        options.seed = 3;
        const test_support::SimulatedCorners corners = test_support::simulateCorners(options);
        std::vector<double> angles, relative;
        std::size_t images = 0, posed = 0;
        for (const auto& frame : corners.frames) {
            for (std::size_t cam = 0; cam < frame.observed.size(); ++cam) {
                const rigcal::CornerObservations& observed = frame.observed[cam];
                // Images with fewer than 9 corners are left out of `images` too, so the rate
                // checked below covers just those that could reach 9 inliers.
                if (observed.corners.size() < 9)
                    continue;
                ++images;
                rigcal::SE3 pose;
                // `ransacFramePose` writes the pose and returns the inlier count. The seed is 17
                // plus the camera index, so a repeated run draws the same samples.
                const std::uint64_t inliers = corners.calibration.intrinsics[cam].ransacFramePose(
                    observed, corners.targetPoints, pose, 17u + static_cast<std::uint32_t>(cam));
                if (inliers < 9)
                    continue;
                ++posed;
                const rigcal::SE3 truth = truePose(corners, frame, cam);
                // truth⁻¹ · pose is the rotation left between the two; the norm of its logarithm
                // is the angle in radians, turned into degrees here.
                angles.push_back((truth.so3().inverse() * pose.so3()).log().norm() * 180.0 / M_PI);
                // The error is divided by the camera's distance from the target origin, so the
                // bound 0.01 below means 1 %: 5 mm at half a metre.
                relative.push_back((pose.translation() - truth.translation()).norm() /
                                   truth.translation().norm());
            }
        }
        std::printf(
            "[ransac %-15s] %zu/%zu images posed; rotation median %.3f deg worst %.3f deg; "
            "translation median %.3f %% worst %.3f %% of the distance\n",
            c.name, posed, images, median(angles), *std::max_element(angles.begin(), angles.end()),
            100.0 * median(relative), 100.0 * *std::max_element(relative.begin(), relative.end()));
        // Integer division rounds the bound down: with 85 images it is 76, so 77 must be posed.
        EXPECT_GT(posed, images * 9 / 10) << c.name;
        EXPECT_LT(median(angles), 0.5) << c.name;
        EXPECT_LT(median(relative), 0.01) << c.name;
    }
}

TEST(PoseRansac, ThresholdIsTheAngleOfRootTwoPixels) {
    // With θ the angle whose tangent is √2 / 500, 1 − cos θ is 4e-6 less about 3/8 · (8e-6)² =
    // 2.4e-11. The tolerance of 1e-11 is small enough to tell this from plain 1 / fx².
    EXPECT_NEAR(rigcal::ransacThreshold(500.0), 3.99998e-6, 1e-11);
    // About √2 pixels at the centre for any focal length: 1 − cos θ ≈ θ² / 2.
    for (double fx : {200.0, 800.0, 2000.0})
        EXPECT_NEAR(rigcal::ransacThreshold(fx), 1.0 / (fx * fx), 1e-4 / (fx * fx));
}

// Corners of one image of a pinhole camera at (0, 0, −0.8) looking at the
// target, and the target points of their ids.
struct OneImage {
    rigcal::CameraModelVariant camera = makeCamera("pinhole", {500.0, 500.0, 376.0, 240.0});
    rigcal::HomogeneousPoints target;
    rigcal::CornerObservations corners;
    rigcal::SE3 T_w_c;
};

// The first `count` of the 25 target points become corners, without noise. An id indexes `target`
// and `pixels` alike, so the target stays complete even when fewer corners are asked for.
OneImage oneImage(int count) {
    OneImage image;
    // A 5 × 5 grid of spacing 0.05 around the origin in the plane z = 0: id 7 lies at (0, −0.05).
    for (int id = 0; id < 25; ++id)
        image.target.emplace_back(0.05 * (id % 5) - 0.1, 0.05 * (id / 5) - 0.1, 0.0, 1.0);
    image.T_w_c = rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(0.1, -0.2, 0.05)),
                              Eigen::Vector3d(0.02, -0.01, -0.8));
    const Eigen::Matrix4d T_c_w = image.T_w_c.inverse().matrix();
    rigcal::Pixels pixels;
    std::vector<bool> valid;
    image.camera.projectPoints(image.target, T_c_w, pixels, valid);
    for (int id = 0; id < count; ++id) {
        image.corners.corners.push_back(pixels[id]);
        image.corners.corner_ids.push_back(id);
        image.corners.radii.push_back(2.0);
    }
    return image;
}

TEST(PoseRansac, ImagesWithTooFewCornersOrInliers) {
    rigcal::Calibration<double> calibration;
    OneImage image = oneImage(25);
    // Index 1 gets the camera that the test uses just below; the entry here gives the vector its
    // second element.
    calibration.intrinsics = {image.camera, rigcal::CameraModelVariant::fromName("ds")};
    // Camera 1 is a double sphere with α > 0.5 whose valid disc leaves out
    // the far corners: 5 correspondences remain, all of them inliers.
    calibration.intrinsics[1] = makeCamera("ds", {500.0, 500.0, 376.0, 240.0, 0.0, 0.75});
    rigcal::CalibrationPattern pattern(
        tavirel::calibration::buildPatternDefinition("checkerboard-5x5", 0.05f));
    // The pattern's corner positions are replaced by the image's target, so that an id means the
    // same point in both.
    pattern.corner_positions = image.target;

    const OneImage eight = oneImage(8);
    // Five corners spread over the target, seen by that camera, and four far
    // outside its disc.
    rigcal::Pixels dsPixels;
    std::vector<bool> dsValid;
    calibration.intrinsics[1].projectPoints(image.target, image.T_w_c.inverse().matrix(), dsPixels,
                                            dsValid);
    rigcal::CornerObservations fiveValid;
    // The four outer grid corners and the centre. The check on each makes sure it lies inside the
    // disc, as the case needs five correspondences.
    for (int id : {0, 4, 12, 20, 24}) {
        ASSERT_TRUE(dsValid[id]);
        fiveValid.corners.push_back(dsPixels[id]);
        fiveValid.corner_ids.push_back(id);
    }
    // With focal length 500 and α = 0.75 the double sphere's disc ends about 500 · √2 ≈ 707 pixels
    // from the centre, and these sit 2000 or more away. They raise the corner count to 9, enough
    // to start RANSAC, while leaving 5 to work with.
    for (int k = 0; k < 4; ++k) {
        fiveValid.corners.emplace_back(376.0 + 2000.0 + 10.0 * k, 240.0);
        fiveValid.corner_ids.push_back(10 + k);
    }
    rigcal::CornerMap corners;
    corners[{100, 0}] = eight.corners;
    corners[{200, 0}] = image.corners;
    corners[{300, 1}] = fiveValid;
    std::map<rigcal::FrameCameraKey, rigcal::InitPose> poses;
    // The minimum is 9 and the seed 5. Each of the three images gets an entry, posed or not, which
    // the `at` calls below rely on.
    rigcal::computeInitialFramePoses(calibration, pattern, corners, poses, 9, 5u);
    ASSERT_EQ(poses.size(), 3u);

    // The outcomes differ in what is filled in: nothing, everything, or a pose with a count of 0
    // and no projected corners. Whether a pose has enough support therefore shows in
    // `inlier_count`, not in its being different from the identity.
    struct Case {
        const char* name;
        rigcal::FrameCameraKey key;
        std::uint64_t inliers;
        bool identity;
        std::size_t projected;
    } cases[] = {
        {"8 corners: no RANSAC", {100, 0}, 0, true, 0},
        {"25 corners, all inliers", {200, 0}, 25, false, 25},
        {"5 inliers: the pose stays, the count not", {300, 1}, 0, false, 0},
    };
    for (const Case& c : cases) {
        const rigcal::InitPose& pose = poses.at(c.key);
        EXPECT_EQ(pose.inlier_count, c.inliers) << c.name;
        EXPECT_EQ(pose.T_w_c.matrix().isIdentity(0.0), c.identity) << c.name;
        EXPECT_EQ(pose.projected_corners.size(), c.projected) << c.name;
    }
    // The five inliers' pose is the camera's.
    EXPECT_LT((poses.at({300, 1}).T_w_c.translation() - image.T_w_c.translation()).norm(), 1e-6);
    EXPECT_LT((poses.at({200, 0}).T_w_c.translation() - image.T_w_c.translation()).norm(), 1e-9);
}

// Pixels all over and far beyond a 752 × 480 image.
rigcal::Pixels spreadPixels() {
    // 17 × 13 = 221 pixels, x from −357 to 1083 and y from −353 to 727.
    rigcal::Pixels pixels;
    for (int i = -4; i <= 12; ++i)
        for (int j = -4; j <= 8; ++j)
            pixels.emplace_back(90.0 * i + 3.0, 90.0 * j + 7.0);
    return pixels;
}

TEST(PoseRansac, CornersEachModelLeavesOut) {
    const rigcal::Pixels pixels = spreadPixels();
    std::vector<int> ids(pixels.size());
    // The target points are all the same, as only the range of the ids matters here.
    rigcal::HomogeneousPoints target(pixels.size(), Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = static_cast<int>(i);
    // A double sphere loses corners only with α > 0.5. At 0.59 and focal length 350 the disc's
    // radius is 350 / √(2 · 0.59 − 1) ≈ 825 pixels, while the pixel (−357, −353) is about 943 from
    // the centre.
    struct Case {
        const char* name;
        rigcal::CameraModelVariant camera;
        bool keepsAll;
    } cases[] = {
        {"pinhole", makeCamera("pinhole", {460.0, 461.0, 376.0, 240.0}), true},
        {"ds with alpha 0.5", makeCamera("ds", {350.0, 350.0, 376.0, 240.0, -0.2, 0.5}), true},
        {"ds with alpha 0.3", makeCamera("ds", {350.0, 350.0, 376.0, 240.0, 0.4, 0.3}), true},
        {"kb4", makeCamera("kb4", {380.0, 380.0, 376.0, 240.0, 0.01, -0.005, 0.001, -0.0002}),
         true},
        {"ds with alpha 0.59", makeCamera("ds", {350.0, 350.0, 376.0, 240.0, -0.21, 0.59}), false},
        {"eucm", makeCamera("eucm", {460.8, 459.2, 376.1, 240.3, 0.63, 1.04}), false},
        {"radtan8 with its radius limit",
         makeCamera("pinhole-radtan8", {460.0, 461.0, 376.0, 240.0, -0.28, 0.07, 1e-4, -2e-4,
                                        -0.005, 0.01, -0.002, 0.0005}),
         false},
    };
    for (const Case& c : cases) {
        rigcal::Bearings bearings, points;
        const std::size_t kept = std::visit(
            [&](const auto& model) {
                return rigcal::cornerBearings(model, pixels, ids, target, bearings, points);
            },
            c.camera.variant);
        // Compares two truth values, so it also fails when a model with a limit keeps everything.
        EXPECT_EQ(kept == pixels.size(), c.keepsAll) << c.name << ": " << kept;
        for (const Eigen::Vector3d& b : bearings)
            EXPECT_NEAR(b.norm(), 1.0, 1e-12) << c.name;
    }
    // Ids outside the target are left out too.
    std::vector<int> outside = ids;
    // The nearest ids outside the range: one below the first index and one past the last. The
    // pinhole drops nothing by itself, so 221 − 2 = 219 corners remain.
    outside[0] = -1;
    outside[1] = static_cast<int>(target.size());
    rigcal::Bearings bearings, points;
    EXPECT_EQ(
        rigcal::cornerBearings(std::get<rigcal::PinholeCamera<double>>(cases[0].camera.variant),
                               pixels, outside, target, bearings, points),
        pixels.size() - 2);
}

TEST(PoseRansac, AFixedSeedRepeatsItsResult) {
    // One image with a third of its corners moved far off: samples that
    // draw them fail, so the result depends on the draws.
    OneImage image = oneImage(25);
    sim::Random random(5);
    for (std::size_t i = 0; i < image.corners.corners.size(); ++i) {
        image.corners.corners[i] += Eigen::Vector2d(0.3 * random.normal(), 0.3 * random.normal());
        // Moves indices 0, 3, … 24, which is 9 of 25 and leaves 16 with noise alone. The shift
        // grows with the index, so the moved corners do not agree on one common shift.
        if (i % 3 == 0)
            image.corners.corners[i] += Eigen::Vector2d(40.0 + i, -25.0);
    }
    rigcal::SE3 first, again;
    const std::uint64_t n1 = image.camera.ransacFramePose(image.corners, image.target, first, 99u);
    const std::uint64_t n2 = image.camera.ransacFramePose(image.corners, image.target, again, 99u);
    EXPECT_GE(n1, 9u);
    EXPECT_EQ(n1, n2);
    // Exact equality, without a tolerance: equal draws must lead to the same arithmetic.
    EXPECT_EQ(first.matrix(), again.matrix());
    // The per-image seeds of one run's seed are fixed too, and differ by image.
    EXPECT_EQ(rigcal::imageSeed(7u, 100, 1), rigcal::imageSeed(7u, 100, 1));
    EXPECT_NE(rigcal::imageSeed(7u, 100, 1), rigcal::imageSeed(7u, 100, 0));
    // Without a seed for the run an image gets none either.
    EXPECT_FALSE(rigcal::imageSeed(std::nullopt, 100, 1).has_value());
    // The rotation is a rotation.
    const Eigen::Matrix3d R = first.so3().matrix();
    EXPECT_TRUE((R.transpose() * R).isIdentity(1e-12));
}

}  // namespace
