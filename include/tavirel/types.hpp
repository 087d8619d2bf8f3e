#ifndef TAVIREL_TYPES_HPP
#define TAVIREL_TYPES_HPP

// Plain value types of the programming interface. Matrices exchanged with the
// host are arrays of rows; quaternions store x, y, z, w (w last, Hamilton
// convention). Every number starts at 0.

#include <array>
#include <cstdint>

namespace tavirel {

struct Vector3d {
    double x = 0;
    double y = 0;
    double z = 0;
};

struct Vector3f {
    float x = 0;
    float y = 0;
    float z = 0;
};

struct Quaternion {
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 0;
};

// Pixel position, in pixels.
struct PixelCoordinates {
    float x = 0;
    float y = 0;
};

// WGS-84 position: degrees and metres.
struct WgsCoordinates {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
};

using Matrix3x3 = std::array<std::array<double, 3>, 3>;
using Matrix4x4 = std::array<std::array<double, 4>, 4>;

// A time-stamped rigid pose. The orientation rotates local (body or camera)
// coordinates into world coordinates; the position is the local origin in
// world coordinates.
struct Pose {
    double time = 0;  // seconds
    Vector3d position;
    Quaternion orientation;

    // [R | p; 0 0 0 1], row-major.
    Matrix4x4 asMatrix() const;
    // Position from the last column, orientation from the upper-left block
    // (not re-orthonormalised).
    static Pose fromMatrix(double time, const Matrix4x4& matrix);
};

// A 3-D point of the map or the filter as seen in the newest camera frames.
struct FeaturePoint {
    // The same for the same point in different outputs.
    std::int64_t id = 0;
    // In the newest frame of its first camera; −1, −1 when the point was not
    // found there.
    PixelCoordinates pixelCoordinates;
    // World coordinates.
    Vector3d position;
    // Where the estimator has the point from (3 for the filter's points).
    std::int32_t type = 0;
};

// A fiducial marker seen in a camera frame.
struct VisualMarker {
    std::int32_t id = 0;
    float size = 0;  // side length, metres
    PixelCoordinates center;
    // Bottom-left, bottom-right, top-right, top-left.
    std::array<PixelCoordinates, 4> corners{};
    bool hasPose = false;
    Pose pose;  // camera to marker
};

// A feature tracked by the host or device in both cameras of a stereo pair
// (the one-camera form, MonocularFeature, is in tavirel/input_frame.hpp).
struct StereoFeature {
    std::int32_t id = 0;
    PixelCoordinates firstPoint;
    PixelCoordinates secondPoint;
};

// A camera ray of a visual-positioning result (camera coordinates, not
// necessarily of unit length) with the 3-D point it sees, in world coordinates.
struct CameraRayTo3DMatch {
    Vector3d ray;
    Vector3d point;
};

// The same with the point given as WGS-84 coordinates.
struct CameraRayToWgsMatch {
    Vector3d ray;
    WgsCoordinates coordinates;
};

}  // namespace tavirel

#endif
