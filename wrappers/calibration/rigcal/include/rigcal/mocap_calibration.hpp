#ifndef TAVIREL_RIGCAL_MOCAP_CALIBRATION_HPP
#define TAVIREL_RIGCAL_MOCAP_CALIBRATION_HPP

// The motion-capture alignment the camera–IMU phase carries in its parameter
// vector. No residual reaches it, so it keeps the values it is created with;
// it is reported beside the calibration. A plain value, owned by the spline
// optimisation.

#include <cstdint>

#include "rigcal/se3.hpp"

namespace rigcal {

template <typename Scalar>
struct MocapCalibration {
    SE3 T_moc_w;   // world (target) → motion-capture frame
    SE3 T_i_mark;  // marker → IMU
    std::int64_t mocap_time_offset_ns = 0;
    std::int64_t mocap_to_imu_offset_ns = 0;
};

}  // namespace rigcal

#endif
