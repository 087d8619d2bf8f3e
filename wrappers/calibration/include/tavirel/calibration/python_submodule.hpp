#ifndef TAVIREL_CALIBRATION_PYTHON_SUBMODULE_HPP
#define TAVIREL_CALIBRATION_PYTHON_SUBMODULE_HPP

// The calibration entry as the Python module offers it: the submodule
// `calibration` with `run`, `Args`, `define_args` and `convert_args`.

#include <pybind11/pybind11.h>

namespace tavirel {
namespace calibration {

// Creates the submodule `calibration` of `parent` (entered in sys.modules
// under the parent's name, a dot and "calibration") and registers its
// functions and the class `Args`. Called once, while the module is imported.
void definePythonSubmodule(pybind11::module_& parent);

}  // namespace calibration
}  // namespace tavirel

#endif
