/*
 * Generates camera-calibration motion in front of a board, both as a continuous IMU path and as a
 * set of still camera poses. The path sums three seeded sinusoids for each degree of freedom and
 * builds an orbit about the target, a sway and the device's own rotation in a centre frame, which
 * is then turned into world coordinates. Its dependence on s stays in Jet values throughout.
 * excitationFacing derives the centre frame's inputs from a board, while staticBoardViews draws
 * separate random poses that share nothing with the waves.
 */
#include "tools/sim/excitation.hpp"

#include <cmath>

#include "tools/sim/random.hpp"
#include "util/error.hpp"

namespace sim {

namespace {

using JetMatrix = std::array<std::array<Jet, 3>, 3>;

JetMatrix multiply(const JetMatrix& a, const JetMatrix& b) {
    JetMatrix c;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    }
    return c;
}

// Rz(yaw) Ry(pitch) Rx(roll).
JetMatrix zyx(const Jet& yaw, const Jet& pitch, const Jet& roll) {
    const Jet cz = cos(yaw), sz = sin(yaw), cy = cos(pitch), sy = sin(pitch), cx = cos(roll),
              sx = sin(roll);
    const Jet zero(0.0), one(1.0);
    const JetMatrix rz = {{{cz, -sz, zero}, {sz, cz, zero}, {zero, zero, one}}};
    const JetMatrix ry = {{{cy, zero, sy}, {zero, one, zero}, {-sy, zero, cy}}};
    const JetMatrix rx = {{{one, zero, zero}, {zero, cx, -sx}, {zero, sx, cx}}};
    return multiply(rz, multiply(ry, rx));
}

// One degree of freedom: amplitudes (radians or metres) and angular frequencies
// (rad/s) of its sinusoids, varied by the seed.
struct Axis {
    std::array<double, 3> amplitude;
    std::array<double, 3> frequency;
};

// Orbit yaw and pitch about the target, distance, sideways and vertical sway,
// then the device's own yaw, pitch and roll.
constexpr Axis kAxes[] = {
    {{0.45, 0.24, 0.04}, {1.1, 2.3, 4.1}},    // orbit about the up axis
    {{0.39, 0.21, 0.04}, {1.3, 2.7, 3.7}},    // orbit about the side axis
    {{0.16, 0.07, 0.015}, {2.9, 4.3, 6.1}},   // distance
    {{0.04, 0.015, 0.005}, {3.3, 5.9, 8.3}},  // sideways
    {{0.04, 0.015, 0.005}, {3.1, 5.3, 7.9}},  // vertical
    {{0.05, 0.03, 0.015}, {2.1, 3.9, 6.7}},   // yaw
    {{0.05, 0.03, 0.015}, {2.5, 4.7, 7.1}},   // pitch
    {{0.35, 0.16, 0.05}, {1.3, 2.9, 4.9}},    // roll about the optical axis
};
// Sizes the arrays in Waves. excitationMotion picks axes by fixed index and seededWaves draws in
// table order, so a new row belongs at the end; anywhere else it would shift the meaning and the
// random values of the rows after it.
constexpr int kAxisCount = sizeof(kAxes) / sizeof(kAxes[0]);

struct Waves {
    std::array<std::array<double, 3>, kAxisCount> amplitude;
    std::array<std::array<double, 3>, kAxisCount> frequency;
    std::array<std::array<double, 3>, kAxisCount> phase;
};

// Amplitude, frequency and phase are drawn in this order for each sinusoid, so reordering the
// draws changes the motion of every seed. An amplitude of 0.45 ends up between 0.405 and 0.495.
Waves seededWaves(std::uint64_t seed) {
    Random random(deriveSeed(seed, 71));
    Waves w;
    for (int a = 0; a < kAxisCount; ++a) {
        for (int k = 0; k < 3; ++k) {
            w.amplitude[a][k] = kAxes[a].amplitude[k] * random.uniform(0.9, 1.1);
            w.frequency[a][k] = kAxes[a].frequency[k] * random.uniform(0.9, 1.1);
            w.phase[a][k] = random.uniform(0.0, 2.0 * M_PI);
        }
    }
    return w;
}

// The sum cannot exceed the three amplitudes together. For the distance axis that is 0.245 * 1.1,
// about 0.27, so a config.distance above this keeps the orbit distance positive. Because of the
// phases, the motion does not in general start at the centre pose.
Jet axisValue(const Waves& w, int a, const Jet& s) {
    Jet sum(0.0);
    for (int k = 0; k < 3; ++k)
        sum = sum + w.amplitude[a][k] * sin(w.frequency[a][k] * s + Jet(w.phase[a][k]));
    return sum;
}

}  // namespace

