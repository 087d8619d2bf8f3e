/*
 * Provides starting values for a calibration: focal lengths from detected corners, then a board
 * pose for each image. The line-based guess fits circles to growing rows of corners, turns each
 * usable fit into a trial camera and lets the pose RANSAC and the mean reprojection error choose
 * among them. The homography-based guess instead stacks two equations per image into one
 * least-squares system. computeInitialFramePoses uses the camera models as it finds them, so the
 * intrinsics must be set before it runs.
 */
#include "wrappers/calibration/rigcal/src/calibration/calibration_init.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>

namespace rigcal {
namespace {

// A rows × 4 line system whose smallest right singular vector defines the
// circle a line images as under the unified model with α = 0.5; the
// generalised focal length γ of that circle, or none.
bool circleFocalLength(const Eigen::MatrixXd& rows, double& gamma) {
    // With a thin V the fourth column exists only when the system has at least four rows; the
    // caller checks this before calling.
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(rows, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::Vector4d c = svd.matrixV().col(3);
    // The scale of c is free, and dividing by the square root of t makes nx² + ny² + nz² = 1.
    // Example: c = (0, 0, 1, 0.0001) is a circle of radius 100 about the principal point; t =
    // 0.0001, s = 100, nz = 1, and γ comes out as 100. The negated test also turns away a NaN.
    const double t = c[0] * c[0] + c[1] * c[1] + c[2] * c[3];
    if (!(t >= 0.0))
        return false;
    const double s = std::sqrt(1.0 / t);
    const double nx = c[0] * s, ny = c[1] * s;
    // A line through the principal point images as a line, not a circle: no
    // focal length follows from it.
    if (!(std::sqrt(nx * nx + ny * ny) <= 0.95))
        return false;
    // The 0.95 limit above keeps the radicand at 0.0975 or more, so the division by nz below stays
    // well conditioned.
    const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
    gamma = std::abs(c[2] * s / nz);
    return std::isfinite(gamma) && gamma > 0.0;
}

}  // namespace

Eigen::Vector2d imageCentre(int width, int height) {
    // Pixel centres lie at whole numbers, so a width of 640 gives 319.5, midway between columns 0
    // and 639.
    return Eigen::Vector2d(static_cast<double>(width) * 0.5 - 0.5,
                           static_cast<double>(height) * 0.5 - 0.5);
}

std::size_t unifiedReprojectionErrorSum(const UnifiedCamera<double>& camera,
                                        const Pixels& positions, const std::vector<int>& ids,
                                        const HomogeneousPoints& targetPoints, const SE3& T_w_c,
                                        double& sum) {
    sum = 0.0;
    const std::size_t n = std::min(positions.size(), ids.size());
    if (n == 0)
        return 0;
    // The pose maps camera to target, while the target points have to be brought into the camera
    // frame, hence the inverse.
    const Eigen::Matrix4d T = T_w_c.inverse().matrix();
    const auto& p = camera.getParam();
    const double fx = p[0], fy = p[1], cx = p[2], cy = p[3], alpha = p[4];
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int id = ids[i];
        if (id < 0 || static_cast<std::size_t>(id) >= targetPoints.size())
            continue;
        const Eigen::Vector4d q = T * targetPoints[static_cast<std::size_t>(id)];
        const double d = q.head<3>().norm();
        // Unified model: the divisor blends the distance of the point with its depth. At α = 0 it
        // is the plain pinhole depth z.
        const double den = alpha * d + (1.0 - alpha) * q.z();
        const Eigen::Vector2d projected(fx * q.x() / den + cx, fy * q.y() / den + cy);
        sum += (projected - positions[i]).norm();
        ++count;
    }
    return count;
}

bool initIntrinsicsFromLines(const Pixels& positions, const std::vector<int>& ids,
                             CalibrationPattern& pattern, int width, int height,
                             Eigen::Vector4d& result, std::size_t minCount, LineGuessReport* report,
                             const RansacSeed& seed) {
    // When an id occurs twice the later position wins here, whereas the RANSAC and the error sum
    // below still see both.
    std::map<int, Eigen::Vector2d> byId;
    const std::size_t n = std::min(positions.size(), ids.size());
    for (std::size_t i = 0; i < n; ++i)
        byId[ids[i]] = positions[i];
    const Eigen::Vector2d centre = imageCentre(width, height);
    // Making the target also rebuilds pattern.corner_positions, which is why the pattern is not
    // const. The groups are returned by value and outlive the temporary target.
    const std::vector<std::vector<int>> groups = pattern.makeTarget()->collinearCornerGroups();

    double bestError = std::numeric_limits<double>::max();
    double bestGamma = 0.0;
    bool found = false;
    if (report)
        *report = LineGuessReport();
    std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> rows;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        rows.clear();
        for (const int id : groups[g]) {
            const auto detected = byId.find(id);
            if (detected != byId.end()) {
                const double u = detected->second.x() - centre.x();
                const double v = detected->second.y() - centre.y();
                // A circle a·u + b·v + c/2 − d·(u² + v²)/2 = 0 is linear in (a, b, c, d), so each
                // corner gives one row and the null vector of the rows is the circle. Coordinates
                // are relative to the image centre, as circleFocalLength requires.
                rows.emplace_back(u, v, 0.5, -(u * u + v * v) / 2.0);
            }
            // Every prefix from the minimum count on is a candidate, also one
            // that an undetected id leaves as it was.
            if (rows.size() < minCount || rows.size() < 4)
                continue;
            Eigen::MatrixXd system(rows.size(), 4);
            for (std::size_t r = 0; r < rows.size(); ++r)
                system.row(static_cast<Eigen::Index>(r)) = rows[r].transpose();
            double gamma = 0.0;
            if (!circleFocalLength(system, gamma))
                continue;

            LineCandidate candidate;
            candidate.group = g;
            candidate.rows = rows.size();
            candidate.gamma = gamma;
            UnifiedCamera<double>::VecN parameters;
            // The generalised focal length is fx / (1 − α), so α = 0.5 gives fx = fy = γ / 2; a γ
            // of 800 becomes 400.
            parameters << gamma * 0.5, gamma * 0.5, centre.x(), centre.y(), 0.5;
            const UnifiedCamera<double> camera(parameters);
            SE3 pose;
            candidate.inliers =
                ransacFramePose(camera, positions, ids, pattern.corner_positions, pose, seed);
            if (candidate.inliers >= minCount) {
                double sum = 0.0;
                const std::size_t used = unifiedReprojectionErrorSum(
                    camera, positions, ids, pattern.corner_positions, pose, sum);
                if (used >= minCount) {
                    candidate.accepted = true;
                    candidate.mean_error = sum / static_cast<double>(used);
                    // The strict comparison keeps the earlier candidate on a tie and lets no NaN
                    // error win.
                    if (candidate.mean_error < bestError) {
                        bestError = candidate.mean_error;
                        bestGamma = gamma;
                        found = true;
                        // The candidate is appended only further down, so the present size is the
                        // index it will get.
                        if (report)
                            report->chosen = static_cast<int>(report->candidates.size());
                    }
                }
            }
            if (report)
                report->candidates.push_back(candidate);
        }
    }
    if (!found)
        return false;
    result << bestGamma * 0.5, bestGamma * 0.5, centre.x(), centre.y();
    return true;
}

