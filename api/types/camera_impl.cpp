/*
 * Puts the public camera interface over the tracker's camera models and places such a camera in
 * the world. Calls convert the public types to Eigen, ask the shared model and convert the answer
 * back; the scaled variant also rescales pixels on the way in and out. The base class builds the
 * projection matrix from two virtual calls, intrinsic matrix and image size, so a subclass must
 * keep the two consistent.
 */
#include "api/types/camera_impl.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "parameters/json_helpers.hpp"
#include "tracker/cameras/camera_definition.hpp"
#include "util/error.hpp"

namespace api {

namespace {

tavirel::Matrix3x3 intrinsicMatrix(double fx, double fy, double cx, double cy) {
    tavirel::Matrix3x3 k{};
    k[0] = {fx, 0.0, cx};
    k[1] = {0.0, fy, cy};
    k[2] = {0.0, 0.0, 1.0};
    return k;
}

}  // namespace

// Clip w is the camera-space z, so after the division pixel (u, v) has x = 2u/w − 1 and y = 1 −
// 2v/h: in a 640 × 480 image (0, 0) lands on (−1, 1) and (640, 480) on (1, −1). Depth nearClip
// gives −1 and farClip gives 1. The image sides must be nonzero and the clip distances must
// differ, since the entries divide by them.
tavirel::Matrix4x4 projectionMatrixOpenGL(const tavirel::Matrix3x3& k, int width, int height,
                                          double nearClip, double farClip) {
    const double w = width;
    const double h = height;
    tavirel::Matrix4x4 m{};
    m[0] = {2.0 * k[0][0] / w, 2.0 * k[0][1] / w, 2.0 * k[0][2] / w - 1.0, 0.0};
    m[1] = {0.0, -2.0 * k[1][1] / h, 1.0 - 2.0 * k[1][2] / h, 0.0};
    m[2] = {0.0, 0.0, (farClip + nearClip) / (farClip - nearClip),
            -2.0 * farClip * nearClip / (farClip - nearClip)};
    m[3] = {0.0, 0.0, 1.0, 0.0};
    return m;
}

CameraImpl::CameraImpl(std::shared_ptr<const tracker::Camera> model) : model(std::move(model)) {}

bool CameraImpl::pixelToRay(const tavirel::PixelCoordinates& pixel, tavirel::Vector3d& ray) const {
    // The caller gets this zero ray if the model fails without writing one; `ray` is assigned in
    // either case.
    Eigen::Vector3d out = Eigen::Vector3d::Zero();
    const bool ok = model->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), out);
    ray = toVector3d(out);
    return ok;
}

bool CameraImpl::rayToPixel(const tavirel::Vector3d& ray, tavirel::PixelCoordinates& pixel) const {
    Eigen::Vector2d out(-1.0, -1.0);
    const bool ok = model->rayToPixel(fromVector3d(ray), out);
    pixel = {static_cast<float>(out.x()), static_cast<float>(out.y())};
    return ok;
}

tavirel::Matrix3x3 CameraImpl::getIntrinsicMatrix() const {
    const tracker::CameraDefinition d = model->getParameters();
    return intrinsicMatrix(d.focalLengthX, d.focalLengthY, d.principalPointX, d.principalPointY);
}

tavirel::Matrix4x4 CameraImpl::getProjectionMatrixOpenGL(double nearClip, double farClip) const {
    int width = 0;
    int height = 0;
    // For a scaled camera the size and the intrinsics carry the same factors, which cancel in the
    // projection.
    imageSize(width, height);
    return projectionMatrixOpenGL(getIntrinsicMatrix(), width, height, nearClip, farClip);
}

void CameraImpl::imageSize(int& width, int& height) const {
    model->getImageSize(width, height);
}

ScaledCamera::ScaledCamera(std::shared_ptr<const tracker::Camera> model, int targetWidth,
                           int targetHeight)
    : CameraImpl(std::move(model)), targetWidth(targetWidth), targetHeight(targetHeight) {
    int width = 0;
    int height = 0;
    // The parameter has been moved from by now, so the size is read through the member. The casts
    // below keep the fraction: a target width of 320 over a model width of 640 gives 0.5.
    this->model->getImageSize(width, height);
    scaleX = static_cast<double>(targetWidth) / width;
    scaleY = static_cast<double>(targetHeight) / height;
}

