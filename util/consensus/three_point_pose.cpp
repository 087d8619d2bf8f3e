#include "util/consensus/three_point_pose.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

#include <Eigen/Geometry>

namespace util {
namespace consensus {

namespace {

using Complex = std::complex<double>;

// Below this a cross product or a distance counts as zero.
constexpr double kDegenerate = 1e-12;
// How far past ±1 a cosine may come out of the root finder by rounding.
constexpr double kCosineSlack = 1e-9;

// The four roots of a x⁴ + b x³ + c x² + d x + e (a ≠ 0), by Ferrari's
// formula through the depressed quartic, in the formula's order; only their
// real parts are kept.
std::array<double, 4> quarticRoots(double a, double b, double c, double d, double e) {
    const double a2 = a * a;
    const double b2 = b * b;
    const double alpha = -3.0 * b2 / (8.0 * a2) + c / a;
    const double beta = b2 * b / (8.0 * a2 * a) - b * c / (2.0 * a2) + d / a;
    const double gamma =
        -3.0 * b2 * b2 / (256.0 * a2 * a2) + c * b2 / (16.0 * a2 * a) - b * d / (4.0 * a2) + e / a;
    const double alpha2 = alpha * alpha;
    const double p = -alpha2 / 12.0 - gamma;
    const double q = -alpha2 * alpha / 108.0 + alpha * gamma / 3.0 - beta * beta / 8.0;
    const Complex r = -q / 2.0 + std::sqrt(Complex(q * q / 4.0 + p * p * p / 27.0));
    const Complex u = std::pow(r, 1.0 / 3.0);
    const Complex y = std::abs(u) == 0.0 ? -5.0 * alpha / 6.0 - std::pow(Complex(q), 1.0 / 3.0)
                                         : -5.0 * alpha / 6.0 - p / (3.0 * u) + u;
    const Complex w = std::sqrt(alpha + 2.0 * y);
    const Complex plus = std::sqrt(-(3.0 * alpha + 2.0 * y + 2.0 * beta / w));
    const Complex minus = std::sqrt(-(3.0 * alpha + 2.0 * y - 2.0 * beta / w));
    const double shift = -b / (4.0 * a);
    return {shift + (0.5 * (w + plus)).real(), shift + (0.5 * (w - plus)).real(),
            shift + (0.5 * (-w + minus)).real(), shift + (0.5 * (-w - minus)).real()};
}

// Newton steps on the quartic; a step that does not lower |f| is not taken,
// so a root never moves away from where the closed form put it.
double polishRoot(const std::array<double, 5>& k, double x) {
    auto value = [&](double t) { return (((k[0] * t + k[1]) * t + k[2]) * t + k[3]) * t + k[4]; };
    double f = value(x);
    for (int step = 0; step < 2; ++step) {
        const double slope = ((4.0 * k[0] * x + 3.0 * k[1]) * x + 2.0 * k[2]) * x + k[3];
        if (!(std::abs(slope) > 0.0))
            break;
        const double next = x - f / slope;
        const double g = value(next);
        if (!(std::abs(g) < std::abs(f)))
            break;
        x = next;
        f = g;
    }
    return x;
}

// Rows: the frame's axes; zero when `first` and `second` are parallel.
bool frameOf(const Eigen::Vector3d& first, const Eigen::Vector3d& second, Eigen::Matrix3d& frame) {
    const Eigen::Vector3d x = first.normalized();
    const Eigen::Vector3d normal = x.cross(second);
    const double length = normal.norm();
    if (!(length > kDegenerate))
        return false;
    const Eigen::Vector3d z = normal / length;
    frame.row(0) = x;
    frame.row(1) = z.cross(x);
    frame.row(2) = z;
    return true;
}

}  // namespace

int solveThreePointPose(const std::array<Eigen::Vector3d, 3>& bearings,
                        const std::array<Eigen::Vector3d, 3>& points,
                        std::array<CalibratedAbsolutePose, 4>& poses) {
    Eigen::Vector3d f1 = bearings[0];
    Eigen::Vector3d f2 = bearings[1];
    const Eigen::Vector3d& f3 = bearings[2];
    Eigen::Vector3d p1 = points[0];
    Eigen::Vector3d p2 = points[1];
    const Eigen::Vector3d& p3 = points[2];

    // Camera-side frame τ: x along f1, z normal to the plane of f1 and f2. The
    // first two points are swapped when needed so that f3 lies on the
    // negative-z side, which keeps θ in [0, π].
    Eigen::Matrix3d cameraFrame;
    if (!frameOf(f1, f2, cameraFrame))
        return 0;
    Eigen::Vector3d f3InFrame = cameraFrame * f3;
    if (f3InFrame.z() > 0.0) {
        std::swap(f1, f2);
        std::swap(p1, p2);
        frameOf(f1, f2, cameraFrame);
        f3InFrame = cameraFrame * f3;
    }
    // World-side frame η: x from the first point to the second, z normal to
    // the plane of the three points.
    Eigen::Matrix3d worldFrame;
    const double d12 = (p2 - p1).norm();
    if (!(d12 > kDegenerate) || !frameOf(p2 - p1, p3 - p1, worldFrame))
        return 0;
    const Eigen::Vector3d p3InFrame = worldFrame * (p3 - p1);
    if (!(std::abs(f3InFrame.z()) > kDegenerate))
        return 0;

    const double phi1 = f3InFrame.x() / f3InFrame.z();
    const double phi2 = f3InFrame.y() / f3InFrame.z();
    const double x3 = p3InFrame.x();
    const double y3 = p3InFrame.y();
    // b = cot β of the angle β between f1 and f2.
    const double cosBeta = f1.dot(f2);
    double b = std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);
    if (cosBeta < 0.0)
        b = -b;

