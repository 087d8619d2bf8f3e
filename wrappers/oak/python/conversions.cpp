#include "conversions.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {

py::array nestedListToArray(const py::list& rows) {
    // NumPy is imported here, on the first conversion, so that importing the
    // module does not load it.
    return py::module_::import("numpy").attr("array")(rows);
}

}  // namespace python
}  // namespace tavirel
