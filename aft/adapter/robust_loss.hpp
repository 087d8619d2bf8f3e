#ifndef TAVIREL_AFT_ADAPTER_ROBUST_LOSS_HPP
#define TAVIREL_AFT_ADAPTER_ROBUST_LOSS_HPP

// The robust loss of the reprojection blocks: a Huber function ρ of the
// squared residual norm s, applied by scaling the residual and the Jacobian
// (first-order correction), so that the Gauss–Newton system of the scaled
// block has the gradient and, up to the curvature term, the Hessian of ½ρ(s).
// Pure functions; any thread.

#include <cmath>

namespace aft {

template <class T>
struct RobustLossResult {
    T cost = 0;                 // ½·ρ(s)
    T residualScale = 1;        // applied to the residual handed to the sink
    T jacobianScale = 1;        // √ρ′(s)
    T curvatureCorrection = 0;  // α/s of the second-order correction; 0 when it does not apply
};

// Loss result from ρ′ and ρ″ at s. The correction applies only where ρ is
// convex (ρ″ > 0); for the Huber loss it never does.
template <class T>
RobustLossResult<T> makeRobustLossResult(T cost, T s, T rhoPrime, T rhoSecond) {
    RobustLossResult<T> out;
    out.cost = cost;
    out.jacobianScale = std::sqrt(rhoPrime);
    if (s != T(0) && rhoSecond > T(0)) {
        const T d = T(1) + T(2) * s * rhoSecond / rhoPrime;
        const double alpha = 1.0 - std::sqrt(double(d));
        out.residualScale = T(double(out.jacobianScale) / (1.0 - alpha));
        out.curvatureCorrection = T(alpha / double(s));
    } else {
        out.residualScale = out.jacobianScale;
        out.curvatureCorrection = 0;
    }
    return out;
}

// ½·s; residual and Jacobian unchanged.
template <class T>
RobustLossResult<T> trivialLoss(T s, bool wantDerivatives) {
    if (!wantDerivatives) {
        RobustLossResult<T> out;
        out.cost = T(0.5) * s;
        return out;
    }
    return makeRobustLossResult<T>(T(0.5) * s, s, T(1), T(0));
}

// Huber loss of threshold δ on the residual norm: ρ = s inside (s < δ²),
// 2δ·√s − δ² beyond; ρ and ρ′ are continuous at s = δ².
template <class T>
RobustLossResult<T> huberLoss(T s, bool wantDerivatives, T delta) {
    T rho, rhoPrime, rhoSecond;
    if (s < delta * delta) {
        // ρ = s: cost ½s, residual and Jacobian unchanged (what
        // makeRobustLossResult gives for ρ′ = 1, ρ″ = 0).
        RobustLossResult<T> out;
        out.cost = T(0.5) * s;
        return out;
    } else {
        const T e = std::sqrt(s);
        rho = (e - delta / T(2)) * T(2) * delta;
        rhoPrime = delta / e;
        rhoSecond = -delta / (T(2) * e * s);
    }
    if (!wantDerivatives) {
        RobustLossResult<T> out;
        out.cost = T(0.5) * rho;
        return out;
    }
    return makeRobustLossResult<T>(T(0.5) * rho, s, rhoPrime, rhoSecond);
}

// Corrects in place a row-major rows × cols Jacobian block J of a robust
// block, r being the block's residual before scaling.
template <class T>
void correctJacobianForRobustLoss(const RobustLossResult<T>& loss, T* J, int rows, int cols,
                                  const T* r) {
    // A NaN correction takes the full branch too, so that it shows.
    if (!(loss.curvatureCorrection <= T(0))) {
        for (int c = 0; c < cols; ++c) {
            T t = 0;
            for (int i = 0; i < rows; ++i)
                t += r[i] * J[i * cols + c];
            for (int i = 0; i < rows; ++i) {
                J[i * cols + c] = loss.jacobianScale * J[i * cols + c] -
                                  loss.jacobianScale * loss.curvatureCorrection * t * r[i];
            }
        }
    } else if (loss.jacobianScale != T(1)) {
        for (int k = 0; k < rows * cols; ++k)
            J[k] *= loss.jacobianScale;
    }
}

}  // namespace aft

#endif