bool ScaledCamera::pixelToRay(const tavirel::PixelCoordinates& pixel,
                              tavirel::Vector3d& ray) const {
    Eigen::Vector3d out = Eigen::Vector3d::Zero();
    // Undoes the scaling of rayToPixel: at a factor of 0.5, target pixel 160 asks the model about
    // its pixel 320.
    const bool ok = model->pixelToRay(Eigen::Vector2d(pixel.x / scaleX, pixel.y / scaleY), out);
    ray = toVector3d(out);
    return ok;
}

bool ScaledCamera::rayToPixel(const tavirel::Vector3d& ray,
                              tavirel::PixelCoordinates& pixel) const {
    Eigen::Vector2d out;
    if (!model->rayToPixel(fromVector3d(ray), out))
        return false;
    pixel = {static_cast<float>(out.x() * scaleX), static_cast<float>(out.y() * scaleY)};
    return true;
}

tavirel::Matrix3x3 ScaledCamera::getIntrinsicMatrix() const {
    const tracker::CameraDefinition d = model->getParameters();
    return intrinsicMatrix(d.focalLengthX * scaleX, d.focalLengthY * scaleY,
                           d.principalPointX * scaleX, d.principalPointY * scaleY);
}

void ScaledCamera::imageSize(int& width, int& height) const {
    width = targetWidth;
    height = targetHeight;
}

tavirel::CameraPose makeCameraPose(const tavirel::Pose& outputPose,
                                   const tavirel::Vector3d& velocity,
                                   const tavirel::Vector3d& angularVelocity,
                                   std::shared_ptr<const tavirel::Camera> camera,
                                   const tavirel::Matrix4x4& cameraToOutput) {
    // Applied right to left: camera to output first, then output to world.
    const Eigen::Matrix4d cameraToWorld =
        fromArray4x4(outputPose.asMatrix()) * fromArray4x4(cameraToOutput);
    tavirel::CameraPose cameraPose;
    cameraPose.pose = tavirel::Pose::fromMatrix(outputPose.time, toArray4x4(cameraToWorld));
    cameraPose.camera = std::move(camera);
    // The lever arm is a difference of world positions, so the angular velocity must be in world
    // axes too. Turning at (0, 0, 1) with an arm of (2, 0, 0) adds (0, 2, 0) to the velocity.
    const Eigen::Vector3d leverArm =
        fromVector3d(cameraPose.pose.position) - fromVector3d(outputPose.position);
    cameraPose.velocity =
        toVector3d(fromVector3d(velocity) + fromVector3d(angularVelocity).cross(leverArm));
    return cameraPose;
}

}  // namespace api

namespace tavirel {

Camera::~Camera() = default;

std::unique_ptr<Camera> Camera::buildPinhole(const Matrix3x3& k, int width, int height) {
    // As the calibration refuses them: a camera of such values maps pixels
    // to NaN rays, and says it succeeded.
    const struct {
        const char* name;
        double value;
    } intrinsics[] = {{"focalLengthX", k[0][0]},
                      {"focalLengthY", k[1][1]},
                      {"principalPointX", k[0][2]},
                      {"principalPointY", k[1][2]}};
    for (const auto& intrinsic : intrinsics) {
        // The negated comparison also catches NaN, which fails every comparison; isfinite is left
        // to catch positive infinity.
        if (!(intrinsic.value > 0.0) || !std::isfinite(intrinsic.value))
            util::throwError("Camera has invalid %s (%f)", intrinsic.name, intrinsic.value);
    }
    tracker::CameraDefinition definition;
    definition.focalLengthX = k[0][0];
    definition.focalLengthY = k[1][1];
    definition.principalPointX = k[0][2];
    definition.principalPointY = k[1][2];
    definition.model = tracker::kPinholeCameraModel;
    std::shared_ptr<const tracker::Camera> model = tracker::buildCamera(definition, width, height);
    return std::make_unique<api::CameraImpl>(std::move(model));
}

}  // namespace tavirel
