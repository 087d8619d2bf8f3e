#ifndef TAVIREL_RIGCAL_CAMERA_PINHOLE_CAMERA_HPP
#define TAVIREL_RIGCAL_CAMERA_PINHOLE_CAMERA_HPP

// The camera models of the calibration code share one shape: a fixed-size
// parameter vector (fx, fy, cx, cy first, pixels), a type name, the names of
// the parameters as the calibration files write them, and `project` (camera
// point → pixel) and `unproject` (pixel → unit bearing), which say whether the
// result is valid. Values; any thread. This one has no distortion.

#include <array>
#include <cmath>

#include <Eigen/Core>

namespace rigcal {

template <typename Scalar>
class PinholeCamera {
public:
    static constexpr int N = 4;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;

    PinholeCamera() { param.setZero(); }
    explicit PinholeCamera(const VecN& p) : param(p) {}

    static const char* name() { return "pinhole"; }
    static const std::array<const char*, N>& parameterNames() {
        static const std::array<const char*, N> names{"fx", "fy", "cx", "cy"};
        return names;
    }
    const VecN& getParam() const { return param; }

    bool project(const Vec3& p, Vec2& pixel) const {
        if (!(p.z() > Scalar(0)))
            return false;
        pixel = Vec2(param[0] * p.x() / p.z() + param[2], param[1] * p.y() / p.z() + param[3]);
        return true;
    }

    bool unproject(const Vec2& pixel, Vec3& bearing) const {
        bearing =
            Vec3((pixel.x() - param[2]) / param[0], (pixel.y() - param[3]) / param[1], Scalar(1));
        bearing.normalize();
        return bearing.allFinite();
    }

private:
    VecN param;
};

}  // namespace rigcal

#endif
