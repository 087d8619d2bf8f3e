#ifndef TAVIREL_AFT_SOLVER_OPTIMIZATION_PROBLEM_HPP
#define TAVIREL_AFT_SOLVER_OPTIMIZATION_PROBLEM_HPP

// The view of a least-squares problem that the solver works on: sizes, one
// evaluation of the whole problem at the variables' current values with an
// optional per-block sink, the update x ⊞ step and the variable layout.
//
// The state lives in the variables: `evaluate` gathers their current values
// into x, `plus` writes x ⊞ step into them and leaves x alone, so a step is
// taken back with `plus`(x, zero step). The problem adapter implements this
// interface; the solver owns nothing of it. One thread evaluates a problem at a
// time and the sink is called on that thread, synchronously.

#include <cstdint>
#include <vector>

#include "aft/solver/matrix_types.hpp"

namespace aft {

// Records shared by both precisions.
struct OptimizationProblemRecords {
    // One group of the variable layout.
    struct GroupEntry {
        std::int32_t leadingTangentSize = 0;
        // Tangent size of the variables that the solver eliminates as one coupled block.
        std::int32_t velocityBiasTangentSize = 0;
        // Written as -1 and 0 by the problem; the solver does not read them.
        std::int32_t reserved1 = -1;
        std::int32_t reserved2 = 0;
        // 1 when the entry describes the coupled group.
        std::int32_t coupledGroup = 0;
    };

    // The layout of the problem's variables.
    struct BlockStructure {
        // -1 until the variable layout is ordered, then 0.
        std::int32_t state = -1;
        // Tangent size of the leading variables, which stay in the reduced system.
        std::int32_t leadingTangentSize = 0;
        std::vector<GroupEntry> groups;
        bool finalized = false;
        bool ordered = false;
    };
};

template <class T>
class OptimizationProblem : public OptimizationProblemRecords {
public:
    // Views handed to the sink; valid only during the call.
    struct BlockResiduals {
        const T* values;
        std::int64_t count;
        // Index of the block's first residual row in the problem.
        std::int32_t rowOffset;
    };
    // Derivative of the current block's residuals with respect to one free
    // variable in its tangent coordinates, row-major, rows x cols.
    struct JacobianBlock {
        const T* values;
        std::int64_t rows;
        std::int64_t cols;
        // First tangent column the variable occupies.
        std::int32_t tangentOffset;
    };
    // A dense row-major block of the information matrix.
    struct DenseBlock {
        const T* values;
        std::int64_t rows;
        std::int64_t cols;
    };
    // A segment of the right-hand side (the negated gradient).
    struct DenseSegment {
        const T* values;
        std::int64_t size;
    };

    // The per-block sink of an evaluation. For each block, in the order of
    // addition: `beginBlock`, one `addJacobian` per non-constant variable in
    // parameter-block order, `endBlock` (also when an exception passes through).
    // Information-form priors report `addHessianBlock` and `addGradientBlock`
    // instead; blocks may arrive whole through `addResidualBlock`. The sink
    // copies what it keeps.
    class ResidualBlockCallback {
    public:
        virtual void beginBlock(const BlockResiduals& residuals) = 0;
        virtual void addJacobian(const JacobianBlock& jacobian) = 0;
        virtual void endBlock() = 0;
        // Information block between the variables at tangent offsets i and j.
        virtual void addHessianBlock(std::int32_t i, std::int32_t j, const DenseBlock& block) = 0;
        // Right-hand-side segment (negated gradient) of the variable at offset i.
        virtual void addGradientBlock(std::int32_t i, const DenseSegment& segment) = 0;
        // A whole residual block in one call: its residuals and the Jacobians
        // of its non-constant variables in parameter-block order (`count` of
        // them, each valid during the call). The same as beginBlock, one
        // addJacobian per Jacobian and endBlock, which is what it does unless
        // a sink takes the block in one piece.
        virtual void addResidualBlock(const BlockResiduals& residuals,
                                      const JacobianBlock* jacobians, int count) {
            beginBlock(residuals);
            try {
                for (int k = 0; k < count; ++k)
                    addJacobian(jacobians[k]);
            } catch (...) {
                endBlock();
                throw;
            }
            endBlock();
        }

    protected:
        ~ResidualBlockCallback() = default;
    };

    virtual std::int32_t numResiduals() = 0;
    virtual std::int32_t numParameters() = 0;
    virtual std::int32_t numTangentParameters() = 0;
    // Gathers the variables' values into x (at least numParameters long) and
    // returns the total cost; reports every block to `callback` when given.
    virtual T evaluate(VectorX<double>& x, ResidualBlockCallback* callback) = 0;
    // Writes x ⊞ step into the variables; always true.
    virtual bool plus(const VectorX<double>& x, const VectorX<T>& step) = 0;
    virtual BlockStructure* blockStructure() = 0;

protected:
    ~OptimizationProblem() = default;
};

}  // namespace aft

#endif
