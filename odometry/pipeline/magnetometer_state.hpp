#ifndef TAVIREL_ODOMETRY_PIPELINE_MAGNETOMETER_STATE_HPP
#define TAVIREL_ODOMETRY_PIPELINE_MAGNETOMETER_STATE_HPP

// Turns magnetometer samples into heading measurements of the filter: the
// reading corrected by the inverse of the magnetometer calibration matrix, a
// declination from the world magnetic field given with the sample (or from
// `magneticDeclinationDegrees` when there is none), the trail pose nearest
// the sample, and a measurement variance that shrinks with the sample rate.
//
// Owned by the filter session and rebuilt with it; processing thread only.

#include <memory>

#include <Eigen/Core>

#include "odometry/pipeline/synced_sample.hpp"

namespace odometry {

class CameraTrail;
class DebugAPI;
class EKF;
struct Parameters;

class MagnetometerState {
public:
    // `parameters` must outlive the state. Refuses a calibration matrix that
    // cannot be inverted (singular or not finite).
    static std::unique_ptr<MagnetometerState> create(const Parameters& parameters);

    virtual ~MagnetometerState() = default;
    // The corrected field, the declination in degrees and the trail index of
    // the sample. Warns once per state when the declination is exactly 0.
    virtual void calibrate(Eigen::Vector3d& field, double& declinationDegrees, int& trailIndex,
                           const MagnetometerSample& sample, const CameraTrail& trail) = 0;
    virtual void update(const MagnetometerSample& sample, EKF& ekf, const CameraTrail& trail) = 0;
    virtual bool getStatusFlag() const = 0;
    // Not owned; null for none.
    virtual void setDebugAPI(DebugAPI* debugAPI) = 0;
};

}  // namespace odometry

#endif
