/*
 * Evaluates two partial constraints on a single orientation, with optional Jacobians, in float or
 * double. The gravity prior turns a world direction into the body frame and weights its two
 * tangent components; the gauge fix takes one component of a quaternion product. Both read the
 * current estimate from the parameter array, not through the block's own pointer, and keep no
 * state between calls.
 */
#include "slam/optimization/orientation_priors.hpp"

#include "slam/optimization/residual_math.hpp"

namespace slam {
namespace optimization {

using detail::jacobianBlock;
using detail::wants;

template <class T>
bool GravityPrior::evaluate(const GravityPrior& block, const double* const* parameters,
                            T* residuals, T** jacobians) {
    const Quaternion<T> q = detail::readQuaternion<T>(parameters[0]);
    const Vector3<T> v = block.direction.cast<T>();
    const Eigen::Matrix<T, 2, 3> basisT = block.tangentBasis.cast<T>().transpose();
    const Eigen::Matrix<T, 2, 2> w = block.sqrtInformation.cast<T>();
    // With identity q, v = (0, 0, 1) and the default basis the residual is zero; a tilt of 30°
    // about x gives u = (0, 0.5, 0.866) and (0, 0.5) before weighting.
    const Vector3<T> u = quaternionRotate(quaternionConjugate(q), v);
    detail::residualVector<2>(residuals) = w * (basisT * u);
    if (wants(jacobians, 0)) {
        Eigen::Matrix<T, 9, 4> dC;
        // Only the derivative is needed here, so the returned matrix is dropped.
        rotationMatrixWithJacobian(q, dC);
        jacobianBlock<T, 2, 4>(jacobians[0]) =
            w * basisT * detail::rotationDerivativeTransposeTimes(dC, v);
    }
    return true;
}

template <class T>
bool GaugeFixConstraint::evaluate(const GaugeFixConstraint& block, const ResidualWeights& weights,
                                  const double* const* parameters, T* residuals, T** jacobians) {
    const T a = T(block.referenceOrientation(0)), b = T(block.referenceOrientation(1));
    const T c = T(block.referenceOrientation(2)), d = T(block.referenceOrientation(3));
    const T x = T(parameters[0][0]), y = T(parameters[0][1]);
    const T z = T(parameters[0][2]), w = T(parameters[0][3]);
    const T g = T(weights.gaugeFixWeight);
    // Linear in q, so the Jacobian below does not depend on the estimate. With an identity
    // reference this is g·z: a yaw of 90° gives 0.707·g.
    residuals[0] = g * (a * y - b * x + d * z - c * w);
    if (wants(jacobians, 0)) {
        jacobians[0][0] = -g * b;
        jacobians[0][1] = g * a;
        jacobians[0][2] = g * d;
        jacobians[0][3] = -g * c;
    }
    return true;
}

// The templates are defined in a source file, so other translation units can link only to the
// instances made here.
TAVIREL_INSTANTIATE_RESIDUAL_EVALUATE(GravityPrior)
template bool GaugeFixConstraint::evaluate<float>(const GaugeFixConstraint&, const ResidualWeights&,
                                                  const double* const*, float*, float**);
template bool GaugeFixConstraint::evaluate<double>(const GaugeFixConstraint&,
                                                   const ResidualWeights&, const double* const*,
                                                   double*, double**);

}  // namespace optimization
}  // namespace slam
