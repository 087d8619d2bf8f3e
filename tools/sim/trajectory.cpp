/*
 * Computes the pose of a simulated IMU at a given time, with exact first and second derivatives.
 * Time first passes through a warp that freezes it during stationary periods, then is scaled by
 * the motion rate, and the result goes as a Jet (value, first and second derivative) into the
 * motion function of the configured kind. Position derivatives are read straight from the
 * resulting Jets, while angular rates come from the differentiated rotation matrix. The random
 * phases and scales are drawn once at construction, so evaluation changes no state and times may
 * be asked for in any order.
 */
#include "tools/sim/trajectory.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "tools/sim/excitation.hpp"
#include "tools/sim/jet.hpp"
#include "tools/sim/random.hpp"
#include "util/error.hpp"

namespace sim {

Eigen::Isometry3d TrajectorySample::worldFromImu() const {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = orientation.toRotationMatrix();
    pose.translation() = position;
    return pose;
}

// The sample's orientation turns IMU axes into world axes, so the conjugate turns world into IMU.
// That holds only for a unit quaternion, which evaluate ensures by normalising. The result is
// ordered w first.
Eigen::Vector4d engineQuaternion(const TrajectorySample& sample) {
    const Eigen::Quaterniond q = sample.orientation.conjugate();
    return {q.w(), q.x(), q.y(), q.z()};
}

// One period at the start and one centred on the middle of the run: a duration of 60 and a length
// of 2 give 0 to 2 and 29 to 31.
std::vector<StationaryPeriod> standardStationaryPeriods(double duration, double length) {
    return {{0.0, length}, {0.5 * (duration - length), length}};
}

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Smootherstep S(u) = 6u^5 - 15u^4 + 10u^3 and its first derivative and integral.
double smoothStep(double u) {
    // Goes from 0 to 1 with zero slope and curvature at both ends, so it joins the constant rates
    // on either side smoothly. Meant for u in [0, 1] only.
    return u * u * u * (u * (6.0 * u - 15.0) + 10.0);
}
double smoothStepDerivative(double u) {
    // Peaks at 1.875 for u = 0.5, so a ramp of 0.5 s gives the motion time a peak second
    // derivative of 3.75.
    return 30.0 * u * u * (u - 1.0) * (u - 1.0);
}
double smoothStepIntegral(double u) {
    // Equals 0.5 at u = 1: a full ramp advances motion time by half the ramp's length, which is
    // where the 0.5 * ramp terms in TimeWarp come from.
    const double u4 = u * u * u * u;
    return u4 * (u * (u - 3.0) + 2.5);
}

// Motion time s(t): it advances at rate 1 while moving, stands still inside the
// stationary periods and changes its rate smoothly (C2) in between, so that the
// motion functions evaluated at s(t) stop and restart without jumps in the
// acceleration.
class TimeWarp {
public:
    // Lays out the segments in time order, each starting at the s where the previous one ended.
    // For periods 0 to 2 and 10 to 12 with ramp 1: stopped at s = 0, ramp up from 2, moving from 3
    // with offset -2.5, ramp down from 9 at s = 6.5, stopped at 10 with s = 7, ramp up from 12,
    // moving from 13 with offset -5.5.
    TimeWarp(std::vector<StationaryPeriod> periods, double ramp) : ramp(ramp) {
        std::sort(
            periods.begin(), periods.end(),
            [](const StationaryPeriod& a, const StationaryPeriod& b) { return a.start < b.start; });
        for (const StationaryPeriod& p : periods) {
            // Written as a negated test so that NaN is rejected too.
            if (!(p.length > 0.0))
                util::throwError("stationary period at %g s has no length", p.start);
        }
        if (!(ramp > 0.0))
            util::throwError("ramp time must be positive, got %g", ramp);
        for (std::size_t i = 1; i < periods.size(); ++i) {
            // The gap must hold one ramp up and one ramp down. Overlapping or duplicate periods
            // give a negative gap and fail here as well. A gap of exactly two ramps passes and
            // leaves a moving segment of zero length.
            const double gap = periods[i].start - (periods[i - 1].start + periods[i - 1].length);
            if (gap < 2.0 * ramp) {
                util::throwError(
                    "stationary periods at %g s and %g s are closer than two ramp times",
                    periods[i - 1].start, periods[i].start);
            }
        }

        std::size_t first = 0;
        // A period that begins at or before time 0 needs no ramp down, so it is stretched back to
        // minus infinity and motion time starts from 0 at its end.
        if (!periods.empty() && periods[0].start <= 0.0) {
            const double end = periods[0].start + periods[0].length;
            segments.push_back({-kInfinity, Kind::Stopped, 0.0});
            stops.push_back({-kInfinity, end});
            segments.push_back({end, Kind::RampUp, 0.0});
            segments.push_back({end + ramp, Kind::Moving, 0.5 * ramp - (end + ramp)});
            first = 1;
        } else {
            segments.push_back({-kInfinity, Kind::Moving, 0.0});
        }
        for (std::size_t i = first; i < periods.size(); ++i) {
            const double a = periods[i].start;
            const double b = a + periods[i].length;
            // Relies on the last segment being a moving one, whose s0 is an offset. Both branches
            // above and each pass of this loop end with such a segment.
            const double sDown = (a - ramp) + segments.back().s0;  // moving: s = t + offset
            segments.push_back({a - ramp, Kind::RampDown, sDown});
            segments.push_back({a, Kind::Stopped, sDown + 0.5 * ramp});
            stops.push_back({a, b});
            segments.push_back({b, Kind::RampUp, sDown + 0.5 * ramp});
            segments.push_back({b + ramp, Kind::Moving, sDown + ramp - (b + ramp)});
        }
    }

