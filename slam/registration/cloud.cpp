/*
 * Resizes, selects and joins clouds while keeping each descriptor matrix in step with the points:
 * one column per point when its flag is set.
 */
#include "slam/registration/cloud.hpp"

namespace registration {
namespace {

// Builds a new matrix and then swaps, so indices may come in any order or repeat; each must be a
// valid column.
void keepColumns(Eigen::Matrix3Xf& matrix, const std::vector<Eigen::Index>& columns) {
    Eigen::Matrix3Xf kept(3, static_cast<Eigen::Index>(columns.size()));
    for (std::size_t i = 0; i < columns.size(); ++i)
        kept.col(static_cast<Eigen::Index>(i)) = matrix.col(columns[i]);
    matrix.swap(kept);
}

void appendColumns(Eigen::Matrix3Xf& matrix, const Eigen::Matrix3Xf& other) {
    const Eigen::Index n = matrix.cols();
    matrix.conservativeResize(3, n + other.cols());
    matrix.rightCols(other.cols()) = other;
}

}  // namespace

void Cloud::resize(Eigen::Index n, bool withNormals) {
    points.resize(3, n);
    hasNormals = withNormals;
    // Descriptors that are not wanted shrink to zero columns, so no stale data outlives its flag.
    normals.resize(3, withNormals ? n : 0);
    hasObservationDirections = false;
    observationDirections.resize(3, 0);
}

void Cloud::keep(const std::vector<Eigen::Index>& columns) {
    keepColumns(points, columns);
    if (hasNormals)
        keepColumns(normals, columns);
    if (hasObservationDirections)
        keepColumns(observationDirections, columns);
}

void Cloud::append(const Cloud& other) {
    if (empty()) {
        *this = other;
        return;
    }
    appendColumns(points, other.points);
    // The flag is combined first because it decides whether the columns are joined or dropped:
    // keeping normals for only some points would break the one-column-per-point rule.
    hasNormals = hasNormals && other.hasNormals;
    if (hasNormals)
        appendColumns(normals, other.normals);
    else
        normals.resize(3, 0);
    hasObservationDirections = hasObservationDirections && other.hasObservationDirections;
    if (hasObservationDirections)
        appendColumns(observationDirections, other.observationDirections);
    else
        observationDirections.resize(3, 0);
}

}  // namespace registration
