#ifndef TAVIREL_RIGCAL_CAMERA_KANNALA_BRANDT_CAMERA4_HPP
#define TAVIREL_RIGCAL_CAMERA_KANNALA_BRANDT_CAMERA4_HPP

// The 4-coefficient Kannala–Brandt (OpenCV fisheye) model (fx, fy, cx, cy,
// k1..k4): the angle θ from the optical axis maps to the normalised radius
// rθ = θ (1 + k1 θ² + k2 θ⁴ + k3 θ⁶ + k4 θ⁸). Every point off the axis projects
// (behind the camera too, θ up to π); on the axis the model is the pinhole.
// The unprojection takes exactly three Newton steps on θ from θ = r: enough
// for lenses inside their fold, and fixed, so that its cost never varies.
// Shape as pinhole_camera.hpp says.

#include <array>
#include <cmath>

#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/camera/camera_common.hpp"

namespace rigcal {

template <typename Scalar>
class KannalaBrandtCamera4 {
public:
    static constexpr int N = 8;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

    static constexpr int kUnprojectNewtonSteps = 3;

    KannalaBrandtCamera4() { param.setZero(); }
    explicit KannalaBrandtCamera4(const VecN& p) : param(p) {}

    static const char* name() { return "kb4"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy",
                                                      "k1", "k2", "k3", "k4"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec4& p, Vec2& pixel) const {
        using std::atan2;
        using std::sqrt;
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r = sqrt(x * x + y * y);
        if (r > Scalar(kProjectionEpsilon)) {
            const Scalar scale = radius(atan2(r, z)) / r;
            pixel = Vec2(param[0] * x * scale + param[2], param[1] * y * scale + param[3]);
            return true;
        }
        pixel = Vec2(param[0] * x / z + param[2], param[1] * y / z + param[3]);
        return z >= Scalar(kProjectionEpsilon);
    }

    bool project(const Vec4& p, Vec2& pixel, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
        using std::atan2;
        using std::sqrt;
        RIGCAL_ASSERT(d_proj_d_p3d);
        RIGCAL_ASSERT(d_proj_d_param);
        const Scalar fx = param[0], fy = param[1];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar r = sqrt(x * x + y * y);
        d_proj_d_p3d->setZero();
        d_proj_d_param->setZero();
        (*d_proj_d_param)(0, 2) = Scalar(1);
        (*d_proj_d_param)(1, 3) = Scalar(1);
        if (!(r > Scalar(kProjectionEpsilon))) {
            const Scalar mx = x / z, my = y / z;
            pixel = Vec2(fx * mx + param[2], fy * my + param[3]);
            (*d_proj_d_p3d)(0, 0) = fx / z;
            (*d_proj_d_p3d)(0, 2) = -fx * x / (z * z);
            (*d_proj_d_p3d)(1, 1) = fy / z;
            (*d_proj_d_p3d)(1, 2) = -fy * y / (z * z);
            (*d_proj_d_param)(0, 0) = mx;
            (*d_proj_d_param)(1, 1) = my;
            return z >= Scalar(kProjectionEpsilon);
        }
        const Scalar theta = atan2(r, z);
        const Scalar t2 = theta * theta;
        const Scalar rTheta = radius(theta);
        const Scalar mx = x * rTheta / r, my = y * rTheta / r;
        pixel = Vec2(fx * mx + param[2], fy * my + param[3]);

        const Scalar slope = radiusDerivative(theta);
        const Scalar s2 = z * z + r * r;
        const Scalar dThetaDx = x * z / (r * s2), dThetaDy = y * z / (r * s2);
        const Scalar dThetaDz = -r / s2;
        const Scalar r2 = r * r;
        (*d_proj_d_p3d)(0, 0) =
            fx * (rTheta * r + x * r * slope * dThetaDx - x * x * rTheta / r) / r2;
        (*d_proj_d_p3d)(0, 1) = fx * x * (r * slope * dThetaDy - y * rTheta / r) / r2;
        (*d_proj_d_p3d)(1, 0) = fy * y * (r * slope * dThetaDx - x * rTheta / r) / r2;
        (*d_proj_d_p3d)(1, 1) =
            fy * (rTheta * r + y * r * slope * dThetaDy - y * y * rTheta / r) / r2;
        (*d_proj_d_p3d)(0, 2) = fx * x * slope * dThetaDz / r;
        (*d_proj_d_p3d)(1, 2) = fy * y * slope * dThetaDz / r;

        (*d_proj_d_param)(0, 0) = mx;
        (*d_proj_d_param)(1, 1) = my;
        // ∂u/∂k_i = fx x θ^(2i+1) / r.
        Scalar power = theta * t2;
        for (int i = 4; i < 8; ++i) {
            (*d_proj_d_param)(0, i) = fx * x * power / r;
            (*d_proj_d_param)(1, i) = fy * y * power / r;
            power *= t2;
        }
        return true;
    }

    // Every pixel has a bearing; only degenerate parameters (a zero focal
    // length, or a lens whose three Newton steps run off to no number) give a
    // bearing that is not reported as valid.
    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::cos;
        using std::sin;
        using std::sqrt;
        const Scalar mx = (pixel[0] - param[2]) / param[0];
        const Scalar my = (pixel[1] - param[3]) / param[1];
        const Scalar r = sqrt(mx * mx + my * my);
        if (!(r > Scalar(kProjectionEpsilon))) {
            bearing = Vec3(mx, my, Scalar(1));
            return bearing.allFinite();
        }
        Scalar theta = r;
        for (int i = 0; i < kUnprojectNewtonSteps; ++i)
            theta += (r - radius(theta)) / radiusDerivative(theta);
        const Scalar s = sin(theta) / r;
        bearing = Vec3(mx * s, my * s, cos(theta));
        return bearing.allFinite();
    }

    void applyIncrement(const VecN& increment) { param += increment; }

private:
    Scalar radius(const Scalar& theta) const {
        const Scalar t2 = theta * theta;
        return theta *
               (Scalar(1) + t2 * (param[4] + t2 * (param[5] + t2 * (param[6] + t2 * param[7]))));
    }
    Scalar radiusDerivative(const Scalar& theta) const {
        const Scalar t2 = theta * theta;
        return Scalar(1) + t2 * (Scalar(3) * param[4] +
                                 t2 * (Scalar(5) * param[5] +
                                       t2 * (Scalar(7) * param[6] + t2 * Scalar(9) * param[7])));
    }

    VecN param;
};

}  // namespace rigcal

#endif
