// The small value types, the GNSS output, feature points and cameras.

#include <pybind11/stl_bind.h>

#include <memory>
#include <vector>

#include "bindings.hpp"
#include "conversions.hpp"
#include "opaque_types.hpp"
#include "tavirel/bitmap.hpp"
#include "tavirel/camera.hpp"
#include "tavirel/tracking_status.hpp"
#include "tavirel/vio_output.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {
namespace {

void defineEnumerations(py::module_& m) {
    py::enum_<TrackingStatus>(m, "TrackingStatus")
        .value("INIT", TrackingStatus::INIT)
        .value("TRACKING", TrackingStatus::TRACKING)
        .value("LOST_TRACKING", TrackingStatus::LOST_TRACKING);
    // The engine's other formats have no Python name.
    py::enum_<ColorFormat>(m, "ColorFormat")
        .value("NONE", ColorFormat::NONE)
        .value("GRAY", ColorFormat::GRAY)
        .value("RGB", ColorFormat::RGB)
        .value("RGBA", ColorFormat::RGBA)
        .value("GRAY16", ColorFormat::GRAY16);
}

// The components are plain numbers, so reading one gives a Python float and writing one changes
// the object the script holds. Whether that reaches the engine depends on where the object came
// from: the getters of Pose, CameraPose and FeaturePoint in this file hand out copies.
void defineVectors(py::module_& m) {
    // The constructor arguments have no names, so Vector3d(1.0, 2.0, 3.0) works while
    // Vector3d(x=1.0) raises a TypeError.
    py::class_<Vector3d>(m, "Vector3d",
                         "Vector in R^3. Can represent, e.g., velocity, position or angular "
                         "velocity. Each property is a ``float``.")
        .def(py::init<>())
        .def(py::init<double, double, double>())
        .def_readwrite("x", &Vector3d::x)
        .def_readwrite("y", &Vector3d::y)
        .def_readwrite("z", &Vector3d::z);
    // Python floats are double precision and are rounded on the way in: Vector3f(0.1, 0, 0).x
    // reads back as 0.10000000149011612. Compare with a tolerance, not with ==.
    py::class_<Vector3f>(m, "Vector3f", "Vector in R^3. Single precision.")
        .def(py::init<>())
        .def(py::init<float, float, float>())
        .def_readwrite("x", &Vector3f::x)
        .def_readwrite("y", &Vector3f::y)
        .def_readwrite("z", &Vector3f::z);
    // The constructor takes single precision values, as Vector3f does, so the same rounding
    // applies to fractional pixels.
    py::class_<PixelCoordinates>(
        m, "PixelCoordinates",
        "Coordinates of an image pixel (x, y), subpixel accuracy (``float``).")
        .def(py::init<>())
        .def(py::init<float, float>())
        .def_readwrite("x", &PixelCoordinates::x)
        .def_readwrite("y", &PixelCoordinates::y);
    // No constructor is bound. A script gets a Quaternion from another object, for example
    // Pose.orientation, edits its components and assigns it back.
    py::class_<Quaternion>(m, "Quaternion",
                           "Quaternion representation of a rotation. Hamilton convention. Each "
                           "property is a ``float``.")
        .def_readwrite("w", &Quaternion::w)
        .def_readwrite("x", &Quaternion::x)
        .def_readwrite("y", &Quaternion::y)
        .def_readwrite("z", &Quaternion::z);
}

void definePose(py::module_& m) {
    // No constructor is bound here either; a script builds a Pose with fromMatrix, which takes the
    // time first and then the matrix.
    py::class_<Pose>(m, "Pose",
                     "Represents the pose (position & orientation) of a device at a given time. "
                     "This typically corresponds the pose of the IMU (configurable). See "
                     ":class:`.CameraPose` for exact poses of the cameras. ")
        .def_readwrite(
            "time", &Pose::time,
            "``float`` timestamp in seconds, synchronized with device monotonic time (not host)")
        .def_property(
            "position", [](const Pose& pose) { return pose.position; },
            [](Pose& pose, const Vector3d& position) { pose.position = position; },
            ":class:`.Vector3d` position of the IMU / camera")
        .def_property(
            "orientation", [](const Pose& pose) { return pose.orientation; },
            [](Pose& pose, const Quaternion& orientation) { pose.orientation = orientation; },
            ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
        .def(
            "asMatrix", [](const Pose& pose) { return matrixToArray(pose.asMatrix()); },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world "
            "coordinates")
        // A plain method called on the class: Pose.fromMatrix(time, matrix).
        .def(
            "fromMatrix",
            [](double time, const Matrix4x4& matrix) { return Pose::fromMatrix(time, matrix); },
            "Create a pose from a timestamp and 4x4 local-to-world matrix");

    // There is no constructor with values: a script makes an empty object and sets latitude,
    // longitude and altitude one by one. It should set all three before passing the object as the
    // origin of getEnuCameraPose.
    py::class_<WgsCoordinates>(
        m, "WgsCoordinates",
        "Represents the pose (position & orientation) of a device at a given time. ")
        .def(py::init<>())
        .def_readwrite("latitude", &WgsCoordinates::latitude)
        .def_readwrite("longitude", &WgsCoordinates::longitude)
        .def_readwrite("altitude", &WgsCoordinates::altitude);
}

// Python can only read this output: no property has a setter, and each getter returns a copy, so a
// value kept by a script does not depend on the output staying alive. The two covariances are
// returned without matrixToArray, unlike the matrices of Pose and Camera, so their Python form is
// decided by the type caster for that member's type.
void defineGnssVioOutput(py::module_& m) {
    // The shared_ptr holder lets Python and the engine own the same output together. With
    // pybind11's default unique_ptr holder, a shared_ptr from the engine could not be handed to
    // Python.
    py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(m, "GnssVioOutput", "GNSS-VIO output")
        .def_property_readonly(
            "coordinates", [](const GnssVioOutput& output) { return output.coordinates; },
            "current :class:`.WgsCoordinates`")
        .def_property_readonly(
            "orientation", [](const GnssVioOutput& output) { return output.orientation; },
            "current :class:`.Quaternion`")
        .def_property_readonly(
            "velocity", [](const GnssVioOutput& output) { return output.velocity; },
            "current :class:`.Vector3d` instantaneous velocity in ENU coordinates")
        .def_property_readonly(
            "angularVelocity", [](const GnssVioOutput& output) { return output.angularVelocity; },
            "current :class:`.Vector3d` instantaneous angular velocity in ENU coordinates")
        .def_property_readonly(
            "enuPositionCovariance",
            [](const GnssVioOutput& output) { return output.enuPositionCovariance; },
            "enu position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance",
            [](const GnssVioOutput& output) { return output.velocityCovariance; },
            "velocity uncertainty, 3x3 covariance matrix")
        .def(
            "getEnuCameraPose",
            [](const GnssVioOutput& output, int cameraId, const WgsCoordinates& origin) {
                // The position is measured from the given origin, so poses can be compared or
                // joined into one path only if the same origin was passed for each of them.
                return output.getEnuCameraPose(cameraId, origin);
            },
            "Get the global pose of a particular camera. The \"world\" coordinate system of the "
            "camera pose is an East-North-Up system, whose origin is at the given WGS84 "
            "coordinates.");
}

// Python reads feature points but cannot change them: the id has no setter, and the getters for
// pixelCoordinates and position return copies, so point.position.x = 1.0 has no effect on the
// point.
void defineFeaturePoints(py::module_& m) {
    // Registered before FeaturePoint and module-local, so another extension
    // binding the same container type does not clash with this one.
    py::bind_vector<std::vector<FeaturePoint>>(m, "FeaturePointVector", py::module_local(true));
    py::class_<FeaturePoint>(m, "FeaturePoint",
                             "Sparse 3D feature point observed from a certain camera frame.")
        .def(py::init<>())
        .def_readonly("id", &FeaturePoint::id,
                      "An ``int`` ID to identify same points in different frames.")
        .def_property_readonly(
            "pixelCoordinates", [](const FeaturePoint& point) { return point.pixelCoordinates; },
            ":class:`.PixelCoordinates` of the observation in the camera frame.")
        .def_property_readonly(
            "position", [](const FeaturePoint& point) { return point.position; },
            ":class:`.Vector3d` global position of the feature point.");
}

// The conversions between pixels and rays can fail. The engine reports this through a bool and
// fills an output argument; the lambdas turn that into either a value or None, which is why they
// declare py::object as their return type. A script must test for None before using the result.
void defineCamera(py::module_& m) {
    // Held by shared_ptr because CameraPose.camera shares its camera with Python: the Camera
    // object stays valid after the pose it was read from is gone.
    py::class_<Camera, std::shared_ptr<Camera>>(
        m, "Camera",
        "Represents the intrinsic parameters of a particular camera. If the input image is "
        "distorted, the camera and projection matrices correspond to the undistorted / "
        "rectified image. ")
        .def(py::init([](const Matrix3x3& intrinsicMatrix, int width, int height) {
                 // The result is converted to the holder type declared above, so pybind11 takes
                 // over the ownership directly. If the pointer is null, pybind11 raises a
                 // TypeError instead of creating an empty Camera.
                 return std::shared_ptr<Camera>(
                     Camera::buildPinhole(intrinsicMatrix, width, height));
             }),
             "Build a pinhole camera")
        .def(
            "getIntrinsicMatrix",
            [](const Camera& camera) { return matrixToArray(camera.getIntrinsicMatrix()); },
            "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
        .def(
            "getProjectionMatrixOpenGL",
            [](const Camera& camera, float nearClip, float farClip) {
                // Neither distance has a keyword name, so both are passed by position, the near
                // one first.
                return matrixToArray(camera.getProjectionMatrixOpenGL(nearClip, farClip));
            },
            "4x4 projection matrix for OpenGL (undistorted)")
        .def(
            "pixelToRay",
            [](const Camera& camera, const PixelCoordinates& pixel) -> py::object {
                Vector3d ray;
                if (!camera.pixelToRay(pixel, ray))
                    return py::none();
                // The cast copies the local, so the returned object stays valid after the lambda
                // ends.
                return py::cast(ray);
            },
            "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 "
            ":class:`.PixelCoordinates`: pixel coordinates.\nReturns:\n   :class:`.Vector3d` ray "
            "in camera coordinates on succesful conversion. None otherwise. ")
        .def(
            "rayToPixel",
            [](const Camera& camera, const Vector3d& ray) -> py::object {
                PixelCoordinates pixel;
                // Success does not mean that the pixel lies in the image. With a width of 640, x
                // may come back as 700.5, so a script that indexes image data has to check the
                // bounds itself.
                if (!camera.rayToPixel(ray, pixel))
                    return py::none();
                return py::cast(pixel);
            },
            "Convert camera coordinates to pixel coordinates\n\nParameters:\n    arg0 "
            ":class:`.Vector3d`: ray in camera coordinates.\nReturns:\n   "
            ":class:`.PixelCoordinates` pixel coordinates on succesful conversion (note that the "
            "pixel can be outside image boundaries). None otherwise. ");
}

// The pose and velocity are copied in both directions. To change the time of the inner pose, a
// script reads cameraPose.pose into a variable, sets its time and assigns the variable back;
// cameraPose.pose.time = 2.0 would alter only the copy. The camera is shared instead of copied and
// cannot be replaced.
void defineCameraPose(py::module_& m) {
    py::class_<CameraPose>(m, "CameraPose",
                           "Represents the pose (position & orientation) and other parameters of "
                           "a particular camera.")
        .def_property(
            "pose", [](const CameraPose& cameraPose) { return cameraPose.pose; },
            [](CameraPose& cameraPose, const Pose& pose) { cameraPose.pose = pose; },
            "latest :class:`.Pose`")
        .def_property(
            "velocity", [](const CameraPose& cameraPose) { return cameraPose.velocity; },
            [](CameraPose& cameraPose, const Vector3d& velocity) {
                // Stores a copy, so later changes to the script's vector do not reach this pose.
                cameraPose.velocity = velocity;
            },
            ":class:`.Vector3d` instantaneous velocity vector (xyz) of the camera center in m/s")
        .def_property_readonly(
            "camera",
            [](const CameraPose& cameraPose) { return shareWithPython(cameraPose.camera); },
            ":class:`.Camera`: camera parameteres")
        .def(
            "getWorldToCameraMatrix",
            [](const CameraPose& cameraPose) {
                return matrixToArray(cameraPose.getWorldToCameraMatrix());
            },
            "4x4 homogeneous world-to-camera matrix")
        .def(
            "getCameraToWorldMatrix",
            [](const CameraPose& cameraPose) {
                return matrixToArray(cameraPose.getCameraToWorldMatrix());
            },
            "4x4 homogeneous camera-to-world matrix")
        .def(
            "getPosition", [](const CameraPose& cameraPose) { return cameraPose.getPosition(); },
            ":class:`.Vector3d` position of the camera")
        .def(
            "pixelToWorld",
            [](const CameraPose& cameraPose, const PixelCoordinates& pixel) -> py::object {
                Vector3d origin;
                Vector3d direction;
                // Both output arguments count only when this returns true. On failure Python gets
                // a single None, not a pair, so unpacking the result straight into two names
                // raises a TypeError.
                if (!cameraPose.pixelToWorld(pixel, origin, direction))
                    return py::none();
                // Scripts unpack this tuple by position, so the order, origin and then direction,
                // is part of the interface.
                return py::make_tuple(origin, direction);
            },
            "Convert pixel coordinates to rays in world coordinates\n\nParameters:\n    arg0 "
            ":class:`.PixelCoordinates`: pixel coordinates to convert.\nReturns:\n   A tuple with "
            ":class:`.Vector3d` origin of the ray in world coordinates, :class:`.Vector3d` "
            "direction of ray from the origin on succesful conversion. None otherwise.")
        .def(
            "worldToPixel",
            [](const CameraPose& cameraPose, const Vector3d& point) -> py::object {
                PixelCoordinates pixel;
                // The same contract as Camera.rayToPixel, but for a point in world coordinates:
                // None on failure, and no bounds check on success.
                if (!cameraPose.worldToPixel(point, pixel))
                    return py::none();
                return py::cast(pixel);
            },
            "Convert world coordinates to pixel coordinates\n\nParameters:\n    arg0 "
            ":class:`.Vector3d`: point in world coordinates coordinates.\nReturns:\n   "
            ":class:`.PixelCoordinates` pixel coordinates on succesful conversion (note that the "
            "pixel can be outside image boundaries). None otherwise. ");
}

}  // namespace

// The order matters for the help text. pybind11 writes a signature when a function is bound, and a
// type not yet registered appears there under its C++ name. If defineVectors came after
// defineCamera, the help of pixelToRay would show the C++ name of PixelCoordinates. Calls look
// types up when they run, so they would still work.
void defineValueTypes(py::module_& m) {
    defineEnumerations(m);
    defineVectors(m);
    definePose(m);
    defineGnssVioOutput(m);
    defineFeaturePoints(m);
    defineCamera(m);
    defineCameraPose(m);
}

}  // namespace python
}  // namespace tavirel