    Jet at(double t) const {
        // Finds the first segment that starts after t and steps back one. The step is valid
        // because the first segment starts at minus infinity; a time right on a boundary belongs
        // to the later segment.
        auto it = std::upper_bound(segments.begin(), segments.end(), t,
                                   [](double time, const Segment& s) { return time < s.start; });
        const Segment& seg = *(it - 1);
        switch (seg.kind) {
            case Kind::Moving:
                return {t + seg.s0, 1.0, 0.0};
            case Kind::Stopped:
                // Both derivatives are exactly zero, so by the chain rule everything computed from
                // s stands still too.
                return {seg.s0, 0.0, 0.0};
            case Kind::RampUp: {
                const double u = (t - seg.start) / ramp;
                return {seg.s0 + ramp * smoothStepIntegral(u), smoothStep(u),
                        smoothStepDerivative(u) / ramp};
            }
            case Kind::RampDown: {
                const double u = (t - seg.start) / ramp;
                // The rate is 1 - S(u), so its integral is u - I(u), again 0.5 at u = 1. Dividing
                // the second derivative by ramp converts from u back to time.
                return {seg.s0 + ramp * (u - smoothStepIntegral(u)), 1.0 - smoothStep(u),
                        -smoothStepDerivative(u) / ramp};
            }
        }
        return {};
    }

