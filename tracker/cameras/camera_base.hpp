#ifndef TAVIREL_TRACKER_CAMERA_BASE_HPP
#define TAVIREL_TRACKER_CAMERA_BASE_HPP

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "tracker/cameras/camera.hpp"

namespace tracker {

// What every model shares: the image size, the field of view of the definition
// and the intrinsic matrix K = [[fx, s, cx], [0, fy, cy], [0, 0, 1]].
class CameraBase : public Camera {
public:
    // isInsideImage and pixelToRay.
    bool isValidPixel(const Eigen::Vector2d& pixel) const override;
    double getFocalLength() const override;
    void getImageSize(int& width, int& height) const override;
    Eigen::Matrix3d getRotation() const override;

protected:
    // K from the definition's focal lengths and principal point, without skew.
    CameraBase(const CameraDefinition& definition, int width, int height);

    // Replaces K (the omnidirectional model adds its skew).
    void setIntrinsicMatrix(const Eigen::Matrix3d& intrinsic);

    // Both coordinates, rounded half away from zero, lie in the image.
    bool isInsideImage(const Eigen::Vector2d& pixel) const;

    // First two components of K·(x, y, 1), and of K⁻¹·(u, v, 1).
    Eigen::Vector2d applyIntrinsic(const Eigen::Vector2d& point) const;
    Eigen::Vector2d applyInverseIntrinsic(const Eigen::Vector2d& pixel) const;

    // d(x/z, y/z)/d(x, y, z) at q.
    static Eigen::Matrix<double, 2, 3> perspectiveJacobian(const Eigen::Vector3d& q) {
        Eigen::Matrix<double, 2, 3> d;
        d << 1 / q.z(), 0, -q.x() / (q.z() * q.z()),  //
            0, 1 / q.z(), -q.y() / (q.z() * q.z());
        return d;
    }

    // The upper-left 2×2 block of K.
    Eigen::Matrix2d intrinsic2x2() const { return intrinsic.topLeftCorner<2, 2>(); }

    // Definition with the model, the field of view and the focal lengths and
    // principal point of K filled in.
    CameraDefinition baseParameters(std::int32_t model) const;

    // Newton's method for distort(p) = target, starting at p = target.
    // `distort(p, jacobian)` returns the distorted point and writes its 2×2
    // Jacobian. True when a step falls to kUndistortStepTolerance within
    // kMaxUndistortSteps steps; `p` holds the last iterate either way.
    template <class Distort>
    static bool undistortNewton(const Eigen::Vector2d& target, Eigen::Vector2d& p,
                                const Distort& distort);

    int width;
    int height;
    float fieldOfView;
    Eigen::Matrix3d intrinsic;

private:
    static constexpr int kMaxUndistortSteps = 100;
    static constexpr double kUndistortStepTolerance = 1e-5;
};

template <class Distort>
bool CameraBase::undistortNewton(const Eigen::Vector2d& target, Eigen::Vector2d& p,
                                 const Distort& distort) {
    p = target;
    Eigen::Matrix2d jacobian;
    for (int i = 0; i < kMaxUndistortSteps; ++i) {
        const Eigen::Vector2d distorted = distort(p, &jacobian);
        const Eigen::Vector2d step = jacobian.inverse() * (target - distorted);
        p += step;
        if (step.norm() <= kUndistortStepTolerance)
            return true;
    }
    return false;
}

// Half of a field of view given in degrees, in radians.
double halfFieldOfViewRadians(float fieldOfViewDegrees);

// The off-axis angle, at most `maxAngle` (radians), up to which the model's
// radial map `radius(angle)` (the normalised distance of a ray's image from
// the principal point) keeps growing; `maxAngle` when it grows all the way.
// Past that angle the map folds back: a ray further out would land among the
// images of nearer rays, so the models count such rays as outside their view.
// A radius that turns non-finite or negative (a pole of a rational map) ends
// the growth too.
template <class Radius>
double radialFoldAngle(double maxAngle, const Radius& radius) {
    constexpr int kScanSteps = 2000;
    constexpr int kRefineSteps = 80;
    const auto value = [&](double angle) {
        const double r = radius(angle);
        return std::isfinite(r) ? r : -HUGE_VAL;
    };
    const double step = maxAngle / kScanSteps;
    double previous = value(0.0);
    for (int i = 1; i <= kScanSteps; ++i) {
        const double angle = i * step;
        const double r = value(angle);
        if (r > previous) {
            previous = r;
            continue;
        }
        // The largest radius lies within the last two steps: golden-section
        // search for it.
        const double ratio = (std::sqrt(5.0) - 1) / 2;
        double a = std::max(0.0, angle - 2 * step), b = angle;
        for (int k = 0; k < kRefineSteps; ++k) {
            const double c = b - ratio * (b - a), d = a + ratio * (b - a);
            if (value(c) >= value(d))
                b = d;
            else
                a = c;
        }
        return a;
    }
    return maxAngle;
}

}  // namespace tracker

#endif
