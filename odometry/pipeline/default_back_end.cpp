#include "odometry/pipeline/default_back_end.hpp"

#include "util/error.hpp"

namespace odometry {

namespace {

[[noreturn]] void noBackEnd() {
    util::throwError(
        "No odometry back end is available in this build; only recording-only engines can be "
        "made.");
}

}  // namespace

BackEndFactory defaultBackEndFactory() {
    BackEndFactory factory;
    factory.create = [](const Parameters&, api::OutputProcessor*) -> std::unique_ptr<BackEnd> {
        noBackEnd();
    };
    factory.createFrom = [](const Parameters&, std::unique_ptr<BackEnd>,
                            bool) -> std::unique_ptr<BackEnd> { noBackEnd(); };
    return factory;
}

}  // namespace odometry
