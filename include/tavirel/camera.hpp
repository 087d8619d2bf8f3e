#ifndef TAVIREL_CAMERA_HPP
#define TAVIREL_CAMERA_HPP

// Camera models and camera poses of the programming interface. Cameras are
// immutable and shared: any thread may use one at the same time as the engine.
// Pixels have the centre of the top-left pixel at (0, 0); camera coordinates
// have x to the right, y down and z along the optical axis.

#include <memory>

#include "tavirel/types.hpp"

namespace tavirel {

// A camera model: relates pixels to directions in the camera frame.
// Projection failures are reported by the boolean results only.
class Camera {
public:
    virtual ~Camera();

    // The ray of a pixel, in camera coordinates (not necessarily of unit
    // length). `ray` is written whatever the result.
    virtual bool pixelToRay(const PixelCoordinates& pixel, Vector3d& ray) const = 0;
    // The pixel of a ray or point in camera coordinates; false when the model
    // cannot project it.
    virtual bool rayToPixel(const Vector3d& ray, PixelCoordinates& pixel) const = 0;
    // [[fx, 0, cx], [0, fy, cy], [0, 0, 1]].
    virtual Matrix3x3 getIntrinsicMatrix() const = 0;
    // The OpenGL clip matrix of this camera for the clip distances
    // 0 < nearClip < farClip: depth nearClip maps to −1, farClip to +1, and
    // pixel (0, 0) to the upper-left corner (−1, +1).
    virtual Matrix4x4 getProjectionMatrixOpenGL(double nearClip, double farClip) const = 0;

    // A pinhole camera of the intrinsic matrix K (fx = K[0][0], fy = K[1][1],
    // cx = K[0][2], cy = K[1][2]; the other entries are not read) for images
    // of the given size.
    static std::unique_ptr<Camera> buildPinhole(const Matrix3x3& intrinsicMatrix, int width,
                                                int height);
};

// The pose and velocity of one camera at one output, with its camera model.
struct CameraPose {
    Pose pose;          // camera to world
    Vector3d velocity;  // of the camera centre, world coordinates, m/s
    std::shared_ptr<const Camera> camera;

    // `pose` as a matrix, and its (general) inverse.
    Matrix4x4 getCameraToWorldMatrix() const;
    Matrix4x4 getWorldToCameraMatrix() const;
    // The camera centre in world coordinates.
    Vector3d getPosition() const;
    // The world ray of a pixel: `origin` is the camera centre, `direction` the
    // camera's ray rotated into world coordinates (written whatever the
    // result). False when the camera has no ray for the pixel.
    bool pixelToWorld(const PixelCoordinates& pixel, Vector3d& origin, Vector3d& direction) const;
    // The pixel of a world point; false when the camera cannot project it.
    bool worldToPixel(const Vector3d& point, PixelCoordinates& pixel) const;
};

}  // namespace tavirel

#endif
