#ifndef TAVIREL_SLAM_CALIBRATION_VALIDATOR_HPP
#define TAVIREL_SLAM_CALIBRATION_VALIDATOR_HPP

// Turns the camera extrinsics that bundle adjustment refines online into a
// validated calibration. During a run it takes snapshots of the map whenever
// the data are good enough (the device moves, every camera sees enough
// features that other cameras see too); at the end it ranks the snapshots by
// how consistent their camera orientations are, keeps the most consistent
// ones, combines them into one set of camera poses and writes the engine's
// calibration JSON with each camera's "imuToCamera" replaced and a
// "calibrationResult" summary added, or a file that records the failure.
//
// Created by the SLAM runner when slam.optimizedCalibrationPath is set; both
// operations run on the runner's thread.

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;

struct CalibrationSnapshot {
    // Entry k: the pose (key-frame body to camera) of the camera with id k.
    std::vector<Eigen::Matrix4d> cameraPoses;
    // Camera id → key-point references of multi-camera observations.
    absl::flat_hash_map<int, std::int64_t> observationCounts;
    // A full copy of the map when the snapshot was taken; made once per ring
    // slot and reused.
    std::shared_ptr<Map> map;
};

class OptimizedCalibrationValidator {
public:
    virtual ~OptimizedCalibrationValidator();
    // Call after every map optimisation that succeeded.
    virtual void addSnapshot(const Map& map) = 0;
    // Writes the result file; true when a SUCCESS result was written.
    virtual bool finish() = 0;
};

std::unique_ptr<OptimizedCalibrationValidator> createOptimizedCalibrationValidator(
    const odometry::Parameters& parameters);

}  // namespace slam

#endif