ExcitationMotion excitationMotion(const Jet& s, const ExcitationConfig& config,
                                  std::uint64_t seed) {
    // The waves depend on the seed alone; a trajectory evaluates thousands of
    // times, so keep the last set.
    thread_local std::uint64_t cachedSeed = 0;
    // Tells an empty cache from one filled for seed 0, which cachedSeed alone could not.
    thread_local bool cached = false;
    thread_local Waves waves;
    if (!cached || cachedSeed != seed) {
        waves = seededWaves(seed);
        cachedSeed = seed;
        cached = true;
    }
    // Centre frame: the IMU at the centre pose, x towards the target, z up.
    const Eigen::Vector3d x = -config.normal.normalized();
    // Removes the part of up that lies along x, so up need be neither perpendicular to the normal
    // nor of unit length. If almost nothing remains, no vertical axis can be chosen.
    Eigen::Vector3d z = config.up - config.up.dot(x) * x;
    if (z.norm() < 1e-9)
        util::throwError("excitation up direction is parallel to the board normal");
    z.normalize();
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Matrix3d centre;
    centre << x, y, z;
    const Eigen::Vector3d centrePosition = config.target - config.distance * x;

    const JetMatrix orbit = zyx(axisValue(waves, 0, s), axisValue(waves, 1, s), Jet(0.0));
    const Jet distance = Jet(config.distance) + axisValue(waves, 2, s);
    // Position in the centre frame: back along the orbit's forward axis from the target.
    std::array<Jet, 3> local;
    // The target lies at (config.distance, 0, 0) in this frame, and without any waves local is
    // zero. With a distance of 0.6 and an orbit yaw of 0.1 alone, local is about (0.003, -0.06,
    // 0): the device moves sideways and turns by the same angle, so it still faces the target.
    local[0] = Jet(config.distance) - distance * orbit[0][0];
    local[1] = axisValue(waves, 3, s) - distance * orbit[1][0];
    local[2] = axisValue(waves, 4, s) - distance * orbit[2][0];
    const JetMatrix own =
        zyx(axisValue(waves, 5, s), axisValue(waves, 6, s), axisValue(waves, 7, s));
    // The device's own rotation is applied within the orbit's frame and leaves the position
    // untouched.
    const JetMatrix rotation = multiply(orbit, own);

    ExcitationMotion m;
    for (int i = 0; i < 3; ++i) {
        m.position[i] = Jet(centrePosition[i]);
        for (int k = 0; k < 3; ++k)
            m.position[i] = m.position[i] + centre(i, k) * local[k];
        for (int j = 0; j < 3; ++j) {
            m.rotation[i][j] = Jet(0.0);
            for (int k = 0; k < 3; ++k)
                m.rotation[i][j] = m.rotation[i][j] + centre(i, k) * rotation[k][j];
        }
    }
    return m;
}

// The normal and up are two axes of the board's pose and therefore perpendicular, so the parallel
// check in excitationMotion does not trigger.
ExcitationConfig excitationFacing(const BoardConfig& board, double distance) {
    ExcitationConfig c;
    c.target = board.worldFromBoard * boardCentre(board);
    c.normal = board.worldFromBoard.linear().col(2);
    c.up = board.worldFromBoard.linear().col(1);
    c.distance = distance;
    return c;
}

// Each view is a camera pose in the world, with the image right, image down and viewing directions
// as columns. A count of 0 gives an empty list.
std::vector<Eigen::Isometry3d> staticBoardViews(const BoardConfig& board, int count,
                                                std::uint64_t seed, const StaticViewRange& range) {
    if (count < 0 ||
        !(range.minTilt >= 0.0 && range.maxTilt >= range.minTilt && range.maxTilt < 0.5 * M_PI &&
          range.minDistance > 0.0 && range.maxDistance >= range.minDistance))
        util::throwError("static views need a count, tilts within [0, 90) degrees and distances");
    const BoardPattern pattern(board);
    const BoardRectangle& o = pattern.outline();
    const Eigen::Vector2d middle(0.5 * (o.x0 + o.x1), 0.5 * (o.y0 + o.y1));
    // Half extents of the outline, which scale the aim point: with a half width of 0.2 and an
    // aimSpread of 0.5, the aim stays within 0.1 of the middle along x.
    const Eigen::Vector2d half(0.5 * (o.x1 - o.x0), 0.5 * (o.y1 - o.y0));
    const Eigen::Matrix3d axes = board.worldFromBoard.linear();
    Random random(deriveSeed(seed, 73));
    std::vector<Eigen::Isometry3d> views;
    for (int i = 0; i < count; ++i) {
        const double tilt = random.uniform(range.minTilt, range.maxTilt);
        const double azimuth = random.uniform(0.0, 2.0 * M_PI);
        const double distance = random.uniform(range.minDistance, range.maxDistance);
        const double roll = random.uniform(-range.maxRoll, range.maxRoll);
        const Eigen::Vector2d aim =
            middle + range.aimSpread * Eigen::Vector2d(random.uniform(-1.0, 1.0) * half.x(),
                                                       random.uniform(-1.0, 1.0) * half.y());
        const Eigen::Vector3d target =
            board.worldFromBoard * Eigen::Vector3d(aim.x(), aim.y(), 0.0);
        // Unit vector from the aim point to the camera, tilted from the board's normal. A tilt of
        // 30 degrees at azimuth 0 gives (0.5, 0, 0.87) in board axes, so at distance 0.6 the
        // camera is 0.3 to the side and 0.52 in front.
        const Eigen::Vector3d away =
            axes * Eigen::Vector3d(std::sin(tilt) * std::cos(azimuth),
                                   std::sin(tilt) * std::sin(azimuth), std::cos(tilt));
        const Eigen::Vector3d forward = -away;
        // Image down along the board's -y as far as the view allows, then rolled.
        Eigen::Vector3d down = -axes.col(1) + axes.col(1).dot(forward) * forward;
        // Looking along the board's y axis leaves no such direction, so one perpendicular to the
        // board's x axis is taken.
        if (down.norm() < 1e-6)
            down = axes.col(0).cross(forward);
        down.normalize();
        down = Eigen::AngleAxisd(roll, forward) * down;
        Eigen::Isometry3d view = Eigen::Isometry3d::Identity();
        // Down cross forward gives image right. Both are perpendicular unit vectors, and the roll
        // about forward keeps them so, which makes the three columns a proper rotation.
        view.linear().col(0) = down.cross(forward);
        view.linear().col(1) = down;
        view.linear().col(2) = forward;
        view.translation() = target + distance * away;
        views.push_back(view);
    }
    return views;
}

}  // namespace sim
