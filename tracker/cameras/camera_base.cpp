/*
 * Holds what the camera models have in common: the image bounds test, the intrinsic matrix applied
 * forwards and backwards, and the shared part of a definition. The constructor builds the matrix
 * without skew before a derived constructor body runs, so that body may already ask for the focal
 * length or replace the matrix.
 */
#include "tracker/cameras/camera_base.hpp"

#include <cmath>

namespace tracker {

double halfFieldOfViewRadians(float fieldOfViewDegrees) {
    // Halved because the limits are measured from the optical axis: 180° gives π/2.
    return static_cast<double>(fieldOfViewDegrees) * 0.5 / 180.0 * M_PI;
}

CameraBase::CameraBase(const CameraDefinition& definition, int width, int height)
    : width(width), height(height), fieldOfView(definition.fieldOfView) {
    Eigen::Matrix3d k;
    k << definition.focalLengthX, 0, definition.principalPointX,  //
        0, definition.focalLengthY, definition.principalPointY,   //
        0, 0, 1;
    setIntrinsicMatrix(k);
}

void CameraBase::setIntrinsicMatrix(const Eigen::Matrix3d& k) {
    intrinsic = k;
}

bool CameraBase::isInsideImage(const Eigen::Vector2d& pixel) const {
    // Pixel centres are whole numbers, so with width 640 the accepted u runs from above −0.5 to
    // below 639.5. NaN fails the comparisons.
    const double u = std::round(pixel.x());
    const double v = std::round(pixel.y());
    return u >= 0 && u < static_cast<double>(width) && v >= 0 && v < static_cast<double>(height);
}

bool CameraBase::isValidPixel(const Eigen::Vector2d& pixel) const {
    Eigen::Vector3d ray;
    // The bounds test comes first and spares outside pixels a possibly iterative unprojection.
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
}

double CameraBase::getFocalLength() const {
    return (intrinsic(0, 0) + intrinsic(1, 1)) / 2;
}

void CameraBase::getImageSize(int& w, int& h) const {
    w = width;
    h = height;
}

Eigen::Matrix3d CameraBase::getRotation() const {
    return Eigen::Matrix3d::Identity();
}

Eigen::Vector2d CameraBase::applyIntrinsic(const Eigen::Vector2d& p) const {
    return {intrinsic(0, 0) * p.x() + intrinsic(0, 1) * p.y() + intrinsic(0, 2),
            intrinsic(1, 0) * p.x() + intrinsic(1, 1) * p.y() + intrinsic(1, 2)};
}

// Back-substitution through the triangular K: exact at the principal point,
// where a precomputed inverse leaves rounding residue.
Eigen::Vector2d CameraBase::applyInverseIntrinsic(const Eigen::Vector2d& p) const {
    // y is solved first because the skew term of x needs it.
    const double y = (p.y() - intrinsic(1, 2)) / intrinsic(1, 1);
    const double x = (p.x() - intrinsic(0, 2) - intrinsic(0, 1) * y) / intrinsic(0, 0);
    return {x, y};
}

CameraDefinition CameraBase::baseParameters(std::int32_t model) const {
    // Skew and distortion coefficients are not filled in here, so a model with them must add them
    // to the result.
    CameraDefinition definition;
    definition.focalLengthX = intrinsic(0, 0);
    definition.focalLengthY = intrinsic(1, 1);
    definition.principalPointX = intrinsic(0, 2);
    definition.principalPointY = intrinsic(1, 2);
    definition.model = model;
    definition.fieldOfView = fieldOfView;
    return definition;
}

}  // namespace tracker
