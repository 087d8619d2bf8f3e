/*
 * Builds a table of named camera definitions with image sizes and optional rotations, and supplies
 * the rays to try on them. A test walks cameraCases() or picks one entry by name, turns it into a
 * camera with buildCase(), then draws directions with rayAt() or raysInCone(). The direction
 * helpers take the same case as the camera, because its rotation decides the frame in which the
 * rays are expressed. Nothing is kept between calls, and the random rays depend on the seed passed
 * in.
 */
#ifndef TAVIREL_TESTS_TRACKER_CAMERA_CASES_HPP
#define TAVIREL_TESTS_TRACKER_CAMERA_CASES_HPP

// Camera models shared by the tracker tests and benchmarks: one realistic
// camera per model and variant.

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "tracker/cameras/camera.hpp"

namespace test_support {

// The table below fills this by position, so reordering or inserting fields changes what its
// entries mean. Trailing fields left out of an entry keep the defaults given here.
struct CameraCase {
    std::string name;
    tracker::CameraDefinition definition;
    int width = 640;
    int height = 480;
    // Takes directions from the camera's own frame to the frame of its rays, as rayAt() applies
    // it. Left empty for the models that refuse a rotation, even the identity.
    std::optional<Eigen::Matrix3d> rotation;
    // Rays within this angle of the optical axis (of the camera's own frame)
    // must project and unproject; the model may accept more.
    double rayConeDegrees = 40;
    // False where the model has a kink on the optical axis.
    bool differentiableOnAxis = true;
};

// The default of 180 degrees allows 90 degrees either side of the axis, since the field of view is
// a full angle.
inline tracker::CameraDefinition cameraDefinition(int model, double fx, double fy, double cx,
                                                  double cy, std::vector<double> coefficients,
                                                  float fieldOfView = 180.0f) {
    tracker::CameraDefinition d;
    d.focalLengthX = fx;
    d.focalLengthY = fy;
    d.principalPointX = cx;
    d.principalPointY = cy;
    d.model = model;
    d.distortionCoefficients = std::move(coefficients);
    d.fieldOfView = fieldOfView;
    return d;
}

// A turn of 0.2 rad, about 11.5 degrees, around an axis with three non-zero components, so a
// transposed or skipped rotation shows in each coordinate.
inline Eigen::Matrix3d testRotation() {
    return Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, -1.0, 0.4).normalized()).toRotationMatrix();
}

