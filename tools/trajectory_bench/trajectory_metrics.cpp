/*
 * Scores an estimated trajectory against ground truth. Truth is interpolated at the time of each
 * estimated pose, and the resulting pairs are the common input of the metrics that follow.
 * Absolute errors and consistency take an isometry that maps the estimate's frame into the truth's
 * frame, while relative errors compare motions between two poses and need none. evaluateTrajectory
 * runs the chain in order: associate, measure the true path, align, then fill in each error. The
 * functions keep no state between calls, but they rely on poses being in time order.
 */
#include "tools/trajectory_bench/trajectory_metrics.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/SVD>

#include "util/error.hpp"

namespace bench {

namespace {

constexpr double kDegree = M_PI / 180.0;

// Normalising first matters because toRotationMatrix assumes a unit quaternion, and the inverse of
// an Isometry3d transposes the linear part, which is only correct for a true rotation.
Eigen::Isometry3d poseOf(const TimedPose& p) {
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.linear() = p.orientation.normalized().toRotationMatrix();
    t.translation() = p.position;
    return t;
}

// Heading of the device's x axis about the world's z axis.
double yawOf(const Eigen::Matrix3d& r) {
    return std::atan2(r(1, 0), r(0, 0));
}

Eigen::Matrix3d yawRotation(double yaw) {
    return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// Brings an angle into -pi to pi through its sine and cosine, so 350 degrees becomes -10.
double wrapAngle(double a) {
    return std::atan2(std::sin(a), std::cos(a));
}

Eigen::Isometry3d transform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
    Eigen::Isometry3d a = Eigen::Isometry3d::Identity();
    a.linear() = rotation;
    a.translation() = translation;
    return a;
}

}  // namespace

// Requires truth sorted by ascending time, since the lookup is a binary search. Times outside the
// truth's range are refused rather than extrapolated, and result is left untouched whenever false
// is returned.
bool interpolatePose(const std::vector<TimedPose>& truth, double time, double maxGap,
                     TimedPose& result) {
    if (truth.empty() || time < truth.front().time || time > truth.back().time)
        return false;
    auto after = std::lower_bound(truth.begin(), truth.end(), time,
                                  [](const TimedPose& p, double t) { return p.time < t; });
    // An exact hit is returned as it stands, without the maxGap test, so a truth sample is usable
    // even next to a long hole. It also guarantees that a predecessor exists below: the first
    // sample could only be found here by equality.
    if (after->time == time) {
        result = *after;
        return true;
    }
    const TimedPose& b = *after;
    const TimedPose& a = *(after - 1);
    if (b.time - a.time > maxGap)
        return false;
    // The fraction of the gap already passed: samples at 2.0 and 2.4 with time 2.1 give 0.25. The
    // divisor cannot be zero because time lies strictly between the two samples.
    const double s = (time - a.time) / (b.time - a.time);
    result.time = time;
    result.position = a.position + s * (b.position - a.position);
    result.orientation = a.orientation.slerp(s, b.orientation);
    return true;
}

std::vector<PosePair> associate(const std::vector<TimedPose>& estimate,
                                const std::vector<TimedPose>& truth, double maxGap) {
    std::vector<PosePair> pairs;
    for (const TimedPose& e : estimate) {
        PosePair pair;
        pair.estimate = e;
        // Estimates without usable truth are dropped, so an index into the pairs need not match an
        // index into estimate.
        if (interpolatePose(truth, e.time, maxGap, pair.truth))
            pairs.push_back(pair);
    }
    return pairs;
}

// Maps the first estimated position exactly onto the true one but corrects heading only. Any roll
// or pitch disagreement at the start therefore stays visible in the errors.
Eigen::Isometry3d alignFirstPose(const PosePair& first) {
    const Eigen::Matrix3d difference = first.truth.orientation.toRotationMatrix() *
                                       first.estimate.orientation.toRotationMatrix().transpose();
    const Eigen::Matrix3d r = yawRotation(yawOf(difference));
    return transform(r, first.truth.position - r * first.estimate.position);
}

// Least-squares fit of the estimated positions to the true ones. An empty input throws for every
// kind, including None, because that check comes first.
Eigen::Isometry3d alignTrajectories(const std::vector<PosePair>& pairs, Alignment kind) {
    if (pairs.empty())
        util::throwError("cannot align an empty trajectory");
    if (kind == Alignment::None)
        return Eigen::Isometry3d::Identity();
    // For any rotation the best translation joins the two centroids, so the rotation can be solved
    // alone on centred positions and the translation derived from it at the end.
    Eigen::Vector3d meanE = Eigen::Vector3d::Zero(), meanT = Eigen::Vector3d::Zero();
    for (const PosePair& p : pairs) {
        meanE += p.estimate.position;
        meanT += p.truth.position;
    }
    meanE /= static_cast<double>(pairs.size());
    meanT /= static_cast<double>(pairs.size());
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();  // sum of e t^T over centred positions
    for (const PosePair& p : pairs)
        h += (p.estimate.position - meanE) * (p.truth.position - meanT).transpose();

    Eigen::Matrix3d r;
    const Eigen::Matrix3d fromOrientation =
        pairs.front().truth.orientation.toRotationMatrix() *
        pairs.front().estimate.orientation.toRotationMatrix().transpose();
    if (kind == Alignment::YawTranslation) {
        // Maximise sum t . Rz(yaw) e over the horizontal components.
        const double s = h(0, 1) - h(1, 0), c = h(0, 0) + h(1, 1);
        // With almost no horizontal movement, as when standing still or moving straight up, atan2
        // would return noise. The heading difference of the first pair is used instead.
        const double spread = h.topLeftCorner<2, 2>().cwiseAbs().sum();
        r = yawRotation(spread > 1e-12 ? std::atan2(s, c) : yawOf(fromOrientation));
    } else {
        // The positions must spread in at least two directions to fix a rotation.
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
        // Singular values come in descending order, so the second one tells whether the points
        // leave a single line. On a line, the turn about that line would be arbitrary.
        if (svd.singularValues()[1] > 1e-12) {
            const Eigen::Matrix3d u = svd.matrixU(), v = svd.matrixV();
            Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
            // Without this sign the best orthogonal fit could be a reflection. Flipping the
            // direction of the smallest singular value restores a proper rotation at the least
            // cost in fit.
            d(2, 2) = (v * u.transpose()).determinant() > 0.0 ? 1.0 : -1.0;
            r = v * d * u.transpose();
        } else {
            r = fromOrientation;
        }
    }
    return transform(r, meanT - r * meanE);
}

// Moves only the estimates and leaves the truth alone. The rotation multiplies orientations from
// the left because it changes the world frame, not the device frame.
std::vector<PosePair> applyAlignment(const std::vector<PosePair>& pairs,
                                     const Eigen::Isometry3d& a) {
    std::vector<PosePair> aligned = pairs;
    const Eigen::Quaterniond q(a.rotation());
    for (PosePair& p : aligned) {
        p.estimate.position = a * p.estimate.position;
        p.estimate.orientation = q * p.estimate.orientation;
    }
    return aligned;
}

// Position error after mapping the estimates through a; orientations play no part. An empty input
// returns the default-constructed result.
AbsoluteError absoluteError(const std::vector<PosePair>& pairs, const Eigen::Isometry3d& a) {
    AbsoluteError result;
    if (pairs.empty())
        return result;
    std::vector<double> errors;
    errors.reserve(pairs.size());
    double squares = 0.0, sum = 0.0;
    for (const PosePair& p : pairs) {
        const double e = (a * p.estimate.position - p.truth.position).norm();
        errors.push_back(e);
        squares += e * e;
        sum += e;
    }
    result.count = static_cast<int>(errors.size());
    result.rmse = std::sqrt(squares / errors.size());
    result.mean = sum / errors.size();
    result.max = *std::max_element(errors.begin(), errors.end());
    // Partial ordering is enough to place the middle element. For an even count this picks the
    // upper of the two middle values: errors 1, 2, 3, 4 give 3.
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    result.median = errors[errors.size() / 2];
    return result;
}

// Sums straight steps between the truth positions at the paired times, so detours between pairs
// are not counted.
double pathLength(const std::vector<PosePair>& pairs) {
    double length = 0.0;
    for (std::size_t i = 1; i < pairs.size(); ++i)
        length += (pairs[i].truth.position - pairs[i - 1].truth.position).norm();
    return length;
}

// Compares the true and estimated motion over stretches of at least segmentLength of true path,
// one stretch starting at each pair. The negated test also rejects NaN.
RelativeError relativeError(const std::vector<PosePair>& pairs, double segmentLength) {
    if (!(segmentLength > 0.0))
        util::throwError("segment length must be positive, got %g", segmentLength);
    RelativeError result;
    result.segmentLength = segmentLength;
    // Cumulative true path length at each pair.
    std::vector<double> along(pairs.size(), 0.0);
    for (std::size_t i = 1; i < pairs.size(); ++i)
        along[i] = along[i - 1] + (pairs[i].truth.position - pairs[i - 1].truth.position).norm();
    double squares = 0.0, sum = 0.0, shares = 0.0, rotations = 0.0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // The end index never moves back, because the path length never decreases and a later
        // start cannot end earlier. This keeps the whole scan linear. With lengths 0, 0.4, 0.9,
        // 1.3 and a segment of 1, start 0 ends at index 3.
        j = std::max(j, i + 1);
        while (j < pairs.size() && along[j] - along[i] < segmentLength)
            ++j;
        // Stopping is right here, since every later start has no more path left than this one.
        if (j >= pairs.size())
            break;
        const Eigen::Isometry3d trueMotion =
            poseOf(pairs[i].truth).inverse() * poseOf(pairs[j].truth);
        const Eigen::Isometry3d estimatedMotion =
            poseOf(pairs[i].estimate).inverse() * poseOf(pairs[j].estimate);
        // Each motion is expressed in the frame of its own starting pose, which cancels any global
        // offset between the trajectories. Equal motions give the identity.
        const Eigen::Isometry3d error = trueMotion.inverse() * estimatedMotion;
        const double e = error.translation().norm();
        squares += e * e;
        sum += e;
        // Divides by the distance actually covered, which can exceed the nominal segment: 0.026
        // over 1.3 counts as 2 percent. The loop above ensures it is at least segmentLength, hence
        // not zero.
        shares += e / (along[j] - along[i]);
        rotations += Eigen::AngleAxisd(error.rotation()).angle();
        ++result.count;
    }
    if (result.count > 0) {
        result.translationRmse = std::sqrt(squares / result.count);
        result.translationMean = sum / result.count;
        result.percent = 100.0 * shares / result.count;
        result.rotationMeanDegrees = rotations / result.count / kDegree;
    }
    return result;
}

