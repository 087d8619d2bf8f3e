// Undistortion, rectification, stereo disparity, depth frames and image
// creation at 640 x 480, with the accuracy figures of each as counters:
//   UndistortApply            line-fit residual (px) of a distorted grid, before and after
//   StereoRectifierCreate     row error (px) and point error of a general rig
//   StereoBMAloe              bad-pixel rates (> 1 px, > 2 px) on the Aloe pair against
//                             its ground truth: over all known pixels (no answer counts
//                             as bad) and over the answered ones, with the coverage
//   DepthPointCloud           normal angle error (degrees) and depth error (mm) on a plane
//   RgbdTransfer              transfer error (px) into a depth camera 5 cm away
//   ImageCreation             one image (or pair) per frame for each kind of input
// Times are per call.

#include <algorithm>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/tracker/frame_set_fixtures.hpp"
#include "tests/tracker/image_fixtures.hpp"
#include "tests/tracker/sample_images.hpp"
#include "tests/tracker/stereo_fixtures.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/images/image.hpp"
#include "tracker/stereo/stereo_disparity.hpp"
#include "tracker/stereo/stereo_rectifier.hpp"
#include "tracker/stereo/undistorter.hpp"

namespace {

using test_support::bitmapCopy;
using test_support::photo;
using test_support::pinholeCamera;

// The lens, the rendered grid and the undistorter all take this focal length in pixels. The
// expected row 240 + 40 k in UndistortApply holds only while the three agree.
constexpr double kFocal = 400.0;

// The accuracy figures come from one undistortion made before the timed loop, so the loop measures
// nothing but repeated calls of undistort on the same source.
void UndistortApply(benchmark::State& state) {
    const auto lens = pinholeCamera(kFocal, 640, 480, {-0.25, 0.05, 0.0});
    const cv::Mat distorted = test_support::renderGrid(*lens, 640, 480, kFocal, 40.0);
    const auto source = bitmapCopy(distorted);
    const auto undistorter =
        tracker::Undistorter::create(640, 480, static_cast<float>(kFocal),
                                     test_support::undistortingParameters().tracker, false);
    // The result object is a temporary that ends with this statement. The clone gives the
    // straightened image pixels of its own for the measurements below.
    const cv::Mat straight = undistorter->undistort(*source, lens).image->getMat().clone();
    double before = 0, after = 0;
    int lines = 0;
    // Grid lines are 40 px apart and k counts them from the image centre. Radial distortion leaves
    // a line through the centre straight and bends lines more the farther out they lie, so the
    // rows up to two lines from the centre are left out.
    for (const int k : {-5, -4, -3, 3, 4, 5}) {
        Eigen::Vector2d seen;
        // The ray crosses grid line k in the centre column. For k = 5 it is (0, 0.5, 1), which an
        // ideal pinhole would put on row 240 + 200 = 440. The lens moves it, so the row to search
        // in the distorted image has to come from the lens model.
        lens->rayToPixel(Eigen::Vector3d(0.0, k * 40.0 / kFocal, 1.0), seen);
        before =
            std::max(before, test_support::horizontalLineFitResidual(distorted, 320, seen.y()));
        // After undistortion the row follows from the pinhole model alone: k = -3 gives 240 - 120
        // = 120. The worst of the six lines is kept, as for the distorted image.
        after =
            std::max(after, test_support::horizontalLineFitResidual(straight, 320, 240 + 40.0 * k));
        ++lines;
    }
    for (auto _ : state) {
        auto result = undistorter->undistort(*source, lens);
        // The result is not used otherwise, so this keeps the compiler from dropping work whose
        // outcome nobody reads.
        benchmark::DoNotOptimize(result.image->getMat().data);
    }
    state.counters["residualBeforePx"] = before;
    state.counters["residualAfterPx"] = after;
    state.counters["lines"] = lines;
}
BENCHMARK(UndistortApply)->Unit(benchmark::kMicrosecond);

// Times the construction of a rectifier and then checks the last one built: projections of the
// same scene point must share a row, and the disparity must lead back to the point.
void StereoRectifierCreate(benchmark::State& state) {
    const odometry::Parameters p;
    const test_support::StereoRig rig;
    std::unique_ptr<tracker::StereoRectifier> r;
    for (auto _ : state) {
        // The assignment also destroys the rectifier of the previous iteration, so that cost is
        // part of the time. The last one outlives the loop and supplies the accuracy figures.
        r = tracker::StereoRectifier::create(640, 480, rig.primary, rig.secondary, rig.imuToCameras,
                                             p);
        benchmark::DoNotOptimize(r.get());
    }
    const auto rectified = r->getRectifiedCameras();
    const Eigen::Matrix4d relative = rig.relative(), q = r->getDisparityToDepth();
    double rowError = 0, pointError = 0;
    for (const Eigen::Vector3d& x : test_support::scenePoints(1000, 3)) {
        Eigen::Vector2d p0, p1;
        // Takes the point from the primary camera's coordinates to the secondary's, since each
        // rectified camera is given the point in its own camera's frame.
        const Eigen::Vector4d x1 = relative * x.homogeneous();
        // A point that either camera cannot project has no disparity and is left out of both
        // figures.
        if (!rectified[0]->rayToPixel(x, p0) || !rectified[1]->rayToPixel(x1.head<3>(), p1))
            continue;
        // Rectification puts corresponding pixels on the same row, so the whole difference in y is
        // error.
        rowError = std::max(rowError, std::abs(p0.y() - p1.y()));
        // The matrix maps (x, y, disparity, 1) to a homogeneous point, with the disparity taken as
        // primary x minus secondary x. Swapping the two would flip its sign.
        const Eigen::Vector4d h = q * Eigen::Vector4d(p0.x(), p0.y(), p0.x() - p1.x(), 1.0);
        // The point is compared with x itself, and the error is divided by the distance of x: 2 cm
        // at 4 m counts as 0.005.
        pointError = std::max(pointError, (h.head<3>() / h.w() - x).norm() / x.norm());
    }
    state.counters["rowErrorPx"] = rowError;
    state.counters["relPointError"] = pointError;
}
BENCHMARK(StereoRectifierCreate)->Unit(benchmark::kMicrosecond);

// Times the matcher on one fixed pair. The score is taken from the result of the last iteration,
// outside the timed loop.
void StereoBMAloe(benchmark::State& state) {
    const test_support::StereoSample aloe = test_support::aloeStereoPair640x480();
    const auto left = util::Bitmap::createReference(aloe.left);
    const auto right = util::Bitmap::createReference(aloe.right);
    // Both cameras get the same definition, and the rectifier built from it serves only to supply
    // the disparity-to-depth matrix. The two images go straight to computeDisparity, and the score
    // compares disparities in pixels, not depths.
    const tracker::CameraDefinition d = test_support::cameraDefinition(0, 500, 500, 320, 240, {});
    const auto disparity = tracker::StereoDisparity::create(
        640, 480,
        tracker::StereoRectifier::create(640, 480, d, d, test_support::rigTransforms(2), {})
            ->getDisparityToDepth());
    std::shared_ptr<util::Bitmap> result;
    for (auto _ : state) {
        result = disparity->computeDisparity(*left, *right);
        benchmark::DoNotOptimize(result->getMat().data);
    }
    const test_support::DisparityScore s =
        test_support::scoreDisparity(result->getMat(), aloe.disparity);
    // The two groups differ in their denominator. With 1000 known pixels, 800 answered and 40 of
    // those bad, the rate over the answered ones is 40 / 800 = 5 %, while over all it is (200 +
    // 40) / 1000 = 24 %.
    state.counters["bad1All%"] = 100 * s.bad1 / s.known;
    state.counters["bad2All%"] = 100 * s.bad2 / s.known;
    state.counters["coverage%"] = 100 * s.answered / s.known;
    state.counters["bad1Answered%"] = 100 * s.answeredBad1 / s.answered;
    state.counters["bad2Answered%"] = 100 * s.answeredBad2 / s.answered;
}
BENCHMARK(StereoBMAloe)->Unit(benchmark::kMillisecond);

// A tilted plane n . X = −2 seen by an aligned depth image of 16-bit
// millimetres or float metres, with or without normals.
void DepthPointCloud(benchmark::State& state) {
    const bool metres = state.range(0) == 1, normals = state.range(1) == 1;
    const auto camera = pinholeCamera(500, 640, 480);
    // The negative z makes the normal point back towards the camera, which is why the plane offset
    // is -2. Negating both sides gives the same plane as -n . X = 2, the form passed to
    // planeDepthImage.
    const Eigen::Vector3d normal = Eigen::Vector3d(0.3, -0.2, -1.0).normalized();
    cv::Mat depth = test_support::planeDepthImage(*camera, 640, 480, -normal, 2.0);
    if (metres) {
        depth = cv::Mat(480, 640, CV_32FC1);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                Eigen::Vector3d ray;
                camera->pixelToRay(Eigen::Vector2d(x, y), ray);
                // The ray meets the plane at the multiple s = -2 / (n . ray), and the image stores
                // the z coordinate of that point, s times ray.z. For the ray (0, 0, 1), n.z is
                // about -0.941 and the depth about 2.126 m.
                depth.at<float>(y, x) = static_cast<float>(-2.0 / normal.dot(ray) * ray.z());
            }
    }
    odometry::Parameters p;
    p.slam.pointCloudNormalsEnabled = normals;
    p.tracker.pointCloudNormalRadius = 2;
    const std::shared_ptr<util::Bitmap> bitmap = bitmapCopy(depth);
    const auto frame = tracker::DepthFrame::create(p);
    std::shared_ptr<const util::PointCloud> cloud;
    for (auto _ : state) {
        // The same frame object is set up again in each iteration, so the time covers the setup
        // and the new bitmap as well as the point cloud. The scale turns the stored values into
        // metres: 1.0 for float metres, 0.001 for millimetres.
        frame->setup(640, 480, metres ? 1.0 : 0.001, true, camera, camera, std::nullopt,
                     std::nullopt);
        frame->setDepthBitmap(bitmap, nullptr);
        cloud = frame->getPointCloud();
        benchmark::DoNotOptimize(cloud->positions.data());
    }
    double worstDegrees = 0, sumDegrees = 0;
    for (const Eigen::Vector3f& n : cloud->normals) {
        // Rounding can push the dot product of two unit vectors slightly past 1, where acos
        // returns NaN. The clamp keeps such a pair at 0 degrees.
        const double a = std::acos(std::clamp(n.cast<double>().dot(normal), -1.0, 1.0));
        worstDegrees = std::max(worstDegrees, a * 180 / M_PI);
        sumDegrees += a * 180 / M_PI;
    }
    double worstDepthMm = 0;
    // Samples a coarse grid of 24 rows by 32 columns, 768 pixels, that starts 10 px inside the
    // border.
    for (int y = 10; y < 480; y += 20)
        for (int x = 10; x < 640; x += 20) {
            Eigen::Vector3d ray;
            camera->pixelToRay(Eigen::Vector2d(x, y), ray);
            // The depth looked up is compared with the multiple of the ray that reaches the plane,
            // without the factor ray.z that goes into the float image above.
            const double truth = -2.0 / normal.dot(ray);
            worstDepthMm = std::max(
                worstDepthMm, 1000 * std::abs(frame->getDepthAt(Eigen::Vector2f(x, y)) - truth));
        }
    state.counters["points"] = static_cast<double>(cloud->positions.size());
    state.counters["depthErrorMaxMm"] = worstDepthMm;
    // Without normals there is nothing to average, so the two counters appear only in the runs
    // that ask for normals.
    if (normals) {
        state.counters["normalErrorMeanDeg"] =
            cloud->normals.empty() ? 0.0 : sumDegrees / cloud->normals.size();
        state.counters["normalErrorMaxDeg"] = worstDegrees;
    }
}
BENCHMARK(DepthPointCloud)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"floatMetres", "normals"})
    ->Unit(benchmark::kMicrosecond);

