// The update core: innovation covariance over the non-zero Jacobian columns,
// the RMSE and chi-square gates, and the Kalman update in short or Joseph form.

#include "odometry/filter/ekf_impl.hpp"

#include <cmath>

#include "odometry/filter/chi_square_quantile.hpp"
#include "util/constant_tables.hpp"

namespace odometry {
namespace ekf_detail {

// Leaves H P in hpBuffer and H P Hᵀ in hphtBuffer. The factorization, the gain and the covariance
// update read them from there, so no other projection may come in between.
void EKFImplementation::computeProjection(const MatrixRef& jacobian) {
    const Index m = jacobian.rows();
    const Index c = jacobian.cols();
    const Index n = stateSize;
    auto hp = workView(hpBuffer, m, n);
    auto hpht = workView(hphtBuffer, m, m);
    // addProduct accumulates into its target, so remains of an earlier update must be cleared.
    // With no active column both results simply stay zero.
    hp.setZero();
    hpht.setZero();

    // A track's Jacobian reads only a few trail poses: when most of its
    // columns are zero, the products run over the others alone.
    activeColumns.clear();
    for (Index j = 0; j < c; ++j) {
        if (!jacobian.col(j).isZero(0.0))
            activeColumns.push_back(static_cast<int>(j));
    }
    const Index k = static_cast<Index>(activeColumns.size());
    // The dense path is taken when more than half the columns are in use. With 86 columns, 14
    // active ones take the compact path, and so do exactly 43.
    if (2 * k > c) {
        addProduct(hp, jacobian, P.topRows(c));
        addProduct(hpht, hp.leftCols(c), jacobian.transpose());
    } else {
        auto compactJacobian = workView(compactJacobianBuffer, m, k);
        auto compactRows = workView(compactRowsBuffer, k, n);
        for (Index t = 0; t < k; ++t)
            compactJacobian.col(t) = jacobian.col(activeColumns[t]);
        // P is stored by columns, so the outer loop runs over columns to read memory in order.
        for (Index j = 0; j < n; ++j) {
            for (Index t = 0; t < k; ++t)
                compactRows(t, j) = P(activeColumns[t], j);
        }
        addProduct(hp, compactJacobian, compactRows);
        auto compactHp = workView(compactHpBuffer, m, k);
        // H P Hᵀ needs just the columns of H P where H is non-zero, as the others would be
        // multiplied by zero.
        for (Index t = 0; t < k; ++t)
            compactHp.col(t) = hp.col(activeColumns[t]);
        addProduct(hpht, compactHp, compactJacobian.transpose());
    }
}

// Forms S = H P Hᵀ + R and factorizes it. hphtBuffer is read but not changed, so the same
// projection can be factorized again with another noise.
void EKFImplementation::factorizeInnovation(const MatrixRef& noise) {
    const Index m = noise.rows();
    auto s = workView(sBuffer, m, m);
    s = workView(hphtBuffer, m, m) + noise;
    factorization.compute(s);
}

void EKFImplementation::computeInnovationCovariance(const MatrixRef& jacobian,
                                                    const MatrixRef& noise) {
    computeProjection(jacobian);
    factorizeInnovation(noise);
}

int EKFImplementation::chiSquareGate(const VectorRef& residual, const MatrixRef& jacobian,
                                     double standardDeviation, double quantile) {
    const Index m = jacobian.rows();
    // An empty measurement has nothing to contradict the state and is accepted.
    if (m == 0)
        return kGateAccepted;
    computeProjection(jacobian);
    return chiSquareStatistic(residual, standardDeviation, quantile);
}

int EKFImplementation::chiSquareStatistic(const VectorRef& residual, double standardDeviation,
                                          double quantile) {
    const Index m = residual.size();
    // σ² f I as a whole matrix: a σ that is not a number spoils every entry.
    auto noise = workView(noiseBuffer, m, m);
    noise.setIdentity();
    noise *= standardDeviation * standardDeviation * noiseScaleSquared;
    factorizeInnovation(noise);
    auto solved = workView(solveVector, m);
    factorization.solve(residual, solved);
    // S carries the factor noiseScaleSquared, so its inverse makes the quadratic form too small by
    // that factor. Multiplying it back makes the statistic comparable with an ordinary chi-square
    // quantile.
    const double statistic = noiseScaleSquared * residual.dot(solved);
    // A statistic that is not a number is rejected.
    if (!(statistic <= quantile))
        return kGateChiSquareRejected;
    return kGateAccepted;
}

// Gates a given residual without an RMSE test and without changing the state.
int EKFImplementation::testInnovation(const VectorRef& residual, const MatrixRef& jacobian,
                                      double standardDeviation) {
    // More than 200 rows: std::out_of_range before anything is computed.
    const double quantile = util::chiSquare95(static_cast<std::size_t>(jacobian.rows()));
    return chiSquareGate(residual, jacobian, standardDeviation, quantile);
}

bool EKFImplementation::failsRmseLimit(const VectorRef& residual, double rmseLimit) {
    // A negative limit switches the test off.
    if (rmseLimit < 0.0)
        return false;
    // With no rows the quotient is not a number and the test passes.
    const double rmse = std::sqrt(residual.squaredNorm() / static_cast<double>(residual.size()));
    // The mean runs over rows: a residual of (3, 4) gives √(25 / 2) ≈ 3.54. A value equal to the
    // limit passes.
    return rmse > rmseLimit;
}

// Runs the gates in order of cost: the RMSE needs the residual alone, while the chi-square test
// needs the projection and a factorization. x and P are not modified.
int EKFImplementation::testUpdate(const MatrixRef& jacobian, const VectorRef& predicted,
                                  const VectorRef& measured, double standardDeviation,
                                  double rmseLimit) {
    const Index m = jacobian.rows();
    auto residual = workView(innovationBuffer, m);
    residual = measured - predicted;
    if (failsRmseLimit(residual, rmseLimit))
        return kGateRmseRejected;
    // A negative deviation switches the chi-square gate off. Written this way, a NaN still enters
    // the gate and is rejected there.
    if (!(standardDeviation < 0.0)) {
        const double quantile = chiSquareQuantile95(m);
        if (chiSquareGate(residual, jacobian, standardDeviation, quantile) != kGateAccepted) {
            return kGateChiSquareRejected;
        }
    }
    return kGateAccepted;
}

// Expects the gain in gainBuffer and H P in hpBuffer. The short form P - K H P is valid for the
// optimal gain; the Joseph form costs several full products but is a sum of symmetric terms and
// tolerates rounding in the gain better.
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
    // H can be narrower than the state. The columns beyond it are zero in K H, so they keep the
    // identity.
    addProduct(workA.leftCols(c), gain, jacobian, true);
    workB.setZero();
    addProduct(workB.leftCols(n), workA, P);
    // P can be cleared because workB already holds (I - K H) P. The first term is then accumulated
    // into it, followed by K R Kᵀ.
    P.setZero();
    addProduct(P.leftCols(n), workB, workA.transpose());
    // solveBuffer is free for reuse here: the gain was copied out of it before this call.
    auto noiseGainT = workView(solveBuffer, rows, n);
    noiseGainT.noalias() = noise * gain.transpose();
    addProduct(P.leftCols(n), gain, noiseGainT);
}

// Updates x and P without forming a gain. It needs the projection in hpBuffer and a positive
// definite factorization of the current S, and it destroys H P by whitening it in place.
void EKFImplementation::symmetricShortFormUpdate(const VectorRef& innovation) {
    const Index m = innovation.size();
    const Index n = stateSize;
    // With S⁻¹ = Wᵀ W: K y = (W H P)ᵀ (W y) and K H P = (W H P)ᵀ (W H P), a
    // symmetric product of which only the lower triangle is formed. H P is
    // not needed afterwards and is whitened where it is.
    auto whitened = workView(hpBuffer, m, n);
    factorization.whiten(whitened);
    auto whitenedInnovation = workView(solveVector, m);
    // Whitening overwrites its argument, so it works on a copy and the caller's innovation
    // survives.
    whitenedInnovation = innovation;
    factorization.whiten(whitenedInnovation);
    x.noalias() += whitened.transpose() * whitenedInnovation;

    // Each panel covers the rows from its own diagonal downwards. With n = 86 and a width of 32
    // the panels start at 0, 32 and 64 and have 86, 54 and 22 rows, the last being 22 columns
    // wide.
    const Index width = panelSize(n, 32);
    for (Index j = 0; j < n; j += width) {
        const Index w = std::min(width, n - j);
        addProduct(P.block(j, j, n - j, w), whitened.rightCols(n - j).transpose(),
                   whitened.middleCols(j, w), true);
    }
    // Must wait for all panels: until then the upper triangle still holds a mix of old and partly
    // updated values.
    mirrorLowerTriangle(P.topLeftCorner(n, n));
}

// Turns the factorized S and the stored H P into K = (S⁻¹ H P)ᵀ, which equals P Hᵀ S⁻¹ because S
// and P are symmetric. Both must come from the same Jacobian as the one passed in.
void EKFImplementation::applyGain(const MatrixRef& jacobian, const MatrixRef& noise,
                                  const VectorRef& innovation, bool joseph) {
    const Index m = jacobian.rows();
    const Index n = stateSize;
    auto hp = workView(hpBuffer, m, n);
    auto solved = workView(solveBuffer, m, n);
    factorization.solve(hp, solved);
    auto gain = workView(gainBuffer, n, m);
    gain = solved.transpose();
    x.noalias() += gain * innovation;
    updateCovariance(jacobian, noise, m, joseph);
}

void EKFImplementation::kalmanUpdate(const MatrixRef& jacobian, const MatrixRef& noise,
                                     const VectorRef& innovation, bool joseph) {
    computeInnovationCovariance(jacobian, noise);
    applyGain(jacobian, noise, innovation, joseph);
}

// Update for measurements that are linear in the state: the innovation z - H x is formed here from
// the current x.
void EKFImplementation::updateLinear(const VectorRef& measurement, const MatrixRef& jacobian,
                                     const MatrixRef& noise) {
    const Index m = jacobian.rows();
    if (m == 0)
        return;
    auto innovation = workView(innovationBuffer, m);
    innovation = measurement;
    // A Jacobian may stop at its last used column; the state entries after it count as having zero
    // coefficients.
    innovation.noalias() -= jacobian * x.head(jacobian.cols());
    kalmanUpdate(jacobian, noise, innovation, parameters.odometry.josephCovarianceUpdate);
    // The correction is added to the quaternion entries like to any others and leaves them
    // slightly off unit length.
    normalizeCurrentQuaternion();
}

// For callers that have already formed the innovation, as a non-linear measurement requires; it is
// used as given and never recomputed from the Jacobian.
void EKFImplementation::update(const VectorRef& innovation, const MatrixRef& jacobian,
                               const MatrixRef& noise) {
    if (jacobian.rows() == 0)
        return;
    kalmanUpdate(jacobian, noise, innovation, parameters.odometry.josephCovarianceUpdate);
    normalizeCurrentQuaternion();
}

// Applies a measurement without any gate, with the same deviation on each row. A caller wanting a
// test has to run testUpdate first.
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

// Same results as the dense overload for H = B + U V, where B holds two rows of pose entries per
// pair, U is pointRows and V is the three-row pointColumns. H itself is never formed, and the
// shared V P is computed once for all pairs.
void EKFImplementation::computeProjection(const PairedJacobian& jacobian) {
    const Index m = jacobian.rows();
    const Index n = stateSize;
    auto hp = workView(hpBuffer, m, n);
    auto hpht = workView(hphtBuffer, m, m);
    const int sft = jacobian.timeShiftColumn;

    // H P = B P + U (V P): B reads seven rows of P per pair, V only the rows of
    // the columns it has.
    jacobian.pointColumnRuns(pointRuns);
    if (pointProjection.cols() != n)
        pointProjection.resize(3, n);
    pointProjection.setZero();
    for (const auto& [first, count] : pointRuns) {
        addProduct(pointProjection.leftCols(n), jacobian.pointColumns.middleCols(first, count),
                   P.middleRows(first, count));
    }
    for (Index u = 0; 2 * u < m; ++u) {
        const std::size_t pair = static_cast<std::size_t>(u);
        auto rows = hp.middleRows<2>(2 * u);
        const auto block = jacobian.poseBlocks.middleRows<2>(2 * u);
        // A plain assignment, which also overwrites what an earlier update left in hpBuffer; the
        // terms after it are added.
        rows.noalias() = block.leftCols<3>() * P.middleRows<3>(jacobian.positionColumns[pair]);
        rows.noalias() += block.rightCols<4>() * P.middleRows<4>(jacobian.orientationColumns[pair]);
        // Without a time-shift block the column is negative and the term drops out.
        if (sft >= 0)
            rows.noalias() += jacobian.timeShiftEntries.segment<2>(2 * u) * P.row(sft);
    }
    // Has to follow the loop, whose assignments would otherwise erase this term.
    hp.noalias() += jacobian.pointRows * pointProjection;

    // H P Hᵀ = (H P) Bᵀ + ((H P) Vᵀ) Uᵀ.
    auto projectedPointRows = workView(projectedPointBuffer, m, 3);
    projectedPointRows.setZero();
    for (const auto& [first, count] : pointRuns) {
        // Reads columns of the finished H P, so it cannot be merged into the loop that builds
        // them.
        projectedPointRows.noalias() += hp.middleCols(first, count) *
                                        jacobian.pointColumns.middleCols(first, count).transpose();
    }
    // This assignment initialises hphtBuffer before the pose terms are added to it.
    hpht.noalias() = projectedPointRows * jacobian.pointRows.transpose();
    for (Index v = 0; 2 * v < m; ++v) {
        const std::size_t pair = static_cast<std::size_t>(v);
        auto columns = hpht.middleCols<2>(2 * v);
        const auto block = jacobian.poseBlocks.middleRows<2>(2 * v);
        columns.noalias() +=
            hp.middleCols<3>(jacobian.positionColumns[pair]) * block.leftCols<3>().transpose();
        columns.noalias() +=
            hp.middleCols<4>(jacobian.orientationColumns[pair]) * block.rightCols<4>().transpose();
        if (sft >= 0)
            columns.noalias() +=
                hp.col(sft) * jacobian.timeShiftEntries.segment<2>(2 * v).transpose();
    }
}

// Gates a measurement and, if asked, applies it, with a single projection serving both. The gate
// and the update may use different deviations. x and P stay untouched on a rejection, with `apply`
// false and for an empty measurement.
int EKFImplementation::testAndApplyUpdate(const PairedJacobian& jacobian,
                                          const VectorRef& predicted, const VectorRef& measured,
                                          double gateDeviation, double rmseLimit, bool apply,
                                          double updateDeviation) {
    const Index m = jacobian.rows();
    auto residual = workView(innovationBuffer, m);
    residual = measured - predicted;
    if (failsRmseLimit(residual, rmseLimit))
        return kGateRmseRejected;
    if (m == 0)
        return kGateAccepted;
    computeProjection(jacobian);
    // A negative gateDeviation skips the test. The projection is computed before it regardless,
    // because the update below needs it as well.
    if (!(gateDeviation < 0.0) &&
        chiSquareStatistic(residual, gateDeviation, chiSquareQuantile95(m)) != kGateAccepted)
        return kGateChiSquareRejected;
    if (!apply)
        return kGateAccepted;
    auto noise = workView(noiseBuffer, m, m);
    noise.setIdentity();
    noise *= updateDeviation * updateDeviation * noiseScaleSquared;
    // The gate may have left a factorization made with gateDeviation, so S is rebuilt with the
    // noise of the update. H P Hᵀ is still intact in its buffer.
    factorizeInnovation(noise);
    const bool joseph = parameters.odometry.josephCovarianceUpdate;
    // Whitening requires S to be positive definite. Otherwise, and for the Joseph form, the
    // explicit gain is used, which takes H as a dense matrix.
    if (joseph || !factorization.isPositiveDefinite()) {
        // The forms that need the whole matrix.
        auto dense = workView(denseJacobianBuffer, m, jacobian.columns);
        jacobian.writeDense(dense);
        applyGain(dense, noise, residual, joseph);
    } else {
        symmetricShortFormUpdate(residual);
    }
    // A track's correction reaches the quaternions of trail poses, so normalising the current one
    // would not be enough.
    normalizeQuaternions(false);
    return kGateAccepted;
}

}  // namespace ekf_detail
}  // namespace odometry
