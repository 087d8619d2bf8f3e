// The module body: everything Python sees, registered in a fixed order.
// Registration builds types only; no engine, thread or file comes into being.

#include "bindings.hpp"
#include "tavirel/calibration/python_submodule.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {

void defineModule(py::module_& module) {
    // First, so that every class reports "tavirel" (or a submodule's full
    // name) as its module and the submodules are named tavirel.<name>.
    module.attr("__name__") = "tavirel";
    defineValueTypes(module);
    defineOutputTypes(module);
    defineReplay(module);
    py::module_ mapping = module.def_submodule("mapping");
    defineMappingTypes(mapping);
    calibration::definePythonSubmodule(module);
    py::module_ depthai = module.def_submodule("depthai");
    defineDaiConfiguration(module, depthai);
    defineDaiHooks(depthai);
    defineDaiPipeline(depthai);
    defineDaiSession(depthai);
}

}  // namespace python
}  // namespace tavirel
