/*
 * Numeric fields go one at a time into checkNumber, which throws at the first bad one; a normal
 * return means success. The struct checks are built from the scalar ones and so share their limit
 * and messages. checkCovariance tests only the matrix's shape, so checkFiniteMatrix3 has to run
 * before it.
 */
#include "api/input_checks.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "util/error.hpp"
#include "util/lidar_sample.hpp"

namespace api {

namespace {

// Relative asymmetry tolerated in a covariance: what a host's own
// floating-point arithmetic leaves in a matrix meant to be symmetric.
constexpr double kSymmetryTolerance = 1e-9;

// T stays the caller's type so that value and limit have the same precision: the float nearest
// 1e20 is about 1.00000002e20, which passes the float limit but would fail the double one.
template <class T>
void checkNumber(T value, const char* name, T limit) {
    // Has to come before the size test: a NaN compares false with the limit and would pass it.
    if (!std::isfinite(value))
        util::throwError("Got non-finite floating point input `%f` (%s).",
                         static_cast<double>(value), name);
    if (std::abs(value) > limit)
        util::throwError("Got unexpectedly large floating point input `%f` (%s).",
                         static_cast<double>(value), name);
}

// The tolerance grows with the largest entry: with a maximum of 4, mirrored entries may differ by
// 4e-9. An all-zero matrix counts as symmetric (0 <= 0) and is left for the Cholesky step to
// refuse.
bool isSymmetric(const Eigen::Matrix3d& m) {
    const double scale = m.cwiseAbs().maxCoeff();
    return (m - m.transpose()).cwiseAbs().maxCoeff() <= kSymmetryTolerance * scale;
}

}  // namespace

void checkFiniteInput(double value, const char* name, double limit) {
    checkNumber(value, name, limit);
}

void checkFiniteInput(float value, const char* name, float limit) {
    checkNumber(value, name, limit);
}

void checkFiniteVector(const tavirel::Vector3d& v, const char* name) {
    checkFiniteInput(v.x, name);
    checkFiniteInput(v.y, name);
    checkFiniteInput(v.z, name);
}

void checkFiniteVector(const tavirel::WgsCoordinates& c, const char* name) {
    checkFiniteInput(c.latitude, name);
    checkFiniteInput(c.longitude, name);
    checkFiniteInput(c.altitude, name);
}

void checkFiniteQuaternion(const tavirel::Quaternion& q, const char* name) {
    checkFiniteInput(q.x, name);
    checkFiniteInput(q.y, name);
    checkFiniteInput(q.z, name);
    checkFiniteInput(q.w, name);
}

void checkFinitePose(const tavirel::Pose& pose, const char* name) {
    checkFiniteInput(pose.time, name);
    checkFiniteVector(pose.position, name);
    checkFiniteQuaternion(pose.orientation, name);
}

void checkFiniteMatrix3(const tavirel::Matrix3x3& m, const char* name) {
    for (const auto& row : m)
        for (double value : row)
            checkFiniteInput(value, name);
}

// Eigen's llt() reads just the lower triangle, so without the symmetry test an asymmetric matrix
// could factorise unnoticed.
void checkCovariance(const tavirel::Matrix3x3& m, const char* name) {
    Eigen::Matrix3d matrix;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            matrix(r, c) = m[r][c];
    // A determinant test alone passes matrices with two negative
    // eigenvalues, and asymmetric ones the filter cannot use.
    if (isSymmetric(matrix) && matrix.llt().info() == Eigen::Success)
        return;
    util::throwError(
        "Got invalid covariance matrix [[%.1f, %.1f, %.1f], [%.1f, %.1f, %.1f], [%.1f, %.1f, "
        "%.1f]] (zero or negative determinant) (%s).",
        m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2], name);
}

void checkDepthScale(double scale, const char* name) {
    checkFiniteInput(scale, name);
    // NaN and infinities are already refused above, so this catches zero and negative scales.
    if (!(scale > 0))
        util::throwError("Got a depth scale of %f, which must be positive (%s).", scale, name);
}

void checkTrackerColorFormat(tavirel::ColorFormat format) {
    if (format == tavirel::ColorFormat::GRAY16)
        util::throwError("Tracker does not support 16 bit images.");
    if (format == tavirel::ColorFormat::GRAY_FLOAT32)
        util::throwError("Tracker does not support floating point images.");
}

void checkFiniteLidarSample(const util::LidarSample& sample, const char* name) {
    checkFiniteInput(sample.time, name);
    checkFiniteInput(sample.endTime, name);
    for (const util::LidarSample::Point& p : sample.points) {
        // A NaN in a point marked invalid does not refuse the sweep.
        if (!p.valid)
            continue;
        checkFiniteInput(p.x, name);
        checkFiniteInput(p.y, name);
        checkFiniteInput(p.z, name);
        checkFiniteInput(p.time, name);
    }
}

}  // namespace api
