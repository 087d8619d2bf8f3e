#include "tools/sim/sphere_camera_models.hpp"

#include <cmath>

#include "util/error.hpp"

namespace sim {

namespace {

// Ratio that bounds the projectable rays: a ray is valid when z > -w |.|, with
// the norm of the model's own (sphere or ellipsoid) distance. Beyond it the
// image of the sphere folds back onto itself.
double foldRatio(double alpha) {
    return alpha <= 0.5 ? alpha / (1.0 - alpha) : (1.0 - alpha) / alpha;
}

// Double sphere: w2 bounds z / |p| directly.
double doubleSphereRatio(double xi, double alpha) {
    const double w1 = foldRatio(alpha);
    return (w1 + xi) / std::sqrt(2.0 * w1 * xi + xi * xi + 1.0);
}

}  // namespace

void checkSphereModelCoefficients(CameraModelKind kind, const std::vector<double>& c) {
    const bool doubleSphere = kind == CameraModelKind::DoubleSphere;
    if (c.size() != 2) {
        util::throwError("%s camera takes 2 coefficients, got %zu",
                         doubleSphere ? "double sphere" : "extended unified", c.size());
    }
    if (!(c[doubleSphere ? 1 : 0] >= 0.0 && c[doubleSphere ? 1 : 0] < 1.0))
        util::throwError("camera alpha %g is outside [0, 1)", c[doubleSphere ? 1 : 0]);
    if (doubleSphere && !(c[0] > -1.0 && c[0] < 10.0))
        util::throwError("double sphere xi %g is outside (-1, 10)", c[0]);
    if (!doubleSphere && !(c[1] > 0.0 && c[1] < 100.0))
        util::throwError("extended unified beta %g is outside (0, 100)", c[1]);
}

bool projectSphereModel(CameraModelKind kind, const std::vector<double>& c,
                        const Eigen::Vector3d& ray, Eigen::Vector2d& point) {
    const double x = ray.x(), y = ray.y(), z = ray.z();
    const double r2 = x * x + y * y;
    double denominator = 0.0;
    if (kind == CameraModelKind::DoubleSphere) {
        const double xi = c[0], alpha = c[1];
        const double d1 = std::sqrt(r2 + z * z);
        if (!(d1 > 0.0) || !(z > -doubleSphereRatio(xi, alpha) * d1))
            return false;
        const double z2 = xi * d1 + z;
        const double d2 = std::sqrt(r2 + z2 * z2);
        denominator = alpha * d2 + (1.0 - alpha) * z2;
    } else {
        const double alpha = c[0], beta = c[1];
        const double d = std::sqrt(beta * r2 + z * z);
        if (!(d > 0.0) || !(z > -foldRatio(alpha) * d))
            return false;
        denominator = alpha * d + (1.0 - alpha) * z;
    }
    if (!(denominator > 0.0))
        return false;
    point = {x / denominator, y / denominator};
    return true;
}

bool unprojectSphereModel(CameraModelKind kind, const std::vector<double>& c,
                          const Eigen::Vector2d& point, Eigen::Vector3d& ray) {
    const double r2 = point.squaredNorm();
    if (kind == CameraModelKind::DoubleSphere) {
        const double xi = c[0], alpha = c[1];
        const double root = 1.0 - (2.0 * alpha - 1.0) * r2;
        if (root < 0.0)
            return false;
        const double mz = (1.0 - alpha * alpha * r2) / (alpha * std::sqrt(root) + 1.0 - alpha);
        const double inner = mz * mz + (1.0 - xi * xi) * r2;
        if (inner < 0.0)
            return false;
        const double k = (mz * xi + std::sqrt(inner)) / (mz * mz + r2);
        ray = Eigen::Vector3d(k * point.x(), k * point.y(), k * mz - xi);
    } else {
        const double alpha = c[0], beta = c[1];
        const double root = 1.0 - (2.0 * alpha - 1.0) * beta * r2;
        if (root < 0.0)
            return false;
        const double mz =
            (1.0 - beta * alpha * alpha * r2) / (alpha * std::sqrt(root) + 1.0 - alpha);
        ray = Eigen::Vector3d(point.x(), point.y(), mz);
    }
    const double norm = ray.norm();
    if (!(norm > 0.0))
        return false;
    ray /= norm;
    // Points beyond the fold come back as rays outside the valid region; the
    // round trip is what tells them apart from true images.
    Eigen::Vector2d back;
    return projectSphereModel(kind, c, ray, back) &&
           (back - point).norm() <= 1e-7 * (1.0 + point.norm());
}

double sphereModelValidAngle(CameraModelKind kind, const std::vector<double>& c) {
    if (kind == CameraModelKind::DoubleSphere) {
        // z / |p| = cos(theta) > -w2.
        const double w2 = doubleSphereRatio(c[0], c[1]);
        return std::acos(std::max(-1.0, std::min(1.0, -w2)));
    }
    // cos(theta) > -w sqrt(beta sin^2 + cos^2): everything in front, and behind
    // it while cot^2(theta) < w^2 beta / (1 - w^2).
    const double w = foldRatio(c[0]), beta = c[1];
    if (w >= 1.0)
        return M_PI;
    return 0.5 * M_PI + std::atan(std::sqrt(w * w * beta / (1.0 - w * w)));
}

}  // namespace sim