// The list is built afresh on each call. Where an entry sets a field of view, its ray cone must
// stay below half of that angle, or the tests that expect the whole cone to project will fail.
inline std::vector<CameraCase> cameraCases() {
    using namespace tracker;
    std::vector<CameraCase> cases;
    cases.push_back({"pinhole", cameraDefinition(kPinholeCameraModel, 500, 510, 320.5, 240.3, {}),
                     640, 480, std::nullopt, 40});
    cases.push_back(
        {"pinholeDistorted",
         cameraDefinition(kPinholeCameraModel, 500, 510, 320.5, 240.3, {-0.28, 0.07, 0.001}), 640,
         480, std::nullopt, 35});
    cases.push_back(
        {"pinholeRotated",
         cameraDefinition(kPinholeCameraModel, 500, 510, 320.5, 240.3, {-0.28, 0.07, 0.001}), 640,
         480, testRotation(), 35});
    cases.push_back({"fisheyeEquidistant",
                     cameraDefinition(kKannalaBrandtCameraModel, 280, 281, 400.2, 299.7, {}), 800,
                     600, std::nullopt, 89});
    cases.push_back({"fisheye4",
                     cameraDefinition(kKannalaBrandtCameraModel, 285, 284, 398.6, 301.2,
                                      {0.02, -0.006, 0.0012, -0.0002}),
                     800, 600, std::nullopt, 89});
    // Same lens as fisheye4 but cut by its field of view: half of 150 is 75 degrees, and the cone
    // of 74 stays one degree inside.
    cases.push_back({"fisheye4Narrow",
                     cameraDefinition(kKannalaBrandtCameraModel, 285, 284, 398.6, 301.2,
                                      {0.02, -0.006, 0.0012, -0.0002}, 150.0f),
                     800, 600, std::nullopt, 74});
    cases.push_back({"kannalaBrandt18",
                     cameraDefinition(kKannalaBrandtCameraModel, 290, 289, 401.1, 298.4,
                                      {0.02, -0.006, 0.0012, -0.0002,  //
                                       0.01, -0.002, 0.0003,           //
                                       0.008, -0.001, 0.0002,          //
                                       0.3, -0.2, 0.1, 0.05,           //
                                       -0.2, 0.3, 0.05, -0.1},
                                      170.0f),
                     800, 600, std::nullopt, 84, false});
    cases.push_back(
        {"brownConrady8",
         cameraDefinition(kBrownConradyCameraModel, 600, 602, 639.4, 360.8,
                          {-0.3, 0.1, 0.001, -0.0005, -0.01, 0.05, 0.01, 0.001}, 120.0f),
         1280, 720, std::nullopt, 40});
    cases.push_back({"brownConrady14",
                     cameraDefinition(kBrownConradyCameraModel, 600, 602, 639.4, 360.8,
                                      {-0.3, 0.1, 0.001, -0.0005, -0.01, 0.05, 0.01, 0.001,  //
                                       0.002, -0.001, -0.0015, 0.0008,                       //
                                       0.01, -0.02},
                                      120.0f),
                     1280, 720, std::nullopt, 40});
    // With 300 pixels per radian, the 470 columns on either side of the centre span 1.567 rad, so
    // the image covers just under 180 degrees.
    cases.push_back({"cylindrical",
                     cameraDefinition(kCylindricalCameraModel, 300, 400, 470.0, 240.0, {}), 940,
                     480, std::nullopt, 85});
    cases.push_back({"cylindricalRotated",
                     cameraDefinition(kCylindricalCameraModel, 300, 400, 470.0, 240.0, {}), 940,
                     480, testRotation(), 85});
    cases.push_back({"omnidir",
                     cameraDefinition(kOmnidirCameraModel, 420, 421, 401.3, 299.6,
                                      {-0.2, 0.05, 0.4, 0.9, 0.0004, -0.0003}),
                     800, 600, std::nullopt, 80});
    cases.push_back({"omnidirWide",
                     cameraDefinition(kOmnidirCameraModel, 320, 320, 400, 300,
                                      {-0.05, 0.01, 0.0, 1.3, 0.0, 0.0}, 240.0f),
                     800, 600, std::nullopt, 110});
    return cases;
}

// Returns a copy, as the list lives only for the loop. An unknown name yields a default case with
// an empty name rather than an error.
inline CameraCase cameraCase(const std::string& name) {
    for (const CameraCase& c : cameraCases()) {
        if (c.name == name)
            return c;
    }
    return {};
}

inline std::unique_ptr<tracker::Camera> buildCase(const CameraCase& c) {
    return tracker::buildCamera(c.definition, c.width, c.height, c.rotation);
}

// Direction of a ray at `angle` from the camera's optical axis with azimuth
// `azimuth`, in the frame of the camera's rays.
inline Eigen::Vector3d rayAt(const CameraCase& c, double angle, double azimuth) {
    // Unit length by construction; angle 0 gives (0, 0, 1) whatever the azimuth.
    const Eigen::Vector3d own(std::sin(angle) * std::cos(azimuth),
                              std::sin(angle) * std::sin(azimuth), std::cos(angle));
    return c.rotation ? Eigen::Vector3d(*c.rotation * own) : own;
}

// Rays uniformly distributed over the solid angle of a cone around the axis.
inline std::vector<Eigen::Vector3d> raysInCone(const CameraCase& c, double coneRadians, int count,
                                               unsigned seed) {
    // A fixed seed repeats the same sequence of rays, so a failure can be reproduced.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Eigen::Vector3d> rays;
    const double cosCone = std::cos(coneRadians);
    for (int i = 0; i < count; ++i) {
        // Equal areas on a sphere correspond to equal steps in the cosine, so the cosine is drawn
        // evenly and not the angle, which would crowd rays near the axis. A cone of pi gives
        // cosines from 1 down to -1, the whole sphere.
        const double cosAngle = 1 - unit(generator) * (1 - cosCone);
        rays.push_back(rayAt(c, std::acos(cosAngle), 2 * M_PI * unit(generator)));
    }
    return rays;
}

}  // namespace test_support

#endif
