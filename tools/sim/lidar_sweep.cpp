/*
 * Simulates one lidar sweep by casting a scan pattern's beams into a scene from a moving sensor. A
 * model number selects the pattern, a list of directions and time fractions whose order becomes
 * the order of the output points. For each beam the trajectory is evaluated at that beam's own
 * time, the ray is cast in world coordinates, and the noisy range is stored along the beam in the
 * lidar frame. The exact surface points are kept beside the sample, and distanceToScene measures
 * how far any point lies from the scene's faces.
 */
#include "tools/sim/lidar_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/sim/random.hpp"
#include "util/error.hpp"

namespace sim {

namespace {

constexpr double kDegrees = M_PI / 180.0;

// Azimuth turns from x towards y and elevation rises towards z; the result has unit length, and
// zero angles give the x axis.
Eigen::Vector3d fromAngles(double azimuth, double elevation) {
    return Eigen::Vector3d(std::cos(elevation) * std::cos(azimuth),
                           std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
}

// Columns of rings spinning about z once per sweep.
std::vector<LidarBeam> spinning(int rings, int columns, double lowest, double highest) {
    std::vector<LidarBeam> beams;
    beams.reserve(static_cast<std::size_t>(rings) * columns);
    for (int c = 0; c < columns; ++c) {
        // The last column stops one step short of a full turn, so no direction is listed twice.
        const double azimuth = 2.0 * M_PI * c / columns;
        for (int r = 0; r < rings; ++r) {
            // Ring 0 is the lowest and the last ring the highest, which needs at least two rings.
            // For 32 rings from -16 to 15 degrees the step is exactly 1 degree.
            const double elevation = lowest + (highest - lowest) * r / (rings - 1);
            beams.push_back({fromAngles(azimuth, elevation), static_cast<double>(c) / columns});
        }
    }
    return beams;
}

// A rosette: the beam's angle off the x axis swings out and back while the
// plane of the swing turns at an unrelated rate, so the pattern never repeats.
std::vector<LidarBeam> rosette(int count, double halfAngle) {
    std::vector<LidarBeam> beams;
    beams.reserve(count);
    for (int i = 0; i < count; ++i) {
        const double u = static_cast<double>(i) / count;
        // The absolute value keeps the angle between 0 and halfAngle; the first beam looks
        // straight along x.
        const double off = halfAngle * std::abs(std::sin(2.0 * M_PI * 19.7 * u));
        const double turn = 2.0 * M_PI * 3.3 * u;
        const Eigen::Vector3d d(std::cos(off), std::sin(off) * std::cos(turn),
                                std::sin(off) * std::sin(turn));
        beams.push_back({d, u});
    }
    return beams;
}

// Lines of a raster along x, each scanned opposite to the one before.
std::vector<LidarBeam> raster(int lines, int perLine, double width, double height) {
    std::vector<LidarBeam> beams;
    beams.reserve(static_cast<std::size_t>(lines) * perLine);
    for (int l = 0; l < lines; ++l) {
        const double elevation = height * (0.5 - static_cast<double>(l) / (lines - 1));
        for (int k = 0; k < perLine; ++k) {
            const int j = l % 2 == 0 ? k : perLine - 1 - k;
            const double azimuth = width * (static_cast<double>(j) / (perLine - 1) - 0.5);
            beams.push_back({fromAngles(azimuth, elevation),
                             static_cast<double>(l * perLine + k) / (lines * perLine)});
        }
    }
    return beams;
}

// Clamping the in-plane coordinates gives the nearest point of the rectangle, provided the axes
// are perpendicular unit vectors. For a 2 x 1 face, a point in its plane at u = 3, v = 0.5 clamps
// to u = 2, a distance of 1.
double distanceToFace(const SceneFace& face, const Eigen::Vector3d& point) {
    const Eigen::Vector3d d = point - face.origin;
    const double u = std::clamp(d.dot(face.uAxis), 0.0, face.uLength);
    const double v = std::clamp(d.dot(face.vAxis), 0.0, face.vLength);
    return (face.origin + u * face.uAxis + v * face.vAxis - point).norm();
}

}  // namespace

std::vector<LidarBeam> lidarScanPattern(int model) {
    switch (model) {
        case 0:
            return rosette(10000, 35.2 * kDegrees);
        case 1:
            return spinning(64, 1024, -45.0 * kDegrees, 45.0 * kDegrees);
        case 2:
            return spinning(32, 2000, -16.0 * kDegrees, 15.0 * kDegrees);
        case 3:
        case 4:
            return raster(50, 400, 120.0 * kDegrees, 25.0 * kDegrees);
        default:
            util::throwError("No scan pattern for lidar model %d.", model);
    }
}

LidarSweep simulateLidarSweep(const Scene& scene, const Trajectory& trajectory,
                              const Eigen::Isometry3d& imuToLidar, const LidarSweepConfig& config) {
    const std::vector<LidarBeam> beams = lidarScanPattern(config.model);
    Random random(config.seed);
    LidarSweep sweep;
    util::LidarSample& sample = sweep.sample;
    sample.model = config.model;
    sample.time = config.startTime;
    sample.endTime = config.startTime;
    // Point i belongs to beam i. Beams without a return keep their entry, with only the time
    // filled in.
    sample.points.resize(beams.size());
    const Eigen::Isometry3d lidarToImu = imuToLidar.inverse();
    for (std::size_t i = 0; i < beams.size(); ++i) {
        util::LidarSample::Point& point = sample.points[i];
        const double time = config.startTime + beams[i].timeFraction * config.duration;
        point.time = time;
        // Ends at the latest beam time, not at startTime + duration: 2000 columns over 0.1 s end
        // 0.09995 s after the start.
        sample.endTime = std::max(sample.endTime, time);
        const Eigen::Isometry3d worldFromLidar =
            trajectory.evaluate(time).worldFromImu() * lidarToImu;
        const Eigen::Vector3d direction = worldFromLidar.linear() * beams[i].direction;
        SurfaceHit hit;
        // Both numbers are drawn before any beam is skipped, so each beam uses the same draws
        // whatever the scene, range limit or dropout.
        const bool missed = random.uniform() < config.dropout;
        const double noise = config.rangeNoise * random.normal();
        if (missed || !scene.intersect(worldFromLidar.translation(), direction, hit) ||
            hit.distance > config.maxRange)
            continue;
        // Noise shifts the point along its beam only. The range limit above tests the true
        // distance, and worldPoints receives the hit without noise.
        const Eigen::Vector3d local = beams[i].direction * (hit.distance + noise);
        point.x = static_cast<float>(local.x());
        point.y = static_cast<float>(local.y());
        point.z = static_cast<float>(local.z());
        // Cosine of the angle between beam and surface normal, whichever way the normal faces.
        // Grazing beams give 20, and a beam at 45 degrees gives floor(161.4) = 161.
        const double incidence = std::abs(direction.dot(scene.faces()[hit.face].normal));
        point.intensity = static_cast<float>(std::floor(20.0 + 200.0 * incidence));
        point.reflectivity = point.intensity;
        point.valid = true;
        // Holds valid returns only, so its n-th entry matches the n-th valid point, not beam n.
        sweep.worldPoints.push_back(hit.point);
    }
    return sweep;
}

double distanceToScene(const Scene& scene, const Eigen::Vector3d& point) {
    // Stays infinite for a scene without faces.
    double best = std::numeric_limits<double>::infinity();
    for (const SceneFace& face : scene.faces())
        best = std::min(best, distanceToFace(face, point));
    return best;
}

}  // namespace sim
