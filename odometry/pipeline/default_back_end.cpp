#include "odometry/pipeline/default_back_end.hpp"

namespace odometry {

BackEndFactory defaultBackEndFactory() {
    return BackEnd::factory();
}

}  // namespace odometry
