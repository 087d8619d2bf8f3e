// depthai.Session and Pipeline.startSession.

#include <pybind11/stl.h>

#include <memory>

#include "bindings.hpp"
#include "conversions.hpp"
#include "tavirel/dai_pipeline.hpp"
#include "tavirel/dai_session.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {
namespace {

using daiPlugin::Session;

// Keeps a null result away from shareWithPython. pybind11 turns the null pointer into None, so
// Python callers of getOutput and waitForOutput can test the result against None.
std::shared_ptr<VioOutput> orNull(const std::shared_ptr<const VioOutput>& output) {
    return output ? shareWithPython(output) : nullptr;
}

}  // namespace

// Has to run after defineDaiPipeline, because the last statement fetches the class
// depthai.Pipeline by attribute and adds a method to it. In the other order the lookup would fail
// and the import with it.
void defineDaiSession(py::module_& depthai) {
    // The Python object is the sole owner of its session. No constructor is bound, so calling
    // Session() from Python raises TypeError. In a with statement __enter__ gives back the same
    // object, and __exit__ closes it whether or not the block raised; it returns None, so an
    // exception from the block carries on to the caller.
    py::class_<Session, std::unique_ptr<Session>>(
        depthai, "Session",
        "VIO session. Should be created via :func:`tavirel.depthai.Pipeline.startSession`")
        .def(
            "hasOutput", [](Session& s) { return s.hasOutput(); },
            "Check if there is new output available")
        .def(
            "work", [](Session& s) { return s.work(); }, "DEPRECATED")
        .def(
            "getOutput", [](Session& s) { return orNull(s.getOutput()); },
            "Removes the first unread output from an internal queue and returns it")
        .def(
            "waitForOutput", [](Session& s) { return orNull(s.waitForOutput()); },
            "Waits until there is new output available and returns it")
        .def(
            "addTrigger", [](Session& s, double time, int tag) { s.addTrigger(time, tag); },
            "Add an external trigger input. Causes additional output corresponding to a certain "
            "timestamp to be generated. ")
        .def(
            "addAbsolutePose",
            [](Session& s, const Pose& pose, const Matrix3x3& covariance, double variance) {
                // The arguments are the pose, its 3x3 covariance and one further scalar variance,
                // passed on in the order Python gives them; none has a default value.
                s.addAbsolutePose(pose, covariance, variance);
            },
            "Add external pose information.VIO will correct its estimates to match the pose.")
        .def(
            "addGnss",
            [](Session& s, double time, const WgsCoordinates& coordinates,
               const Matrix3x3& covariance) { s.addGnss(time, coordinates, covariance); },
            "Add GNSS input (for GNSS-VIO fusion)")
        .def(
            "getRgbCameraPose",
            [](const Session& s, const VioOutput& output) { return s.getRgbCameraPose(output); },
            "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain "
            ":class:`.VioOutput`. ")
        .def(
            "close", [](Session& s) { s.close(); },
            "Close VIO session and free resources. Also consider using the ``with`` statement")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Session& s, py::object, py::object, py::object) { s.close(); });

    // Added once Session exists, so that its signature names the class.
    py::class_<daiPlugin::Pipeline>(depthai.attr("Pipeline"))
        .def(
            "startSession",
            [](const daiPlugin::Pipeline& pipeline, py::object device) {
                // The device is handed over as a plain Python object, with no type check in this
                // binding.
                return pipeline.startSession(std::move(device));
            },
            "Start a VIO session. The argument must be a ``depthai.Device``");
}

}  // namespace python
}  // namespace tavirel
