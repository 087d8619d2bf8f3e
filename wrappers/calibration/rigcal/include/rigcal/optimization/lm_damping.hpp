#ifndef TAVIREL_RIGCAL_OPTIMIZATION_LM_DAMPING_HPP
#define TAVIREL_RIGCAL_OPTIMIZATION_LM_DAMPING_HPP

// The Levenberg–Marquardt bookkeeping both calibration optimisers share: the
// damping schedule, the trials of one step until one is accepted or the step
// stalls, and what the step then reports. What a trial does (solve, apply,
// evaluate, judge, restore) is each optimiser's own.

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

#include <Eigen/Core>

namespace rigcal {

// How the last step ended.
enum class LmStepStatus {
    kNone,       // no step yet
    kAccepted,   // a trial lowered the error; not converged
    kConverged,  // accepted, and the mean residual moved less than the stop threshold
                 // (or the gradient vanished and there was nothing to move)
    kStalled,    // ten trials in a row were rejected; the state is the one before them
};

// Trials one step tries at most, and consecutive rejections that stall it.
constexpr int kMaxDampingTrials = 10;
constexpr std::uint64_t kStallRejections = 10;

// The damping after an accepted trial of quality ρ: λ·max(1 − (2ρ − 1)³, 1/3),
// never below `lambda_min`.
double dampingAfterAcceptance(double lambda, double step_quality, double lambda_min);
// After a rejected trial: λ·growth, or `lambda_max` when that is not below
// it; then the growth doubles.
void dampingAfterRejection(double& lambda, double& lambda_growth, double lambda_max);

// One damping trial as its optimiser judged it.
struct LmTrial {
    bool accepted = false;
    double step_quality = std::numeric_limits<double>::quiet_NaN();
    double max_inc = 0.0;
    // Of the moved state; NaN and 0 when the increment was not applied.
    double error = std::numeric_limits<double>::quiet_NaN();
    int num_points = 0;
    double reprojection_error = 0.0;
};

// The damped increment −(H + D)⁻¹·b of an accumulator's normal equations, D
// the Hessian's diagonal times λ, each entry at least λ_min; `solved` false
// when the solve failed. The trial's largest increment entry comes with it.
template <class Accumulator>
Eigen::VectorXd lmDampedIncrement(const Accumulator& accum, const Eigen::VectorXd& diagonal,
                                  double lambda, double lambda_min, bool& solved, LmTrial& trial) {
    const Eigen::VectorXd damping = (diagonal * lambda).cwiseMax(lambda_min);
    solved = false;
    Eigen::VectorXd inc = -accum.solveLinearSystem(&damping, &solved);
    trial.max_inc = inc.size() > 0 ? inc.cwiseAbs().maxCoeff() : 0.0;
    return inc;
}

// Whether a trial that took the error from `before` to `after` with the given
// step quality is accepted. Beyond the quality test, a step that raised the
// error is refused even when a predicted decrease of the wrong sign
// (rounding, near a minimum) turns its quality positive; and a step that lost
// measurements must lower the error of the others, or it would be taken for
// their sake alone.
inline bool lmDecreaseAccepted(double before, double after, double step_quality, bool lost) {
    return std::isfinite(after) && std::isfinite(step_quality) && !(step_quality < 0) &&
           !(after > before) && (!lost || after < before);
}

// The damping state of one optimiser, by reference.
struct LmDampingState {
    double& lambda;
    double& lambda_growth;
    double lambda_min;
    double lambda_max;
    double& prev_mean_reprojection_error;
    std::uint64_t& rejection_count;
    LmStepStatus& last_status;
};

// A step whose linearisation has no gradient at all: nothing pulls on any
// parameter, no damping would make a zero step lower the error, and ten
// rejections would only call it a stall. True (converged) then.
inline bool lmStationary(const LmDampingState& s, const Eigen::VectorXd& gradient, bool verbose) {
    if (!gradient.isZero(0.0))
        return false;
    s.last_status = LmStepStatus::kConverged;
    s.rejection_count = 0;
    if (verbose)
        std::cout << "[CONVERGED]" << std::endl;
    return true;
}

// Up to kMaxDampingTrials trials of `attempt` (a callable returning the
// LmTrial of one trial at the current lambda, the optimiser's state left as it
// was when the trial is not accepted). A rejection raises the damping; an
// acceptance lowers it, takes the trial's error, count and residual norms,
// and converges when the mean residual moved less than `stop_thresh`;
// kStallRejections rejections in a row (across steps) stall. True when
// converged or stalled; `last_status` tells which.
template <class Attempt>
bool lmDampedTrials(const LmDampingState& s, double stop_thresh, bool verbose, Attempt&& attempt,
                    double& error, int& num_points, double& reprojection_error) {
    bool converged = false;
    for (int trial = 0; trial < kMaxDampingTrials && !converged; ++trial) {
        const LmTrial t = attempt();
        if (verbose)
            std::cout << (t.accepted ? "\t[ACCEPTED] lambda:" : "\t[REJECTED] lambda:") << s.lambda
                      << " step_quality: " << t.step_quality << " max_inc: " << t.max_inc
                      << " Error: " << t.error << " num points " << t.num_points << std::endl;
        if (!t.accepted) {
            dampingAfterRejection(s.lambda, s.lambda_growth, s.lambda_max);
            s.rejection_count += 1;
            if (s.rejection_count >= kStallRejections) {
                converged = true;
                s.last_status = LmStepStatus::kStalled;
            }
            continue;
        }
        s.lambda = dampingAfterAcceptance(s.lambda, t.step_quality, s.lambda_min);
        s.lambda_growth = 2;
        error = t.error;
        num_points = t.num_points;
        reprojection_error = t.reprojection_error;
        const double mean = t.reprojection_error / t.num_points;
        converged = std::abs(mean - s.prev_mean_reprojection_error) < stop_thresh;
        s.last_status = converged ? LmStepStatus::kConverged : LmStepStatus::kAccepted;
        s.prev_mean_reprojection_error = mean;
        s.rejection_count = 0;
        break;
    }

    if (verbose && s.last_status == LmStepStatus::kConverged)
        std::cout << "[CONVERGED]" << std::endl;
    if (verbose && s.last_status == LmStepStatus::kStalled)
        std::cout << "[STALLED] " << kStallRejections
                  << " trials in a row were rejected; the state is the one before them"
                  << std::endl;
    return converged;
}

}  // namespace rigcal

#endif