// Times the transfer of a grid of points from the colour image to the depth image of one RGB-D
// pair, then checks the last result against the exact geometry of a plane.
void RgbdTransfer(benchmark::State& state) {
    const auto colourCamera = pinholeCamera(500, 640, 480);
    const auto depthCamera = pinholeCamera(450, 640, 480);
    const std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity(),
                                                     test_support::shiftedRight(0.05)};
    const Eigen::Vector3d normal = Eigen::Vector3d(0.1, -0.2, 1.0).normalized();
    // The depth camera's centre in the colour camera's frame. It has to agree with the shift in
    // the second transform above, because the plane offset and the true pixels below are both
    // derived from it.
    const Eigen::Vector3d centre(0.05, 0, 0);
    // The plane is n . X = 2 in the colour camera's frame. Seen from the shifted centre the offset
    // shrinks by n . centre, here about 0.005, so the depth image is drawn for an offset of about
    // 1.995.
    const auto depth = bitmapCopy(
        test_support::planeDepthImage(*depthCamera, 640, 480, normal, 2.0 - normal.dot(centre)));
    const auto colour = bitmapCopy(test_support::samplePhoto640x480());
    const odometry::Parameters p;
    const auto factory = tracker::Image::RGBDFactory::create(p, transforms);
    auto [primary, secondary] =
        factory->createRgbd(colourCamera, *colour, depthCamera, *depth, 0.001, transforms);
    tracker::Image::Points points, out;
    // Gives 14 rows of 14 points, 196 in all, each at least 17 px inside the image.
    for (int y = 20; y < 480; y += 34)
        for (int x = 20; x < 640; x += 45)
            points.push_back({static_cast<float>(x), static_cast<float>(y)});
    std::vector<std::int32_t> statuses;
    for (auto _ : state) {
        secondary->trackFeatures(*primary, points, out, statuses, false, -1);
        benchmark::DoNotOptimize(out.data());
    }
    double worst = 0, sum = 0;
    int n = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The statuses run parallel to the points. A point that was not transferred has no usable
        // output, so it counts only through the gap between the points and transferred counters.
        if (statuses[i] != tracker::kStatusTracked)
            continue;
        Eigen::Vector3d ray;
        colourCamera->pixelToRay(Eigen::Vector2d(points[i].x, points[i].y), ray);
        Eigen::Vector2d truth;
        // The true pixel: stretch the colour ray until n . X = 2, move the point into the depth
        // camera's frame by subtracting the centre, and project it there.
        depthCamera->rayToPixel(ray * (2.0 / normal.dot(ray)) - centre, truth);
        const double e = (Eigen::Vector2d(out[i].x, out[i].y) - truth).norm();
        worst = std::max(worst, e);
        sum += e;
        ++n;
    }
    state.counters["points"] = static_cast<double>(points.size());
    state.counters["transferred"] = n;
    // With no transferred point the mean is reported as 0, so read it together with the
    // transferred counter.
    state.counters["transferErrorMeanPx"] = n ? sum / n : 0.0;
    state.counters["transferErrorMaxPx"] = worst;
}
BENCHMARK(RgbdTransfer)->Unit(benchmark::kMicrosecond);

