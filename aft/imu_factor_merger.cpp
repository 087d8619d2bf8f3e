/*
 * Replaces two IMU factors that share a middle state by one factor on the two outer states. Each
 * public merge chooses the orientations to linearise around and calls reduce, then either returns
 * the reduced linear factor or hands it with its residual to an ImuFactorRecovery for conversion.
 * reduce fills the QR system through addFactor, eliminates the middle state's columns and reads
 * off what remains. The QR system and the tangent matrices are members that each merge overwrites,
 * so one merger cannot run two merges at the same time.
 */
#include "aft/imu_factor_merger.hpp"

#include <array>

#include "aft/solver/qr_system.hpp"
#include "slam/optimization/quaternion.hpp"

namespace aft {

namespace {

using Eigen::Matrix;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Vector15 = Matrix<double, 15, 1>;
using Matrix15 = Matrix<double, 15, 15>;
namespace so = slam::optimization;

// Column offsets of a state's blocks, and the parts of a state in the
// system's row and column blocks.
constexpr int kStateSize = 15;
// The last three parts keep the order they have inside the velocity/bias vector, which lets
// addFactor copy its nine columns in one piece starting at column 6.
constexpr int kPositionPart = 0;
constexpr int kRotationPart = 3;
constexpr int kVelocityPart = 6;
constexpr int kGyroscopeBiasPart = 9;
constexpr int kAccelerometerBiasPart = 12;

// K's column blocks and the rows of the second factor that pivot them, in
// elimination order.
struct Pivot {
    int secondFactorRows;
    int middleStatePart;
};
// Each three-row block of the second factor and each part of K appears exactly once, so the five
// steps use up all 15 rows of that factor and all 15 columns of K. The second entry, for example,
// pivots row 15 + 9 = 24 on column 15 + 12 = 27.
constexpr std::array<Pivot, 5> kPivots{{{0, kPositionPart},
                                        {9, kAccelerometerBiasPart},
                                        {12, kGyroscopeBiasPart},
                                        {3, kVelocityPart},
                                        {6, kRotationPart}}};

// One linearisation state: position, the orientation the rotation δ is taken
// around, velocity/bias values.
struct LinearizationState {
    Vector3d position;
    Vector4d orientation;
    VelocityBiasValues velocityBias;
};

// Overloading on the factor type lets addFactor use one call for all three forms. The recovered
// form is evaluated through a RecoveredImuBlock and so is wrapped in one first; the two linear
// forms are forwarded directly.
bool evaluateFactor(const NonLinearRecoveredImuFactor& factor, const double* const* parameters,
                    double* residuals, double** jacobians) {
    so::RecoveredImuBlock block;
    block.factor = factor;
    return so::RecoveredImuBlock::evaluate<double>(block, parameters, residuals, jacobians);
}

bool evaluateFactor(const LinearImuFactorA& factor, const double* const* parameters,
                    double* residuals, double** jacobians) {
    return evaluateMergeResidualA(factor, parameters, residuals, jacobians);
}

bool evaluateFactor(const LinearImuFactorB& factor, const double* const* parameters,
                    double* residuals, double** jacobians) {
    return evaluateMergeResidualB(factor, parameters, residuals, jacobians);
}

class ImuFactorMergerImpl : public ImuFactorMerger {
public:
    ImuFactorMergerImpl() : qr(createQRSystem()) {}

    bool mergeRecovered(const ImuFactorMergeRequest<NonLinearRecoveredImuFactor>& request,
                        NonLinearRecoveredImuFactor& out) override {
        // These must be the same rotations that ImuFactorRecovery reads from the first and last
        // pose: its recover step takes the δ columns to be around the pose rotations and does not
        // look at the reference orientations.
        const std::array<Vector4d, 3> orientations{{request.firstPose.rotation.coeffs(),
                                                    request.middlePose.rotation.coeffs(),
                                                    request.lastPose.rotation.coeffs()}};
        LinearImuFactorA linear;
        Vector15 residual;
        if (!reduce(request, orientations, linear, residual))
            return false;
        return recovery(request, residual).recoverFromLinear(linear, out);
    }

    bool mergeLinearized(const ImuFactorMergeRequest<LinearImuFactorB>& request,
                         LinearImuFactorB& out) override {
        LinearImuFactorA linear;
        Vector15 residual;
        // The residual is evaluated at the reference orientations, where δ is zero. This agrees
        // with the zero δ entries that linearize uses when it computes its offset.
        if (!reduce(request, referenceOrientations(request), linear, residual))
            return false;
        return recovery(request, residual).linearize(linear, out);
    }

    bool mergeLinear(const ImuFactorMergeRequest<LinearImuFactorA>& request,
                     LinearImuFactorA& out) override {
        LinearImuFactorA linear;
        Vector15 residual;
        if (!reduce(request, referenceOrientations(request), linear, residual))
            return false;
        out = linear;
        return true;
    }

private:
    template <class Factor>
    static std::array<Vector4d, 3> referenceOrientations(
        const ImuFactorMergeRequest<Factor>& request) {
        // K has a reference orientation in both factors. One of them has to serve for both,
        // because the factors share K's rotation columns and a δ has a meaning only around a
        // single orientation.
        return {{request.firstFactor.referenceOrientation1,
                 request.firstFactor.referenceOrientation2,
                 request.secondFactor.referenceOrientation2}};
    }

    template <class Factor>
    static ImuFactorRecovery recovery(const ImuFactorMergeRequest<Factor>& request,
                                      const Vector15& residual) {
        return ImuFactorRecovery{
            request.firstPose,        request.lastPose, request.firstVelocityBias,
            request.lastVelocityBias, request.dt,       residual};
    }

