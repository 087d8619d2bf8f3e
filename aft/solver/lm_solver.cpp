#include "aft/solver/lm_solver.hpp"

#include <cmath>

namespace aft {

namespace {

template <class T>
class LMSolverImpl : public LMSolver<T> {
public:
    using IterationResult = typename LMSolver<T>::IterationResult;

    explicit LMSolverImpl(LMProblem<T>& problem) : lmProblem(&problem) {}

    void init(std::int64_t numParameters, std::int64_t numTangentParameters) override {
        if (step.size() != numTangentParameters)
            step.resize(numTangentParameters);
        if (x.size() != numParameters)
            x.resize(numParameters);
        if (xNew.size() != numParameters)
            xNew.resize(numParameters);
        rejectionCount = 0;
        damping = initialDamping;
        status = kRunning;
        relinearize = true;
        lastAccepted = false;
        known = Known::kNothing;
    }

    void setDamping(T value) override { damping = static_cast<double>(value); }

    // Two evaluations are left out where their results are already known,
    // which changes no value:
    // - after a rejected step the variables are back at x, whose cost the
    //   last iteration found; it is not evaluated again;
    // - after an accepted step the system is rebuilt at the trial point,
    //   which the trial has just evaluated. So when another iteration
    //   follows an accepted one, the trial itself builds the system, and the
    //   next iteration starts from it and from the trial's cost. Should that
    //   trial be rejected, the system is rebuilt at x.
    IterationResult iterate(bool anotherFollows) override {
        if (status == kStalled)
            return {kStalled, false, -1.0, -1.0};
        T cost;
        if (known == Known::kCostAtX) {
            cost = knownCost;
        } else if (known == Known::kSystemAtTrial) {
            cost = knownCost;
            x.swap(xNew);
        } else {
            cost = lmProblem->evaluate(x, relinearize);
        }
        known = Known::kNothing;
        if (cost < T(0)) {
            status = kFailed;
            return {kFailed, false, -1.0, -1.0};
        }
        const double c = static_cast<double>(cost);
        // A cost that is not finite cannot be improved on or compared with.
        if (!std::isfinite(c)) {
            status = kFailed;
            return {kFailed, false, c, -1.0};
        }
        // Absolute on purpose: the blocks are whitened (residuals in units
        // of their standard deviations, cost ½‖r‖²), so below 1e-6 every
        // residual is within 1.4e-3 σ of zero and no step could move the
        // solution by more than that. A relative test would never stop an
        // exactly solvable problem, whose cost reaches 0. Only blocks
        // weighted far below their noise (a prior of σ = 1000 on a point 1
        // away costs 5e-7) end here without moving.
        if (c < costTolerance) {
            status = kConverged;
            return {kConverged, true, c, -1.0};
        }
        const double usedDamping = static_cast<double>(static_cast<T>(damping));
        lmProblem->setDamping(usedDamping);
        const bool solved = lmProblem->solveStep(step);
        T newCost;
        const bool buildAtTrial = anotherFollows && lastAccepted;
        if (solved) {
            lmProblem->applyStep(x, step);
            newCost = lmProblem->evaluate(xNew, buildAtTrial);
            if (buildAtTrial)
                relinearize = true;  // the system no longer belongs to x
            if (newCost < T(0)) {
                status = kFailed;
                takeStepBack();
                return {kFailed, false, c, -1.0};
            }
            if (static_cast<double>(newCost) < costTolerance) {
                status = kConverged;
                return {kConverged, true, c, static_cast<double>(newCost)};
            }
        } else {
            // Rejected below whenever the cost is finite (it is at least 1e-6 here).
            newCost = T(2) * cost;
        }
        const bool accepted = updateDamping(c, static_cast<double>(newCost));
        lastAccepted = accepted;
        if (accepted) {
            relinearize = true;
            if (solved && buildAtTrial) {
                known = Known::kSystemAtTrial;
                knownCost = newCost;
            }
            return {status, true, c, static_cast<double>(newCost)};
        }
        if (solved)
            takeStepBack();
        if (!(solved && buildAtTrial)) {
            relinearize = false;
            // Only within a run: between runs the caller may move the variables.
            if (anotherFollows) {
                known = Known::kCostAtX;
                knownCost = cost;
            }
        }
        lmProblem->onStepRejected(usedDamping);
        return {status, false, c, static_cast<double>(newCost)};
    }

private:
    static constexpr std::int32_t kRunning = 1;
    static constexpr std::int32_t kConverged = 2;
    static constexpr std::int32_t kFailed = 3;
    static constexpr std::int32_t kStalled = 4;

    // x ⊞ 0 = x: the variables return to the point of the last evaluation
    // with relinearisation or rejection.
    void takeStepBack() {
        step.setZero();
        lmProblem->applyStep(x, step);
    }

    // A step is accepted unless it raised the cost; a cost that is not finite
    // (NaN included) counts as raised.
    bool updateDamping(double oldCost, double newCost) {
        if (newCost > oldCost || !std::isfinite(newCost)) {
            ++rejectionCount;
            damping *= dampingFactor;
            if (static_cast<double>(rejectionCount) >= maxRejections || damping == 0)
                status = kStalled;
            return false;
        }
        rejectionCount = 0;
        damping /= dampingFactor;
        return true;
    }

    LMProblem<T>* lmProblem;
    double dampingFactor = 10.0;
    double maxRejections = 10.0;
    double initialDamping = 0.01;
    double costTolerance = 1e-6;
    std::int32_t rejectionCount = 0;
    double damping = 0.01;
    std::int32_t status = 0;
    bool relinearize = true;
    // What the next iteration need not evaluate again, and its cost.
    enum class Known { kNothing, kCostAtX, kSystemAtTrial };
    Known known = Known::kNothing;
    T knownCost = 0;
    bool lastAccepted = false;
    VectorX<T> step;
    VectorX<double> x;
    VectorX<double> xNew;
};

}  // namespace

template <class T>
std::unique_ptr<LMSolver<T>> createLMSolver(LMProblem<T>& problem) {
    return std::make_unique<LMSolverImpl<T>>(problem);
}

template std::unique_ptr<LMSolver<float>> createLMSolver(LMProblem<float>&);
template std::unique_ptr<LMSolver<double>> createLMSolver(LMProblem<double>&);

}  // namespace aft
