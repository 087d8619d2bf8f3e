/*
 * Holds the latest value of each absolute input and a buffer of accelerometer readings until
 * process() finds that the filter can start. Each call first stores the sample's own data, then
 * asks ready(), then discards an outdated input and waits for the next sample if there was one.
 * Otherwise it takes the state from the external pose, or builds it from the measured gravity plus
 * a heading and position from whatever is known. The add methods only store, so the filter is
 * touched in process() alone.
 */
#include "odometry/pipeline/vio_init.hpp"

#include <cmath>
#include <deque>

#include <Eigen/Geometry>

#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

bool hasThree(const std::vector<double>& values) {
    return values.size() == 3;
}

Eigen::Vector3d three(const std::vector<double>& values) {
    return {values[0], values[1], values[2]};
}

// The world-to-device orientation q with the device turned by `angle` about the
// world's vertical axis.
Eigen::Vector4d turnHeading(const Eigen::Vector4d& q, double angle) {
    // Multiplying by the conjugate on the right undoes the turn on a world vector before the old
    // orientation is applied. A device axis that pointed along world angle 20° then points along
    // 20° plus the angle, and the tilt is unchanged.
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector4d t(turn.w(), turn.x(), turn.y(), turn.z());
    return util::quaternionMultiply(q, util::quaternionConjugate(t));
}

struct AccSample {
    double time;
    Eigen::Vector3d value;
};

class VioInitImplementation : public VioInit {
public:
    VioInitImplementation(const Parameters& parameters,
                          const std::optional<Eigen::Vector3d>& startPosition,
                          const std::optional<Eigen::Vector4d>& startOrientation)
        : parameters(parameters), o(parameters.odometry) {
        // Half a start pose counts as none. With a complete one both wait flags stay false, which
        // is what lets ready() pass without a pose, GNSS or velocity.
        if (startPosition && startOrientation) {
            hasStartPose = true;
            this->startPosition = *startPosition;
            this->startOrientation = *startOrientation;
        } else {
            waitMode = o.waitForVelocity || o.waitForExternalPose || o.waitForGnss;
            velocityMode = o.waitForVelocity;
        }
        if (o.headingFromVelocity && (parameters.imuToForward.array().abs() <= 1e-12).all())
            util::throwError(
                "Using '-headingFromVelocity', but 'imuToForward' is not defined in "
                "calibration.json.\nTo find 'imuToForward':\n1) Look at the video to find the "
                "forward vector in camera frame\n2) Rotate the forward vector to imu frame using "
                "cameraToImu matrix\n");
    }

    bool isInitialized() const override { return initialized; }

    void addPose(const ExternalPoseMeasurement& measurement) override {
        if (!o.useExternalPose)
            return;
        pose = measurement;
    }

    void addGnss(const GnssEnuSample& sample) override { gnss = sample; }

    void addMagnetometer(double time, const Eigen::Vector3d& field,
                         double declinationDegrees) override {
        if (!o.useMagnetometer)
            return;
        magnetometerTime = time;
        magnetometerField = field;
        declination = declinationDegrees;
        hasMagnetometer = true;
    }

    void setDebugAPI(DebugAPI* hook) override { debugAPI = hook; }

    int process(EKF& ekf, const SyncedSample& sample) override {
        const double t = sample.imu.time;
        if (o.useVelocity && sample.hasVelocity)
            velocity = sample.velocity;
        if (!pose) {
            // Readings matter only for finding the tilt, so collecting pauses while a pose, which
            // brings its own orientation, is held.
            accelerometer.push_back({t, sample.imu.acceleration});
            // Old readings are dropped only once more than 2000 have piled up; until then the
            // buffer may reach back beyond the averaging window, and measuredGravity() applies the
            // window itself.
            if (accelerometer.size() > 2000) {
                while (!accelerometer.empty() &&
                       !(t - accelerometer.front().time < o.accelerometerAveragingWindow))
                    accelerometer.pop_front();
            }
        }
        if (!ready())
            return kNotReady;
        // An input too far from the sample's time, on either side, is forgotten and this call
        // gives up. One input is dropped per call, and the next call asks ready() again, which may
        // wait for a replacement or start without it.
        if (pose && std::abs(pose->time - t) > o.initSampleMaxAge) {
            pose.reset();
            return kNotReady;
        }
        if (velocity && std::abs(velocity->time - t) > o.initSampleMaxAge) {
            velocity.reset();
            return kNotReady;
        }
        if (gnss && std::abs(gnss->time - t) > o.initSampleMaxAge) {
            gnss.reset();
            return kNotReady;
        }
        if (hasMagnetometer && std::abs(magnetometerTime - t) > 1.0) {
            hasMagnetometer = false;
            return kNotReady;
        }

        Eigen::Vector4d q;
        Eigen::Vector3d p = Eigen::Vector3d::Zero();
        bool headingKnown = false, positionKnown = false;
        if (pose) {
            q = util::quaternionConjugate(pose->orientation);
            p = pose->position;
            headingKnown = positionKnown = true;
        } else {
            const Eigen::Vector3d gravity = measuredGravity();
            // At rest an accelerometer measures the upward reaction to gravity, so the rotation
            // taking world up onto that reading is a world-to-device orientation with the right
            // tilt. Its heading is arbitrary and is settled below.
            const Eigen::Quaterniond tilt =
                Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), gravity);
            const Eigen::Vector4d q0(tilt.w(), tilt.x(), tilt.y(), tilt.z());
            q = q0;
            if (o.headingFromVelocity) {
                // Below 1 m/s the direction of the velocity is too uncertain to serve as a
                // heading, so the start is put off.
                if (!gnss || !velocity || velocity->velocity.norm() < 1.0)
                    return kNotReady;
                const Eigen::Vector3d v = velocity->velocity.normalized();
                const Eigen::Vector3d forward =
                    util::quaternionToRotationMatrix(q0).transpose() * parameters.imuToForward;
                // The turn that brings the forward axis, seen in the world, onto the direction of
                // travel: moving along +y (90°) with forward along +x (0°) gives 90°.
                const double d = std::atan2(v.y(), v.x()) - std::atan2(forward.y(), forward.x());
                q = turnHeading(q0, d);
                p = gnss->position;
                headingKnown = true;
            } else {
                double h = o.initialHeadingDegrees * kDegreesToRadians;
                // The configured heading is added on top of the magnetic one. With a declination
                // of 10°, a levelled field at 30° and no configured heading, the turn is 90 - 10 -
                // 30 = 50°.
                if (hasMagnetometer) {
                    Eigen::Vector3d m = magnetometerField;
                    if (hasThree(o.magnetometerOffset))
                        m -= three(o.magnetometerOffset);
                    const Eigen::Vector3d world =
                        util::quaternionToRotationMatrix(q0).transpose() * m;
                    // Turn the world so that the field's horizontal part
                    // points to magnetic north (+y turned towards +x by the
                    // declination).
                    h = (M_PI / 2 - declination * kDegreesToRadians) -
                        std::atan2(world.y(), world.x()) + h;
                }
                // A turn of exactly zero counts as no heading given, so headingKnown stays false.
                if (h != 0) {
                    q = turnHeading(q0, h);
                    headingKnown = true;
                }
            }
            // The start pose is used once and does not count as a known position, so without GNSS
            // the result is kStarted.
            if (hasStartPose) {
                q = util::alignOrientationYaw(startOrientation, q);
                p = startPosition;
                positionKnown = false;
                hasStartPose = false;
            } else if (hasThree(o.initialPosition)) {
                p = three(o.initialPosition);
                positionKnown = true;
            }
            // A GNSS position takes precedence over both the start position and the configured
            // one.
            if (gnss) {
                p = gnss->position;
                positionKnown = true;
            }
        }

        if (velocity)
            ekf.initializeWithVelocity(p, q, velocity->velocity, headingKnown);
        else if (hasThree(o.initialVelocity))
            ekf.initializeWithVelocity(p, q, three(o.initialVelocity), headingKnown);
        else
            ekf.initializeAtRest(p, q, headingKnown);
        initialized = true;
        accelerometer.clear();
        return headingKnown && positionKnown ? kStartedAnchored : kStarted;
    }

