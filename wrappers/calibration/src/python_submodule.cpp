#include "tavirel/calibration/python_submodule.hpp"

#include "util/error.hpp"

namespace py = pybind11;

namespace tavirel {
namespace calibration {
namespace {

// The calibration arguments; the calibration tool is not part of this build
// yet, so the record has no options and nothing can run on it.
struct Args {};

[[noreturn]] void refuseCalibration() {
    util::throwHostError(
        "calibration is not built yet: this build of tavirel has no calibration tool.");
}

}  // namespace

void definePythonSubmodule(py::module_& parent) {
    py::module_ submodule = parent.def_submodule("calibration");
    submodule.def(
        "run", [](Args&) -> int { refuseCalibration(); }, "Run calibration");
    py::class_<Args>(submodule, "Args", "Calibration arguments");
    submodule.def("define_args", [](py::object) { refuseCalibration(); });
    submodule.def("convert_args", [](py::object) -> py::object { refuseCalibration(); });
}

}  // namespace calibration
}  // namespace tavirel
