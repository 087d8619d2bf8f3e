#ifndef TAVIREL_TOOLS_SIM_CAMERA_MODEL_HPP
#define TAVIREL_TOOLS_SIM_CAMERA_MODEL_HPP

// The simulator's own camera models, parameterised as the engine's calibration
// JSON describes cameras, so that generated calibrations read back into the same
// geometry:
//   pinhole         "pinhole": no coefficients, or radial k1 k2 k3 applied as
//                   f = 1 + k1 r^2 + k2 r^4 + k3 r^6 to the normalised point;
//   Brown-Conrady   "brown-conrady": k1 k2 p1 p2 k3 k4 k5 k6, the rational
//                   radial-tangential model of OpenCV's projectPoints;
//   Kannala-Brandt  "kannala-brandt4": k1 k2 k3 k4, r = t (1 + k1 t^2 + k2 t^4 +
//                   k3 t^6 + k4 t^8) for the angle t from the optical axis, as
//                   OpenCV's fisheye model;
//   double sphere   "doublesphere": xi alpha, two unit spheres xi apart and a
//                   pinhole alpha of the way beyond them (xi = alpha = 0 is the
//                   plain pinhole);
//   extended unified "eucm": alpha beta, the point scaled onto the ellipsoid
//                   beta (x^2 + y^2) + z^2 = 1 and seen from alpha / (1 - alpha)
//                   behind it (beta = 1 is the unified model, alpha = 0 the pinhole).
// The last two are central models with closed-form unprojection
// (sphere_camera_models.cpp).
// Pixels: the centre of the top-left pixel is (0, 0). Rays: camera frame with x
// right, y down, z forward.

#include <vector>

#include <Eigen/Core>

namespace sim {

enum class CameraModelKind { Pinhole, BrownConrady, KannalaBrandt4, DoubleSphere, ExtendedUnified };

struct CameraModel {
    CameraModelKind kind = CameraModelKind::Pinhole;
    int width = 0;
    int height = 0;
    double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
    std::vector<double> coefficients;
    // Largest normalised radius (pinhole, Brown-Conrady) or angle from the axis
    // in radians (Kannala-Brandt, double sphere, extended unified) up to which
    // the model is one-to-one; makeCameraModel fills it.
    double validLimit = 0.0;

    // Ray (any length) to pixel. False for rays behind the camera or beyond the
    // valid limit; the pixel may still lie outside the image.
    bool project(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel) const;
    // Pixel to unit ray, solved to machine precision. False when the pixel has
    // no ray within the valid limit.
    bool unproject(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const;
    // Whether the pixel rounds into the image, at least `border` pixels from its edges.
    bool isInside(const Eigen::Vector2d& pixel, double border = 0.0) const;
    // The distortion coefficients in OpenCV's order: 8 values for cv::projectPoints
    // (pinhole and Brown-Conrady) or 4 for cv::fisheye (Kannala-Brandt); the
    // double sphere and extended unified models have none (empty).
    std::vector<double> openCvCoefficients() const;
};

// Checks the coefficient count (pinhole 0 or 3, Brown-Conrady 8, Kannala-Brandt
// 4, double sphere 2: xi alpha with alpha in [0, 1) and xi > -1, extended
// unified 2: alpha beta with alpha in [0, 1) and beta > 0) and the intrinsics, and computes the
// valid limit. Throws on bad input.
CameraModel makeCameraModel(CameraModelKind kind, int width, int height, double fx, double fy,
                            double cx, double cy, std::vector<double> coefficients = {});

// "pinhole", "brown-conrady", "kannala-brandt4", "doublesphere" or "eucm".
const char* calibrationModelName(CameraModelKind kind);
// Accepts the calibration names, "kb4", "ds", "double-sphere" and
// "extended-unified"; throws otherwise.
CameraModelKind cameraModelKindFromName(const char* name);

}  // namespace sim

#endif
