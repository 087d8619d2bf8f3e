#ifndef TAVIREL_RIGCAL_CAMERA_PINHOLE_CAMERA_HPP
#define TAVIREL_RIGCAL_CAMERA_PINHOLE_CAMERA_HPP

// The camera models of the calibration code share one shape: a fixed-size
// parameter vector (fx, fy, cx, cy first, pixels), a type name, the names of
// the parameters as the calibration files write them, and the operations that
// camera_common.hpp describes. Values; any thread. This one has no distortion:
// X = x/z, Y = y/z, valid for z ≥ ε.

#include <array>
#include <cmath>

#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/camera/camera_common.hpp"

namespace rigcal {

template <typename Scalar>
class PinholeCamera {
public:
    static constexpr int N = 4;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Mat24 = Eigen::Matrix<Scalar, 2, 4>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

    PinholeCamera() { param.setZero(); }
    explicit PinholeCamera(const VecN& p) : param(p) {}

    static const char* name() { return "pinhole"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec4& p, Vec2& pixel) const {
        const Scalar x = p[0], y = p[1], z = p[2];
        pixel = Vec2(param[0] * x / z + param[2], param[1] * y / z + param[3]);
        return z >= Scalar(kProjectionEpsilon);
    }

    bool project(const Vec4& p, Vec2& pixel, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
        RIGCAL_ASSERT(d_proj_d_p3d);
        RIGCAL_ASSERT(d_proj_d_param);
        const Scalar fx = param[0], fy = param[1];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar mx = x / z, my = y / z;
        pixel = Vec2(fx * mx + param[2], fy * my + param[3]);
        d_proj_d_p3d->setZero();
        (*d_proj_d_p3d)(0, 0) = fx / z;
        (*d_proj_d_p3d)(0, 2) = -fx * x / (z * z);
        (*d_proj_d_p3d)(1, 1) = fy / z;
        (*d_proj_d_p3d)(1, 2) = -fy * y / (z * z);
        d_proj_d_param->setZero();
        (*d_proj_d_param)(0, 0) = mx;
        (*d_proj_d_param)(0, 2) = Scalar(1);
        (*d_proj_d_param)(1, 1) = my;
        (*d_proj_d_param)(1, 3) = Scalar(1);
        return z >= Scalar(kProjectionEpsilon);
    }

    // Every pixel has a ray; only degenerate parameters (a zero focal length)
    // give none.
    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        using std::sqrt;
        const Scalar mx = (pixel[0] - param[2]) / param[0];
        const Scalar my = (pixel[1] - param[3]) / param[1];
        const Scalar norm = sqrt(mx * mx + my * my + Scalar(1));
        bearing = Vec3(mx / norm, my / norm, Scalar(1) / norm);
        return bearing.allFinite();
    }

    void applyIncrement(const VecN& increment) { param += increment; }

private:
    VecN param;
};

}  // namespace rigcal

#endif
