/*
 * Derives a camera's pose and a JSON text from a filled output record on demand, without changing
 * it.
 */
#include "api/internal_api.hpp"

#include "api/output_json.hpp"
#include "api/types/camera_impl.hpp"
#include "util/error.hpp"

namespace api {

tavirel::CameraPose InternalAPI::Output::getCameraPose(int cameraId) const {
    // A negative id wraps to a huge index, so the bounds check in util::at refuses it too.
    const std::size_t index = static_cast<std::size_t>(cameraId);
    const std::shared_ptr<const tavirel::Camera>& camera = util::at(cameras, index);
    return makeCameraPose(pose, velocity, angularVelocity, camera, util::at(cameraToOutput, index));
}

std::string InternalAPI::Output::asJson() const {
    return outputToJson(*this);
}

}  // namespace api