    // Both ends count as stationary, the ramps do not.
    bool stationary(double t) const {
        for (const auto& stop : stops) {
            if (t >= stop.first && t <= stop.second)
                return true;
        }
        return false;
    }

private:
    enum class Kind { Moving, Stopped, RampUp, RampDown };
    struct Segment {
        double start;
        Kind kind;
        double s0;  // s at the start, or for moving segments the offset s - t
    };
    double ramp;
    std::vector<Segment> segments;
    std::vector<std::pair<double, double>> stops;
};

struct Motion {
    std::array<Jet, 3> position;
    Jet yaw, pitch, roll;
};

// Small seeded variations of phases and amplitudes.
struct Variation {
    explicit Variation(std::uint64_t seed) : random(seed) {}
    double phase() { return random.uniform(0.0, 2.0 * M_PI); }
    double scale() { return random.uniform(0.85, 1.15); }
    Random random;
};

// The motion functions pick slots by fixed index and each kind gives them its own meaning; not all
// slots are read.
struct MotionParameters {
    std::array<double, 12> phase{};
    std::array<double, 12> scale{};
};

// All phases are drawn before all scales from one generator. Changing the array sizes or this
// order changes the motion that a given seed produces.
MotionParameters makeParameters(std::uint64_t seed) {
    Variation variation(seed);
    MotionParameters p;
    for (double& x : p.phase)
        x = variation.phase();
    for (double& x : p.scale)
        x = variation.scale();
    return p;
}

Jet wave(double amplitude, double rate, const Jet& s, double phase) {
    return amplitude * sin(rate * s + Jet(phase));
}

// An ellipse walked at an average speed of about 1.1: phi advances at 1.1 / 2.6 = 0.42 per unit of
// s, one lap in roughly 14.9. Bob runs at the step rate and sway at half of it, as left and right
// steps alternate.
Motion walking(const Jet& s, const MotionParameters& p) {
    constexpr double a = 3.0, b = 2.2, speed = 1.1, stepRate = 2.0 * M_PI * 1.8;
    const Jet phi = (speed / (0.5 * (a + b))) * s + Jet(p.phase[0]);
    const Jet c = cos(phi), sn = sin(phi);
    // Sideways sway of the steps, along the outward normal of the loop.
    const Jet nx = b * c, ny = a * sn;
    // Never below b = 2.2, so the division for the sway is well defined.
    const Jet nNorm = sqrt(nx * nx + ny * ny);
    const Jet sway = wave(0.02 * p.scale[0], 0.5 * stepRate, s, p.phase[1]) / nNorm;
    Motion m;
    m.position = {a * c + sway * nx, b * sn + sway * ny,
                  Jet(1.45) + wave(0.025 * p.scale[1], stepRate, s, p.phase[2]) +
                      wave(0.04, 0.21, s, p.phase[3])};
    // Direction of the ellipse's tangent, without the sway. The wrap of atan2 at pi does no harm,
    // since yaw is used only through its sine and cosine.
    const Jet heading = atan2(b * c, -a * sn);
    m.yaw = heading + wave(0.35 * p.scale[2], 0.47, s, p.phase[4]) +
            wave(0.02, 0.5 * stepRate, s, p.phase[5]);
    m.pitch = wave(0.10 * p.scale[3], 0.31, s, p.phase[6]) + wave(0.012, stepRate, s, p.phase[7]);
    m.roll =
        wave(0.06 * p.scale[4], 0.37, s, p.phase[8]) + wave(0.015, 0.5 * stepRate, s, p.phase[9]);
    return m;
}

// The eight lies in the y-z plane: z oscillates twice for each swing of y, over a period of 6.
// Their phases are fixed at 0 because random ones would deform the curve; the seed varies only its
// size and the rotations.
Motion figureEight(const Jet& s, const MotionParameters& p) {
    constexpr double w = 2.0 * M_PI / 6.0;
    Motion m;
    m.position = {Jet(0.8) + wave(0.25, w, s, 0.5), wave(1.1 * p.scale[0], w, s, 0.0),
                  Jet(1.4) + wave(0.45 * p.scale[1], 2.0 * w, s, 0.0)};
    m.yaw = wave(0.5 * p.scale[2], w, s, p.phase[0]);
    m.pitch = wave(0.3 * p.scale[3], 2.0 * w, s, p.phase[1]);
    m.roll = wave(0.4 * p.scale[4], 1.3 * w, s, p.phase[2]);
    return m;
}

Motion fastRotation(const Jet& s, const MotionParameters& p) {
    Motion m;
    m.position = {Jet(0.3) + wave(0.08, 1.3, s, p.phase[0]),
                  Jet(-0.2) + wave(0.08, 1.1, s, p.phase[1]),
                  Jet(1.4) + wave(0.05, 0.9, s, p.phase[2])};
    // Peak yaw rate 0.8 + 1.5 * 2 = 3.8 rad/s (218 deg/s).
    m.yaw = 0.8 * s + wave(1.5, 2.0, s, p.phase[3]);
    m.pitch = wave(0.2 * p.scale[0], 1.7, s, p.phase[4]);
    m.roll = wave(0.15 * p.scale[1], 2.3, s, p.phase[5]);
    return m;
}

Motion vehicle(const Jet& s, const MotionParameters& p) {
    constexpr double a = 3.3, b = 2.3;
    // The rate must stay positive, or the heading below would point against the velocity.
    const Jet phi = 0.5 * s + wave(0.6, 0.1, s, p.phase[0]);  // rate stays in [0.44, 0.56]
    const Jet c = cos(phi), sn = sin(phi);
    Motion m;
    m.position = {a * c, b * sn, Jet(0.35) + wave(0.003, 13.0, s, p.phase[1])};
    m.yaw = atan2(b * c, -a * sn);  // along the velocity
    m.pitch = wave(0.008, 9.0, s, p.phase[2]) + wave(0.004, 17.0, s, p.phase[3]);
    m.roll = wave(0.01, 7.0, s, p.phase[4]);
    return m;
}

// A rounded-rectangle loop, x = a (cos phi - e cos 3 phi), y = b (sin phi +
// e sin 3 phi): straights where the car speeds up and corners where it slows
// to about half, heading along the velocity, a little suspension motion.
Motion road(const Jet& s, const MotionParameters& p) {
    // With e = 0.1 the tangent never vanishes, as it would need 3e = 1, so the heading is always
    // defined. At a phi rate of 0.2 the speed is 6.5 at phi = pi/2 on the long side and about 2.9
    // at phi = pi/4 in the corner.
    constexpr double a = 25.0, b = 16.0, e = 0.1;
    const Jet phi = 0.2 * s + wave(0.3, 0.05, s, p.phase[0]) + Jet(p.phase[1]);
    const Jet phi3 = 3.0 * phi;
    Motion m;
    m.position = {a * (cos(phi) - e * cos(phi3)), b * (sin(phi) + e * sin(phi3)),
                  Jet(1.4) + wave(0.004, 11.0, s, p.phase[2]) + wave(0.003, 17.0, s, p.phase[3])};
    // dx/dphi and dy/dphi, whose direction is the heading (phi only increases).
    const Jet dx = a * (3.0 * e * sin(phi3) - sin(phi)), dy = b * (cos(phi) + 3.0 * e * cos(phi3));
    m.yaw = atan2(dy, dx);
    m.pitch = wave(0.006, 8.0, s, p.phase[4]) + wave(0.003, 15.0, s, p.phase[5]);
    m.roll = wave(0.008, 6.0, s, p.phase[6]);
    return m;
}

// Along +x between the inner blocks of the outdoor scene (y = 0 runs between
// them), with the sway, bob and head motion of the walking loop.
Motion straight(const Jet& s, const MotionParameters& p) {
    constexpr double speed = 1.1, stepRate = 2.0 * M_PI * 1.8;
    Motion m;
    // Nothing bounds x: it starts at -28 and passes +28 once s reaches about 51.
    m.position = {Jet(-28.0) + speed * s, wave(0.02 * p.scale[0], 0.5 * stepRate, s, p.phase[1]),
                  Jet(1.45) + wave(0.025 * p.scale[1], stepRate, s, p.phase[2]) +
                      wave(0.04, 0.21, s, p.phase[3])};
    m.yaw =
        wave(0.25 * p.scale[2], 0.47, s, p.phase[4]) + wave(0.02, 0.5 * stepRate, s, p.phase[5]);
    m.pitch = wave(0.10 * p.scale[3], 0.31, s, p.phase[6]) + wave(0.012, stepRate, s, p.phase[7]);
    m.roll =
        wave(0.06 * p.scale[4], 0.37, s, p.phase[8]) + wave(0.015, 0.5 * stepRate, s, p.phase[9]);
    return m;
}

using Jet33 = std::array<std::array<Jet, 3>, 3>;

// The entries are Jets, so the product rule is applied along the way and the result carries the
// derivatives of the whole rotation.
Jet33 multiply(const Jet33& a, const Jet33& b) {
    Jet33 c;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
    return c;
}

// R = Rz(yaw) Ry(pitch) Rx(roll).
Jet33 rotationZyx(const Jet& yaw, const Jet& pitch, const Jet& roll) {
    const Jet cz = cos(yaw), sz = sin(yaw), cy = cos(pitch), sy = sin(pitch), cx = cos(roll),
              sx = sin(roll);
    const Jet zero(0.0), one(1.0);
    const Jet33 rz = {{{cz, -sz, zero}, {sz, cz, zero}, {zero, zero, one}}};
    const Jet33 ry = {{{cy, zero, sy}, {zero, one, zero}, {-sy, zero, cy}}};
    const Jet33 rx = {{{one, zero, zero}, {zero, cx, -sx}, {zero, sx, cx}}};
    return multiply(rz, multiply(ry, rx));
}

// Averages each mirrored pair of entries with opposite signs, which cancels any symmetric part:
// m(1, 0) = 2 with m(0, 1) = 0 gives z = 1.
Eigen::Vector3d veeOfSkewPart(const Eigen::Matrix3d& m) {
    return 0.5 * Eigen::Vector3d(m(2, 1) - m(1, 2), m(0, 2) - m(2, 0), m(1, 0) - m(0, 1));
}

class TrajectoryImpl : public Trajectory {
public:
    // A static trajectory gets no stationary periods, so theirs are not checked, but the ramp time
    // still must be positive. The initialisers read the parameter config, not the member.
    explicit TrajectoryImpl(const TrajectoryConfig& config)
        : config(config),
          warp(config.kind == TrajectoryKind::Static ? std::vector<StationaryPeriod>{}
                                                     : config.stationaryPeriods,
               config.rampTime),
          parameters(makeParameters(config.seed)) {
        if (!(config.duration > 0.0))
            util::throwError("trajectory duration must be positive, got %g", config.duration);
        if (!(config.motionRate > 0.0))
            util::throwError("motion rate must be positive, got %g", config.motionRate);
    }

