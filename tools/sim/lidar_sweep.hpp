#ifndef TAVIREL_TOOLS_SIM_LIDAR_SWEEP_HPP
#define TAVIREL_TOOLS_SIM_LIDAR_SWEEP_HPP

// Simulated lidar sweeps over a scene with known geometry, for each lidar
// model the engine reads, laid out as the model's driver delivers them:
//   0 Livox MID-70: a non-repeating rosette over a 70.4 degree cone along x;
//   1 Ouster OS0-64: 64 rings over +-45 degrees, 1024 columns, column by column;
//   2 Hesai PandarXT-32: 2000 columns of 32 rings (-16 to +15 degrees),
//     point index 32 x column + ring;
//   3, 4 RoboSense M1 (and its XYZIRT form): a 120 x 25 degree raster along x,
//     scanned back and forth.
// Each point carries its own time over the sweep; the sensor moves along the
// trajectory while it scans, so the points of a moving sweep are seen from
// many poses. Range noise and missed returns (invalid points) are seeded.

#include <cstdint>
#include <vector>

#include <Eigen/Geometry>

#include "tools/sim/scene.hpp"
#include "tools/sim/trajectory.hpp"
#include "util/lidar_sample.hpp"

namespace sim {

struct LidarSweepConfig {
    int model = 2;
    double startTime = 0.0;
    double duration = 0.1;  // seconds from the first to the last point
    double rangeNoise = 0.0;
    double dropout = 0.0;  // probability of a missed return
    double maxRange = 60.0;
    std::uint64_t seed = 1;
};

struct LidarSweep {
    util::LidarSample sample;
    // The true surface point of each valid return, world coordinates.
    std::vector<Eigen::Vector3d> worldPoints;
};

// One beam of a scan pattern: its unit direction in the lidar frame and its
// time as a fraction of the sweep.
struct LidarBeam {
    Eigen::Vector3d direction = Eigen::Vector3d::UnitX();
    double timeFraction = 0.0;
};

// The beams of a model in the order its points are listed.
std::vector<LidarBeam> lidarScanPattern(int model);

// `imuToLidar` maps IMU coordinates to lidar coordinates (the calibration's
// transform). Every beam gets a point: invalid where nothing is hit within
// range or the return is missed.
LidarSweep simulateLidarSweep(const Scene& scene, const Trajectory& trajectory,
                              const Eigen::Isometry3d& imuToLidar, const LidarSweepConfig& config);

// Distance from a world point to the nearest face of the scene.
double distanceToScene(const Scene& scene, const Eigen::Vector3d& point);

}  // namespace sim

#endif
