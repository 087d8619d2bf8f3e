#ifndef TAVIREL_TRACKER_CAMERA_HPP
#define TAVIREL_TRACKER_CAMERA_HPP

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "tracker/cameras/camera_definition.hpp"

namespace tracker {

// A camera model: relates pixels to directions in the camera frame.
//
// Pixels are doubles with the centre of the top-left pixel at (0, 0). Rays are
// in the camera frame: x right (growing u), y down (growing v), z along the
// optical axis. Failures are reported by the boolean results, never by
// exceptions. Cameras are immutable after construction; every operation is
// const and may be called from any number of threads at once. Holders keep
// them as std::shared_ptr<const Camera>.
class Camera {
public:
    using Jacobian = Eigen::Matrix<double, 2, 3>;

    virtual ~Camera();

    // Writes the unit ray of a pixel. False when the pixel has no valid ray;
    // some models still write a ray then (at the edge of their field of view).
    virtual bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const = 0;

    // The rounded pixel lies in the image and pixelToRay accepts it.
    virtual bool isValidPixel(const Eigen::Vector2d& pixel) const = 0;

    // Projects a ray of any non-zero length. False, with `pixel` untouched,
    // when the ray is outside the model's valid region. When `jacobian` is
    // given it receives d(pixel)/d(ray) for the ray as passed.
    virtual bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel,
                            Jacobian* jacobian = nullptr) const = 0;

    // (fx + fy) / 2.
    virtual double getFocalLength() const = 0;

    virtual void getImageSize(int& width, int& height) const = 0;

    // A definition that rebuilds the same camera (the rotation aside).
    virtual CameraDefinition getParameters() const = 0;

    // Rotation from the camera's own frame to the frame of its rays; identity
    // unless the camera was built with one.
    virtual Eigen::Matrix3d getRotation() const = 0;

    // (x/z, y/z) of the pixel's ray; false when pixelToRay fails or z <= 0.
    bool pixelToNormalized(const Eigen::Vector2d& pixel, Eigen::Vector2d& normalized) const;
};

// Builds the model numbered by `definition.model`: 0 pinhole, 1 Kannala–Brandt
// (0 or 4 coefficients: fisheye; 18: full form), 2 Brown–Conrady, 3 cylindrical,
// 4 omnidirectional. Only the pinhole and cylindrical models take a rotation.
// Throws the engine error "unrecognized camera model N" for other numbers, and
// the models' own errors for coefficient lists they cannot use.
std::unique_ptr<Camera> buildCamera(const CameraDefinition& definition, int width, int height,
                                    const std::optional<Eigen::Matrix3d>& rotation = std::nullopt);

}  // namespace tracker

#endif