    TrajectorySample evaluate(double time) const override {
        TrajectorySample sample;
        sample.time = time;
        if (config.kind == TrajectoryKind::Static) {
            sample.position = config.staticPose.translation();
            sample.orientation = Eigen::Quaterniond(config.staticPose.rotation()).normalized();
            return sample;
        }
        // Applied after the warp, so the rate speeds up the motion without altering the periods or
        // ramps. While moving, a rate of 2 doubles velocities and quadruples accelerations along
        // the same path.
        const Jet s = config.motionRate * warp.at(time);
        Jet33 r;
        std::array<Jet, 3> position;
        // This kind supplies its own rotation matrix and takes the seed directly instead of the
        // drawn parameters.
        if (config.kind == TrajectoryKind::Excitation) {
            const ExcitationMotion e = excitationMotion(s, config.excitation, config.seed);
            r = e.rotation;
            position = e.position;
        } else {
            const Motion m = motion(s);
            r = rotationZyx(m.yaw, m.pitch, m.roll);
            position = m.position;
        }
        Eigen::Matrix3d rv, rd, rdd;
        for (int i = 0; i < 3; ++i) {
            sample.position[i] = position[i].v;
            sample.velocity[i] = position[i].d;
            sample.acceleration[i] = position[i].dd;
            for (int j = 0; j < 3; ++j) {
                rv(i, j) = r[i][j].v;
                rd(i, j) = r[i][j].d;
                rdd(i, j) = r[i][j].dd;
            }
        }
        sample.orientation = Eigen::Quaterniond(rv).normalized();
        // R' = R [w]x and d/dt (R^T R') = R'^T R' + R^T R'', whose first term is symmetric.
        sample.angularVelocity = veeOfSkewPart(rv.transpose() * rd);
        sample.angularAcceleration = veeOfSkewPart(rv.transpose() * rdd);
        return sample;
    }