// Pins the trajectories together at the first pair and measures how far apart they are at the last
// one, so the whole accumulated error shows up at the end.
Drift finalDrift(const std::vector<PosePair>& pairs) {
    Drift drift;
    if (pairs.empty())
        return drift;
    const Eigen::Isometry3d a = alignFirstPose(pairs.front());
    const PosePair& last = pairs.back();
    drift.position = (a * last.estimate.position - last.truth.position).norm();
    const double length = pathLength(pairs);
    drift.percent = length > 0.0 ? 100.0 * drift.position / length : 0.0;
    const Eigen::Matrix3d estimated = a.rotation() * last.estimate.orientation.toRotationMatrix();
    // The difference must be wrapped before taking its magnitude: headings of 179 and -179 degrees
    // differ by 358 as plain numbers but by 2 as angles.
    drift.yawDegrees =
        std::abs(wrapAngle(yawOf(estimated) - yawOf(last.truth.orientation.toRotationMatrix()))) /
        kDegree;
    return drift;
}

// Steady motion at even spacing cancels in the second difference, leaving jerky steps: positions
// 0, 1, 3 along an axis give 1. The median keeps a few jumps from dominating. Values are per
// sample and not divided by time, so they depend on the sampling rate.
double medianSecondDifference(const std::vector<Eigen::Vector3d>& positions) {
    if (positions.size() < 3)
        return 0.0;
    std::vector<double> norms;
    norms.reserve(positions.size() - 2);
    for (std::size_t i = 1; i + 1 < positions.size(); ++i)
        norms.push_back((positions[i + 1] - 2.0 * positions[i] + positions[i - 1]).norm());
    const std::size_t middle = norms.size() / 2;
    std::nth_element(norms.begin(), norms.begin() + middle, norms.end());
    if (norms.size() % 2 == 1)
        return norms[middle];
    const double upper = norms[middle];
    // After nth_element everything before middle is no larger than upper, so the maximum there is
    // the lower middle value. Norms 1, 2, 3, 4 give 0.5 * (3 + 2) = 2.5.
    return 0.5 * (upper + *std::max_element(norms.begin(), norms.begin() + middle));
}

