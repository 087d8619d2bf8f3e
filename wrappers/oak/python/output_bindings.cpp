// The engine's outputs, bitmaps and output frames.

#include <memory>

#include "bindings.hpp"
#include "bitmap_array.hpp"
#include "conversions.hpp"
#include "opaque_types.hpp"
#include "tavirel/bitmap.hpp"
#include "tavirel/frame.hpp"
#include "tavirel/vio_output.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {
namespace {

// Each pose refers into the output's trail and keeps the output alive.
py::list poseTrailOf(py::object outputObject) {
    // The parameter is the Python object, not a C++ reference, because the loop needs that object
    // as the parent of each pose. The trail is then read in place through this reference.
    const auto& output = outputObject.cast<const VioOutput&>();
    // The list is made at its final length with empty slots, so the loop has to fill each one
    // before the list is returned.
    py::list poses(output.poseTrail.size());
    for (std::size_t i = 0; i < output.poseTrail.size(); ++i) {
        // No pose is copied. Holding a single pose from the trail therefore keeps the whole output
        // in memory, and the pointers stay valid only as long as the trail is not resized.
        poses[i] = py::cast(&output.poseTrail[i], py::return_value_policy::reference_internal,
                            outputObject);
    }
    return poses;
}

// The status getter returns a reference into the output, while pose, velocity and angularVelocity
// return copies. The covariances are converted to arrays on each read. The shared_ptr holder
// matches the pointers that a session hands out, so Python and C++ can own the same output
// together.
void defineVioOutput(py::module_& m) {
    py::class_<VioOutput, std::shared_ptr<VioOutput>>(m, "VioOutput", "Main output structure")
        .def_property_readonly(
            "status",
            [](const VioOutput& output) -> const TrackingStatus& { return output.status; },
            py::return_value_policy::reference_internal, "current :class:`.TrackingStatus`")
        .def_property_readonly(
            "pose", [](const VioOutput& output) { return output.pose; }, "latest :class:`.Pose`")
        .def_property_readonly(
            "positionCovariance",
            [](const VioOutput& output) { return matrixToArray(output.positionCovariance); },
            "position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance",
            [](const VioOutput& output) { return matrixToArray(output.velocityCovariance); },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocity", [](const VioOutput& output) { return output.velocity; },
            "current velocity (:class:`.Vector3d`)")
        .def_property_readonly(
            "angularVelocity", [](const VioOutput& output) { return output.angularVelocity; },
            "angular velocity vector in SI units (:class:`.Vector3d`)")
        .def_property_readonly(
            "poseTrail", &poseTrailOf,
            "trail of smoothed historical poses (list of :class:`.Pose` objects)")
        .def_readonly("tag", &VioOutput::tag,
                      "input tag from ``addTrigger``. Set to 0 for other outputs.")
        .def_property_readonly(
            "globalPose",
            [](const VioOutput& output) { return shareWithPython(output.globalPose); },
            ":class:`.GnssVioOutput` Global pose, only returned if GNSS information is provided "
            "via :class:`.Session`.addGnss(...)")
        .def(
            "getCameraPose",
            [](const VioOutput& output, int cameraId) { return output.getCameraPose(cameraId); },
            ":class:`.CameraPose` corresponding to a camera whose index is given as the "
            "parameter. Index 0 corresponds to the *primary* camera and index 1 the *secondary* "
            "camera. ")
        .def(
            "asJson", [](const VioOutput& output) { return output.asJson(); },
            "a JSON representation of this object");
}

void defineBitmap(py::module_& m) {
    // Width, height and format are bound as methods, not attributes, so Python code has to call
    // them. The shared_ptr holder lets a bitmap belong to C++ and Python at once.
    py::class_<Bitmap, std::shared_ptr<Bitmap>>(m, "Bitmap", "Represents a grayscale or RGB bitmap")
        .def("toArray", &bitmapToArray, "Returns array representation of the bitmap")
        .def(
            "getWidth", [](const Bitmap& bitmap) { return bitmap.getWidth(); },
            "``int`` bitmap width")
        .def(
            "getHeight", [](const Bitmap& bitmap) { return bitmap.getHeight(); },
            "``int`` bitmap height")
        .def(
            "getColorFormat", [](const Bitmap& bitmap) { return bitmap.getColorFormat(); },
            ":class:`.ColorFormat`");
}

// The three attributes cannot be reassigned from Python. Reading cameraPose gives a reference into
// the frame and keeps the frame alive, so no copy is made.
void defineFrame(py::module_& m) {
    py::class_<Frame, std::shared_ptr<Frame>>(m, "Frame", "A camera frame with a pose")
        .def_readonly("index", &Frame::index, "Camera index")
        .def_readonly("cameraPose", &Frame::cameraPose,
                      ":class:`.CameraPose` corresponding this camera")
        .def_readonly("image", &Frame::image,
                      ":class:`.Bitmap` that will contain bitmap image if it's available");
}

}  // namespace

// pybind11 writes the type names of a signature when the function is bound, and a type registered
// by then appears under its Python name. That is why Bitmap goes before Frame, whose image
// attribute is documented as one.
void defineOutputTypes(py::module_& m) {
    defineVioOutput(m);
    defineBitmap(m);
    defineFrame(m);
}

}  // namespace python
}  // namespace tavirel
