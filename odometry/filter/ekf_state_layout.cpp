/*
 * Computes where the blocks of the filter state begin and turns block names and pose numbers into
 * offsets. The constructor settles the optional blocks and the start of the trail, and the other
 * methods just read these values. Trail poses are then found in steps of 7 entries from `cam`,
 * with the quaternion 3 entries after the position.
 */
#include "odometry/filter/ekf_state_layout.hpp"

#include <cstdio>

namespace odometry {

const std::array<const char*, kEkfVariableCount> ekfVariableNames = {
    {"POS", "VEL", "ORI", "BGA", "BAA", "BAT", "SFT", "CAM"}};

EkfStateLayout::EkfStateLayout(const Parameters& parameters) {
    const ParametersOdometry& o = parameters.odometry;
    // A NaN standard deviation compares false and gives no BAT block.
    const bool hasBat = o.accelerometerTransformStd > 0.0;
    const bool hasSft = o.estimateCameraTimeShift;
    bat = hasBat ? 16 : -1;
    sft = hasSft ? (hasBat ? 19 : 16) : -1;
    // The trail follows whichever optional blocks exist: 16 with none, 17 with SFT alone, 19 with
    // BAT alone, and 20 with both, where SFT sits at 19.
    cam = 16 + (hasBat ? 3 : 0) + (hasSft ? 1 : 0);
    camPoseCount = o.cameraTrailLength;
    statePointCount = o.statePointCount;
}

int EkfStateLayout::index(EkfVariable variable) const {
    switch (variable) {
        case EkfVariable::POS:
            return pos;
        case EkfVariable::VEL:
            return vel;
        case EkfVariable::ORI:
            return ori;
        case EkfVariable::BGA:
            return bga;
        case EkfVariable::BAA:
            return baa;
        case EkfVariable::BAT:
            return bat;
        case EkfVariable::SFT:
            return sft;
        case EkfVariable::CAM:
            return cam;
    }
    std::fputs("Tavirel ERROR: Invalid EkfVariable for index()\n", stderr);
    return -1;
}

std::int64_t EkfStateLayout::stateDim() const {
    return 7 * camPoseCount + 3 * statePointCount + cam;
}

int EkfStateLayout::camPositionIndex(int poseIndex) const {
    return poseIndex == -1 ? pos : cam + 7 * poseIndex;
}

int EkfStateLayout::camOrientationIndex(int poseIndex) const {
    return poseIndex == -1 ? ori : cam + 7 * poseIndex + 3;
}

}  // namespace odometry
