#ifndef TAVIREL_TESTS_TRACKER_STEREO_FIXTURES_HPP
#define TAVIREL_TESTS_TRACKER_STEREO_FIXTURES_HPP

// Synthetic scenes for the undistortion, rectification, disparity and depth
// tests and benchmarks: a line grid seen through a distorting lens, a general
// stereo rig, depth images of planes, and the figures that score them.

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tests/tracker/camera_cases.hpp"
#include "tracker/cameras/camera.hpp"

namespace test_support {

inline std::shared_ptr<const tracker::Camera> pinholeCamera(double f, int w, int h,
                                                            std::vector<double> k = {}) {
    return tracker::buildCamera(cameraDefinition(0, f, f, w / 2.0, h / 2.0, std::move(k)), w, h);
}

inline odometry::Parameters undistortingParameters() {
    odometry::Parameters p;
    p.tracker.undistort = true;
    return p;
}

// Dark lines (Gaussian profile) every `spacing` pixels from the centre of an
// ideal pinhole image of focal length f centred on the optical axis, as
// `camera` sees them.
inline cv::Mat renderGrid(const tracker::Camera& camera, int w, int h, double f, double spacing) {
    cv::Mat image(h, w, CV_8UC1);
    auto lineDarkness = [spacing](double v) {
        const double d = v - spacing * std::round(v / spacing);
        return std::exp(-d * d / 2.0);
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Eigen::Vector3d ray;
            camera.pixelToRay(Eigen::Vector2d(x, y), ray);
            const double u = f * ray.x() / ray.z(), v = f * ray.y() / ray.z();
            const double dark = std::max(lineDarkness(u), lineDarkness(v));
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(255.0 - 200.0 * dark);
        }
    }
    return image;
}

// Follows the dark horizontal line through (x0, y0) column by column (the
// darkness centroid in a window around its last row), skipping crossings,
// and returns the RMS distance of the samples from their least-squares line.
inline double horizontalLineFitResidual(const cv::Mat& image, int x0, double y0) {
    constexpr int kHalf = 6;
    std::vector<Eigen::Vector2d> samples;
    for (int direction : {1, -1}) {
        double y = y0;
        for (int x = direction > 0 ? x0 : x0 - 1; x >= 2 && x < image.cols - 2; x += direction) {
            const int yc = static_cast<int>(std::round(y));
            if (yc - kHalf < 0 || yc + kHalf >= image.rows)
                break;
            double sum = 0, weighted = 0, peak = 0;
            for (int j = -kHalf; j <= kHalf; ++j) {
                const double w = 255.0 - image.at<std::uint8_t>(yc + j, x);
                sum += w;
                weighted += w * (yc + j);
                peak = std::max(peak, w);
            }
            const double edge = std::max(255.0 - image.at<std::uint8_t>(yc - kHalf, x),
                                         255.0 - image.at<std::uint8_t>(yc + kHalf, x));
            if (peak < 50)
                break;
            if (edge > 0.3 * peak)
                continue;  // a crossing line
            y = weighted / sum;
            samples.emplace_back(x, y);
        }
    }
    Eigen::MatrixXd a(samples.size(), 2);
    Eigen::VectorXd b(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        a(i, 0) = 1.0;
        a(i, 1) = samples[i].x();
        b(i) = samples[i].y();
    }
    const Eigen::Vector2d line = a.colPivHouseholderQr().solve(b);
    return std::sqrt((a * line - b).squaredNorm() / static_cast<double>(samples.size()));
}

// The IMU-to-camera transform of a camera `metres` to the right of the IMU
// (and of a camera with the identity transform).
inline Eigen::Matrix4d shiftedRight(double metres) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t(0, 3) = -metres;
    return t;
}

// Bad-pixel figures of a disparity image (OpenCV fixed point) against the
// ground truth (pixels, 0 unknown): over all known pixels, where no answer
// counts as bad, and over the answered ones.
struct DisparityScore {
    double known = 0, answered = 0;
    double bad1 = 0, bad2 = 0;                  // all known pixels
    double answeredBad1 = 0, answeredBad2 = 0;  // answered pixels
};

inline DisparityScore scoreDisparity(const cv::Mat& estimate, const cv::Mat& truth) {
    DisparityScore s;
    for (int y = 0; y < truth.rows; ++y) {
        for (int x = 0; x < truth.cols; ++x) {
            const float t = truth.at<float>(y, x);
            if (t <= 0)
                continue;
            ++s.known;
            const float d = estimate.at<std::int16_t>(y, x) / 16.0f;
            const bool has = d >= 1;
            const float error = std::abs(d - t);
            s.answered += has;
            s.bad1 += !has || error > 1;
            s.bad2 += !has || error > 2;
            s.answeredBad1 += has && error > 1;
            s.answeredBad2 += has && error > 2;
        }
    }
    return s;
}

// A stereo pair with a general relative pose: camera 1 is 12 cm to the right
// of camera 0, slightly turned, raised and forward.
struct StereoRig {
    tracker::CameraDefinition primary = cameraDefinition(0, 500, 505, 322, 236, {});
    tracker::CameraDefinition secondary = cameraDefinition(0, 490, 492, 318, 244, {});
    std::vector<Eigen::Matrix4d> imuToCameras;

    StereoRig() {
        Eigen::Matrix4d t0 = Eigen::Matrix4d::Identity();
        t0.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        Eigen::Matrix4d relative = Eigen::Matrix4d::Identity();
        relative.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()) *
                                          Eigen::AngleAxisd(0.015, Eigen::Vector3d::UnitX()) *
                                          Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitZ()))
                                             .toRotationMatrix();
        relative.topRightCorner<3, 1>() = Eigen::Vector3d(-0.12, 0.006, 0.004);
        imuToCameras = {t0, relative * t0};
    }
    // Primary-camera coordinates to secondary-camera coordinates.
    Eigen::Matrix4d relative() const { return imuToCameras[1] * imuToCameras[0].inverse(); }
};

// Points in front of camera 0 at 1.5 to 8 m that both 640 x 480 cameras see.
inline std::vector<Eigen::Vector3d> scenePoints(int n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> lateral(-0.45, 0.45), depth(1.5, 8.0);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < n; ++i) {
        const double z = depth(random);
        points.emplace_back(lateral(random) * z, 0.8 * lateral(random) * z, z);
    }
    return points;
}

// A 16-bit depth image (millimetres) of the plane n . X = d seen by `camera`;
// 0 where the ray misses the plane in front.
inline cv::Mat planeDepthImage(const tracker::Camera& camera, int w, int h,
                               const Eigen::Vector3d& normal, double distance) {
    cv::Mat depth(h, w, CV_16UC1, cv::Scalar(0));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Eigen::Vector3d ray;
            if (!camera.pixelToRay(Eigen::Vector2d(x, y), ray))
                continue;
            const double s = distance / normal.dot(ray);
            if (s > 0)
                depth.at<std::uint16_t>(y, x) =
                    static_cast<std::uint16_t>(std::round(1000.0 * s * ray.z()));
        }
    }
    return depth;
}

}  // namespace test_support

#endif