    const double phi1s = phi1 * phi1;
    const double phi2s = phi2 * phi2;
    const double x3s = x3 * x3;
    const double y3s = y3 * y3;
    const double ds = d12 * d12;
    const double bs = b * b;
    // The quartic in cos θ (its common factor φ2² taken out).
    const std::array<double, 5> k = {
        -y3s * y3s * (phi1s + phi2s + 1.0), 2.0 * d12 * y3s * y3 * (b * phi2s + b - phi1 * phi2),
        -y3s * (bs * ds * phi2s + bs * ds - 2.0 * b * d12 * x3 * phi1 * phi2 + ds * phi2s -
                2.0 * d12 * x3 * phi2s - 2.0 * d12 * x3 + x3s * phi1s + x3s * phi2s + 2.0 * x3s -
                y3s * phi1s - y3s * phi2s),
        2.0 * d12 * y3 * (-b * d12 * x3 + b * x3s - b * y3s * phi2s + y3s * phi1 * phi2),
        -(-bs * ds * y3s * phi2s + 2.0 * b * d12 * x3 * y3s * phi1 * phi2 + ds * x3s -
          ds * y3s * phi2s - 2.0 * d12 * x3s * x3 + 2.0 * d12 * x3 * y3s * phi2s + x3s * x3s -
          x3s * y3s * phi1s - x3s * y3s * phi2s)};
    if (!(std::abs(k[0]) > 0.0) || !std::isfinite(k[0] + k[1] + k[2] + k[3] + k[4]))
        return 0;
    const std::array<double, 4> roots = quarticRoots(k[0], k[1], k[2], k[3], k[4]);

    const double ratio = phi1 / phi2;
    int count = 0;
    for (double root : roots) {
        double cosTheta = polishRoot(k, root);
        // No plane turn has this cosine (the real part of a complex root, or
        // a root beyond ±1): not a pose.
        if (!(std::abs(cosTheta) < 1.0 + kCosineSlack))
            continue;
        cosTheta = std::max(-1.0, std::min(1.0, cosTheta));
        const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
        // cot α of the angle α at the first point between the second point
        // and the camera centre.
        const double cotAlpha =
            (ratio * x3 + cosTheta * y3 - d12 * b) / (ratio * cosTheta * y3 - x3 + d12);
        const double sinAlpha = std::sqrt(1.0 / (cotAlpha * cotAlpha + 1.0));
        double cosAlpha = std::sqrt(std::max(0.0, 1.0 - sinAlpha * sinAlpha));
        if (cotAlpha < 0.0)
            cosAlpha = -cosAlpha;
        const double reach = d12 * (sinAlpha * b + cosAlpha);
        const Eigen::Vector3d centre(cosAlpha * reach, sinAlpha * cosTheta * reach,
                                     sinAlpha * sinTheta * reach);
        Eigen::Matrix3d turn;  // η to τ
        turn << -cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta, sinAlpha,
            -cosAlpha * cosTheta, -cosAlpha * sinTheta, 0.0, -sinTheta, cosTheta;
        CalibratedAbsolutePose& pose = poses[static_cast<std::size_t>(count)];
        pose.position = p1 + worldFrame.transpose() * centre;
        pose.rotation = cameraFrame.transpose() * turn * worldFrame;
        if (pose.position.allFinite() && pose.rotation.allFinite())
            ++count;
    }
    return count;
}

}  // namespace consensus
}  // namespace util
