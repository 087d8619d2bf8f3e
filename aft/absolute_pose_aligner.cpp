/*
 * Attaches external absolute poses to key frames and estimates the yaw and translation that carry
 * the map into their frame. Incoming priors pass through addAbsolutePoseSample, which uses
 * findBracketingKeyFrame to pick the key frame and stores the result in the caller's container.
 * The aligner does not read that container but the pose samples held by the map, so samples must
 * be attached there before update can see them. Each update then tries either one oriented sample
 * or the whole trajectory of positions, and the first success is final.
 */
#include "aft/absolute_pose_aligner.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "util/pose_math.hpp"

namespace aft {

namespace {

// Shorter-arc spherical interpolation from a (f = 0) to b (f = 1). Nearly equal
// rotations fall back to linear weights, where the sine of the angle would
// vanish.
Eigen::Quaterniond interpolateRotation(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b,
                                       double f) {
    // q and -q are the same rotation, so a negative dot product means b is stored on the far side;
    // flipping the sign of its weight takes the shorter way round. With d = -0.9 the angle comes
    // from 0.9 and b enters negated.
    double d = a.dot(b);
    const double sign = d < 0 ? -1.0 : 1.0;
    d = std::abs(d);
    double wa = 1 - f;
    double wb = f;
    // This test also keeps acos within its domain when rounding pushes d slightly above 1, since
    // the linear weights then apply.
    if (d < 1 - std::numeric_limits<double>::epsilon()) {
        const double angle = std::acos(d);
        const double s = std::sin(angle);
        wa = std::sin((1 - f) * angle) / s;
        wb = std::sin(f * angle) / s;
    }
    Eigen::Quaterniond q;
    q.coeffs() = wa * a.coeffs() + sign * wb * b.coeffs();
    // The linear weights give a chord point shorter than unit length, so the result has to be
    // normalised again.
    return q.normalized();
}

// Translation moves linearly while rotation follows the arc; f = 0 gives older and f = 1 gives
// newer.
util::SE3 interpolatePose(const util::SE3& older, const util::SE3& newer, double f) {
    return util::SE3(older.translation + f * (newer.translation - older.translation),
                     interpolateRotation(older.rotation, newer.rotation, f));
}

// Eigen's four-scalar constructor takes w first, while samples store x, y, z, w; hence the index
// order.
Eigen::Quaterniond fromXyzw(const Eigen::Vector4d& q) {
    return Eigen::Quaterniond(q(3), q(0), q(1), q(2));
}

// a / k by Smith's scaled division, which neither overflows nor underflows
// where the plain formula would. k = 0 gives non-finite parts.
void divideComplex(double ar, double ai, double kr, double ki, double& re, double& im) {
    // Dividing by the larger component keeps |r| at most 1, so no squares of k are formed. For a =
    // (0, 2) and k = (0, 1) the second branch has r = 0, den = 1 and yields 2 + 0i, a heading of
    // zero.
    if (std::abs(kr) >= std::abs(ki)) {
        const double r = ki / kr;
        const double den = kr + ki * r;
        re = (ar + ai * r) / den;
        im = (ai - ar * r) / den;
    } else {
        const double r = kr / ki;
        const double den = ki + kr * r;
        re = (ar * r + ai) / den;
        im = (ai * r - ar) / den;
    }
}

Eigen::Matrix3d rotationZ(double angle) {
    return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// Holds the state between updates: the status, the mode and the final transform. While the mode
// allows it and orientations are enabled, a single oriented sample decides; otherwise the fit over
// all positions does.
class AbsolutePoseAlignerImpl : public AbsolutePoseAligner {
public:
    explicit AbsolutePoseAlignerImpl(const odometry::Parameters& parameters)
        : parameters(parameters) {}

    int update(const slam::Map& map) override {
        // Once aligned the transform is frozen: later samples, or a map already moved by it, must
        // not change the result.
        if (status == kAligned)
            return kAligned;
        if (singleSampleMode && parameters.slam.useAbsolutePoseOrientation)
            return alignToSingleSample(map);
        return alignToTrajectory(map);
    }

    util::SE3 alignment() const override { return alignment_; }

private:
    // Uses the first absolute sample met in key-frame order and looks no further. If that sample
    // has no orientation, the mode switches for good and the trajectory is first tried on the next
    // update.
    int alignToSingleSample(const slam::Map& map) {
        for (const auto& entry : map.keyFrames()) {
            const slam::KeyFrame& keyFrame = entry.second;
            for (const slam::KeyFramePoseSample& s : map.keyFramePoseSamples(keyFrame.id)) {
                if (s.kind != slam::KeyFramePoseSample::kAbsolutePose)
                    continue;
                if (!s.sample.hasOrientation) {
                    // Without an orientation one sample cannot fix the heading;
                    // the trajectory decides from now on.
                    singleSampleMode = false;
                    return status;
                }
                const util::SE3 samplePose(s.sample.position, fromXyzw(s.sample.orientation));
                // The transform that takes the key frame's map pose exactly onto the sampled pose;
                // only its heading is used below. With a yaw of 90 degrees, a key frame at (1, 0,
                // 0) and a sample at (5, 5, 0), the translation becomes (5, 4, 0).
                const util::SE3 full = util::SE3::normalized(
                    util::SE3::compose(samplePose, util::SE3::inverse(keyFrame.pose)));
                const Eigen::Matrix3d yaw = util::yawRotation(util::SE3::rotationMatrix(full));
                // Keeping only the yaw changes where the key frame lands, so the
                // translation is chosen to put it on the sampled position rather
                // than taken from the full transform.
                alignment_ = util::SE3(s.sample.position - yaw * keyFrame.pose.translation,
                                       Eigen::Quaterniond(yaw));
                status = kAligned;
                return status;
            }
        }
        return status;
    }

    int alignToTrajectory(const slam::Map& map) {
        // The pairs are collected afresh on each call, so key-frame poses that changed since the
        // last update count with their current values. Both vectors are filled together and index
        // i must stay one pair.
        absolutePositions.clear();
        keyFramePositions.clear();
        for (const auto& entry : map.keyFrames()) {
            const slam::KeyFrame& keyFrame = entry.second;
            for (const slam::KeyFramePoseSample& s : map.keyFramePoseSamples(keyFrame.id)) {
                if (s.kind != slam::KeyFramePoseSample::kAbsolutePose)
                    continue;
                absolutePositions.push_back(s.sample.position);
                keyFramePositions.push_back(keyFrame.pose.translation);
            }
        }
        if (absolutePositions.empty())
            return status;
        // Set before the remaining tests, so that every early return below reports samples seen
        // but not yet sufficient.
        status = kWaiting;
        if (!spreadEnough())
            return status;

        const std::size_t n = absolutePositions.size();
        Eigen::Vector3d meanAbsolute = Eigen::Vector3d::Zero();
        Eigen::Vector3d meanKeyFrame = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < n; ++i) {
            meanAbsolute += absolutePositions[i];
            meanKeyFrame += keyFramePositions[i];
        }
        meanAbsolute /= static_cast<double>(n);
        meanKeyFrame /= static_cast<double>(n);

        // Each pair votes for the heading that turns its key-frame offset onto
        // its absolute offset; the votes are averaged as unit complex numbers.
        double sumRe = 0;
        double sumIm = 0;
        int count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Removing the means leaves only the rotation between the two point sets. For k = (1,
            // 0) and a = (0, 1) the quotient a / k is i, a vote for 90 degrees.
            const Eigen::Vector3d a = absolutePositions[i] - meanAbsolute;
            const Eigen::Vector3d k = keyFramePositions[i] - meanKeyFrame;
            double re = 0;
            double im = 0;
            divideComplex(a.x(), a.y(), k.x(), k.y(), re, im);
            const double norm = std::hypot(re, im);
            // Unit length gives each vote equal weight, however far the pair lies from the mean. A
            // pair with either horizontal offset at zero becomes NaN here and is skipped below.
            re /= norm;
            im /= norm;
            if (!std::isfinite(re) || !std::isfinite(im))
                continue;
            sumRe += re;
            sumIm += im;
            ++count;
        }
        if (count == 0)
            return status;

        // Averaging complex numbers avoids the wrap at 180 degrees: votes of 179 and -179 degrees
        // give 180, where averaging the angles would give 0.
        const double angle = std::atan2(sumIm / count, sumRe / count);
        const Eigen::Matrix3d rotation = rotationZ(angle);
        // This translation makes the rotated key-frame mean land on the absolute mean.
        alignment_ =
            util::SE3(meanAbsolute - rotation * meanKeyFrame, Eigen::Quaterniond(rotation));
        status = kAligned;
        return status;
    }

    // Measures straight distance from the first position, not path length: with a minimum of 2,
    // positions at 0, 1 and 1.5 fail and one at 2.5 passes. The list must not be empty, which the
    // caller checks first.
    bool spreadEnough() const {
        const float minTravel = static_cast<float>(parameters.slam.alignmentMinTravel);
        const Eigen::Vector3d& first = absolutePositions.front();
        for (const Eigen::Vector3d& a : absolutePositions)
            if ((a - first).cast<float>().squaredNorm() > minTravel * minTravel)
                return true;
        return false;
    }

    // A copy, so the aligner does not depend on the lifetime of the caller's parameters.
    const odometry::Parameters parameters;
    int status = kNothingSeen;
    bool singleSampleMode = true;
    util::SE3 alignment_;
    std::vector<Eigen::Vector3d> absolutePositions;
    std::vector<Eigen::Vector3d> keyFramePositions;
};

}  // namespace

AbsolutePoseAligner::~AbsolutePoseAligner() = default;

bool findBracketingKeyFrame(const slam::Map& map, double time, double& keyFrameTime,
                            int& keyFrameId, util::SE3* relativePose) {
    const slam::KeyFrame* newer = nullptr;
    for (const auto& entry : map.keyFramesReversed()) {
        const slam::KeyFrame& older = entry.second;
        // The interval is open at the older end, so a time equal to a key frame's belongs to that
        // key frame. With key frames at 1, 2 and 3, time 2.5 goes to 3 with f = 0.5, and time 2
        // goes to 2 with f = 1.
        if (newer != nullptr && older.time < time && time <= newer->time) {
            keyFrameTime = newer->time;
            keyFrameId = newer->id;
            if (relativePose != nullptr) {
                const double span = newer->time - older.time;
                const double f = span > 0 ? (time - older.time) / span : 0.0;
                *relativePose = util::SE3::compose(util::SE3::inverse(newer->pose),
                                                   interpolatePose(older.pose, newer->pose, f));
            }
            return true;
        }
        newer = &older;
    }
    // A measurement at exactly the oldest key frame's time lies inside the map
    // and is that key frame's own; no pair brackets it, but it is not lost.
    if (newer != nullptr && time == newer->time) {
        keyFrameTime = newer->time;
        keyFrameId = newer->id;
        if (relativePose != nullptr)
            *relativePose = util::SE3::identity();
        return true;
    }
    return false;
}

// Priors newer than the newest key frame or older than the oldest are dropped, not kept for a
// later call.
void addAbsolutePoseSample(const slam::Map& map, const slam::SlamAft::FrameInput& input,
                           AbsolutePoseSamples& samples, const odometry::Parameters& parameters) {
    if (!input.hasPosePrior || !parameters.slam.useAbsolutePosePrior)
        return;
    const slam::SlamAft::PosePrior& prior = input.posePrior;
    // A zero quaternion names no orientation, whatever the source.
    const bool positionOnly = prior.fromGnss || prior.orientation.isZero();
    const bool withOrientation = parameters.slam.useAbsolutePoseOrientation && !positionOnly;

    double keyFrameTime = 0;
    int keyFrameId = 0;
    util::SE3 relative;
    if (!findBracketingKeyFrame(map, prior.time, keyFrameTime, keyFrameId,
                                withOrientation ? &relative : nullptr))
        return;

    const double s = positionOnly ? parameters.odometry.positionOnlyPoseStd
                                  : static_cast<double>(parameters.odometry.absolutePoseStd);
    // The parameter is a standard deviation, so covariances scale with its square: 2 multiplies
    // them by 4.
    const double v = s * s;
    slam::AbsolutePoseSample sample;
    sample.time = keyFrameTime;
    sample.positionCovariance = v * prior.covariance;
    // The prior's quaternion is w first, whereas coeffs() writes x, y, z, w, the order the aligner
    // reads back.
    if (withOrientation) {
        const util::SE3 measured(prior.position,
                                 Eigen::Quaterniond(prior.orientation(0), prior.orientation(1),
                                                    prior.orientation(2), prior.orientation(3))
                                     .normalized());
        // Where the key frame itself is, given where the measured pose was.
        const util::SE3 atKeyFrame = util::SE3::compose(measured, util::SE3::inverse(relative));
        sample.position = atKeyFrame.translation;
        sample.orientation = atKeyFrame.rotation.coeffs();
        sample.orientationCovariance =
            Eigen::Matrix3d::Identity() * (v * prior.orientationVariance);
        sample.hasOrientation = true;
    } else {
        sample.position = prior.position;
        // An identity placeholder; the infinite variances below give the rotation no weight, and
        // hasOrientation tells readers to ignore it.
        sample.orientation = Eigen::Vector4d(0, 0, 0, 1);
        sample.orientationCovariance =
            Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()).asDiagonal();
        sample.hasOrientation = false;
    }
    samples[keyFrameId] = sample;
}

std::unique_ptr<AbsolutePoseAligner> createAbsolutePoseAligner(
    const odometry::Parameters& parameters) {
    return std::make_unique<AbsolutePoseAlignerImpl>(parameters);
}

}  // namespace aft
