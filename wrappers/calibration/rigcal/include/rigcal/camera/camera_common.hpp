#ifndef TAVIREL_RIGCAL_CAMERA_CAMERA_COMMON_HPP
#define TAVIREL_RIGCAL_CAMERA_CAMERA_COMMON_HPP

// What the seven calibration camera models share.
//
// Every model offers, for a homogeneous camera point p = (x, y, z, w) (w is
// ignored):
//   project(p, pixel) → valid: the pixel (u, v) = (fx X + cx, fy Y + cy) of
//     the model's normalised coordinates (X, Y); whether p is validly
//     projectable. Except where a model says otherwise the pixel is written
//     also when the result is false, so that a caller can still look at it.
//   project(p, pixel, d_proj_d_p3d, d_proj_d_param) → valid: the same, with the
//     2×4 Jacobian by the point (its w column zero) and the 2×N Jacobian by the
//     parameters in parameter order. Both outputs are required; a missing one
//     is an internal consistency failure (rigcal::reportAssertionFailure).
//   unproject(pixel, bearing) → valid: the bearing, written in every case.
//   applyIncrement(Δ): adds Δ to the parameters and keeps them in the model's
//     own range.
// Invalid points and pixels are never exceptions: the optimiser and the pose
// initialisation decide what to do with them.

#include <Eigen/Core>

namespace rigcal {

// The depth (and radius) below which a point is too close to the camera plane
// for the perspective models: √1e-10.
constexpr double kProjectionEpsilon = 1e-5;

// The unified models' horizon: a point is projectable when z > −w(α)·d, with
// w(α) = (1 − α)/α for α > 0.5 and α/(1 − α) otherwise.
template <typename Scalar>
Scalar unifiedHorizon(const Scalar& alpha) {
    return alpha > Scalar(0.5) ? (Scalar(1) - alpha) / alpha : alpha / (Scalar(1) - alpha);
}

template <typename Scalar>
Scalar clampTo(const Scalar& value, double low, double high) {
    if (value > Scalar(high))
        return Scalar(high);
    if (value < Scalar(low))
        return Scalar(low);
    return value;
}

}  // namespace rigcal

#endif
