#ifndef TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_DAI_ACCESS_HPP
#define TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_DAI_ACCESS_HPP

// Access to the DepthAI Python package. Call with the interpreter lock held.

#include <pybind11/pybind11.h>

#include <string>

namespace tavirel {
namespace daiPlugin {

// A value of the `depthai` package by its dotted path below the package, e.g.
// "CameraBoardSocket.CAM_A" or "node.Script"; the package is imported by name.
pybind11::object depthaiValue(const std::string& path);

}  // namespace daiPlugin
}  // namespace tavirel

#endif
