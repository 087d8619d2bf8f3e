#include "slam/slam.hpp"

namespace slam {

std::unique_ptr<Slam> createSlam(const odometry::Parameters&, api::OutputProcessor*) {
    return nullptr;
}

}  // namespace slam
