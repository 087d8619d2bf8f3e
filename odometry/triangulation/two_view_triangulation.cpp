/*
 * Turns two image observations into unit rays and solves for the distances along them at which
 * they meet. The stereo version gets the distances from cross products, rejects points behind a
 * camera and blends the two ray points into an inverse-depth result. The track version solves a
 * least-squares system by pseudo-inverse and returns a Cartesian point on the first ray. Both
 * refuse a short baseline before writing any output, and both get derivatives by carrying small
 * changes through the steps of the solution.
 */
#include "odometry/triangulation/two_view_triangulation.hpp"

#include <algorithm>

#include <Eigen/Geometry>
#include <Eigen/QR>

#include "util/pose_math.hpp"

namespace odometry {

namespace {

// Unit bearing of normalised coordinates, with the norm of (x, y, 1).
Eigen::Vector3d bearing(const Eigen::Vector2d& coordinates, double& norm) {
    const Eigen::Vector3d ray(coordinates(0), coordinates(1), 1);
    norm = ray.norm();
    return ray / norm;
}

// Change of the unit bearing f (of a ray with norm n) when its coordinates move
// by `delta`.
Eigen::Vector3d bearingChange(const Eigen::Vector3d& f, double norm, const Eigen::Vector2d& delta) {
    // Scaling to unit length cancels the part of a change that lies along f, so only the
    // perpendicular part remains, divided by n.
    const Eigen::Matrix3d tangent = Eigen::Matrix3d::Identity() - f * f.transpose();
    return tangent * Eigen::Vector3d(delta(0), delta(1), 0) / norm;
}

}  // namespace

bool triangulateTwoView(const Eigen::Vector2d& firstCoordinates,
                        const Eigen::Vector2d& secondCoordinates,
                        const Eigen::Matrix4d& secondToFirst, Eigen::Vector3d& point,
                        Eigen::Matrix3d* covariance, Eigen::Matrix<double, 3, 4>* jacobian) {
    const Eigen::Matrix3d R = secondToFirst.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = secondToFirst.topRightCorner<3, 1>();
    if (t.squaredNorm() < 1e-6)
        return false;

    double n0 = 0, n1 = 0;
    const Eigen::Vector3d f0 = bearing(firstCoordinates, n0);
    const Eigen::Vector3d f1 = bearing(secondCoordinates, n1);
    const Eigen::Vector3d g = R * f1;
    // At the meeting point s0 f0 = t + s1 g. Crossing with g removes s1 and gives s0 = |g × t| /
    // |g × f0|; crossing with f0 gives s1 = |f0 × t| / |g × f0|. For f0 = (0, 0, 1), t = (1, 0, 0)
    // and g along (−1, 0, 1) the depths are 1 and 1.414.
    const Eigen::Vector3d c1 = g.cross(f0);
    const Eigen::Vector3d c2 = g.cross(t);
    const Eigen::Vector3d d = f0.cross(t);
    const double lengthC1 = c1.norm();
    if (lengthC1 == 0)
        return false;
    const double lengthC2 = c2.norm();
    const double lengthD = d.norm();
    const double depth0 = lengthC2 / lengthC1;
    const double depth1 = lengthD / lengthC1;

    // The rays meet in front of both cameras when the signs (+, +) bring their
    // depth points closest together.
    const auto gap = [&](double s0, double s1) {
        return (t + s1 * depth1 * g - s0 * depth0 * f0).squaredNorm();
    };
    // The depths are ratios of lengths and carry no sign, so this comparison is what detects a
    // point behind a camera; a tie is accepted.
    if (gap(1, 1) > std::min({gap(-1, 1), gap(1, -1), gap(-1, -1)}))
        return false;

    // Each ray's point weighted by the other ray's depth: the nearer view counts more.
    const double w = lengthC2 / (lengthD + lengthC2);
    const Eigen::Vector3d X = (1 - w) * depth0 * f0 + w * (t + depth1 * g);

    const bool withDerivatives = covariance || jacobian;
    Eigen::Matrix3d inverseDepthJacobian;
    point = util::toInverseDepth(X, withDerivatives ? &inverseDepthJacobian : nullptr);
    bool finite = point.allFinite();
    if (!withDerivatives)
        return finite;

    Eigen::Matrix<double, 3, 4> J;
    for (int column = 0; column < 4; ++column) {
        const Eigen::Vector2d unit =
            column % 2 == 0 ? Eigen::Vector2d(1, 0) : Eigen::Vector2d(0, 1);
        Eigen::Vector3d df0 = Eigen::Vector3d::Zero();
        Eigen::Vector3d df1 = Eigen::Vector3d::Zero();
        if (column < 2)
            df0 = bearingChange(f0, n0, unit);
        else
            df1 = bearingChange(f1, n1, unit);
        const Eigen::Vector3d dg = R * df1;
        const Eigen::Vector3d dc1 = dg.cross(f0) + g.cross(df0);
        const Eigen::Vector3d dc2 = dg.cross(t);
        const Eigen::Vector3d dd = df0.cross(t);
        const double dLengthC1 = c1.dot(dc1) / lengthC1;
        // If t lies exactly along g this is 0/0, and the NaN reaches J and makes the final finite
        // test fail.
        const double dLengthC2 = c2.dot(dc2) / lengthC2;
        const double dLengthD = d.dot(dd) / lengthD;
        const double dDepth0 = (dLengthC2 - depth0 * dLengthC1) / lengthC1;
        const double dDepth1 = (dLengthD - depth1 * dLengthC1) / lengthC1;
        const double sum = lengthD + lengthC2;
        const double dw = (lengthD * dLengthC2 - lengthC2 * dLengthD) / (sum * sum);
        const Eigen::Vector3d dX = -dw * depth0 * f0 + (1 - w) * (dDepth0 * f0 + depth0 * df0) +
                                   dw * (t + depth1 * g) + w * (dDepth1 * g + depth1 * dg);
        J.col(column) = inverseDepthJacobian * dX;
    }
    Eigen::Matrix3d C = J * J.transpose();
    C.triangularView<Eigen::StrictlyLower>() = C.transpose();
    if (jacobian)
        *jacobian = J;
    if (covariance)
        *covariance = C;
    finite = finite && J.allFinite() && C.allFinite();
    return finite;
}

bool triangulateTwoFrames(const TwoFrameTriangulationInput& input, Eigen::Vector3d& point,
                          TwoFrameDerivatives* derivatives) {
    const TrackCameraPose& a = *input.firstPose;
    const TrackCameraPose& b = *input.secondPose;
    const Eigen::Matrix3d R = a.rotation * b.rotation.transpose();
    const Eigen::Vector3d centreOffset = b.position - a.position;
    const Eigen::Vector3d baseline = a.rotation * centreOffset;
    // Tests the components, not the length as the stereo version does: (0.0009, 0.0009, 0.0009) is
    // refused although it is about 0.0016 long.
    if (baseline.cwiseAbs().maxCoeff() < 0.001)
        return false;

    double nA = 0, nB = 0;
    const Eigen::Vector3d fA = bearing(*input.firstCoordinates, nA);
    const Eigen::Vector3d fB = bearing(*input.secondCoordinates, nB);
    Eigen::Matrix<double, 3, 2> A;
    // With these columns, A times the depths = baseline states λ_A f_A = baseline + λ_B R f_B, the
    // meeting of both rays in camera A's frame.
    A << fA, -R * fB;

    // Pseudo-inverse through the rank-revealing decomposition of [A, 0], so that
    // parallel rays give the minimum-norm solution.
    Eigen::Matrix3d padded = Eigen::Matrix3d::Zero();
    // The zero column only adds a zero row to the pseudo-inverse, which topRows drops. If both
    // rays share the direction f, a baseline of 2 along f gives depths 1 and −1.
    padded.leftCols<2>() = A;
    const Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix3d> decomposition(padded);
    const Eigen::Matrix<double, 2, 3> pinv = decomposition.pseudoInverse().topRows<2>();
    const Eigen::Vector2d depths = pinv * baseline;
    point = depths(0) * fA;

    if (!input.computeDerivatives || !derivatives)
        return true;

    // Derivative of the first depth for a change dA of A and db of the baseline,
    // through the derivative of the pseudo-inverse at constant rank.
    const Eigen::Matrix3d leftResidual = Eigen::Matrix3d::Identity() - A * pinv;
    // Zero up to rounding when the rays are not parallel, so the last term of dPinv matters only
    // at rank one.
    const Eigen::Matrix2d rightResidual = Eigen::Matrix2d::Identity() - pinv * A;
    const Eigen::Matrix2d pinvGram = pinv * pinv.transpose();
    const auto depthChange = [&](const Eigen::Matrix<double, 3, 2>& dA, const Eigen::Vector3d& db) {
        const Eigen::Matrix<double, 2, 3> dPinv =
            -pinv * dA * pinv + pinvGram * dA.transpose() * leftResidual +
            rightResidual * dA.transpose() * pinv.transpose() * pinv;
        return (dPinv * baseline + pinv * db)(0);
    };
    const Eigen::Matrix<double, 3, 2> noChange = Eigen::Matrix<double, 3, 2>::Zero();

    TwoFrameDerivatives& D = *derivatives;
    D.setZero();
    for (int k = 0; k < 3; ++k) {
        // Moving either centre changes only the baseline, by opposite amounts for the two cameras,
        // and leaves A alone.
        D.col(k) = depthChange(noChange, -a.rotation.col(k)) * fA;
        D.col(7 + k) = depthChange(noChange, a.rotation.col(k)) * fA;
    }
    for (int k = 0; k < 4; ++k) {
        Eigen::Matrix<double, 3, 2> dA = Eigen::Matrix<double, 3, 2>::Zero();
        const Eigen::Matrix3d dRFirst = a.rotationDerivatives[k] * b.rotation.transpose();
        dA.col(1) = -dRFirst * fB;
        // Turning the first camera changes both the relative rotation and the baseline expressed
        // in its frame; turning the second changes only the relative rotation.
        D.col(3 + k) = depthChange(dA, a.rotationDerivatives[k] * centreOffset) * fA;
        const Eigen::Matrix3d dRSecond = a.rotation * b.rotationDerivatives[k].transpose();
        dA.col(1) = -dRSecond * fB;
        D.col(10 + k) = depthChange(dA, Eigen::Vector3d::Zero()) * fA;
    }
    if (input.withTimeShift) {
        const Eigen::Vector2d vA =
            input.firstVelocity ? *input.firstVelocity : Eigen::Vector2d::Zero();
        const Eigen::Vector2d vB =
            input.secondVelocity ? *input.secondVelocity : Eigen::Vector2d::Zero();
        const Eigen::Vector3d dfA = bearingChange(fA, nA, vA);
        const Eigen::Vector3d dfB = bearingChange(fB, nB, vB);
        Eigen::Matrix<double, 3, 2> dA;
        dA << dfA, -R * dfB;
        // The time shift moves f_A itself, so the product rule adds a second term that the pose
        // columns do not need.
        D.col(14) = depthChange(dA, Eigen::Vector3d::Zero()) * fA + depths(0) * dfA;
    }
    return true;
}

}  // namespace odometry