private:
    // There are two ways to pass while waiting: an external pose, or the set of GNSS,
    // accelerometer and a heading source. A required velocity is demanded in both cases.
    bool ready() const {
        bool poseReady = !waitMode || pose.has_value();
        const bool velocityReady = !velocityMode || !o.useVelocity || velocity.has_value();
        bool gnssReady = !(waitMode && o.useGnss && !gnss);
        bool accReady = !accelerometer.empty();
        bool headingReady = !waitMode || !o.useMagnetometer || !o.requireMagnetometerForInit ||
                            hasMagnetometer || o.initialHeadingDegrees != 0;
        // A pose, or not having to wait at all, makes the other absolute inputs unnecessary.
        if (poseReady)
            gnssReady = accReady = headingReady = true;
        // The substitute for a pose: tilt from the accelerometer, position from GNSS if that is in
        // use, and heading from the magnetometer or the velocity.
        if (gnssReady && accReady &&
            ((o.useMagnetometer && o.requireMagnetometerForInit && hasMagnetometer) ||
             (o.useVelocity && o.headingFromVelocity && velocity)))
            poseReady = true;
        return poseReady && velocityReady && gnssReady && accReady && headingReady;
    }

    // Returns a sum, not a mean, because only the direction is used by the caller. Unless the
    // configured acceleration replaces the readings, the buffer must not be empty, since its last
    // entry is read.
    Eigen::Vector3d measuredGravity() const {
        if (hasThree(o.initPoseAcceleration)) {
            const Eigen::Vector3d a = three(o.initPoseAcceleration);
            util::warn("%s: -initPoseAcceleration=[%.2f, %.2f, %.2f]", "VIO init", a(0), a(1),
                       a(2));
            return a;
        }
        const double newest = accelerometer.back().time;
        auto begin = accelerometer.begin();
        while (begin != accelerometer.end() &&
               !(newest - begin->time < o.accelerometerAveragingWindow))
            ++begin;
        // A window of zero or less excludes even the newest reading; all buffered ones are then
        // summed, so that the result is not a zero vector without direction.
        if (begin == accelerometer.end())
            begin = accelerometer.begin();
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (auto it = begin; it != accelerometer.end(); ++it)
            sum += it->value;
        return sum;
    }

    const Parameters& parameters;
    const ParametersOdometry& o;
    std::optional<ExternalPoseMeasurement> pose;
    std::optional<VelocitySample> velocity;
    std::optional<GnssEnuSample> gnss;
    std::deque<AccSample> accelerometer;
    bool hasMagnetometer = false;
    double magnetometerTime = 0;
    Eigen::Vector3d magnetometerField = Eigen::Vector3d::Zero();
    double declination = 0;
    bool initialized = false;
    bool hasStartPose = false;
    Eigen::Vector3d startPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d startOrientation = Eigen::Vector4d(1, 0, 0, 0);
    bool waitMode = false;
    bool velocityMode = false;
    DebugAPI* debugAPI = nullptr;
};

}  // namespace

std::unique_ptr<VioInit> VioInit::create(const Parameters& parameters,
                                         const std::optional<Eigen::Vector3d>& startPosition,
                                         const std::optional<Eigen::Vector4d>& startOrientation) {
    return std::make_unique<VioInitImplementation>(parameters, startPosition, startOrientation);
}

}  // namespace odometry