// 0 grey, 1 RGB, 2 grey through a distorting lens (undistorted), 3 rectified
// stereo pair, 4 pre-tracked with 200 features, 5 RGB-D pair.
void ImageCreation(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    // All kinds share these parameters, which have undistortion switched on, so the kinds differ
    // by their input and the factory they use.
    odometry::Parameters p = test_support::undistortingParameters();
    const auto camera = pinholeCamera(500, 640, 480);
    const auto lens = pinholeCamera(500, 640, 480, {-0.1, 0.0, 0.0});
    const auto grey = bitmapCopy(photo());
    const auto rgb = test_support::rgbPhoto(photo());
    // A uniform depth of 1500, which the scale 0.001 passed to createRgbd turns into 1.5 m.
    const auto depth = bitmapCopy(cv::Mat(480, 640, CV_16UC1, cv::Scalar(1500)));
    const auto mono = test_support::monoTransforms();
    const auto stereo = test_support::rigTransforms(2);
    std::vector<tracker::Feature> features(200);
    for (int i = 0; i < 200; ++i) {
        features[i].id = i;
        // Spreads the points along a diagonal that stays inside the image: the last one, i = 199,
        // lies at (597, 398).
        features[i].point[0] = {static_cast<float>(3 * i), static_cast<float>(2 * i)};
    }
    // The factories are made once, before timing starts, so one-off setup in them does not count
    // towards the cost per image.
    auto plain = tracker::Image::Factory::create(p);
    auto preTracked = tracker::Image::PreTrackedFactory::create(p);
    auto rgbd = tracker::Image::RGBDFactory::create(p, mono);
    for (auto _ : state) {
        switch (kind) {
            case 0:
                benchmark::DoNotOptimize(plain->createImage(*grey, camera, 0, mono));
                break;
            case 1:
                benchmark::DoNotOptimize(plain->createImage(*rgb, camera, 0, mono));
                break;
            case 2:
                // Same pixels and same factory as kind 0. Only the camera differs, so the
                // difference between the two times is the price of the distorting lens.
                benchmark::DoNotOptimize(plain->createImage(*grey, lens, 0, mono));
                break;
            case 3:
                // One image serves as both sides, as only the time matters here and no disparity
                // is checked.
                benchmark::DoNotOptimize(plain->createStereo(*grey, *grey, camera, camera, stereo));
                break;
            case 4:
                benchmark::DoNotOptimize(
                    preTracked->createPreTracked(640, 480, features, camera, mono));
                break;
            default:
                benchmark::DoNotOptimize(
                    rgbd->createRgbd(camera, *rgb, nullptr, *depth, 0.001, mono));
                break;
        }
    }
}
// The range includes both ends and must match the switch: a larger kind would silently run the
// RGB-D case.
BENCHMARK(ImageCreation)->DenseRange(0, 5)->ArgName("kind")->Unit(benchmark::kMicrosecond);

}  // namespace
