/*
 * Maps camera rays to pixels and back for five camera models, and builds and names those models.
 * makeCameraModel checks the parameters, then scans how far out the radial mapping keeps growing
 * and stores that as validLimit. For pinhole, Brown-Conrady and Kannala-Brandt, project and
 * unproject refuse what lies beyond this limit, so it has to be set before they are called.
 * Pinhole and Brown-Conrady share one rational distortion and its two-dimensional Newton
 * inversion, Kannala-Brandt is solved for a single angle, and the two sphere models are handed to
 * functions of their own.
 */
#include "tools/sim/camera_model.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include <Eigen/LU>

#include "tools/sim/sphere_camera_models.hpp"
#include "util/error.hpp"

namespace sim {

namespace {

// The pinhole and Brown-Conrady models share the rational radial-tangential
// distortion; pinhole coefficients map to k1 k2 0 0 k3 0 0 0.
using Rational = std::array<double, 8>;  // k1 k2 p1 p2 k3 k4 k5 k6

// Brings both models into one coefficient order. A pinhole's third value goes to slot 4, because
// slots 2 and 3 hold the tangential terms. Slots without an input stay 0, so a pinhole without
// coefficients gets a factor of exactly 1.
Rational rationalCoefficients(const CameraModel& m) {
    Rational c{};
    if (m.kind == CameraModelKind::Pinhole) {
        if (m.coefficients.size() == 3) {
            c[0] = m.coefficients[0];
            c[1] = m.coefficients[1];
            c[4] = m.coefficients[2];
        }
    } else {
        for (std::size_t i = 0; i < 8 && i < m.coefficients.size(); ++i)
            c[i] = m.coefficients[i];
    }
    return c;
}

// Distorts the normalised point p and, when jacobian is not null, also gives the derivatives of
// the result by p. With k1 = -0.1 alone, (1, 0) gets the factor 0.9 and becomes (0.9, 0).
Eigen::Vector2d distortRational(const Rational& k, const Eigen::Vector2d& p,
                                Eigen::Matrix2d* jacobian) {
    const double x = p.x(), y = p.y();
    const double r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
    const double a = 1.0 + k[0] * r2 + k[1] * r4 + k[4] * r6;
    const double b = 1.0 + k[5] * r2 + k[6] * r4 + k[7] * r6;
    const double f = a / b;
    const double p1 = k[2], p2 = k[3];
    const Eigen::Vector2d d(x * f + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
                            y * f + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
    if (jacobian) {
        const double da = k[0] + 2.0 * k[1] * r2 + 3.0 * k[4] * r4;
        const double db = k[5] + 2.0 * k[6] * r2 + 3.0 * k[7] * r4;
        const double df = (da * b - a * db) / (b * b);  // dF / d(r^2)
        // The two off-diagonal entries are equal for the radial and the tangential terms alike, so
        // one value fills both. A new term without this symmetry needs two.
        const double cross = 2.0 * x * y * df + 2.0 * p1 * x + 2.0 * p2 * y;
        (*jacobian) << f + 2.0 * x * x * df + 2.0 * p1 * y + 6.0 * p2 * x, cross, cross,
            f + 2.0 * y * y * df + 6.0 * p1 * y + 2.0 * p2 * x;
    }
    return d;
}

double radialDerivative(const Rational& k, double r) {
    // d/dr of r F(r^2), from the diagonal of the Jacobian on the x axis.
    Eigen::Matrix2d j;
    // Without the tangential terms the slope depends on r alone, so a scan along the x axis holds
    // for every direction.
    Rational radial = k;
    radial[2] = radial[3] = 0.0;
    distortRational(radial, Eigen::Vector2d(r, 0.0), &j);
    return j(0, 0);
}

double fisheyeRadius(const CameraModel& m, double theta) {
    const double t2 = theta * theta;
    const auto& k = m.coefficients;
    return theta * (1.0 + t2 * (k[0] + t2 * (k[1] + t2 * (k[2] + t2 * k[3]))));
}

// Derivative of fisheyeRadius, whose powers 3, 5, 7 and 9 of theta become the factors here. The
// two must change together, or the Newton steps in unproject and the valid limit go wrong.
double fisheyeDerivative(const CameraModel& m, double theta) {
    const double t2 = theta * theta;
    const auto& k = m.coefficients;
    return 1.0 + t2 * (3.0 * k[0] + t2 * (5.0 * k[1] + t2 * (7.0 * k[2] + t2 * 9.0 * k[3])));
}

bool isSphereModel(CameraModelKind kind) {
    return kind == CameraModelKind::DoubleSphere || kind == CameraModelKind::ExtendedUnified;
}

constexpr double kMaxNormalisedRadius = 20.0;  // 87 degrees off-axis
// Just below 90 degrees, so that a ray from unproject keeps z > 0 and passes the test in project.
constexpr double kMaxFisheyeAngle = M_PI / 2.0 - 1e-6;

}  // namespace

bool CameraModel::project(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel) const {
    Eigen::Vector2d d;
    if (isSphereModel(kind)) {
        if (!projectSphereModel(kind, coefficients, ray, d))
            return false;
        pixel = {fx * d.x() + cx, fy * d.y() + cy};
        return true;
    }
    if (!(ray.z() > 0.0))
        return false;
    if (kind == CameraModelKind::KannalaBrandt4) {
        const double rho = ray.head<2>().norm();
        const double theta = std::atan2(rho, ray.z());
        if (theta > validLimit)
            return false;
        const double r = fisheyeRadius(*this, theta);
        d = rho > 0.0 ? Eigen::Vector2d(ray.head<2>() * (r / rho)) : Eigen::Vector2d::Zero();
    } else {
        const Eigen::Vector2d n = ray.head<2>() / ray.z();
        // Tested before distorting: past the limit the mapping may fold back, and a ray far off
        // the axis could land on a pixel that belongs to another ray.
        if (n.norm() > validLimit)
            return false;
        d = distortRational(rationalCoefficients(*this), n, nullptr);
    }
    pixel = {fx * d.x() + cx, fy * d.y() + cy};
    return true;
}

bool CameraModel::unproject(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const {
    const Eigen::Vector2d t((pixel.x() - cx) / fx, (pixel.y() - cy) / fy);
    if (isSphereModel(kind))
        return unprojectSphereModel(kind, coefficients, t, ray);
    if (kind == CameraModelKind::KannalaBrandt4) {
        const double r = t.norm();
        if (r == 0.0) {
            ray = Eigen::Vector3d::UnitZ();
            return true;
        }
        // The radius grows with the angle up to validLimit, so a larger radius has no angle within
        // the range.
        if (r > fisheyeRadius(*this, validLimit))
            return false;
        double theta = std::min(r, validLimit);
        for (int i = 0; i < 50; ++i) {
            const double step = (fisheyeRadius(*this, theta) - r) / fisheyeDerivative(*this, theta);
            // The clamp keeps the angle in the range where the scan found the derivative above
            // 0.05, so the division above does not meet a zero.
            theta = std::min(std::max(theta - step, 0.0), validLimit);
            if (std::abs(step) < 1e-15)
                break;
        }
        const double s = std::sin(theta) / r;
        ray = {t.x() * s, t.y() * s, std::cos(theta)};
        return true;
    }
    const Rational k = rationalCoefficients(*this);
    Eigen::Vector2d p = t;
    bool converged = false;
    for (int i = 0; i < 100 && !converged; ++i) {
        Eigen::Matrix2d j;
        const Eigen::Vector2d e = t - distortRational(k, p, &j);
        Eigen::Vector2d step = j.inverse() * e;
        // Damp steps that would leave the one-to-one region.
        while ((p + step).norm() > 1.5 * validLimit && step.norm() > 1e-12)
            step *= 0.5;
        p += step;
        converged = step.norm() <= 1e-14 * (1.0 + p.norm());
    }
    if (!converged || p.norm() > validLimit)
        return false;
    // A small step alone does not prove that p maps onto t, so the distortion is applied once more
    // and the remaining error compared with the size of t.
    if ((distortRational(k, p, nullptr) - t).norm() > 1e-9 * (1.0 + t.norm()))
        return false;
    ray = Eigen::Vector3d(p.x(), p.y(), 1.0).normalized();
    return true;
}

// With width 640 and border 0, x lies strictly between -0.5 and 639.5; a border of 10 narrows this
// to 9.5 and 629.5.
bool CameraModel::isInside(const Eigen::Vector2d& pixel, double border) const {
    // Rounding halves away from zero: -0.5 rounds out of the image, like width - 0.5.
    return pixel.x() > border - 0.5 && pixel.y() > border - 0.5 &&
           pixel.x() < width - 0.5 - border && pixel.y() < height - 0.5 - border;
}

std::vector<double> CameraModel::openCvCoefficients() const {
    if (kind == CameraModelKind::KannalaBrandt4)
        return coefficients;
    if (isSphereModel(kind))
        return {};
    const Rational k = rationalCoefficients(*this);
    return std::vector<double>(k.begin(), k.end());
}

CameraModel makeCameraModel(CameraModelKind kind, int width, int height, double fx, double fy,
                            double cx, double cy, std::vector<double> coefficients) {
    if (width <= 0 || height <= 0)
        util::throwError("camera image size %dx%d is not positive", width, height);
    if (!(fx > 0.0) || !(fy > 0.0))
        util::throwError("camera focal lengths %g, %g are not positive", fx, fy);
    const std::size_t n = coefficients.size();
    switch (kind) {
        case CameraModelKind::Pinhole:
            if (n != 0 && n != 3)
                util::throwError("pinhole camera takes 0 or 3 coefficients, got %zu", n);
            break;
        case CameraModelKind::BrownConrady:
            if (n != 8)
                util::throwError("Brown-Conrady camera takes 8 coefficients, got %zu", n);
            break;
        case CameraModelKind::KannalaBrandt4:
            // Four zeros make the radius equal to the angle. The count is checked after this, so
            // an empty list passes and other wrong sizes throw.
            if (n == 0)
                coefficients.assign(4, 0.0);
            if (coefficients.size() != 4) {
                util::throwError("Kannala-Brandt camera takes 4 coefficients, got %zu", n);
            }
            break;
        case CameraModelKind::DoubleSphere:
        case CameraModelKind::ExtendedUnified:
            checkSphereModelCoefficients(kind, coefficients);
            break;
    }
    CameraModel m;
    m.kind = kind;
    m.width = width;
    m.height = height;
    m.fx = fx;
    m.fy = fy;
    m.cx = cx;
    m.cy = cy;
    m.coefficients = std::move(coefficients);

    // Scan outwards for the first place where the radial mapping stops growing.
    if (isSphereModel(kind)) {
        m.validLimit = sphereModelValidAngle(kind, m.coefficients);
    } else if (kind == CameraModelKind::KannalaBrandt4) {
        m.validLimit = kMaxFisheyeAngle;
        for (double theta = 1e-3; theta < kMaxFisheyeAngle; theta += 1e-3) {
            // The threshold lies above 0 to stay clear of the fold itself, where the derivative
            // vanishes and Newton steps grow without bound. The limit is one scan step back, the
            // last angle that passed.
            if (fisheyeDerivative(m, theta) <= 0.05) {
                m.validLimit = theta - 1e-3;
                break;
            }
        }
    } else {
        const Rational k = rationalCoefficients(m);
        m.validLimit = kMaxNormalisedRadius;
        for (double r = 1e-3; r < kMaxNormalisedRadius; r += 1e-3) {
            // For a pinhole with k1 = -0.1 alone the slope is 1 - 0.3 r^2. It is still above 0.05
            // at r = 1.779 and below it at 1.780, so the limit becomes about 1.779.
            if (radialDerivative(k, r) <= 0.05) {
                m.validLimit = r - 1e-3;
                break;
            }
        }
    }
    return m;
}

const char* calibrationModelName(CameraModelKind kind) {
    switch (kind) {
        case CameraModelKind::Pinhole:
            return "pinhole";
        case CameraModelKind::BrownConrady:
            return "brown-conrady";
        case CameraModelKind::KannalaBrandt4:
            return "kannala-brandt4";
        case CameraModelKind::DoubleSphere:
            return "doublesphere";
        case CameraModelKind::ExtendedUnified:
            return "eucm";
    }
    return "pinhole";
}

// Accepts each name that calibrationModelName returns, so kinds survive a round trip. The
// comparison is case-sensitive, and name must not be null.
CameraModelKind cameraModelKindFromName(const char* name) {
    if (std::strcmp(name, "pinhole") == 0)
        return CameraModelKind::Pinhole;
    if (std::strcmp(name, "brown-conrady") == 0)
        return CameraModelKind::BrownConrady;
    if (std::strcmp(name, "kannala-brandt4") == 0 || std::strcmp(name, "kb4") == 0) {
        return CameraModelKind::KannalaBrandt4;
    }
    if (std::strcmp(name, "doublesphere") == 0 || std::strcmp(name, "double-sphere") == 0 ||
        std::strcmp(name, "ds") == 0) {
        return CameraModelKind::DoubleSphere;
    }
    if (std::strcmp(name, "eucm") == 0 || std::strcmp(name, "extended-unified") == 0)
        return CameraModelKind::ExtendedUnified;
    util::throwError(
        "unknown camera model `%s` (pinhole, brown-conrady, kannala-brandt4, double-sphere, "
        "extended-unified)",
        name);
}

}  // namespace sim
