#ifndef TAVIREL_SLAM_CAMERA_HPP
#define TAVIREL_SLAM_CAMERA_HPP

// A camera of the SLAM map and its intrinsic model as the SLAM optimisers see
// it. A model maps normalised image coordinates (x/z, y/z in camera
// coordinates) to the model's pixel coordinates and back, with Jacobians, and
// converts between model pixels and the pixels of the camera image.
//
// Plain models carry their own intrinsics and their pixels are image pixels:
// type 0 normalised (no parameters), 1 pinhole (fx, fy, cx, cy), 2 radial
// distortion of the bundle-adjustment-in-the-large convention (f, k1, k2).
// Wrapped models (fromTrackerCamera) let a front-end camera do the real
// projection; their parameters are an intrinsic correction in the front-end
// camera's normalised coordinates, starting as the identity. A copy of a
// camera always holds a plain model of the same type and parameter values.
//
// Owned by the map that holds the camera; used by one thread at a time (a
// plain model remembers its first focal length on first use).

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "util/se3.hpp"

namespace odometry {
struct ParametersSlam;
}
namespace tracker {
class Camera;
}

namespace slam {

struct Camera {
    class Model {
    public:
        enum Type : int { kNormalized = 0, kPinhole = 1, kBal = 2 };

        virtual ~Model();

        virtual int type() const = 0;
        virtual int parameterCount() const = 0;
        // Null for type 0. The optimisers register the array by address.
        virtual double* parameters() = 0;
        virtual const double* parameters() const = 0;

        // Model pixel to image pixel and back. False when the conversion fails;
        // a plain normalised model has no image and fails with "not implemented".
        virtual bool pixelToImage(const Eigen::Vector2f& pixel, Eigen::Vector2f& image) const = 0;
        virtual bool imageToPixel(const Eigen::Vector2f& image, Eigen::Vector2f& pixel) const = 0;

        // Normalised point to model pixel, at `parameterValues` instead of the
        // model's own when given. Jacobians are column-major: 2 × 2 with respect
        // to the point, 2 × parameterCount with respect to the parameters, each
        // written only when its buffer is given.
        virtual bool normalizedToPixel(const Eigen::Vector2d& point, Eigen::Vector2d& pixel,
                                       const double* parameterValues = nullptr,
                                       double* pointJacobian = nullptr,
                                       double* parameterJacobian = nullptr) const = 0;
        virtual bool pixelToNormalized(const Eigen::Vector2f& pixel,
                                       Eigen::Vector2d& normalized) const = 0;

        // The focal length that expresses pixel noise in model units: the first
        // parameter as it was at the first call for plain pinhole and BAL
        // models, the identity otherwise.
        virtual Eigen::Matrix2f focalLengthMatrix() = 0;

        // `count` must be parameterCount(), else the internal check
        // kCheckCameraParameterCount.
        void setParameters(const double* values, int count);

        // Unit bearing of a model pixel; its third component is positive.
        bool pixelToRay(const Eigen::Vector2f& pixel, Eigen::Vector3d& ray) const;
        // Unit bearing of an image pixel; the model pixel goes to `pixel` when given.
        bool imagePixelToRay(const Eigen::Vector2f& image, Eigen::Vector3d& ray,
                             Eigen::Vector2f* pixel = nullptr) const;
        // False for points on or behind the camera plane (z < 1e-6).
        bool pointToPixel(const Eigen::Vector3d& point, Eigen::Vector2f& pixel) const;
        bool pointToImagePixel(const Eigen::Vector3d& point, Eigen::Vector2f& image) const;
        // (principal point row in model pixels, image pixels per model pixel
        // vertically, measured from the top edge). False, with `scale`
        // untouched, when the top-centre image pixel does not convert or the
        // scale would not be finite.
        bool verticalPixelScale(int width, int height, Eigen::Vector2f& scale) const;

        // A plain model of the type with these parameter values: the engine
        // error "not implemented" for an unknown type, the internal check
        // kCheckCameraParameterCount for the wrong count.
        static std::unique_ptr<Model> create(int type, const double* values, int count);
        // A wrapped model of the kind `slam.intrinsicsPriorVariant` selects,
        // keeping `camera` for its lifetime; "not supported" for other kinds.
        static std::unique_ptr<Model> fromTrackerCamera(
            const odometry::ParametersSlam& parameters,
            std::shared_ptr<const tracker::Camera> camera);
    };

    Camera() = default;
    Camera(const Camera& other);
    Camera& operator=(const Camera& other);
    Camera(Camera&&) = default;
    Camera& operator=(Camera&&) = default;

    std::int32_t id = 0;
    // Key-frame coordinates to camera coordinates.
    util::SE3 pose;
    std::unique_ptr<Model> model;
};

}  // namespace slam

#endif
