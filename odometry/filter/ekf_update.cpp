// The update core: innovation covariance over the non-zero Jacobian columns,
// the RMSE and chi-square gates, and the Kalman update in short or Joseph form.

#include "odometry/filter/ekf_impl.hpp"

#include <cmath>

#include "odometry/filter/chi_square_quantile.hpp"
#include "util/constant_tables.hpp"

namespace odometry {
namespace ekf_detail {

void EKFImplementation::computeInnovationCovariance(const MatrixRef& jacobian,
                                                    const MatrixRef& noise) {
    const Index m = jacobian.rows();
    const Index c = jacobian.cols();
    const Index n = stateSize;
    auto hp = workView(hpBuffer, m, n);
    auto s = workView(sBuffer, m, m);
    hp.setZero();
    s = noise;

    // A track's Jacobian reads only a few trail poses: when most of its
    // columns are zero, the products run over the others alone.
    activeColumns.clear();
    for (Index j = 0; j < c; ++j) {
        if (!jacobian.col(j).isZero(0.0))
            activeColumns.push_back(static_cast<int>(j));
    }
    const Index k = static_cast<Index>(activeColumns.size());
    if (2 * k > c) {
        addProduct(hp, jacobian, P.topRows(c));
        addProduct(s, hp.leftCols(c), jacobian.transpose());
    } else {
        auto compactJacobian = workView(compactJacobianBuffer, m, k);
        auto compactRows = workView(compactRowsBuffer, k, n);
        for (Index t = 0; t < k; ++t)
            compactJacobian.col(t) = jacobian.col(activeColumns[t]);
        for (Index j = 0; j < n; ++j) {
            for (Index t = 0; t < k; ++t)
                compactRows(t, j) = P(activeColumns[t], j);
        }
        addProduct(hp, compactJacobian, compactRows);
        auto compactHp = workView(compactHpBuffer, m, k);
        for (Index t = 0; t < k; ++t)
            compactHp.col(t) = hp.col(activeColumns[t]);
        addProduct(s, compactHp, compactJacobian.transpose());
    }
    factorization.compute(s);
}

int EKFImplementation::chiSquareGate(const VectorRef& residual, const MatrixRef& jacobian,
                                     double standardDeviation, double quantile) {
    const Index m = jacobian.rows();
    if (m == 0)
        return kGateAccepted;
    auto noise = workView(noiseBuffer, m, m);
    noise.setIdentity();
    noise *= standardDeviation * standardDeviation * noiseScaleSquared;
    computeInnovationCovariance(jacobian, noise);
    auto solved = workView(solveVector, m);
    factorization.solve(residual, solved);
    const double statistic = noiseScaleSquared * residual.dot(solved);
    // A statistic that is not a number is rejected.
    if (!(statistic <= quantile))
        return kGateChiSquareRejected;
    return kGateAccepted;
}

int EKFImplementation::testInnovation(const VectorRef& residual, const MatrixRef& jacobian,
                                      double standardDeviation) {
    // More than 200 rows: std::out_of_range before anything is computed.
    const double quantile = util::chiSquare95(static_cast<std::size_t>(jacobian.rows()));
    return chiSquareGate(residual, jacobian, standardDeviation, quantile);
}

int EKFImplementation::testUpdate(const MatrixRef& jacobian, const VectorRef& predicted,
                                  const VectorRef& measured, double standardDeviation,
                                  double rmseLimit) {
    const Index m = jacobian.rows();
    auto residual = workView(innovationBuffer, m);
    residual = measured - predicted;
    if (rmseLimit >= 0.0) {
        // With no rows the quotient is not a number and the test passes.
        const double rmse = std::sqrt(residual.squaredNorm() / static_cast<double>(m));
        if (rmse > rmseLimit)
            return kGateRmseRejected;
    }
    if (!(standardDeviation < 0.0)) {
        const double quantile = chiSquareQuantile95(m);
        if (chiSquareGate(residual, jacobian, standardDeviation, quantile) != kGateAccepted) {
            return kGateChiSquareRejected;
        }
    }
    return kGateAccepted;
}

void EKFImplementation::updateCovariance(const MatrixRef& jacobian, const MatrixRef& noise,
                                         Index rows, bool joseph) {
    const Index n = stateSize;
    auto gain = workView(gainBuffer, n, rows);
    auto hp = workView(hpBuffer, rows, n);
    if (!joseph) {
        addProduct(P.leftCols(n), gain, hp, true);
        return;
    }
    // (I - K H) P (I - K H)ᵀ + K R Kᵀ.
    const Index c = jacobian.cols();
    workA.setIdentity();
    addProduct(workA.leftCols(c), gain, jacobian, true);
    workB.setZero();
    addProduct(workB.leftCols(n), workA, P);
    P.setZero();
    addProduct(P.leftCols(n), workB, workA.transpose());
    auto noiseGainT = workView(solveBuffer, rows, n);
    noiseGainT.noalias() = noise * gain.transpose();
    addProduct(P.leftCols(n), gain, noiseGainT);
}

void EKFImplementation::kalmanUpdate(const MatrixRef& jacobian, const MatrixRef& noise,
                                     const VectorRef& innovation, bool joseph) {
    const Index m = jacobian.rows();
    const Index n = stateSize;
    computeInnovationCovariance(jacobian, noise);
    auto hp = workView(hpBuffer, m, n);
    auto solved = workView(solveBuffer, m, n);
    factorization.solve(hp, solved);
    auto gain = workView(gainBuffer, n, m);
    gain = solved.transpose();
    x.noalias() += gain * innovation;
    updateCovariance(jacobian, noise, m, joseph);
}

void EKFImplementation::updateLinear(const VectorRef& measurement, const MatrixRef& jacobian,
                                     const MatrixRef& noise) {
    const Index m = jacobian.rows();
    if (m == 0)
        return;
    auto innovation = workView(innovationBuffer, m);
    innovation = measurement;
    innovation.noalias() -= jacobian * x.head(jacobian.cols());
    kalmanUpdate(jacobian, noise, innovation, parameters.odometry.josephCovarianceUpdate);
    normalizeCurrentQuaternion();
}

void EKFImplementation::update(const VectorRef& innovation, const MatrixRef& jacobian,
                               const MatrixRef& noise) {
    if (jacobian.rows() == 0)
        return;
    kalmanUpdate(jacobian, noise, innovation, parameters.odometry.josephCovarianceUpdate);
    normalizeCurrentQuaternion();
}

void EKFImplementation::applyUpdate(const MatrixRef& jacobian, const VectorRef& predicted,
                                    const VectorRef& measured, double standardDeviation) {
    const Index m = jacobian.rows();
    if (m == 0)
        return;
    auto noise = workView(noiseBuffer, m, m);
    noise.setIdentity();
    noise *= standardDeviation * standardDeviation * noiseScaleSquared;
    auto innovation = workView(innovationBuffer, m);
    innovation = measured - predicted;
    kalmanUpdate(jacobian, noise, innovation, parameters.odometry.josephCovarianceUpdate);
    normalizeQuaternions(false);
}

}  // namespace ekf_detail
}  // namespace odometry
