#ifndef TAVIREL_AFT_ADAPTER_VARIABLE_RECORD_HPP
#define TAVIREL_AFT_ADAPTER_VARIABLE_RECORD_HPP

// What the system's own problem adapter keeps of one registered variable (a
// caller-owned array of doubles), and the view of it that a block evaluation
// builds. Records are created at registration and stay in place until the
// problem is cleared: residual blocks refer to them.

#include <cstdint>

#include <Eigen/Core>

namespace aft {

struct VariableRecord {
    // First value in the parameter vector and first component in the tangent
    // vector; −1 until the layout is ordered, and for ever for a constant one.
    std::int32_t offset = -1;
    std::int32_t tangentOffset = -1;
    std::int32_t size = 0;
    std::int32_t tangentSize = 0;
    // For a quaternion the 4×3 derivative of q ⊗ exp(2d) at d = 0, refreshed
    // at every evaluation; 1×1 zero otherwise.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 4, 4> parameterization =
        Eigen::Matrix<double, 1, 1>::Zero();
    // The same 4×3 matrix of a quaternion with fixed sizes, and rounded to
    // single precision, for the Jacobian products of the two solver
    // precisions: refreshed with `parameterization`.
    Eigen::Matrix<double, 4, 3> plusJacobian = Eigen::Matrix<double, 4, 3>::Zero();
    Eigen::Matrix<float, 4, 3> plusJacobianFloat = Eigen::Matrix<float, 4, 3>::Zero();
    bool isQuaternion = false;
    // The caller's array when the variable is constant, else null.
    const double* constantValues = nullptr;
};

// One variable as a block evaluation sees it: where its current values are
// read (the caller's array for a constant, the parameter vector otherwise).
struct VariableView {
    const double* values = nullptr;
    const VariableRecord* record = nullptr;
    bool constant = false;
};

// The quaternion plus-Jacobian of a record in precision T.
template <class T>
const Eigen::Matrix<T, 4, 3>& plusJacobianOf(const VariableRecord& record);
template <>
inline const Eigen::Matrix<double, 4, 3>& plusJacobianOf<double>(const VariableRecord& record) {
    return record.plusJacobian;
}
template <>
inline const Eigen::Matrix<float, 4, 3>& plusJacobianOf<float>(const VariableRecord& record) {
    return record.plusJacobianFloat;
}

inline VariableView viewOf(const VariableRecord& record, const double* parameters) {
    VariableView view;
    view.record = &record;
    view.constant = record.constantValues != nullptr;
    view.values = view.constant ? record.constantValues : parameters + record.offset;
    return view;
}

}  // namespace aft

#endif
