/*
 * Puts the SLAM factory into session options and binds them to the tracker control's creator,
 * giving one back-end factory.
 */
#include "odometry/pipeline/default_back_end.hpp"

#include <utility>

#include "odometry/pipeline/session.hpp"

namespace odometry {

BackEndFactory defaultBackEndFactory(SlamFactory slamFactory) {
    SessionOptions options;
    options.slamFactory = std::move(slamFactory);
    return sessionFactory(&TrackerControl::create, options);
}

}  // namespace odometry
