#include "odometry/pipeline/session.hpp"

// Kept apart from the session so that binaries which bring their own tracker
// control do not need the image tracker.

namespace odometry {

std::unique_ptr<BackEnd> BackEnd::create(const Parameters& parameters,
                                         api::OutputProcessor* outputProcessor) {
    return createSession(parameters, outputProcessor, &TrackerControl::create);
}

BackEndFactory BackEnd::factory() {
    return sessionFactory(&TrackerControl::create);
}

}  // namespace odometry