// Finds the factor by which the estimate would have to be multiplied to fit the truth best: a
// truth twice as large as the estimate yields 2. Too few pairs or an estimate that barely moves
// yield the neutral 1.
double similarityScale(const std::vector<PosePair>& pairs) {
    if (pairs.size() < 3)
        return 1.0;
    Eigen::Matrix3Xd estimate(3, pairs.size()), truth(3, pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        estimate.col(i) = pairs[i].estimate.position;
        truth.col(i) = pairs[i].truth.position;
    }
    const Eigen::Vector3d meanE = estimate.rowwise().mean(), meanT = truth.rowwise().mean();
    const Eigen::Matrix3Xd e = estimate.colwise() - meanE, t = truth.colwise() - meanT;
    const double spread = e.squaredNorm();
    if (!(spread > 1e-12))
        return 1.0;
    // Umeyama: s = trace(D S) / spread with the SVD of t e^T.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(t * e.transpose(),
                                          Eigen::ComputeFullU | Eigen::ComputeFullV);
    // Applies the same reflection guard as the rigid alignment, so that the scale belongs to a
    // proper rotation.
    Eigen::Vector3d sign = Eigen::Vector3d::Ones();
    if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0)
        sign(2) = -1.0;
    return svd.singularValues().dot(sign) / spread;
}

