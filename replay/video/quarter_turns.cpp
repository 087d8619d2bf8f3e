#include "replay/video/quarter_turns.hpp"

#include <utility>
#include <vector>

#include "util/string_utils.hpp"

namespace replay {

namespace {

// One clockwise quarter turn of the pinhole values of a W × H image.
void turnOnce(double& fx, double& fy, double& cx, double& cy, int height) {
    std::swap(fx, fy);
    const double x = cx;
    cx = (height - 1) - cy;
    cy = x;
}

// Distortion terms in OpenCV order (k1, k2, p1, p2, k3, k4, k5, k6, s1, s2,
// s3, s4, ...). A clockwise turn maps camera coordinates (x, y) to (−y, x).
void turnBrownConradyOnce(std::vector<double>& c) {
    if (c.size() >= 4) {
        const double p1 = c[2];
        c[2] = c[3];
        c[3] = -p1;
    }
    if (c.size() >= 12) {
        const double s1 = c[8];
        const double s2 = c[9];
        c[8] = -c[10];
        c[9] = -c[11];
        c[10] = s1;
        c[11] = s2;
    }
}

}  // namespace

void rotateCameraParameters(api::CameraParameters& p, int width, int height, int turns) {
    const int n = util::positiveModulo(turns, 4);
    const bool given = p.focalLengthX > 0.0 && p.focalLengthY > 0.0;
    for (int i = 0; i < n; ++i) {
        if (given)
            turnOnce(p.focalLengthX, p.focalLengthY, p.principalPointX, p.principalPointY, height);
        std::swap(width, height);
    }
}

void rotateCameraCalibration(api::CameraCalibration& calibration, int width, int height,
                             int turns) {
    const int n = util::positiveModulo(turns, 4);
    tracker::CameraDefinition& d = calibration.intrinsics;
    // New camera coordinates of an old camera point after one turn.
    Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
    turn.block<2, 2>(0, 0) << 0.0, -1.0, 1.0, 0.0;
    const bool given = d.focalLengthX > 0.0 && d.focalLengthY > 0.0;
    for (int i = 0; i < n; ++i) {
        if (given)
            turnOnce(d.focalLengthX, d.focalLengthY, d.principalPointX, d.principalPointY, height);
        if (d.model == tracker::kBrownConradyCameraModel)
            turnBrownConradyOnce(d.distortionCoefficients);
        calibration.imuToCamera = turn * calibration.imuToCamera;
        std::swap(width, height);
    }
    if (n % 2 == 1 && calibration.imageWidth > 0)
        calibration.imageWidth = width;
}

}  // namespace replay
