#ifndef TAVIREL_PARAMETERS_CALIBRATION_READER_HPP
#define TAVIREL_PARAMETERS_CALIBRATION_READER_HPP

// Checks of the rotations and rigid transforms that the calibration reader
// (CommandLineParameters::parseCalibration) stores. A matrix that is almost a
// rotation is repaired with a warning; one that is a reflection or far from
// any rotation, and a rigid transform whose last row is not 0 0 0 1, are
// engine errors naming the matrix.

#include <string>
#include "util/check_ids.hpp"

#include <Eigen/Core>

// Largest Frobenius distance between a matrix and its repaired rotation for
// the repair to be accepted (between two rotations, 0.1 is about 2 degrees).
constexpr double kRotationRepairTolerance = 0.1;

// |1 - det R| <= 0.001 and the Frobenius norm of I - R R^T is at most 0.01.
bool isValidRotation(const Eigen::Matrix3d& rotation);

// Leaves a valid rotation alone; replaces an almost-valid one by the rotation
// of its normalised quaternion and warns "Calibration: NAME has invalid
// rotation matrix (automatically normalized)". Fails for a matrix with a
// non-finite entry, a negative determinant or no rotation close to it.
void validateRotation(Eigen::Matrix3d& rotation, const std::string& name);

// The rotation check on the upper-left block (written back), then the last
// row, which must be 0 0 0 1 within 0.001. The translation is not checked.
void validateRigidTransform(Eigen::Matrix4d& transform, const std::string& name);

#endif
