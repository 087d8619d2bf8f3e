/*
 * Holds a Jacobian as small per-pair blocks plus a product through three point coordinates, and
 * expands it when a dense matrix is wanted. reset sizes and zeroes the parts for the caller to
 * fill; pointColumnRuns and the dense writers only read them.
 */
#include "odometry/filter/paired_jacobian.hpp"

namespace odometry {

void PairedJacobian::reset(Eigen::Index rowCount, Eigen::Index columnCount) {
    columns = columnCount;
    const std::size_t pairs = static_cast<std::size_t>(rowCount / 2);
    positionColumns.assign(pairs, 0);
    orientationColumns.assign(pairs, 0);
    if (poseBlocks.rows() != rowCount)
        poseBlocks.resize(rowCount, 7);
    poseBlocks.setZero();
    timeShiftColumn = -1;
    if (timeShiftEntries.size() != rowCount)
        timeShiftEntries.resize(rowCount);
    timeShiftEntries.setZero();
    if (pointRows.rows() != rowCount)
        pointRows.resize(rowCount, 3);
    pointRows.setZero();
    if (pointColumns.cols() != columnCount)
        pointColumns.resize(3, columnCount);
    pointColumns.setZero();
}

void PairedJacobian::pointColumnRuns(
    std::vector<std::pair<Eigen::Index, Eigen::Index>>& runs) const {
    runs.clear();
    for (Eigen::Index j = 0; j < columns; ++j) {
        // The zero tolerance skips only columns whose entries are exactly zero, so tiny
        // derivatives are kept.
        if (pointColumns.col(j).isZero(0.0))
            continue;
        // Non-zero columns 3, 4, 5 and 9 give (3, 3) and (9, 1): column 4 extends the run because
        // 3 + 1 == 4.
        if (!runs.empty() && runs.back().first + runs.back().second == j) {
            ++runs.back().second;
        } else {
            runs.emplace_back(j, 1);
        }
    }
}

void PairedJacobian::toDense(Eigen::MatrixXd& dense) const {
    if (dense.rows() != rows() || dense.cols() != columns)
        dense.resize(rows(), columns);
    writeDense(dense);
}

void PairedJacobian::writeDense(Eigen::Ref<Eigen::MatrixXd> dense) const {
    const Eigen::Index m = rows();
    // This assignment overwrites whatever dense held, so it must precede the additions of B, whose
    // columns may overlap those of V.
    dense.noalias() = pointRows * pointColumns;
    for (Eigen::Index u = 0; 2 * u < m; ++u) {
        const std::size_t pair = static_cast<std::size_t>(u);
        dense.block<2, 3>(2 * u, positionColumns[pair]) += poseBlocks.block<2, 3>(2 * u, 0);
        dense.block<2, 4>(2 * u, orientationColumns[pair]) += poseBlocks.block<2, 4>(2 * u, 3);
    }
    if (timeShiftColumn >= 0)
        dense.col(timeShiftColumn) += timeShiftEntries;
}

}  // namespace odometry
