/*
 * Places the filter on the first accepted outside pose and turns later ones into filter
 * measurements, with GNSS fixes able to set or correct the position. Two flags carry the progress:
 * a fix can set the position flag, while the heading flag waits for a pose, setAnchored or the
 * constructor argument. closestPose maps a sample's time to a trail index, and the filter is
 * addressed one index lower.
 */
#include "odometry/pipeline/external_pose_state.hpp"

#include <deque>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "util/geodesy.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

// The trail index of the pose nearest `t`, the current pose at the filter's
// own time: a sample of the last frame set's instant goes to that frame's
// pose even after the filter has moved on.
int closestPose(double t, const EKF& ekf, const CameraTrail& trail) {
    double now = 0;
    if (!ekf.getTime(now))
        return trail.findClosestFrame(t);
    return trail.findClosestPose(t, now);
}

class ExternalPoseStateImplementation : public ExternalPoseState {
public:
    ExternalPoseStateImplementation(const Parameters& parameters, bool anchored)
        : o(parameters.odometry), positionAnchored(anchored), headingAnchored(anchored) {}

    void addPose(const ExternalPoseMeasurement& m, EKF* ekf, const CameraTrail& trail) override {
        if (isAnchored() && o.externalPoseSkipWhenAnchored)
            return;
        int k = 0;
        if (ekf) {
            k = closestPose(m.time, *ekf, trail);
            // An index equal to the pose count means no match in the trail, so the pose is dropped
            // before it reaches the queue.
            if (k == ekf->getCamPoseCount())
                return;
        }
        const double n = util::horizontalCovarianceNorm(m.positionCovariance);
        // A limit of zero or less turns the check off. The negated comparison also drops a norm
        // that is not a number.
        if (o.externalPoseMaxCovarianceNorm > 0 && !(n <= o.externalPoseMaxCovarianceNorm))
            return;
        if (!queue.empty() && queue.back().time > m.time)
            return;
        queue.push_back(m);
        if (queue.size() > kQueueLength)
            queue.pop_front();
        if (!o.externalPoseFusion || !ekf)
            return;
        const Eigen::Vector4d q = util::quaternionConjugate(m.orientation);
        // This also runs after a GNSS fix has set the position alone, since isAnchored needs both
        // flags.
        if (!isAnchored() || o.externalPoseAlwaysRepose) {
            // The heading of the pose with the filter's own tilt, which gravity
            // pins down better than any outside source.
            const Eigen::Vector4d aligned =
                util::alignOrientationYaw(q, ekf->getCamPoseOrientation(k - 1));
            ekf->setPose(m.position, aligned, k - 1);
            positionAnchored = headingAnchored = true;
            return;
        }
        const float sp = o.absolutePoseStd;
        const float sq = o.externalPoseOrientationScale;
        ekf->updatePosition(m.position, m.positionCovariance * static_cast<double>(sp * sp), k - 1);
        if (o.externalPoseOrientationUpdate) {
            const double base = static_cast<double>(sq * sq);
            // A variance of zero or less leaves the squared scale by itself: with a scale of 0.5,
            // a variance of 0.04 becomes 0.01 and a variance of 0 becomes 0.25.
            const double v = m.orientationVariance > 0 ? base * m.orientationVariance : base;
            ekf->updateOrientation(q, v, k - 1);
        }
    }

    void addGnss(const GnssEnuSample& g, EKF& ekf, const CameraTrail& trail) override {
        if (!o.externalPoseFusion)
            return;
        const int k = closestPose(g.time, ekf, trail);
        if (k == ekf.getCamPoseCount())
            return;
        if (!positionAnchored) {
            ekf.setPosition(g.position);
            // Until the heading is anchored too, later fixes fall through both branches and change
            // nothing.
            positionAnchored = true;
        } else if (headingAnchored) {
            const float sp = o.absolutePoseStd;
            ekf.updatePosition(g.position, g.covariance * static_cast<double>(sp * sp), k - 1);
        }
    }

    bool isAnchored() const override { return positionAnchored && headingAnchored; }
    void setAnchored() override { positionAnchored = headingAnchored = true; }

    // Clears the anchors even if create was given true, so the next accepted pose places the
    // filter again when fusion is on.
    void reset() override {
        positionAnchored = headingAnchored = false;
        queue.clear();
    }

    std::optional<ExternalPoseMeasurement> popPoseUpTo(double time) override {
        return popUpTo(queue, time);
    }

    std::size_t queueSize() const override { return queue.size(); }

private:
    const ParametersOdometry& o;
    std::deque<ExternalPoseMeasurement> queue;
    bool positionAnchored;
    bool headingAnchored;
};

}  // namespace

std::unique_ptr<ExternalPoseState> ExternalPoseState::create(const Parameters& parameters,
                                                             bool anchored) {
    return std::make_unique<ExternalPoseStateImplementation>(parameters, anchored);
}

}  // namespace odometry
