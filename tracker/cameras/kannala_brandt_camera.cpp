/*
 * Implements two fisheye models behind one builder, chosen by coefficient count. The lighter one
 * maps the off-axis angle through an odd polynomial and inverts it in one dimension, starting from
 * a table filled at construction; the other adds terms that vary with azimuth and must solve for a
 * two-dimensional direction. Both cut their angular limit where the symmetric radial polynomial
 * folds, refuse rays with z not above zero, and change nothing after construction beyond a
 * mutex-guarded warning counter.
 */
#include "tracker/cameras/kannala_brandt_camera.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include <Eigen/Dense>

#include "tracker/cameras/camera_base.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace tracker {

namespace {

constexpr std::size_t kFisheyeCoefficientCount = 4;
constexpr std::size_t kFullCoefficientCount = 18;

// One start angle per equal slice of the radius range, so Newton begins close to its root.
constexpr int kStartTableSize = 50;
constexpr int kMaxAngleSolveSteps = 20;
// Angle-solve tolerance in pixels, turned into normalised units per camera.
constexpr double kAngleSolveTolerancePixels = 0.01;

constexpr int kMaxDirectionSolveSteps = 100;
constexpr double kDirectionSolveTolerance = 1e-5;
constexpr double kMinJacobianDeterminant = 1e-5;
// Thirty halvings shrink a step by a factor of about 10⁹ before the solve gives up.
constexpr int kMaxStepHalvings = 30;
// The start direction keeps this far inside the angular limit.
constexpr double kStartAngleFraction = 0.99;
// Below this distance from the axis the full model is the identity.
constexpr double kAxisRadius = 1e-6;

// The odd polynomial θ (1 + k1 θ² + k2 θ⁴ + k3 θ⁶ + k4 θ⁸) and its derivative.
struct RadialPolynomial {
    // All zeros make value(θ) equal θ, the plain equidistant map, so projection needs no separate
    // case for it.
    double k1 = 0, k2 = 0, k3 = 0, k4 = 0;

