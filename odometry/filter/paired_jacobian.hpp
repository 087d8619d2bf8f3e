#ifndef TAVIREL_ODOMETRY_FILTER_PAIRED_JACOBIAN_HPP
#define TAVIREL_ODOMETRY_FILTER_PAIRED_JACOBIAN_HPP

// A measurement Jacobian in factored form H = B + U V, the shape of a feature
// track's rows: rows come in pairs (the x and y of one image observation);
// B lets pair u touch only its own pose (three position columns and four
// orientation columns) and the time-shift column, and U V lets every row move
// with one 3-D point, U (m × 3) being the rows' derivative by the point and
// V (3 × columns) the point's derivative by the state. The filter's products
// with this form cost a fraction of those with the dense matrix, whose
// columns the point derivatives fill over all of the track's poses.

#include <utility>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct PairedJacobian {
    Eigen::Index columns = 0;
    // Per pair: the first position column and the first orientation column.
    std::vector<int> positionColumns;
    std::vector<int> orientationColumns;
    // m × 7: the pair's position (3) then orientation (4) entries.
    Eigen::Matrix<double, Eigen::Dynamic, 7> poseBlocks;
    // The time-shift column and its direct entries (m); −1: none.
    int timeShiftColumn = -1;
    Eigen::VectorXd timeShiftEntries;
    Eigen::Matrix<double, Eigen::Dynamic, 3> pointRows;     // U
    Eigen::Matrix<double, 3, Eigen::Dynamic> pointColumns;  // V

    Eigen::Index rows() const { return poseBlocks.rows(); }

    // Sizes the parts for `rows` rows (an even number) and `columns` columns
    // and zeroes them; storage is kept when the sizes stay.
    void reset(Eigen::Index rows, Eigen::Index columns);

    // The column ranges in which V has non-zero columns, as (first, count).
    void pointColumnRuns(std::vector<std::pair<Eigen::Index, Eigen::Index>>& runs) const;

    // H = B + U V, resizing `dense` only on a size change.
    void toDense(Eigen::MatrixXd& dense) const;
    // The same into a matrix of rows() × columns.
    void writeDense(Eigen::Ref<Eigen::MatrixXd> dense) const;
};

}  // namespace odometry

#endif
