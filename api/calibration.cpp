/*
 * Builds the calibration an engine works with from the parsed cameras and one image scale per
 * camera. The constructor does all the work: it adjusts each camera's extrinsics and intrinsics
 * and fills three lists that share the camera index, which the getters then only read. It also
 * writes to the caller's parameters, averaging the camera time shifts and, if asked for, setting
 * the output pose to the first camera.
 */
#include "api/calibration.hpp"

#include "util/error.hpp"
#include "util/warning.hpp"

namespace api {

namespace {

// Rotation of the camera frame about its optical axis for a quarter-turn code;
// identity for codes other than 1 to 3.
Eigen::Matrix4d imageRotation(int code) {
    // Eigen fills the block row by row, so code 1 takes the direction (1, 0) to (0, 1), code 2 to
    // (−1, 0) and code 3 to (0, −1).
    Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
    switch (code) {
        case 1:
            r.topLeftCorner<2, 2>() << 0, -1, 1, 0;
            break;
        case 2:
            r.topLeftCorner<2, 2>() << -1, 0, 0, -1;
            break;
        case 3:
            r.topLeftCorner<2, 2>() << 0, 1, -1, 0;
            break;
        default:
            break;
    }
    return r;
}

// Refuses a value that is not positive (NaN included) as calibrated, and also
// after scaling, so that a zero scale factor cannot slip through.
void scaleIntrinsic(double& value, double scale, std::size_t camera, const char* name) {
    // Both products are tested before the value changes. A focal length of 600 with scale 0 passes
    // the first round and fails the second, and the message then reports 0.
    for (const double v : {value, value * scale}) {
        if (!(v > 0.0))
            util::throwError("Camera %ld has invalid %s (%f)", static_cast<long>(camera), name, v);
    }
    value *= scale;
}

class CalibrationImpl : public Calibration {
public:
    CalibrationImpl(const std::vector<CameraCalibration>& input, const std::vector<double>& scales,
                    odometry::Parameters& parameters) {
        odometry::ParametersOdometry& o = parameters.odometry;
        if (o.secondCameraTimeShift != 0.0) {
            if (o.cameraTimeShift == 0.0)
                util::warn("Time shift provided only for second camera.");
            // The second shift is not cleared, so a second calibration made from the same
            // parameters would average again: shifts of 0.02 and 0.04 give 0.03, then 0.035.
            o.cameraTimeShift = (o.cameraTimeShift + o.secondCameraTimeShift) / 2.0;
        }
        const std::vector<int>& rotations = parameters.tracker.cameraImageRotations;
        // A first entry of −1 turns rotation off for all cameras, whatever the later entries are.
        const bool rotate = !rotations.empty() && rotations.front() != -1;
        for (std::size_t i = 0; i < input.size(); ++i) {
            CameraCalibration camera = input[i];
            // Taken before the image rotation below, so the output pose refers to the camera frame
            // as calibrated.
            if (i == 0 && o.outputFirstCameraPose)
                parameters.imuToOutput = camera.imuToCamera;
            // Multiplied from the left, the rotation acts after the IMU-to-camera transform, in
            // camera coordinates. Cameras beyond the end of the list keep their extrinsics.
            if (rotate && i < rotations.size())
                camera.imuToCamera = imageRotation(rotations[i]) * camera.imuToCamera;
            const double scale = util::at(scales, i);
            // A reference into the local copy: scaling leaves the caller's cameras alone but
            // reaches the entry stored below. The camera's imageWidth is not scaled with it.
            tracker::CameraDefinition& d = camera.intrinsics;
            scaleIntrinsic(d.focalLengthX, scale, i, "focalLengthX");
            scaleIntrinsic(d.focalLengthY, scale, i, "focalLengthY");
            scaleIntrinsic(d.principalPointX, scale, i, "principalPointX");
            scaleIntrinsic(d.principalPointY, scale, i, "principalPointY");
            extrinsics.push_back(camera.imuToCamera);
            rollingShutters.push_back(
                {camera.shutterRollTimeSeconds, camera.rollingShutterLeftToRight});
            // Moved last, because the two lists above still read from the camera.
            cameras.push_back(std::move(camera));
        }
    }

    // The reference stays valid as long as the calibration does, since the lists do not change
    // after construction.
    const Eigen::Matrix4d& getExtrinsics(std::size_t index) const override {
        if (index >= extrinsics.size()) {
            util::throwError("Cannot get extrinsics %zu, calibration only has %zu cameras.", index,
                             extrinsics.size());
        }
        return extrinsics[index];
    }

    const std::vector<Eigen::Matrix4d>& getAllExtrinsics() const override { return extrinsics; }

    const std::vector<tracker::RollingShutter>& getRollingShutterSettings() const override {
        return rollingShutters;
    }

    CameraCalibration getCamera(std::size_t index) const override {
        if (index >= cameras.size()) {
            util::throwError("Cannot get camera %zu, calibration only has %zu cameras.", index,
                             cameras.size());
        }
        return cameras[index];
    }

private:
    std::vector<Eigen::Matrix4d> extrinsics;
    std::vector<tracker::RollingShutter> rollingShutters;
    std::vector<CameraCalibration> cameras;
};

}  // namespace

std::unique_ptr<Calibration> Calibration::create(const std::vector<CameraCalibration>& cameras,
                                                 const std::vector<double>& scales,
                                                 odometry::Parameters& parameters) {
    return std::make_unique<CalibrationImpl>(cameras, scales, parameters);
}

}  // namespace api