    double value(double theta) const {
        const double t2 = theta * theta;
        return theta * (1 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
    }
    double derivative(double theta) const {
        const double t2 = theta * theta;
        // The powers bring their exponents down as factors. With k1 = −0.2 alone this is 1 −
        // 0.6θ², zero at θ ≈ 1.291, which is where the map folds.
        return 1 + t2 * (3 * k1 + t2 * (5 * k2 + t2 * (7 * k3 + t2 * 9 * k4)));
    }
};

// The equidistant fisheye with an optional odd polynomial in θ.
class FisheyeCamera : public CameraBase {
public:
    // The steps depend on each other: the fold fixes thetaMax, thetaMax fixes radiusMax, and the
    // table needs both radiusMax and solveTolerance.
    FisheyeCamera(const CameraDefinition& definition, int width, int height)
        : CameraBase(definition, width, height),
          hasDistortion(definition.distortionCoefficients.size() >= 2),
          thetaMax(halfFieldOfViewRadians(definition.fieldOfView)) {
        if (hasDistortion) {
            const auto& c = definition.distortionCoefficients;
            polynomial = {c[0], c[1], c[2], c[3]};
            // Past the fold of θ_d(θ) rays land among the images of nearer ones.
            thetaMax =
                radialFoldAngle(thetaMax, [this](double theta) { return polynomial.value(theta); });
        }
        // At a focal length of 500 pixels this is 2e-5; solveAngle compares it with a step in θ.
        solveTolerance = kAngleSolveTolerancePixels / getFocalLength();
        if (!hasDistortion) {
            radiusMax = thetaMax;
            return;
        }
        radiusMax = polynomial.value(thetaMax);
        const double step = radiusMax / kStartTableSize;
        double theta = 0;
        for (int i = 0; i < kStartTableSize; ++i) {
            // Solves for the middle radius of slice i, starting from the previous slice's angle
            // moved on by one step, a fair guess while the slope is near 1. With radiusMax 1.5 the
            // step is 0.03 and the first target 0.015.
            theta = solveAngle((i + 0.5) * step, theta);
            startAngles[i] = theta;
            theta += step;
        }
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector2d p = applyInverseIntrinsic(pixel);
        const double r = p.norm();
        bool valid = true;
        double theta;
        // Past the largest radius the ray is still written, at the angular limit in the pixel's
        // own azimuth, and the result is false.
        if (r > radiusMax) {
            valid = false;
            theta = thetaMax;
        } else if (!hasDistortion) {
            theta = r;
        } else {
            // r = radiusMax would index slice 50, so it is clamped to 49; half of radiusMax gives
            // slice 25.
            const int index = std::min(
                kStartTableSize - 1,
                static_cast<int>(std::floor(kStartTableSize * std::max(r / radiusMax, 0.0))));
            theta = solveAngle(r, startAngles[index]);
            // A negative angle is solveAngle's failure mark. The equidistant angle stands in so
            // that a ray is still written, but the pixel is reported invalid.
            if (theta < 0) {
                warnNotConverged();
                theta = r;
                valid = false;
            }
        }
        if (r == 0) {
            ray = Eigen::Vector3d::UnitZ();
        } else {
            // Scales p to length sin θ, which with cos θ as z makes a unit ray. Without
            // distortion, p = (0.3, 0.4) has r = θ = 0.5 and yields about (0.288, 0.384, 0.878).
            const double s = std::sin(theta) / r;
            ray = Eigen::Vector3d(s * p.x(), s * p.y(), std::cos(theta));
        }
        return valid;
    }

    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel,
                    Jacobian* jacobian) const override {
        const double x = ray.x(), y = ray.y(), z = ray.z();
        // Applies even when the field of view exceeds 180°, so rays on or behind the plane z = 0
        // do not project; NaN fails here as well.
        if (!(z > 0))
            return false;
        const double rho = std::hypot(x, y);
        // atan2 keeps full precision near the axis, where acos(z/n) does not.
        const double theta = std::atan2(rho, z);
        if (theta > thetaMax)
            return false;
        const double r = polynomial.value(theta);
        // Unit vector of the azimuth; the axis has none, and since r is 0 there the zero vector
        // gives the principal point.
        const Eigen::Vector2d c =
            rho > 0 ? Eigen::Vector2d(x / rho, y / rho) : Eigen::Vector2d::Zero();
        pixel = applyIntrinsic(r * c);
        if (jacobian) {
            const double n2 = x * x + y * y + z * z;
            const double n = std::sqrt(n2);
            Eigen::Matrix<double, 2, 3> d;
            if (rho > 0) {
                // ∂θ/∂ray = −(∂cosθ/∂ray)/sinθ with sinθ = ρ/n.
                const Eigen::RowVector3d dCos(-z * x / (n2 * n), -z * y / (n2 * n),
                                              rho * rho / (n2 * n));
                const Eigen::RowVector3d dTheta = -dCos / (rho / n);
                Eigen::Matrix<double, 2, 3> dc;
                dc << (1 - c.x() * c.x()) / rho, -c.x() * c.y() / rho, 0,  //
                    -c.x() * c.y() / rho, (1 - c.y() * c.y()) / rho, 0;
                d = polynomial.derivative(theta) * c * dTheta + r * dc;
            } else {
                // On the axis the projection is (x/z, y/z) to first order.
                d << 1 / n, 0, 0,  //
                    0, 1 / n, 0;
            }
            *jacobian = intrinsic2x2() * d;
        }
        return true;
    }

    CameraDefinition getParameters() const override {
        CameraDefinition definition = baseParameters(kKannalaBrandtCameraModel);
        // Four zeros stand for an undistorted camera and rebuild the same projection.
        definition.distortionCoefficients = {polynomial.k1, polynomial.k2, polynomial.k3,
                                             polynomial.k4};
        return definition;
    }

private:
    // Newton on d(θ) = r from `start`; max(θ, 0) once a step is below the
    // tolerance, −1 when that does not happen within the step limit.
    double solveAngle(double r, double start) const {
        double theta = start;
        for (int i = 0; i < kMaxAngleSolveSteps; ++i) {
            const double step = (polynomial.value(theta) - r) / polynomial.derivative(theta);
            // The step is applied before it is tested, so the returned angle includes the last
            // correction. With k1 = −0.1, r = 0.5 and start 0.5, the first step moves θ to about
            // 0.5135, whose radius is already 0.49997.
            theta -= step;
            if (std::abs(step) < solveTolerance)
                return std::max(theta, 0.0);
        }
        // Clamping successes at zero keeps −1 unambiguous; a NaN step does not pass the test and
        // ends here too.
        return -1;
    }

    // Unprojection can fail for every pixel of a table being built; the warning
    // is rate-limited per camera.
    void warnNotConverged() const {
        // Unprojection is const and may run on several threads, which share this counter.
        std::lock_guard<std::mutex> lock(warningMutex);
        if (notConvergedWarning.tick())
            util::warn("undistort() did not converge.");
    }

