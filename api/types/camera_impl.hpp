#ifndef TAVIREL_API_CAMERA_IMPL_HPP
#define TAVIREL_API_CAMERA_IMPL_HPP

// The public camera over the engine's camera models, and the camera pose of
// one camera at one output. Immutable after construction; any thread.
//
// These sit below the engine object (in tavirel_api_types) so that every
// producer of public outputs, the SLAM mapper included, can build them; the
// engine knows them as InternalAPI::CameraImpl and InternalAPI::ScaledCamera.

#include <memory>

#include <Eigen/Core>

#include "tavirel/camera.hpp"
#include "tracker/cameras/camera.hpp"

namespace api {

// A public camera over a shared model of the front end.
class CameraImpl : public tavirel::Camera {
public:
    explicit CameraImpl(std::shared_ptr<const tracker::Camera> model);

    // The pixel widened to doubles and given to the model.
    bool pixelToRay(const tavirel::PixelCoordinates& pixel, tavirel::Vector3d& ray) const override;
    // The model's pixel narrowed to floats; written also when the model
    // refuses the ray ((−1, −1) then, as the model leaves its own result alone).
    bool rayToPixel(const tavirel::Vector3d& ray, tavirel::PixelCoordinates& pixel) const override;
    tavirel::Matrix3x3 getIntrinsicMatrix() const override;
    tavirel::Matrix4x4 getProjectionMatrixOpenGL(double nearClip, double farClip) const override;

    const std::shared_ptr<const tracker::Camera>& getModel() const { return model; }

protected:
    // Image width and height the projection matrix is made for.
    virtual void imageSize(int& width, int& height) const;

    std::shared_ptr<const tracker::Camera> model;
};

// The same model serving images scaled to a target size: pixels are scaled by
// (target width / model width, target height / model height).
class ScaledCamera : public CameraImpl {
public:
    ScaledCamera(std::shared_ptr<const tracker::Camera> model, int targetWidth, int targetHeight);

    bool pixelToRay(const tavirel::PixelCoordinates& pixel, tavirel::Vector3d& ray) const override;
    // `pixel` is left unchanged when the model refuses the ray.
    bool rayToPixel(const tavirel::Vector3d& ray, tavirel::PixelCoordinates& pixel) const override;
    // fx·sx, fy·sy, cx·sx, cy·sy.
    tavirel::Matrix3x3 getIntrinsicMatrix() const override;

protected:
    void imageSize(int& width, int& height) const override;

private:
    int targetWidth;
    int targetHeight;
    double scaleX;
    double scaleY;
};

// The OpenGL clip matrix of intrinsic matrix K for a W × H image (see
// tavirel::Camera::getProjectionMatrixOpenGL).
tavirel::Matrix4x4 projectionMatrixOpenGL(const tavirel::Matrix3x3& intrinsicMatrix, int width,
                                          int height, double nearClip, double farClip);

// The camera pose of a camera at an output: the output pose times the
// camera-to-output transform, with the velocity of the camera centre
// v + ω × (camera centre − output position).
tavirel::CameraPose makeCameraPose(const tavirel::Pose& outputPose,
                                   const tavirel::Vector3d& velocity,
                                   const tavirel::Vector3d& angularVelocity,
                                   std::shared_ptr<const tavirel::Camera> camera,
                                   const tavirel::Matrix4x4& cameraToOutput);

}  // namespace api

#endif
