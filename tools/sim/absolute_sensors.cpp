/*
 * Samples a trajectory at fixed rates and turns each sample into noisy GNSS, magnetometer,
 * altitude and external pose readings that also carry their time. Positions go from the
 * simulator's world to ENU by a turn about the vertical, then through ECEF to WGS-84. Each
 * simulate function builds its own generator from its config's seed, so the order of draws inside
 * a function fixes its output, and one stream does not disturb another.
 */
#include "tools/sim/absolute_sensors.hpp"

#include <cmath>

#include "tools/sim/random.hpp"

namespace sim {

namespace {

constexpr double kA = 6378137.0;            // WGS-84 semi-major axis, m
constexpr double kF = 1.0 / 298.257223563;  // flattening
constexpr double kE2 = kF * (2.0 - kF);     // first eccentricity squared
constexpr double kDegrees = 180.0 / M_PI;

Eigen::Vector3d wgsToEcef(const Eigen::Vector3d& wgs) {
    const double lat = wgs(0) / kDegrees, lon = wgs(1) / kDegrees, h = wgs(2);
    // Radius of curvature in the prime vertical: kA at the equator and growing towards the poles.
    const double n = kA / std::sqrt(1.0 - kE2 * std::sin(lat) * std::sin(lat));
    return {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
            (n * (1.0 - kE2) + h) * std::sin(lat)};
}

// Fixed-point iteration on the latitude; converges to well below a
// micrometre in a few rounds near the surface.
Eigen::Vector3d ecefToWgs(const Eigen::Vector3d& e) {
    const double lon = std::atan2(e.y(), e.x());
    const double p = std::hypot(e.x(), e.y());
    // This start is already exact for a point on the ellipsoid (h = 0), so the loop only has to
    // correct for altitude.
    double lat = std::atan2(e.z(), p * (1.0 - kE2));
    double h = 0;
    for (int i = 0; i < 10; ++i) {
        const double n = kA / std::sqrt(1.0 - kE2 * std::sin(lat) * std::sin(lat));
        h = p / std::cos(lat) - n;
        lat = std::atan2(e.z(), p * (1.0 - kE2 * n / (n + h)));
    }
    return {lat * kDegrees, lon * kDegrees, h};
}

// Rows east, north, up of the ECEF axes at the origin.
Eigen::Matrix3d ecefToEnu(const Eigen::Vector3d& wgs) {
    const double lat = wgs(0) / kDegrees, lon = wgs(1) / kDegrees;
    Eigen::Matrix3d r;
    // Eigen's comma initializer fills row by row. The rows are orthonormal, which lets enuToWgs
    // use the transpose as the inverse.
    r << -std::sin(lon), std::cos(lon), 0, -std::sin(lat) * std::cos(lon),
        -std::sin(lat) * std::sin(lon), std::cos(lat), std::cos(lat) * std::cos(lon),
        std::cos(lat) * std::sin(lon), std::sin(lat);
    return r;
}

// The braces evaluate left to right, so x, y and z take their draws in a fixed order and a seed
// repeats exactly.
Eigen::Vector3d gaussian(Random& random) {
    return {random.normal(), random.normal(), random.normal()};
}

// Times from `start` at `rate` within the trajectory.
template <class Function>
void sampleTimes(const Trajectory& trajectory, double start, double rate, Function f) {
    // Written as a negation so that a NaN rate is refused along with zero and negative ones; the
    // stream is then empty.
    if (!(rate > 0))
        return;
    const double step = 1.0 / rate;
    for (int i = 0;; ++i) {
        // Multiplying by the index keeps rounding from piling up over a long run. The end is
        // included: start 0, rate 5 and duration 1 give six samples, 0 to 1.0.
        const double t = start + i * step;
        if (t > trajectory.duration())
            break;
        f(t, step);
    }
}

}  // namespace

Eigen::Matrix3d GeodeticFrame::worldToEnuRotation() const {
    // A positive offset turns counterclockwise seen from above: at 90 degrees the world's x axis
    // points north.
    return Eigen::AngleAxisd(headingOffsetDegrees / kDegrees, Eigen::Vector3d::UnitZ()).matrix();
}

Eigen::Vector3d GeodeticFrame::worldToEnu(const Eigen::Vector3d& world) const {
    return worldToEnuRotation() * world;
}

Eigen::Vector3d GeodeticFrame::enuToWgs(const Eigen::Vector3d& enu) const {
    return ecefToWgs(wgsToEcef(originWgs) + ecefToEnu(originWgs).transpose() * enu);
}

Eigen::Vector3d GeodeticFrame::wgsToEnu(const Eigen::Vector3d& wgs) const {
    return ecefToEnu(originWgs) * (wgsToEcef(wgs) - wgsToEcef(originWgs));
}

Eigen::Vector3d MagnetometerConfig::worldField() const {
    const double d = declinationDegrees / kDegrees;
    // Positive declination swings the horizontal part towards east: 0 degrees gives (0, 15, -50)
    // with the default strengths.
    return {horizontalField * std::sin(d), horizontalField * std::cos(d), verticalField};
}

std::vector<GnssFix> simulateGnss(const Trajectory& trajectory, const GeodeticFrame& frame,
                                  const GnssConfig& config) {
    std::vector<GnssFix> fixes;
    Random random(config.seed);
    const Eigen::Vector3d std(config.horizontalStd, config.horizontalStd, config.verticalStd);
    // The clamp keeps both square roots below real.
    const double share = std::min(std::max(config.wanderingShare, 0.0), 1.0);
    // Variances add, not deviations: 1.5 m with a share of 0.3 gives 1.255 m white and 0.822 m
    // wandering, and 1.575 + 0.675 = 2.25 = 1.5².
    const Eigen::Vector3d white = std * std::sqrt(1.0 - share);
    const Eigen::Vector3d wander = std * std::sqrt(share);
    // Starting from a full-size draw, not zero, gives the first fixes the stated accuracy too.
    Eigen::Vector3d error = wander.cwiseProduct(gaussian(random));
    sampleTimes(trajectory, config.startTime, config.rate, [&](double t, double step) {
        const double a = std::exp(-step / config.correlationTime);
        // The second factor refills what the decay removes, so the variance stays at wander². At 5
        // Hz and 30 s, a is about 0.9934 and the factor about 0.115.
        error = a * error + std::sqrt(1.0 - a * a) * wander.cwiseProduct(gaussian(random));
        const TrajectorySample s = trajectory.evaluate(t);
        GnssFix fix;
        fix.time = t;
        // The antenna offset turns with the IMU, so rotation alone also moves the fix.
        fix.trueEnu = frame.worldToEnu(s.position + s.orientation * config.antenna);
        fix.wgs = frame.enuToWgs(fix.trueEnu + error + white.cwiseProduct(gaussian(random)));
        fix.covariance = std.cwiseProduct(std).asDiagonal();
        fixes.push_back(fix);
    });
    return fixes;
}

std::vector<MagnetometerReading> simulateMagnetometer(const Trajectory& trajectory,
                                                      const GeodeticFrame& frame,
                                                      const MagnetometerConfig& config) {
    std::vector<MagnetometerReading> readings;
    Random random(config.seed);
    const Eigen::Vector3d field = config.worldField();
    sampleTimes(trajectory, 0.0, config.rate, [&](double t, double) {
        const TrajectorySample s = trajectory.evaluate(t);
        const Eigen::Matrix3d enuFromImu = frame.worldToEnuRotation() * s.orientation.matrix();
        MagnetometerReading r;
        r.time = t;
        // Noise comes after the calibration matrix, so its size per axis does not depend on the
        // distortion.
        r.field = config.calibration * (enuFromImu.transpose() * field) +
                  config.noiseStd * gaussian(random);
        readings.push_back(r);
    });
    return readings;
}

std::vector<AltitudeReading> simulateBarometer(const Trajectory& trajectory,
                                               const GeodeticFrame& frame,
                                               const BarometerConfig& config) {
    std::vector<AltitudeReading> readings;
    Random random(config.seed);
    sampleTimes(trajectory, 0.0, config.rate, [&](double t, double) {
        const TrajectorySample s = trajectory.evaluate(t);
        AltitudeReading r;
        r.time = t;
        // Going through WGS-84 brings in the Earth's curvature: a point 1 km away at the same
        // world height reads about 8 cm higher.
        r.trueAltitude = frame.enuToWgs(frame.worldToEnu(s.position))(2);
        r.altitude = r.trueAltitude + config.offset + config.noiseStd * random.normal();
        readings.push_back(r);
    });
    return readings;
}

std::vector<ExternalPose> simulateExternalPoses(const Trajectory& trajectory,
                                                const ExternalPoseConfig& config) {
    std::vector<ExternalPose> poses;
    Random random(config.seed);
    sampleTimes(trajectory, config.startTime, config.rate, [&](double t, double) {
        const TrajectorySample s = trajectory.evaluate(t);
        // Drawn before the position noise, and also when orientationStd is zero, so changing that
        // deviation leaves the position errors as they were.
        const Eigen::Vector3d turn = config.orientationStd * gaussian(random);
        const Eigen::Quaterniond noise(Eigen::AngleAxisd(turn.norm(), turn.normalized()));
        ExternalPose p;
        p.time = t;
        p.position = config.frame * s.position + config.positionStd * gaussian(random);
        // The noise multiplies on the right, so it turns about the IMU's axes. A zero turn has no
        // axis, hence the identity.
        p.orientation = (Eigen::Quaterniond(config.frame.rotation()) * s.orientation *
                         (turn.norm() > 0 ? noise : Eigen::Quaterniond::Identity()))
                            .normalized();
        p.positionCovariance =
            Eigen::Matrix3d::Identity() * (config.positionStd * config.positionStd);
        p.orientationVariance = config.orientationStd * config.orientationStd;
        poses.push_back(p);
    });
    return poses;
}

}  // namespace sim
