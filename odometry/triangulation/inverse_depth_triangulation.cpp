// The default method of the track triangulator: Gauss–Newton on the point's
// inverse-depth coordinates θ = (a, b, ρ) in the camera of the track's first
// entry (the anchor), from the two-frame start point of the anchor and a
// partner entry. Residuals are differences of normalised image coordinates.
//
// With derivatives, every step is differentiated exactly: D = ∂θ/∂(pose
// components, time shift) starts from the two-frame derivatives and follows
// θ ← θ − H⁻¹ g through the total derivatives G of g and K of H.

#include <array>
#include <cmath>

#include <Eigen/Cholesky>

#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/two_view_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

void reportCandidate(DebugAPI* debug, const Eigen::Vector3d& theta, const TrackCameraPose& anchor) {
    if (!debug)
        return;
    const Eigen::Vector3f p = inverseDepthToWorld(theta, anchor);
    debug->addTriangulationCandidate(p(0), p(1), p(2));
}

}  // namespace

TriangulationStatus TrackTriangulator::triangulateInverseDepth(const TriangulationTrack& track,
                                                               TriangulatedPoint& result,
                                                               DebugAPI* debug) {
    static const std::vector<TrackCameraPose> noPoses;
    static const std::vector<Eigen::Vector2d> noVectors;
    const std::vector<TrackCameraPose>& poses = track.poses ? *track.poses : noPoses;
    const std::vector<Eigen::Vector2d>& coordinates =
        track.coordinates ? *track.coordinates : noVectors;
    const std::vector<Eigen::Vector2d>& velocities =
        track.velocities ? *track.velocities : noVectors;
    const std::size_t m = poses.size();
    // The scratch storage holds at most maxEntryCount entries.
    if (m == 0 || coordinates.size() < m || velocities.size() < m || m > maxEntryCount)
        util::throwOutOfRange(util::kVectorSubscriptMessage);

    // The partner: the last entry of the first camera in the stereo layout, else
    // the last entry. A one-entry track partners its anchor and fails the start.
    const std::size_t partner =
        track.frameLayout == kTrackFramesStereo ? std::max<std::size_t>(m / 2, 1) - 1 : m - 1;
    const TrackCameraPose& anchor = poses[0];
    const Eigen::Vector3d& c0 = anchor.position;
    const Eigen::Matrix3d& M0 = anchor.rotation;
    const Eigen::Matrix3d M0t = M0.transpose();

    TwoFrameTriangulationInput start;
    start.firstPose = &anchor;
    start.secondPose = &poses[partner];
    start.firstCoordinates = &coordinates[0];
    start.secondCoordinates = &coordinates[partner];
    start.firstVelocity = &velocities[0];
    start.secondVelocity = &velocities[partner];
    start.computeDerivatives = track.computeDerivatives;
    start.withTimeShift = track.withTimeShift;
    TwoFrameDerivatives startDerivatives;
    if (!triangulateTwoFrames(start, result.point, &startDerivatives))
        return kTriangulationStartFailed;

    Eigen::Matrix3d startJacobian;
    Eigen::Vector3d theta = util::toInverseDepth(result.point, &startJacobian);
    reportCandidate(debug, theta, anchor);

    const bool derivatives = track.computeDerivatives;
    const bool timeShift = derivatives && track.withTimeShift;
    const Eigen::Index poseComponents = 7 * static_cast<Eigen::Index>(m);
    const Eigen::Index components = poseComponents + 1;
    auto& D = estimateDerivatives;
    auto& G = gradientDerivatives;
    auto& K = normalMatrixDerivatives;
    if (derivatives) {
        result.positionDerivatives.clear();
        result.orientationDerivatives.clear();
        if (D.cols() != components)
            D.resize(3, components);
        D.setZero();
        D.leftCols<7>() = startJacobian * startDerivatives.leftCols<7>();
        D.middleCols<7>(7 * static_cast<Eigen::Index>(partner)) =
            startJacobian * startDerivatives.middleCols<7>(7);
        D.col(poseComponents) = startJacobian * startDerivatives.col(14);
    }

    const unsigned maxIterations = parameters.trackTriangulationMaxIterations;
    if (maxIterations == 0)
        return kTriangulationNoConvergence;
    const double sigma = parameters.trackTriangulationResidualScale;
    // The cost of residuals of size kExactFitResidual in all 2m coordinates.
    const double exactFitCost =
        static_cast<double>(m) * kExactFitResidual * kExactFitResidual / (sigma * sigma);
    double previousCost = 1e10;
    unsigned steps = 0;
    double reciprocalCondition = 0;

    for (;;) {
        Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
        Eigen::Vector3d g = Eigen::Vector3d::Zero();
        double squaredResiduals = 0;
        // ∂g/∂θ and the three ∂H/∂θ_n.
        Eigen::Matrix3d gradientThetaDerivative = Eigen::Matrix3d::Zero();
        std::array<Eigen::Matrix3d, 3> normalMatrixThetaDerivatives = {
            Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero()};
        if (derivatives) {
            G.leftCols(components).setZero();
            K.leftCols(3 * components).setZero();
        }
        const Eigen::Vector3d bearing(theta(0), theta(1), 1);
        const double rho = theta(2);

        for (std::size_t i = 0; i < m; ++i) {
            const TrackCameraPose& pose = poses[i];
            const Eigen::Matrix3d Ri = pose.rotation * M0t;
            const Eigen::Vector3d ti = pose.rotation * (c0 - pose.position);
            const Eigen::Vector3d h = Ri * bearing + rho * ti;
            const double hz = h(2);
            const Eigen::Vector2d r = coordinates[i] - Eigen::Vector2d(h(0) / hz, h(1) / hz);
            Eigen::Matrix3d A;  // ∂h/∂θ
            A << Ri.col(0), Ri.col(1), ti;
            Eigen::Matrix<double, 2, 3> P;  // ∂(h_x/h_z, h_y/h_z)/∂h
            P << 1 / hz, 0, -h(0) / (hz * hz), 0, 1 / hz, -h(1) / (hz * hz);
            const Eigen::Matrix<double, 2, 3> J = -P * A;
            H += J.transpose() * J;
            g += J.transpose() * r;
            squaredResiduals += r.squaredNorm();
            if (!derivatives)
                continue;
            const double inverseHz2 = 1 / (hz * hz);
            const double inverseHz3 = inverseHz2 / hz;

            // The entry's shares of g and H are linear in the changes of h, of A
            // and of the measurement, so that a component's share splits into
            // the part through θ (∂/∂θ, applied to column j of D once all
            // entries are summed), the part through the poses, which only the
            // anchor's and the entry's own components have, and for the time
            // shift the part through the measurement (Jᵀ times the velocity).
            const auto addShare = [&](const Eigen::Vector3d& dh, const Eigen::Matrix3d* dA,
                                      auto&& gShare, auto&& hShare) {
                Eigen::Matrix<double, 2, 3> dP;
                dP << -dh(2) * inverseHz2, 0, -dh(0) * inverseHz2 + 2 * h(0) * dh(2) * inverseHz3,
                    0, -dh(2) * inverseHz2, -dh(1) * inverseHz2 + 2 * h(1) * dh(2) * inverseHz3;
                Eigen::Matrix<double, 2, 3> dJ = -dP * A;
                if (dA)
                    dJ -= P * *dA;
                const Eigen::Vector2d dr = -P * dh;
                gShare += dJ.transpose() * r + J.transpose() * dr;
                const Eigen::Matrix3d crossTerm = J.transpose() * dJ;
                hShare += crossTerm + crossTerm.transpose();
            };
            for (int n = 0; n < 3; ++n) {
                addShare(A.col(n), nullptr, gradientThetaDerivative.col(n),
                         normalMatrixThetaDerivatives[n]);
            }
            for (std::size_t l : {std::size_t{0}, i}) {
                const bool movesCamera = l == i;
                const bool movesAnchor = l == 0;
                const TrackCameraPose& moved = poses[l];
                for (int component = 0; component < 7; ++component) {
                    Eigen::Matrix3d dR = Eigen::Matrix3d::Zero();
                    Eigen::Vector3d dt = Eigen::Vector3d::Zero();
                    if (component < 3) {
                        // A position moves the camera centre only; moving the
                        // anchor and camera i together changes nothing.
                        if (movesCamera && movesAnchor)
                            continue;
                        dt = (movesAnchor ? 1.0 : -1.0) * pose.rotation.col(component);
                    } else {
                        const Eigen::Matrix3d& dM = moved.rotationDerivatives[component - 3];
                        const Eigen::Vector3d dc = -dM.transpose() * moved.imuToCameraTranslation;
                        if (movesCamera) {
                            dR += dM * M0t;
                            dt += dM * (c0 - pose.position) - pose.rotation * dc;
                        }
                        if (movesAnchor) {
                            dR += pose.rotation * dM.transpose();
                            dt += pose.rotation * dc;
                        }
                    }
                    Eigen::Matrix3d dA;
                    dA << dR.col(0), dR.col(1), dt;
                    const Eigen::Index j = 7 * static_cast<Eigen::Index>(l) + component;
                    addShare(dR * bearing + rho * dt, &dA, G.col(j), K.middleCols<3>(3 * j));
                }
                if (i == 0)
                    break;  // the anchor's own components are its pose components
            }
            if (timeShift)
                G.col(poseComponents) += J.transpose() * velocities[i];
        }
        if (derivatives) {
            const Eigen::Index last = timeShift ? poseComponents : poseComponents - 1;
            for (Eigen::Index j = 0; j <= last; ++j) {
                G.col(j) += gradientThetaDerivative * D.col(j);
                for (int n = 0; n < 3; ++n)
                    K.middleCols<3>(3 * j) += D(n, j) * normalMatrixThetaDerivatives[n];
            }
        }

        const Eigen::LDLT<Eigen::Matrix3d> factorisation(H);
        const Eigen::Vector3d delta = factorisation.solve(g);
        theta -= delta;
        reportCandidate(debug, theta, anchor);
        if (derivatives) {
            // The derivative of the step: D_j -= H⁻¹ (G_j − K_j δ), solved in place in G.
            for (Eigen::Index j = 0; j < components; ++j)
                G.col(j) -= K.middleCols<3>(3 * j) * delta;
            auto rightHandSides = G.leftCols(components);
            factorisation.solveInPlace(rightHandSides);
            D -= rightHandSides;
        }
        reciprocalCondition = factorisation.rcond();

        // The cost of the estimate before this step.
        const double cost = 0.5 * squaredResiduals / (sigma * sigma);
        const double relativeChange = std::abs((cost - previousCost) / cost);
        previousCost = cost;
        if (cost <= exactFitCost ||
            parameters.trackTriangulationConvergenceThreshold > relativeChange)
            break;
        if (++steps >= maxIterations)
            return kTriangulationNoConvergence;
    }

    if (parameters.trackTriangulationMinReciprocalCondition > reciprocalCondition)
        return kTriangulationPoorlyDetermined;
    Eigen::Matrix3d cameraJacobian;
    const Eigen::Vector3d Xc = util::toInverseDepth(theta, &cameraJacobian);
    const Eigen::Vector3d world = M0t * Xc + c0;
    // A vanishing inverse depth puts the point at infinity.
    if (!world.allFinite())
        return kTriangulationPoorlyDetermined;
    result.point = world;
    if (world == c0)
        return kTriangulationAtCameraCentre;

    if (derivatives) {
        // To the world point; the anchor's camera centre is held fixed here.
        const Eigen::Matrix3d toWorld = M0t * cameraJacobian;
        for (Eigen::Index j = 0; j < components; ++j) {
            Eigen::Vector3d column = toWorld * D.col(j);
            if (j < 3)
                column(j) += 1;
            else if (j < 7)
                column += anchor.rotationDerivatives[j - 3].transpose() * Xc;
            D.col(j) = column;
        }
        if (!D.allFinite())
            return kTriangulationPoorlyDetermined;
        for (std::size_t i = 0; i < m; ++i) {
            const Eigen::Index own = 7 * static_cast<Eigen::Index>(i);
            result.positionDerivatives.push_back(D.middleCols<3>(own));
            result.orientationDerivatives.push_back(D.middleCols<4>(own + 3));
        }
        // θ already follows the anchor's centre; the point X = c₀ + M₀ᵀ h(θ)
        // moves with it directly.
        addCentreMotion(anchor, Eigen::Matrix3d::Identity(), result.orientationDerivatives.front());
        result.timeShiftDerivative = D.col(poseComponents);
    }

    if (isBehindAnyCamera(result.point, poses))
        return kTriangulationBehindCamera;
    if (debug) {
        const Eigen::Vector3f p = result.point.cast<float>();
        debug->addTriangulatedPoint(p(0), p(1), p(2));
    }
    return kTriangulationSuccess;
}

}  // namespace odometry