// With the principal point at the origin, the first two homography columns h1 and h2 satisfy
// h1ᵀWh2 = 0 and h1ᵀWh1 = h2ᵀWh2, where W = diag(1/fx², 1/fy², 1). Both are linear in the two
// unknowns, so even a single image gives two equations.
bool initPinholeFromHomographies(const std::vector<const CornerObservations*>& images,
                                 const CalibrationPattern& pattern, int width, int height,
                                 Eigen::Vector4d& result) {
    if (images.empty())
        return false;
    const Eigen::Vector2d centre = imageCentre(width, height);
    const HomogeneousPoints& target = pattern.corner_positions;
    Eigen::MatrixXd A(2 * images.size(), 2);
    Eigen::VectorXd b(2 * images.size());
    for (std::size_t k = 0; k < images.size(); ++k) {
        const CornerObservations& image = *images[k];
        std::vector<cv::Point2f> source, destination;
        const std::size_t n = std::min(image.corners.size(), image.corner_ids.size());
        for (std::size_t i = 0; i < n; ++i) {
            const int id = image.corner_ids[i];
            if (id < 0 || static_cast<std::size_t>(id) >= target.size())
                continue;
            const Eigen::Vector4d& p = target[static_cast<std::size_t>(id)];
            // Only x and y are used, so the target is taken to lie in the plane z = 0.
            source.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()));
            destination.emplace_back(static_cast<float>(image.corners[i].x()),
                                     static_cast<float>(image.corners[i].y()));
        }
        cv::Mat h;
        try {
            // Method 0 fits all points by least squares and discards no outlier.
            h = cv::findHomography(source, destination, 0, 3.0, cv::noArray(), 2000, 0.995);
        } catch (const cv::Exception&) {
            return false;  // too few points for a homography
        }
        if (h.empty())
            return false;
        Eigen::Matrix3d H;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                H(r, c) = h.at<double>(r, c);
        // Moves the image origin to the principal point, which leaves only the two focal lengths
        // unknown.
        H.row(0) -= centre.x() * H.row(2);
        H.row(1) -= centre.y() * H.row(2);
        Eigen::Vector3d h1 = H.col(0), h2 = H.col(1);
        // The equal-length condition is rewritten as (h1 + h2)ᵀW(h1 − h2) = 0, the same form as
        // the first one. The sum and difference must be taken before h1 and h2 are normalised,
        // since the condition rests on their original relative lengths. Normalising afterwards
        // changes no zero product and keeps the scale of a homography from weighting its image.
        Eigen::Vector3d s = (h1 + h2) / 2.0, d = (h1 - h2) / 2.0;
        h1.normalize();
        h2.normalize();
        s.normalize();
        d.normalize();
        const Eigen::Index row = static_cast<Eigen::Index>(2 * k);
        A(row, 0) = h1.x() * h2.x();
        A(row, 1) = h1.y() * h2.y();
        b[row] = -h1.z() * h2.z();
        A(row + 1, 0) = s.x() * d.x();
        A(row + 1, 1) = s.y() * d.y();
        b[row + 1] = -s.z() * d.z();
    }
    const Eigen::Matrix2d normal = A.transpose() * A;
    const Eigen::Vector2d rhs = A.transpose() * b;
    if (!normal.allFinite() || !rhs.allFinite())
        return false;
    const Eigen::LDLT<Eigen::Matrix2d> ldlt(normal);
    const Eigen::Vector2d pivots = ldlt.vectorD().cwiseAbs();
    // Views that do not tell fx from fy (one fronto-parallel view gives a
    // rank-one system) leave a pivot at rounding level.
    if (ldlt.info() != Eigen::Success || !(pivots.minCoeff() > 1e-10 * pivots.maxCoeff()))
        return false;
    const Eigen::Vector2d x = ldlt.solve(rhs);
    if (!x.allFinite() || !(x[0] > 0.0) || !(x[1] > 0.0))
        return false;
    // The unknowns are inverse squares: x[0] = 0.000004 gives fx = √250000 = 500. A tiny positive
    // value can still overflow to infinity, which the next test catches.
    const double fx = std::sqrt(1.0 / x[0]), fy = std::sqrt(1.0 / x[1]);
    if (!std::isfinite(fx) || !std::isfinite(fy))
        return false;
    result << fx, fy, centre.x(), centre.y();
    return true;
}

