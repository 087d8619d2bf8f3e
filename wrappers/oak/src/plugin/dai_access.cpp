/*
 * Resolves a dotted name by importing the depthai module and following one attribute per part,
 * left to right; a part that does not exist surfaces as the Python lookup error, thrown as a C++
 * exception.
 */
#include "wrappers/oak/src/plugin/dai_access.hpp"

namespace py = pybind11;

namespace tavirel {
namespace daiPlugin {

py::object depthaiValue(const std::string& path) {
    py::object value = py::module_::import("depthai");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? dot : dot - start);
        value = value.attr(part.c_str());
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return value;
}

}  // namespace daiPlugin
}  // namespace tavirel