// Weighs each squared position error by the inverse of its claimed covariance. If the covariances
// are honest, the mean is near 3 and about 95 percent of the values fall inside the band.
// Covariances are matched to pairs by index, so they must be filtered the same way as the poses;
// surplus entries on either side are ignored.
Consistency positionConsistency(const std::vector<PosePair>& pairs,
                                const std::vector<Eigen::Matrix3d>& covariances,
                                const Eigen::Isometry3d& alignment) {
    // Two-sided 95 % band of the chi-square distribution with 3 degrees of freedom.
    constexpr double kLow = 0.2158, kHigh = 9.3484;
    Consistency result;
    const Eigen::Matrix3d r = alignment.rotation();
    double sum = 0.0;
    int inside = 0;
    for (std::size_t i = 0; i < pairs.size() && i < covariances.size(); ++i) {
        // The covariance is turned into the truth's frame, where the error below is measured.
        // Translation does not affect it.
        const Eigen::Matrix3d p = r * covariances[i] * r.transpose();
        Eigen::LDLT<Eigen::Matrix3d> ldlt(p);
        // Covariances that are not clearly positive definite cannot be inverted meaningfully. They
        // are skipped and left out of count, so they affect neither the mean nor the share inside.
        if (ldlt.info() != Eigen::Success || !ldlt.isPositive() ||
            !(ldlt.vectorD().minCoeff() > 1e-18))
            continue;
        const Eigen::Vector3d e = alignment * pairs[i].estimate.position - pairs[i].truth.position;
        const double nees = e.dot(ldlt.solve(e));
        if (!std::isfinite(nees))
            continue;
        sum += nees;
        inside += nees >= kLow && nees <= kHigh;
        ++result.count;
    }
    if (result.count > 0) {
        result.mean = sum / result.count;
        result.inside = static_cast<double>(inside) / result.count;
    }
    return result;
}

// Throws when fewer than two pairs remain, since duration and path length need two ends.
TrajectoryErrors evaluateTrajectory(const std::vector<TimedPose>& estimate,
                                    const std::vector<TimedPose>& truth, double maxGap) {
    const std::vector<PosePair> pairs = associate(estimate, truth, maxGap);
    if (pairs.size() < 2) {
        util::throwError("only %zu of %zu estimated poses fall within the ground truth",
                         pairs.size(), estimate.size());
    }
    TrajectoryErrors errors;
    errors.count = static_cast<int>(pairs.size());
    errors.duration = pairs.back().estimate.time - pairs.front().estimate.time;
    errors.pathLength = pathLength(pairs);
    // Reads errors.pathLength by reference at each call, so that field must be set before the
    // first use. A motionless truth gives 0 instead of a division by zero.
    const auto percent = [&](double metres) {
        return errors.pathLength > 0.0 ? 100.0 * metres / errors.pathLength : 0.0;
    };
    errors.yawTranslationAlignment = alignTrajectories(pairs, Alignment::YawTranslation);
    errors.ateYawTranslation = absoluteError(pairs, errors.yawTranslationAlignment);
    errors.ateYawTranslationPercent = percent(errors.ateYawTranslation.rmse);
    errors.ateRigid = absoluteError(pairs, alignTrajectories(pairs, Alignment::Rigid));
    errors.ateRigidPercent = percent(errors.ateRigid.rmse);
    errors.relative1m = relativeError(pairs, 1.0);
    errors.relative5m = relativeError(pairs, 5.0);
    errors.relative10m = relativeError(pairs, 10.0);
    errors.drift = finalDrift(pairs);
    std::vector<Eigen::Vector3d> estimated, truePositions;
    for (const PosePair& p : pairs) {
        estimated.push_back(p.estimate.position);
        truePositions.push_back(p.truth.position);
    }
    // Uses the unaligned positions, because a rotation and shift do not change these norms. The
    // truth's own value gives a baseline for how much of the jitter is real motion.
    errors.jitter = medianSecondDifference(estimated);
    errors.truthJitter = medianSecondDifference(truePositions);
    errors.scale = similarityScale(pairs);
    return errors;
}

}  // namespace bench
