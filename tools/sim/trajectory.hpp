#ifndef TAVIREL_TOOLS_SIM_TRAJECTORY_HPP
#define TAVIREL_TOOLS_SIM_TRAJECTORY_HPP

// Smooth device trajectories with exact derivatives, the ground truth of every
// simulated sequence.
//
// Frames and units: the world frame is z-up (gravity along -z), metres and
// seconds. The trajectory moves the IMU frame; at zero angles the IMU axes are
// x forward, y left, z up, so a level device at rest measures a specific force
// of (0, 0, +g). Positions, velocities and accelerations are of the IMU origin in
// world coordinates; angular velocity and acceleration are in IMU coordinates.
// `orientation` rotates IMU coordinates into world coordinates; the engine's
// own quaternion (w first, world to IMU) is its conjugate, see
// engineQuaternion().

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

namespace sim {

struct TrajectorySample {
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();               // world, m
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();               // world, m/s
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();           // world, m/s^2
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // IMU to world
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();        // IMU frame, rad/s
    Eigen::Vector3d angularAcceleration = Eigen::Vector3d::Zero();    // IMU frame, rad/s^2

    // The IMU-to-world transform.
    Eigen::Isometry3d worldFromImu() const;
};

// (w, x, y, z) of the world-to-IMU rotation: the orientation convention of the
// engine's filter state.
Eigen::Vector4d engineQuaternion(const TrajectorySample& sample);

enum class TrajectoryKind {
    Walking,       // hand-held walking loop around the room at about 1.1 m/s
    FigureEight,   // figure-eight in a vertical plane facing a wall, all axes excited
    FastRotation,  // hand-held turning with yaw rates above 200 deg/s
    Vehicle,       // ground-vehicle loop: heading along the velocity, low camera
    Static,        // the fixed pose `staticPose`, for tests
    Road,  // car on a 45 x 29 m road loop at 2.5 to 6.5 m/s, camera 1.4 m up: little excitation
    // Hand-held in front of a calibration board (`excitation`): seeded sums of
    // sinusoids in all six degrees of freedom, 0.7 to 1.3 m away, up to about
    // 50 degrees off the board's normal, angular rates near 1 rad/s and
    // accelerations near 3 m/s^2 on every axis.
    Excitation,
    // Hand-held walk along a straight line through the outdoor block at about
    // 1.1 m/s, facing the way it goes, never coming back: about 55 m in 50 s.
    Straight,
};

// What the excitation motion moves about: the IMU looks along -normal at the
// target from `distance` metres, with its z axis towards `up`.
struct ExcitationConfig {
    Eigen::Vector3d target{0.0, 2.0, 1.3};
    Eigen::Vector3d normal{0.0, -1.0, 0.0};
    Eigen::Vector3d up{0.0, 0.0, 1.0};
    double distance = 1.0;
};

// A period of exact rest: no motion at all from `start` for `length` seconds.
struct StationaryPeriod {
    double start = 0.0;
    double length = 0.0;
};

struct TrajectoryConfig {
    TrajectoryKind kind = TrajectoryKind::Walking;
    double duration = 10.0;  // seconds; the trajectory can be evaluated beyond it
    // Motion slows to rest over `rampTime` before each period and speeds up over
    // `rampTime` after it (smooth in acceleration). Periods must be at least
    // 2 rampTime apart. A period starting at or before 0 also covers all t < 0.
    std::vector<StationaryPeriod> stationaryPeriods = {{0.0, 1.5}};
    double rampTime = 0.8;
    // Varies phases and amplitudes slightly; the same seed gives the same path.
    std::uint64_t seed = 1;
    // Speed of the motion: the path is the same, run through this many times
    // faster (velocities scale with it, accelerations with its square).
    double motionRate = 1.0;
    Eigen::Isometry3d staticPose = Eigen::Isometry3d::Identity();  // IMU to world
    ExcitationConfig excitation;
};

// Rest at the start and in the middle of a sequence of the given duration.
std::vector<StationaryPeriod> standardStationaryPeriods(double duration, double length = 1.5);

// A device trajectory. Immutable after creation and safe to evaluate from any
// thread.
class Trajectory {
public:
    virtual ~Trajectory() = default;
    virtual TrajectorySample evaluate(double time) const = 0;
    virtual double duration() const = 0;
    // True inside a stationary period (where the device does not move at all).
    virtual bool isStationary(double time) const = 0;
};

// Throws (engine error form) when the stationary periods overlap their ramps.
std::unique_ptr<Trajectory> createTrajectory(const TrajectoryConfig& config);

const char* trajectoryKindName(TrajectoryKind kind);
// Accepts the names "walking", "figure-eight", "fast-rotation", "vehicle",
// "static", "road", "excitation"; throws otherwise.
TrajectoryKind trajectoryKindFromName(const char* name);

}  // namespace sim

#endif
