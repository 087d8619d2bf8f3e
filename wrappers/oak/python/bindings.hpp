#ifndef TAVIREL_WRAPPERS_OAK_PYTHON_BINDINGS_HPP
#define TAVIREL_WRAPPERS_OAK_PYTHON_BINDINGS_HPP

// The registration steps of the Python module, in the order the module body
// runs them. Each registers its classes in the given scope; classes that a
// later step mentions must be registered first, so the order is fixed.

#include <pybind11/pybind11.h>

#include "tavirel/dai_configuration.hpp"

namespace tavirel {
namespace python {

// TrackingStatus, ColorFormat, Vector3d … CameraPose.
void defineValueTypes(pybind11::module_& module);
// VioOutput, Bitmap, Frame.
void defineOutputTypes(pybind11::module_& module);
// Replay.
void defineReplay(pybind11::module_& module);
// MapperOutput, Map, KeyFrame, Mesh, FrameSet, Frame, PointCloud, VisualMarker.
void defineMappingTypes(pybind11::module_& mapping);
// The geometry classes, called by defineMappingTypes at their places.
void defineMesh(pybind11::module_& mapping);
void definePointCloud(pybind11::module_& mapping);
void defineVisualMarker(pybind11::module_& mapping);

// depthai.Configuration; StringVector and StringStringMap in the top-level module.
void defineDaiConfiguration(pybind11::module_& top, pybind11::module_& depthai);
// A configuration with the defaults and then the keyword arguments applied as
// Configuration.update applies them.
daiPlugin::Configuration configurationFromKeywords(const pybind11::kwargs& kwargs);

// depthai.Hooks and depthai.Pipeline (after Configuration, in this order).
void defineDaiHooks(pybind11::module_& depthai);
void defineDaiPipeline(pybind11::module_& depthai);
// depthai.Session, and Pipeline.startSession (after Pipeline).
void defineDaiSession(pybind11::module_& depthai);

// The whole module body: names the module "tavirel" and runs every step.
void defineModule(pybind11::module_& module);

}  // namespace python
}  // namespace tavirel

#endif
