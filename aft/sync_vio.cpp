#include "aft/sync_vio.hpp"

namespace aft {

std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters&, api::OutputProcessor*,
                                             odometry::DebugAPI*) {
    return nullptr;
}

}  // namespace aft