    bool hasDistortion;
    RadialPolynomial polynomial;
    double thetaMax;
    double radiusMax = 0;
    double solveTolerance = 0;
    std::array<double, kStartTableSize> startAngles{};
    mutable std::mutex warningMutex;
    mutable util::RepeatedWarning notConvergedWarning;
};

// The generic Kannala–Brandt model with asymmetric radial and tangential terms.
class FullKannalaBrandtCamera : public CameraBase {
public:
    FullKannalaBrandtCamera(const CameraDefinition& definition, int width, int height)
        : CameraBase(definition, width, height),
          thetaMax(halfFieldOfViewRadians(definition.fieldOfView)) {
        std::copy(definition.distortionCoefficients.begin(),
                  definition.distortionCoefficients.end(), coefficients.begin());
        const auto& c = coefficients;
        radial = {c[0], c[1], c[2], c[3]};
        // l and i shape the radial asymmetry, m and j the tangential one: the first of a pair
        // weights odd powers of θ, the second cos φ, sin φ, cos 2φ and sin 2φ.
        l = {c[4], c[5], c[6]};
        m = {c[7], c[8], c[9]};
        i = {c[10], c[11], c[12], c[13]};
        j = {c[14], c[15], c[16], c[17]};
        // The symmetric radial part may fold before the field of view ends.
        thetaMax = radialFoldAngle(thetaMax, [this](double theta) { return radial.value(theta); });
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        Eigen::Vector2d b;
        // On failure the ray stays untouched, unlike in FisheyeCamera. On success distort has
        // accepted b, so 1 − |b|² is positive and the root is real.
        if (!solveDirection(pixel, b))
            return false;
        ray = Eigen::Vector3d(b.x(), b.y(), std::sqrt(1 - b.squaredNorm()));
        return true;
    }

    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel,
                    Jacobian* jacobian) const override {
        const double x = ray.x(), y = ray.y(), z = ray.z();
        if (!(z > 0))
            return false;
        const double n = ray.norm();
        Eigen::Matrix2d distortionJacobian;
        Eigen::Vector2d distorted;
        if (!distort(Eigen::Vector2d(x / n, y / n), distorted,
                     jacobian ? &distortionJacobian : nullptr)) {
            return false;
        }
        pixel = Eigen::Vector2d(intrinsic(0, 0) * distorted.x() + intrinsic(0, 2),
                                intrinsic(1, 1) * distorted.y() + intrinsic(1, 2));
        if (jacobian) {
            const double n3 = n * n * n;
            Eigen::Matrix<double, 2, 3> direction;
            direction << 1 / n - x * x / n3, -x * y / n3, -x * z / n3,  //
                -x * y / n3, 1 / n - y * y / n3, -y * z / n3;
            *jacobian = intrinsic2x2() * distortionJacobian * direction;
        }
        return true;
    }

    CameraDefinition getParameters() const override {
        CameraDefinition definition = baseParameters(kKannalaBrandtCameraModel);
        definition.distortionCoefficients.assign(coefficients.begin(), coefficients.end());
        return definition;
    }

private:
    // Normalised image point of the unit direction whose first two components
    // are b; false outside the unit disc or beyond θmax.
    bool distort(const Eigen::Vector2d& b, Eigen::Vector2d& out, Eigen::Matrix2d* jacobian) const {
        const double s2 = b.squaredNorm();
        if (!(s2 <= 1))
            return false;
        const double z = std::sqrt(1 - s2);
        const double s = std::sqrt(s2);
        const double theta = std::atan2(s, z);
        // z = 0 is excluded even with a limit of 90°, because the Jacobian divides by z.
        if (theta > thetaMax || z <= 0)
            return false;
        if (s < kAxisRadius) {
            out = b;
            if (jacobian)
                jacobian->setIdentity();
            return true;
        }
        const double cp = b.x() / s, sp = b.y() / s;
        // Double angles written this way fix the derivatives below: cos 2φ depends on sin φ alone,
        // so its −4 sin φ appears in dIds and dJds but not in dIdc and dJdc.
        const double c2p = 1 - 2 * sp * sp, s2p = 2 * sp * cp;
        const double t2 = theta * theta;

        const double fourierI = i[0] * cp + i[1] * sp + i[2] * c2p + i[3] * s2p;
        const double fourierJ = j[0] * cp + j[1] * sp + j[2] * c2p + j[3] * s2p;
        const double polyL = theta * (l[0] + t2 * (l[1] + t2 * l[2]));
        const double polyM = theta * (m[0] + t2 * (m[1] + t2 * m[2]));
        const double R = radial.value(theta) + polyL * fourierI;
        const double T = polyM * fourierJ;
        // R acts along the azimuth direction and T at right angles to it. For b on the positive x
        // axis, cos φ = 1 and sin φ = 0, so the point is (R, T).
        out = Eigen::Vector2d(R * cp - T * sp, R * sp + T * cp);
        if (!jacobian)
            return true;

        const double dPolyL = l[0] + t2 * (3 * l[1] + t2 * 5 * l[2]);
        const double dPolyM = m[0] + t2 * (3 * m[1] + t2 * 5 * m[2]);
        // Fourier factors with cos φ and sin φ as independent variables.
        const double dIdc = i[0] + 2 * i[3] * sp;
        const double dIds = i[1] - 4 * i[2] * sp + 2 * i[3] * cp;
        const double dJdc = j[0] + 2 * j[3] * sp;
        const double dJds = j[1] - 4 * j[2] * sp + 2 * j[3] * cp;
        const double dRdTheta = radial.derivative(theta) + dPolyL * fourierI;
        const double dTdTheta = dPolyM * fourierJ;
        const double dRdc = polyL * dIdc, dRds = polyL * dIds;
        const double dTdc = polyM * dJdc, dTds = polyM * dJds;

        // Rows: dx, dy; columns: θ, cos φ, sin φ.
        Eigen::Matrix<double, 2, 3> byAngles;
        byAngles << dRdTheta * cp - dTdTheta * sp, dRdc * cp + R - dTdc * sp,
            dRds * cp - dTds * sp - T, dRdTheta * sp + dTdTheta * cp, dRdc * sp + dTdc * cp + T,
            dRds * sp + R + dTds * cp;
        Eigen::Matrix<double, 3, 2> anglesByB;
        // Chain rule from b: θ = asin s gives dθ/ds = 1/z, and the lower two rows differentiate
        // b/s.
        anglesByB << b.x() / (s * z), b.y() / (s * z),  //
            (1 - cp * cp) / s, -cp * sp / s,            //
            -cp * sp / s, (1 - sp * sp) / s;
        *jacobian = byAngles * anglesByB;
        return true;
    }