void computeInitialFramePoses(const Calibration<double>& calibration,
                              const CalibrationPattern& pattern, const CornerMap& corners,
                              std::map<FrameCameraKey, InitPose>& output, std::size_t minCount,
                              const RansacSeed& seed) {
    output.clear();
    std::vector<FrameCameraKey> keys;
    keys.reserve(corners.size());
    for (const auto& entry : corners)
        keys.push_back(entry.first);
    const HomogeneousPoints& target = pattern.corner_positions;
    std::vector<bool> valid;
    for (const FrameCameraKey& key : keys) {
        InitPose record;
        const CornerObservations& observations = corners.at(key);
        if (observations.corners.size() >= minCount &&
            key.camera_index < calibration.intrinsics.size()) {
            const CameraModelVariant& camera = calibration.intrinsics[key.camera_index];
            // The seed is derived from the image's own time and camera, so it does not depend on
            // the image's place in the loop.
            const std::uint64_t inliers =
                camera.ransacFramePose(observations, target, record.T_w_c,
                                       imageSeed(seed, key.frame_time, key.camera_index));
            if (inliers >= minCount) {
                // All target corners are projected, not just the detected ones. The validity flags
                // are only a scratch buffer here and are not recorded.
                camera.projectPoints(target, record.T_w_c.inverse().matrix(),
                                     record.projected_corners, valid);
                record.inlier_count = inliers;
            }
        }
        // Reached for failed images too, so the output has exactly the keys of `corners`, and a
        // count of 0 marks an image without an accepted pose.
        output.emplace(key, std::move(record));
    }
}

}  // namespace rigcal