    double duration() const override { return config.duration; }

    bool isStationary(double time) const override {
        return config.kind == TrajectoryKind::Static || warp.stationary(time);
    }

private:
    Motion motion(const Jet& s) const {
        switch (config.kind) {
            case TrajectoryKind::Walking:
                return walking(s, parameters);
            case TrajectoryKind::FigureEight:
                return figureEight(s, parameters);
            case TrajectoryKind::FastRotation:
                return fastRotation(s, parameters);
            case TrajectoryKind::Vehicle:
                return vehicle(s, parameters);
            case TrajectoryKind::Road:
                return road(s, parameters);
            case TrajectoryKind::Straight:
                return straight(s, parameters);
            // Evaluate handles these two before calling motion; they are listed so that the switch
            // names every kind.
            case TrajectoryKind::Static:
            case TrajectoryKind::Excitation:
                break;
        }
        return {};
    }

    TrajectoryConfig config;
    TimeWarp warp;
    MotionParameters parameters;
};

struct KindName {
    TrajectoryKind kind;
    const char* name;
};
// Used for lookup in both directions. A new kind needs an entry here, a case in motion and its
// name in the error text below.
const KindName kKindNames[] = {
    {TrajectoryKind::Walking, "walking"},
    {TrajectoryKind::FigureEight, "figure-eight"},
    {TrajectoryKind::FastRotation, "fast-rotation"},
    {TrajectoryKind::Vehicle, "vehicle"},
    {TrajectoryKind::Static, "static"},
    {TrajectoryKind::Road, "road"},
    {TrajectoryKind::Excitation, "excitation"},
    {TrajectoryKind::Straight, "straight"},
};

}  // namespace

std::unique_ptr<Trajectory> createTrajectory(const TrajectoryConfig& config) {
    return std::make_unique<TrajectoryImpl>(config);
}

const char* trajectoryKindName(TrajectoryKind kind) {
    for (const KindName& k : kKindNames) {
        if (k.kind == kind)
            return k.name;
    }
    return "unknown";
}

// Matches the exact, case-sensitive name, which must not be null. No return follows the loop, so
// throwError has to leave by throwing.
TrajectoryKind trajectoryKindFromName(const char* name) {
    for (const KindName& k : kKindNames) {
        if (std::strcmp(k.name, name) == 0)
            return k.kind;
    }
    util::throwError(
        "unknown trajectory `%s` (walking, figure-eight, fast-rotation, vehicle, static, road, "
        "excitation, straight)",
        name);
}

}  // namespace sim
