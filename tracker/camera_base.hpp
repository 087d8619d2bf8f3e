#ifndef TAVIREL_TRACKER_CAMERA_BASE_HPP
#define TAVIREL_TRACKER_CAMERA_BASE_HPP

#include "tracker/camera.hpp"

namespace tracker {

// What every model shares: the image size and the intrinsic matrix
// K = [[fx, s, cx], [0, fy, cy], [0, 0, 1]].
class CameraBase : public Camera {
public:
    bool isValidPixel(const Eigen::Vector2d& pixel) const override;
    double getFocalLength() const override;
    void getImageSize(int& width, int& height) const override;
    Eigen::Matrix3d getRotation() const override;

protected:
    // K from the definition's focal lengths and principal point, without skew.
    CameraBase(const CameraDefinition& definition, int width, int height);

    // Replaces K (the omnidirectional model adds its skew).
    void setIntrinsicMatrix(const Eigen::Matrix3d& intrinsic);

    // Both coordinates, rounded half away from zero, lie in the image.
    bool isInsideImage(const Eigen::Vector2d& pixel) const;

    // First two components of K·(x, y, 1), and of K⁻¹·(u, v, 1).
    Eigen::Vector2d applyIntrinsic(const Eigen::Vector2d& point) const;
    Eigen::Vector2d applyInverseIntrinsic(const Eigen::Vector2d& pixel) const;

    // The upper-left 2×2 block of K.
    Eigen::Matrix2d intrinsic2x2() const { return intrinsic.topLeftCorner<2, 2>(); }

    // Definition with the focal lengths and principal point of K filled in.
    CameraDefinition baseParameters(std::int32_t model, float fieldOfView) const;

    int width;
    int height;
    Eigen::Matrix3d intrinsic;
};

// Half of a field of view given in degrees, in radians.
double halfFieldOfViewRadians(float fieldOfViewDegrees);

}  // namespace tracker

#endif
