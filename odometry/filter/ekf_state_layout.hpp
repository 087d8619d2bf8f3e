#ifndef TAVIREL_ODOMETRY_FILTER_EKF_STATE_LAYOUT_HPP
#define TAVIREL_ODOMETRY_FILTER_EKF_STATE_LAYOUT_HPP

// Where each block of the filter state starts. One layout is fixed per filter
// from the parameters and never changes; everything that addresses filter
// state entries goes through it.
//
// The state is POS (3), VEL (3), ORI (4, w first), BGA (3), BAA (3), the
// optional BAT (3) and SFT (1), then `camPoseCount` trail poses of 7 entries
// (position, quaternion; pose 0 is the newest), then `statePointCount` 3-D
// points. Pose index -1 names the current pose (POS and ORI).

#include <array>
#include <cstdint>

#include "parameters/parameters.hpp"

namespace odometry {

enum class EkfVariable : int {
    POS = 0,  // position of the device in the world frame
    VEL = 1,  // velocity in the world frame
    ORI = 2,  // orientation quaternion w, x, y, z (world to device)
    BGA = 3,  // gyroscope bias
    BAA = 4,  // accelerometer bias
    BAT = 5,  // per-axis accelerometer scale (optional)
    SFT = 6,  // camera-IMU time shift (optional)
    CAM = 7,  // start of the camera-pose trail
};

constexpr int kEkfVariableCount = 8;

// Three-letter names of the blocks, indexed by the enumerator's value.
extern const std::array<const char*, kEkfVariableCount> ekfVariableNames;

struct EkfStateLayout {
    explicit EkfStateLayout(const Parameters& parameters);

    // Offset of a block, -1 for an absent block. Any value outside the
    // enumeration prints "Tavirel ERROR: Invalid EkfVariable for index()" to
    // standard error and gives -1.
    int index(EkfVariable variable) const;
    // cam + 7 camPoseCount + 3 statePointCount.
    std::int64_t stateDim() const;
    // `pos` / `ori` for pose -1, else the trail pose's entries. The index is not
    // checked against camPoseCount.
    int camPositionIndex(int poseIndex) const;
    int camOrientationIndex(int poseIndex) const;

    std::int32_t pos = 0;
    std::int32_t vel = 3;
    std::int32_t ori = 6;
    std::int32_t bga = 10;
    std::int32_t baa = 13;
    std::int32_t bat = -1;
    std::int32_t sft = -1;
    std::int32_t cam = 16;
    std::int64_t camPoseCount = 0;
    std::int64_t statePointCount = 0;
};

}  // namespace odometry

#endif