    // Newton on the direction b whose distortion is the pixel's normalised
    // point. It starts from the equidistant direction and halves steps that
    // would leave the model's domain (the unit disc within θmax), so targets
    // beyond normalised radius 1 and near the angular limit are reached.
    bool solveDirection(const Eigen::Vector2d& pixel, Eigen::Vector2d& b) const {
        const Eigen::Vector2d target((pixel.x() - intrinsic(0, 2)) / intrinsic(0, 0),
                                     (pixel.y() - intrinsic(1, 2)) / intrinsic(1, 1));
        const double radius = target.norm();
        // A target at radius 2 with a 90° limit starts at 0.99·π/2 ≈ 1.555 rather than 2, inside
        // the region distort accepts.
        const double startAngle =
            std::min(radius, kStartAngleFraction * std::min(thetaMax, M_PI / 2));
        // Sets the length to sin(startAngle), as b holds the x and y of a unit direction; a zero
        // target is left alone to avoid 0/0.
        b = radius > 0 ? Eigen::Vector2d(target * (std::sin(startAngle) / radius)) : target;
        Eigen::Matrix2d jacobian;
        Eigen::Vector2d distorted;
        if (!distort(b, distorted, &jacobian))
            return false;
        for (int step = 0; step < kMaxDirectionSolveSteps; ++step) {
            if (std::abs(jacobian.determinant()) < kMinJacobianDeterminant)
                return false;
            const Eigen::Vector2d residual = target - distorted;
            Eigen::Vector2d delta = jacobian.inverse() * residual;
            int halvings = 0;
            // distort serves as the domain test and, once it accepts, leaves the value and
            // Jacobian that the next round starts from.
            while (!distort(b + delta, distorted, &jacobian)) {
                if (++halvings > kMaxStepHalvings)
                    return false;
                delta /= 2;
            }
            b += delta;
            // The residual dates from before this step, so the b returned has had one further
            // correction.
            if (residual.squaredNorm() <= kDirectionSolveTolerance * kDirectionSolveTolerance) {
                return true;
            }
        }
        return false;
    }

    std::array<double, kFullCoefficientCount> coefficients{};
    RadialPolynomial radial;
    std::array<double, 3> l{}, m{};
    std::array<double, 4> i{}, j{};
    double thetaMax;
};

}  // namespace

std::unique_ptr<Camera> buildKannalaBrandtCamera(const CameraDefinition& definition, int width,
                                                 int height,
                                                 const std::optional<Eigen::Matrix3d>& rotation) {
    util::check(!rotation.has_value(), util::kCheckKannalaBrandtRotation);
    const std::size_t count = definition.distortionCoefficients.size();
    // buildCamera does not clear all-zero lists for this model, so 18 zeros still choose the full
    // model and 4 zeros the polynomial one.
    if (count == kFullCoefficientCount) {
        return std::make_unique<FullKannalaBrandtCamera>(definition, width, height);
    }
    if (count != 0 && count != kFisheyeCoefficientCount) {
        util::throwError(
            "Number of distortion coefficients in the Kannala-Brandt camera model must be 0, 4, or "
            "18");
    }
    return std::make_unique<FisheyeCamera>(definition, width, height);
}

}  // namespace tracker
