/*
 * Places a camera of a VIO output at the fused global position, relative to an origin the caller
 * picks, and converts between accuracies and covariances.
 */
#include "api/gnss_vio_output.hpp"

#include <cmath>

#include "api/types/camera_impl.hpp"
#include "parameters/json_helpers.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/geodesy.hpp"

namespace api {

tavirel::CameraPose GnssVioOutputImpl::getEnuCameraPose(
    int cameraId, const tavirel::WgsCoordinates& origin) const {
    // Locking the weak pointer keeps the output, and the references taken from it below, alive
    // until the return.
    const std::shared_ptr<const InternalAPI::Output> output = vioOutput.lock();
    util::check(static_cast<bool>(output), util::kCheckGnssOutputReleased);
    // A negative cameraId becomes a huge index, which the bounds check of util::at refuses.
    const std::size_t index = static_cast<std::size_t>(cameraId);
    const std::shared_ptr<const tavirel::Camera>& camera = util::at(output->cameras, index);
    const tavirel::Matrix4x4& cameraToOutput = util::at(output->cameraToOutput, index);

    const Eigen::Vector3d enu =
        util::wgsToEnuRelative({coordinates.latitude, coordinates.longitude, coordinates.altitude},
                               {origin.latitude, origin.longitude, origin.altitude});
    const tavirel::Pose pose = {output->pose.time, toVector3d(enu), orientation};
    return makeCameraPose(pose, velocity, angularVelocity, camera, cameraToOutput);
}

Eigen::Matrix3d covarianceFromAccuracy(double horizontalAccuracy, double verticalAccuracy) {
    // Accuracies are squared into variances: 2 and 3 give diag(4, 4, 9).
    const double h2 = horizontalAccuracy * horizontalAccuracy;
    return Eigen::Vector3d(h2, h2, verticalAccuracy * verticalAccuracy).asDiagonal();
}

double accuracyFromCovariance(const Eigen::Matrix3d& covariance) {
    // For diag(4, 4, 9) the norm is √32 ≈ 5.66, so the result is about 2.38.
    return std::sqrt(util::horizontalCovarianceNorm(covariance));
}

}  // namespace api
