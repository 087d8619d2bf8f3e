// The camera model of a frame: the calibration's intrinsics, overridden by the
// frame's own where given, turned with the image's quarter-turn code, built
// once per camera index (on every frame for the mono inputs, so that
// per-frame intrinsics apply at once) and published to the outputs.

#include <algorithm>

#include <Eigen/LU>

#include "api/internal_api_implementation.hpp"
#include "api/types/camera_impl.hpp"
#include "util/error.hpp"

namespace api {

namespace {

// (fx, fy, px, py) of an image turned by `code` quarter turns.
void rotateIntrinsics(int code, int width, int height, tracker::CameraDefinition& d) {
    // Both coordinates are saved first, because the cases overwrite one before they compute the
    // other from it.
    const double px = d.principalPointX;
    const double py = d.principalPointY;
    switch (code) {
        // Here width and height are those of the turned image. A 640 x 480 camera with its
        // principal point at (300, 200) gives a 480 x 640 image under code 1, and the point moves
        // to (480 - 200, 300) = (280, 300). Code 3 gives (200, 640 - 300) = (200, 340). The focal
        // lengths change places with the axes in both.
        case 1:
            d.principalPointX = width - py;
            d.principalPointY = px;
            std::swap(d.focalLengthX, d.focalLengthY);
            break;
        case 2:
            d.principalPointX = width - px;
            d.principalPointY = height - py;
            break;
        case 3:
            d.principalPointX = py;
            d.principalPointY = height - px;
            std::swap(d.focalLengthX, d.focalLengthY);
            break;
        default:
            break;
    }
}

tavirel::Matrix4x4 rowMajor(const Eigen::Matrix4d& m) {
    tavirel::Matrix4x4 out;
    // Copied by row and column, so the result does not depend on the order in which Eigen stores
    // the matrix.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = m(r, c);
    return out;
}

}  // namespace

tracker::CameraDefinition InternalAPIImplementation::cameraDefinitionForFrame(
    const CameraParameters& given, int width, int height, int cameraIndex) const {
    const CameraCalibration calibrated =
        calibration->getCamera(static_cast<std::size_t>(cameraIndex));
    const tracker::CameraDefinition& k = calibrated.intrinsics;
    tracker::CameraDefinition d;
    // A negative value counts as not given and falls back to the calibration; 0.0 counts as given.
    d.focalLengthX = given.focalLengthX < 0.0 ? k.focalLengthX : given.focalLengthX;
    d.focalLengthY = given.focalLengthY < 0.0 ? k.focalLengthY : given.focalLengthY;
    d.principalPointX = given.principalPointX < 0.0 ? k.principalPointX : given.principalPointX;
    d.principalPointY = given.principalPointY < 0.0 ? k.principalPointY : given.principalPointY;
    // A principal point missing from both sources is put at half the size, (320, 240) for 640 x
    // 480. Focal lengths have no such default and end in the error below.
    if (d.principalPointX < 0.0)
        d.principalPointX = width / 2.0;
    if (d.principalPointY < 0.0)
        d.principalPointY = height / 2.0;
    if (d.focalLengthX < 0.0 || d.focalLengthY < 0.0)
        util::throwError("No focal lengths found. Please provide values in calibration.json.");
    const std::vector<int>& rotations = debug.parameters.tracker.cameraImageRotations;
    // A −1 in first place, like an empty list, turns the rotation off for all cameras. A camera
    // beyond the end of the list is left unturned too.
    if (!rotations.empty() && rotations.front() != -1 &&
        static_cast<std::size_t>(cameraIndex) < rotations.size())
        rotateIntrinsics(rotations[static_cast<std::size_t>(cameraIndex)], width, height, d);
    d.model = k.model;
    d.distortionCoefficients = k.distortionCoefficients;
    return d;
}

std::shared_ptr<const tracker::Camera> InternalAPIImplementation::cameraForFrame(
    int cameraIndex, tracker::CameraDefinition definition, int width, int height, bool rebuild) {
    const std::size_t i = static_cast<std::size_t>(cameraIndex);
    if (cameraCache.size() <= i) {
        cameraCache.resize(i + 1);
        cameraMatrices.resize(i + 1, Eigen::Matrix4d::Zero());
    }
    if (debug.parameters.tracker.undistort && rectifiedCameras.size() <= i)
        rectifiedCameras.resize(i + 1);
    // The cached model wins over the definition and size just passed in; a change in either takes
    // effect only with `rebuild`.
    if (cameraCache[i] && !rebuild)
        return cameraCache[i]->getModel();
    definition.fieldOfView = debug.parameters.tracker.fieldOfView;
    std::shared_ptr<const tracker::Camera> model = tracker::buildCamera(definition, width, height);
    cameraCache[i] = std::make_shared<CameraImpl>(model);
    // The inverse leads from camera to IMU coordinates and imuToOutput from there to the output,
    // so the product maps camera points to output coordinates.
    cameraMatrices[i] = debug.parameters.imuToOutput * calibration->getExtrinsics(i).inverse();
    publishCameras();
    return model;
}

// A camera's first shape only becomes pending; keepFrameShapes makes it binding. A channel count
// of 0 marks a camera without a kept shape. Once 640 x 480 with 3 channels is kept, a 320 x 240
// frame throws.
void InternalAPIImplementation::checkFrameShape(std::size_t cameraIndex, int width, int height,
                                                int channels) {
    if (frameShapes.size() <= cameraIndex) {
        frameShapes.resize(cameraIndex + 1);
        pendingFrameShapes.resize(cameraIndex + 1);
    }
    // Every input checks its first camera first: what an earlier input that
    // failed left pending is forgotten.
    if (cameraIndex == 0)
        std::fill(pendingFrameShapes.begin(), pendingFrameShapes.end(), FrameShape());
    const FrameShape& shape = frameShapes[cameraIndex];
    if (shape.channels == 0) {
        pendingFrameShapes[cameraIndex] = {width, height, channels};
        return;
    }
    if (shape.width == width && shape.height == height && shape.channels == channels)
        return;
    util::throwError(
        "Frame of camera %zu has %d x %d pixels of %d channels, but the camera's frames have %d "
        "x %d pixels of %d channels; the frame is dropped.",
        cameraIndex, width, height, channels, shape.width, shape.height, shape.channels);
}

// A shape already kept is not overwritten. Both lists are resized together in checkFrameShape, so
// one index fits both.
void InternalAPIImplementation::keepFrameShapes() {
    for (std::size_t i = 0; i < pendingFrameShapes.size(); ++i) {
        if (frameShapes[i].channels == 0)
            frameShapes[i] = pendingFrameShapes[i];
        pendingFrameShapes[i] = FrameShape();
    }
}

// Builds a new list each time instead of changing the one handed out before.
void InternalAPIImplementation::publishCameras() {
    auto list = std::make_shared<OutputFunction::CameraList>();
    for (std::size_t i = 0; i < cameraCache.size(); ++i) {
        list->cameras.push_back(cameraCache[i]);
        list->cameraToOutput.push_back(rowMajor(cameraMatrices[i]));
    }
    outputFunction->setCameraList(std::move(list));
}

tracker::Image::Transforms InternalAPIImplementation::extrinsics() const {
    return calibration->getAllExtrinsics();
}

}  // namespace api
