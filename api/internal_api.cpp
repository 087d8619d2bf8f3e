#include "api/internal_api.hpp"

#include <Eigen/Geometry>

#include "api/output_json.hpp"
#include "parameters/json_helpers.hpp"
#include "util/error.hpp"

namespace api {

tavirel::CameraPose InternalAPI::Output::getCameraPose(int cameraId) const {
    const std::size_t index = static_cast<std::size_t>(cameraId);
    const std::shared_ptr<const tavirel::Camera>& camera = util::at(cameras, index);
    const tavirel::Matrix4x4& cameraToOutputMatrix = util::at(cameraToOutput, index);

    const Eigen::Matrix4d cameraToWorld =
        fromArray4x4(pose.asMatrix()) * fromArray4x4(cameraToOutputMatrix);
    tavirel::CameraPose cameraPose;
    cameraPose.pose = tavirel::Pose::fromMatrix(pose.time, toArray4x4(cameraToWorld));
    cameraPose.camera = camera;
    const Eigen::Vector3d leverArm =
        fromVector3d(cameraPose.pose.position) - fromVector3d(pose.position);
    cameraPose.velocity =
        toVector3d(fromVector3d(velocity) + fromVector3d(angularVelocity).cross(leverArm));
    return cameraPose;
}

std::string InternalAPI::Output::asJson() const {
    return outputToJson(*this);
}

}  // namespace api
