#ifndef TAVIREL_API_GNSS_VIO_OUTPUT_HPP
#define TAVIREL_API_GNSS_VIO_OUTPUT_HPP

// The global (GNSS-fused) pose attached to a VIO output, and the conversions
// between GNSS accuracies and covariances. Filled once by the output function
// before its VIO output is handed over, then only read (any thread).

#include <memory>

#include <Eigen/Core>

#include "api/internal_api.hpp"
#include "tavirel/vio_output.hpp"

namespace api {

class GnssVioOutputImpl : public tavirel::GnssVioOutput {
public:
    // Camera `cameraId` of the VIO output, placed at this global pose in the
    // ENU frame at `origin`. Fails the internal check
    // util::kCheckGnssOutputReleased once the VIO output is gone, and with
    // "invalid vector subscript" for a camera the output does not have.
    tavirel::CameraPose getEnuCameraPose(int cameraId,
                                         const tavirel::WgsCoordinates& origin) const override;

    // The output this global pose belongs to; not kept alive by it.
    std::weak_ptr<const InternalAPI::Output> vioOutput;
};

// diag(h², h², v²).
Eigen::Matrix3d covarianceFromAccuracy(double horizontalAccuracy, double verticalAccuracy);
// (C₀₀² + C₀₁² + C₁₀² + C₁₁²)^(1/4): one accuracy of the horizontal part. Not
// the inverse of covarianceFromAccuracy: diag(h², h², ·) gives 2^(1/4)·h.
double accuracyFromCovariance(const Eigen::Matrix3d& covariance);

}  // namespace api

#endif
