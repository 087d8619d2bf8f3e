#ifndef TAVIREL_SLAM_OPTIMIZATION_TWO_STATE_BLOCKS_HPP
#define TAVIREL_SLAM_OPTIMIZATION_TWO_STATE_BLOCKS_HPP

// The six parameter blocks of a factor between two key-frame states A and B:
// position (3), orientation quaternion (4) and velocity-and-biases (9: velocity,
// gyroscope bias, accelerometer bias) of each, in that order.

#include <array>

namespace slam {
namespace optimization {

struct TwoStateBlocks {
    double* positionA = nullptr;
    double* orientationA = nullptr;
    double* velocityBiasA = nullptr;
    double* positionB = nullptr;
    double* orientationB = nullptr;
    double* velocityBiasB = nullptr;

    static constexpr std::array<int, 6> kBlockSizes{{3, 4, 9, 3, 4, 9}};

    std::array<double*, 6> parameterBlocks() const {
        return {{positionA, orientationA, velocityBiasA, positionB, orientationB, velocityBiasB}};
    }
};

}  // namespace optimization
}  // namespace slam

#endif