    // Adds the 15 rows of `factor` between states `first` and first + 1.
    template <class Factor>
    void addFactor(const Factor& factor, int factorIndex, int first,
                   const std::array<LinearizationState, 3>& states) {
        LinearizationState a = states[static_cast<std::size_t>(first)];
        LinearizationState b = states[static_cast<std::size_t>(first + 1)];
        // Position, orientation and velocity/bias of the earlier state come first, then those of
        // the later one; the Jacobian buffers below must keep the same order. They are row-major,
        // with one row per residual, as they are filled through raw pointers.
        const double* parameters[6] = {a.position.data(),     a.orientation.data(),
                                       a.velocityBias.data(), b.position.data(),
                                       b.orientation.data(),  b.velocityBias.data()};
        Vector15 residual;
        Matrix<double, 15, 3, Eigen::RowMajor> position[2];
        Matrix<double, 15, 4, Eigen::RowMajor> quaternion[2];
        Matrix<double, 15, 9, Eigen::RowMajor> velocityBias[2];
        double* jacobians[6] = {position[0].data(), quaternion[0].data(), velocityBias[0].data(),
                                position[1].data(), quaternion[1].data(), velocityBias[1].data()};
        evaluateFactor(factor, parameters, residual.data(), jacobians);
        for (int s = 0; s < 2; ++s) {
            const LinearizationState& state = s == 0 ? a : b;
            Matrix15 tangent;
            tangent.leftCols<3>() = position[s];
            // Chains the derivative by the four quaternion components (15 × 4) with that of the
            // quaternion by δ (4 × 3), giving the three rotation columns of a 15-column tangent
            // state.
            tangent.middleCols<3>(3) =
                quaternion[s] * so::quaternionPlusJacobian<double>(state.orientation);
            tangent.rightCols<9>() = velocityBias[s];
            tangents[static_cast<std::size_t>(s)] = tangent;
        }
        for (int t = 0; t < kStateSize; t += 3) {
            // For the second factor (factorIndex 1, first 1), t = 6, s = 1 and part = 3 go to row
            // 15 + 6 = 21 and column (1 + 1)·15 + 3 = 33, which is N's rotation. The first factor
            // reaches only columns 0 to 29, so it adds nothing to N.
            const int row = factorIndex * kStateSize + t;
            for (int s = 0; s < 2; ++s) {
                for (int part = 0; part < kStateSize; part += 3) {
                    qr->addBlock(row, (first + s) * kStateSize + part,
                                 tangents[static_cast<std::size_t>(s)].block<3, 3>(t, part));
                }
            }
            qr->addRightHandSide(row, residual.segment<3>(t));
        }
    }

    // Linearises both factors, eliminates K and writes the reduced linear
    // factor on (P, N) with the residual it has at the linearisation point.
    template <class Factor>
    bool reduce(const ImuFactorMergeRequest<Factor>& request,
                const std::array<Vector4d, 3>& orientations, LinearImuFactorA& linear,
                Vector15& residual) {
        const std::array<LinearizationState, 3> states{
            {{request.firstPose.translation, orientations[0], request.firstVelocityBias},
             {request.middlePose.translation, orientations[1], request.middleVelocityBias},
             {request.lastPose.translation, orientations[2], request.lastVelocityBias}}};
        // After a successful merge the system still holds that merge's rows, so it has to be
        // emptied before new blocks are added.
        qr->clear();
        addFactor(request.firstFactor, 0, 0, states);
        addFactor(request.secondFactor, 1, 1, states);
        for (const Pivot& pivot : kPivots) {
            // The offset of 15 moves the pivot into the second factor's rows and into K's columns.
            // If a step is refused, K cannot be removed and the half-reduced system is dropped.
            if (!qr->eliminate(kStateSize + pivot.secondFactorRows,
                               kStateSize + pivot.middleStatePart, true)) {
                qr->clear();
                return false;
            }
        }
        linear.referenceOrientation1 = orientations[0];
        linear.referenceOrientation2 = orientations[2];
        // With rows 15 to 29 spent as pivots, the 15 remaining rows involve P and N alone. P's
        // columns 0 to 14 become the left half of the matrix and N's columns 30 to 44 the right
        // half.
        linear.residualMatrix.leftCols<15>() = qr->denseColumns(0, kStateSize, kStateSize);
        linear.residualMatrix.rightCols<15>() =
            qr->denseColumns(2 * kStateSize, kStateSize, kStateSize);
        residual = qr->rightHandSide(kStateSize);
        Matrix<double, 30, 1> t;
        t << tangentReference(states[0].position, states[0].velocityBias),
            tangentReference(states[2].position, states[2].velocityBias);
        // Chosen so that matrix · t + offset gives back `residual` at the linearisation point. In
        // one dimension, residual 5, matrix 2 and t = 1.5 give the offset 2. The rotation entries
        // of t are zero because δ is measured from the orientations stored just above.
        linear.residualOffset = residual - linear.residualMatrix * t;
        // `residual` needs no test of its own, since a non-finite entry in it carries over into
        // the offset.
        return linear.residualMatrix.allFinite() && linear.residualOffset.allFinite();
    }

    std::unique_ptr<QRSystem> qr;
    // Scratch space of addFactor: the tangent Jacobians of the factor being added, first for its
    // earlier state and then for its later one.
    std::array<Matrix15, 2> tangents;
};

}  // namespace

std::unique_ptr<ImuFactorMerger> createImuFactorMerger() {
    return std::make_unique<ImuFactorMergerImpl>();
}

}  // namespace aft
