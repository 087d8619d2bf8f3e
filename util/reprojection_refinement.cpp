/*
 * Runs Gauss-Newton on a six-parameter pose step, rotation first and translation last. Each
 * iteration builds the normal equations from the points in front of the camera, solves them and
 * scores the moved pose with the same cost function that scored the start. Only a strictly cheaper
 * candidate replaces the pose, so every other outcome ends the loop with the last kept pose.
 */
#include "util/reprojection_refinement.hpp"

#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

namespace util {

namespace {

using consensus::FeatureCorrespondence2D3D;
using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

// Steps below this (radians and reference units) end the iterations.
constexpr double kConvergedStep = 1e-10;

// Gives the matrix with skew(v) * a = v × a, the form in which the Jacobian can use a cross
// product.
Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
    Eigen::Matrix3d s;
    s << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return s;
}

// The pose moved by a left rotation `turn` (camera frame) and a translation
// `shift` added to it: x' = exp(turn) (R X + t) + shift.
Eigen::Matrix4d moved(const Eigen::Matrix4d& pose, const Vector6d& step) {
    const Eigen::Vector3d turn = step.head<3>();
    const double angle = turn.norm();
    // A zero turn has no axis, and dividing by its angle would give NaN, so the identity is used.
    const Eigen::Matrix3d r = angle > 0 ? Eigen::AngleAxisd(angle, turn / angle).toRotationMatrix()
                                        : Eigen::Matrix3d::Identity();
    Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
    out.topLeftCorner<3, 3>() = r * pose.topLeftCorner<3, 3>();
    out.topRightCorner<3, 1>() = r * pose.topRightCorner<3, 1>() + step.tail<3>();
    return out;
}

}  // namespace

double reprojectionCost(const std::vector<FeatureCorrespondence2D3D>& correspondences,
                        const std::vector<int>& indices, const Eigen::Matrix4d& pose) {
    double cost = 0;
    for (int i : indices) {
        const FeatureCorrespondence2D3D& c = correspondences[static_cast<std::size_t>(i)];
        const Eigen::Vector3d x =
            pose.topLeftCorner<3, 3>() * c.worldPoint + pose.topRightCorner<3, 1>();
        // Written as a negation so that a NaN depth is caught too. One such point makes the whole
        // cost infinite, which no candidate can have and still be kept.
        if (!(x.z() > 0))
            return std::numeric_limits<double>::infinity();
        cost += (x.head<2>() / x.z() - c.feature).squaredNorm();
    }
    return cost;
}

int refinePoseByReprojection(const std::vector<FeatureCorrespondence2D3D>& correspondences,
                             const std::vector<int>& indices, Eigen::Matrix4d& pose,
                             int maxIterations) {
    int kept = 0;
    double cost = reprojectionCost(correspondences, indices, pose);
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        Matrix6d h = Matrix6d::Zero();
        Vector6d g = Vector6d::Zero();
        int used = 0;
        for (int i : indices) {
            const FeatureCorrespondence2D3D& c = correspondences[static_cast<std::size_t>(i)];
            const Eigen::Vector3d x =
                pose.topLeftCorner<3, 3>() * c.worldPoint + pose.topRightCorner<3, 1>();
            // Skipped here rather than failing: from a start of infinite cost, a step that brings
            // all listed points in front is still accepted.
            if (!(x.z() > 0))
                continue;
            const double w = 1.0 / x.z();
            Eigen::Matrix<double, 2, 3> projection;
            // Derivative of (x/z, y/z) by the camera point. For the point (1, 2, 2), w is 0.5 and
            // the rows are (0.5, 0, -0.25) and (0, 0.5, -0.5).
            projection << w, 0, -x.x() * w * w, 0, w, -x.y() * w * w;
            Eigen::Matrix<double, 2, 6> j;
            // A small left turn moves x by turn × x = -skew(x) * turn; this must match the way
            // `moved` applies the step.
            j.leftCols<3>() = -projection * skew(x);
            j.rightCols<3>() = projection;
            const Eigen::Vector2d r = x.head<2>() * w - c.feature;
            h += j.transpose() * j;
            g += j.transpose() * r;
            ++used;
        }
        // Each point gives two equations, so six unknowns need at least three points. An empty
        // list also ends here, with 0 steps kept.
        if (used < 3)
            break;
        const Eigen::LDLT<Matrix6d> solver(h);
        if (solver.info() != Eigen::Success)
            break;
        const Vector6d step = -solver.solve(g);
        if (!step.allFinite())
            break;
        const Eigen::Matrix4d candidate = moved(pose, step);
        const double candidateCost = reprojectionCost(correspondences, indices, candidate);
        // Also ends the loop on an equal or NaN cost, and when both costs are infinite.
        if (!(candidateCost < cost))
            break;
        pose = candidate;
        cost = candidateCost;
        ++kept;
        // Tested after the step is kept, so a final tiny step still counts in the result.
        if (step.norm() < kConvergedStep)
            break;
    }
    return kept;
}

}  // namespace util
