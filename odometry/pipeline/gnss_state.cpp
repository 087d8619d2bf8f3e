#include "odometry/pipeline/gnss_state.hpp"

#include <cmath>
#include <deque>

#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "util/geodesy.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

constexpr std::size_t kQueueLength = 10;
// Fixes the alignment is refined over (about three minutes at 5 Hz), and the
// spread (RMS distance from their centre, as a share of the alignment
// distance) they need first.
constexpr std::size_t kPairHistory = 1000;
constexpr double kRefineSpread = 0.5;
// A fit over a handful of fixes is no better than the two-fix alignment.
constexpr std::size_t kRefineMinPairs = 20;

// Device-to-world rotation of a filter orientation.
Eigen::Matrix3d deviceToWorld(const Eigen::Vector4d& q) {
    return util::quaternionToRotationMatrix(q).transpose();
}

class GnssStateImplementation : public GnssState {
public:
    explicit GnssStateImplementation(const Parameters& parameters)
        : parameters(parameters), o(parameters.odometry) {}

    void addSample(const GnssEnuSample& fix, EKF* ekf) override {
        const double n = util::horizontalCovarianceNorm(fix.covariance);
        if (o.gnssAccuracyLimit > 0 && !(n >= 0 && n <= o.gnssAccuracyLimit))
            return;
        queue.push_back(fix);
        if (queue.size() > kQueueLength)
            queue.pop_front();
        if (!ekf)
            return;
        const Eigen::Vector3d lever = parameters.imuToGnss;
        const Eigen::Vector3d antenna =
            deviceToWorld(ekf->getOrientation()) * lever + ekf->getPosition();
        if (state == kNoFix) {
            firstFix = fix.position;
            firstAntenna = antenna;
            state = kFirstFix;
            pairs.clear();
            pairs.push_back({antenna, fix.position});
            return;
        }
        pairs.push_back({antenna, fix.position});
        if (pairs.size() > kPairHistory)
            pairs.pop_front();
        if (state == kFirstFix) {
            align(fix.position, antenna);
            return;
        }
        refine();
        if (!o.gnssFilterUpdate)
            return;
        const Eigen::Vector3d inOdometry = toOdometry(fix.position);
        const Eigen::Vector3d imu = inOdometry - deviceToWorld(ekf->getOrientation()) * lever;
        const double s = n * o.gnssVarianceScale;
        const double v = s * s;
        if (o.gnssHorizontalOnly)
            ekf->updateHorizontalPosition(imu.head<2>(), v * Eigen::Matrix2d::Identity(), -1);
        else
            ekf->updatePositionWithVariance(imu, v, -1);
    }

    bool getGlobalOutput(const EKF& ekf, const Eigen::Vector3d& angularVelocity,
                         Output::GlobalPose& out) const override {
        if (state != kAligned)
            return false;
        const Eigen::Matrix3d r = rotation();
        const Eigen::Matrix3d deviceToEnu = r * deviceToWorld(ekf.getOrientation());
        Output::GlobalPose g;
        g.position = r * ekf.getPosition() + translation();
        g.orientation = util::quaternionFromRotationMatrix(deviceToEnu.transpose()).normalized();
        g.velocity = r * ekf.getVelocity();
        g.angularVelocity = r * angularVelocity;
        g.positionCovariance = r * ekf.getPositionCovariance() * r.transpose();
        g.velocityCovariance = r * ekf.getVelocityCovariance() * r.transpose();
        out = g;
        return true;
    }

    std::optional<GnssEnuSample> takeSampleAt(double time) override { return popUpTo(queue, time); }

    int alignmentState() const override { return state; }
    std::size_t queueSize() const override { return queue.size(); }
    Eigen::Matrix4d alignment() const override { return transform; }

private:
    // Fixes the heading once the fixes have moved far enough from the first:
    // the turn that brings the odometry's displacement onto the fixes', with
    // the offset that puts the current antenna exactly on the current fix.
    void align(const Eigen::Vector3d& fix, const Eigen::Vector3d& antenna) {
        const Eigen::Vector2d d = (fix - firstFix).head<2>();
        if (!(d.norm() > o.gnssAlignmentDistance))
            return;
        const Eigen::Vector2d e = (antenna - firstAntenna).head<2>();
        const double theta = std::atan2(d.y(), d.x()) - std::atan2(e.y(), e.x());
        const Eigen::Matrix3d r = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()).matrix();
        transform.setIdentity();
        transform.topLeftCorner<3, 3>() = r;
        transform.topRightCorner<3, 1>() = fix - r * antenna;
        state = kAligned;
    }

    // Two single fixes leave the heading a few degrees off (their noise over
    // the alignment distance), which turns into metres further on. Once the
    // fixes spread widely enough, the turn and offset are fitted to all the
    // recent (antenna, fix) pairs instead: least squares about the vertical.
    // The later filter updates then use the refined alignment.
    void refine() {
        if (pairs.size() < kRefineMinPairs)
            return;
        Eigen::Vector3d mo = Eigen::Vector3d::Zero(), mg = Eigen::Vector3d::Zero();
        for (const auto& pr : pairs) {
            mo += pr.first;
            mg += pr.second;
        }
        const double n = static_cast<double>(pairs.size());
        mo /= n;
        mg /= n;
        double sxx = 0, sxy = 0, spread = 0;
        for (const auto& pr : pairs)
            spread += (pr.first - mo).head<2>().squaredNorm();
        if (!(std::sqrt(spread / n) > kRefineSpread * o.gnssAlignmentDistance))
            return;
        for (const auto& pr : pairs) {
            const Eigen::Vector2d a = (pr.first - mo).head<2>(), b = (pr.second - mg).head<2>();
            sxx += a.dot(b);
            sxy += a.x() * b.y() - a.y() * b.x();
        }
        const double theta = std::atan2(sxy, sxx);
        const Eigen::Matrix3d r = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()).matrix();
        transform.setIdentity();
        transform.topLeftCorner<3, 3>() = r;
        transform.topRightCorner<3, 1>() = mg - r * mo;
    }

    Eigen::Matrix3d rotation() const { return transform.topLeftCorner<3, 3>(); }
    Eigen::Vector3d translation() const { return transform.topRightCorner<3, 1>(); }
    Eigen::Vector3d toOdometry(const Eigen::Vector3d& enu) const {
        return rotation().transpose() * (enu - translation());
    }

    const Parameters& parameters;
    const ParametersOdometry& o;
    Eigen::Vector3d firstFix = Eigen::Vector3d::Zero();
    Eigen::Vector3d firstAntenna = Eigen::Vector3d::Zero();
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    std::deque<GnssEnuSample> queue;
    std::deque<std::pair<Eigen::Vector3d, Eigen::Vector3d>> pairs;
    int state = kNoFix;
};

}  // namespace

std::unique_ptr<GnssState> GnssState::create(const Parameters& parameters) {
    return std::make_unique<GnssStateImplementation>(parameters);
}

}  // namespace odometry
