// depthai.Hooks and depthai.Pipeline.

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "bindings.hpp"
#include "conversions.hpp"
#include "opaque_types.hpp"
#include "tavirel/dai_configuration.hpp"
#include "tavirel/dai_pipeline.hpp"
#include "tavirel/mapping.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {
namespace {

using daiPlugin::Configuration;
using daiPlugin::Hooks;
using daiPlugin::NodeHandle;
using daiPlugin::Pipeline;
using PythonMapperCallback = std::function<void(std::shared_ptr<mapping::MapperOutput>)>;

// A default-constructed py::object holds a null pointer, which the interpreter would take for a
// failed call without an exception. Turning it into None makes an unset member readable.
py::object orNone(const py::object& object) {
    return object ? object : py::none();
}

// The member pointer is captured by value, so one pair of lambdas serves whichever hook is named.
// The setter takes over a reference to the object and does not check that it can be called.
// Assigning None stores the None object, which is not the same as the null state the member has
// before its first assignment.
void hook(py::class_<Hooks>& cls, const char* name, py::object Hooks::*member, const char* doc) {
    cls.def_property(
        name, [member](const Hooks& hooks) { return orNone(hooks.*member); },
        [member](Hooks& hooks, py::object value) { hooks.*member = std::move(value); }, doc);
}

// Maps a handle's two parts, the flag and the node, to one Python attribute. The getter gives None
// while the flag is off, whatever the node holds, and also when the flag is on but the node is
// null.
void nodeProperty(py::class_<Pipeline>& cls, const char* name, NodeHandle Pipeline::*member,
                  const char* doc = nullptr) {
    auto get = [member](const Pipeline& p) -> py::object {
        const NodeHandle& handle = p.*member;
        return handle.present ? orNone(handle.node) : py::none();
    };
    // Assigning an object, None included, also turns the flag on; without that the getter would go
    // on hiding the node just stored.
    auto set = [member](Pipeline& p, py::object node) {
        NodeHandle& handle = p.*member;
        handle.node = std::move(node);
        handle.present = true;
    };
    if (doc)
        cls.def_property(name, get, set, doc);
    else
        cls.def_property(name, get, set);
}

// Adapts a Python callable to the callback type of the engine. An empty function, which is what
// None converts to, stays empty: wrapped in the lambda it would look callable and throw once it
// was called.
Pipeline::MapperCallback engineMapperCallback(const PythonMapperCallback& callback) {
    if (!callback)
        return Pipeline::MapperCallback();
    // The closure holds its own copy of the callable, so it does not depend on the constructor
    // call that supplied it. The output arrives as a pointer to const, and shareWithPython gives
    // the non-const pointer that the Python-facing signature takes. pybind11's function wrapper
    // acquires the GIL for the call into Python.
    return [callback](std::shared_ptr<const mapping::MapperOutput> output) {
        callback(shareWithPython(output));
    };
}

}  // namespace

void defineDaiHooks(py::module_& depthai) {
    py::class_<Hooks> cls(depthai, "Hooks", "DepthAI data hooks");
    hook(cls, "imu", &Hooks::imu, "DepthAI IMU data");
    hook(cls, "monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images");
    hook(cls, "monoSecondary", &Hooks::monoSecondary, "DepthAI secondary monocular camera images");
    hook(cls, "depth", &Hooks::depth, "DepthAI depth images");
    hook(cls, "color", &Hooks::color, "DepthAI color images");
    hook(cls, "trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");
}

void defineDaiPipeline(py::module_& depthai) {
    py::class_<Pipeline> cls(
        depthai, "Pipeline",
        "Tavirel pipeline for Depth AI API. It is recommended to build this using the "
        "constructors provided, but it is also possible to replace or configure all parts "
        "manually. The class properties correspond to Depth AI objects created by the Tavirel "
        "SDK and it is possbile to share them, e.g., by creating new output links from them, but "
        "modifying their settings (e.g., changing camera FPS), might affect VIO performance.");
    // Overloads are tried in the order they are bound. Pipeline(dai) has to meet this one before
    // the keyword version, which would also accept it with no keywords. Pipeline(dai,
    // useSlam=True) passes over the first three, as none of them takes keywords, and reaches the
    // last.
    cls.def(py::init<py::object>());
    cls.def(py::init<py::object, const Configuration&>(),
            "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`");
    cls.def(py::init([](py::object dai, const Configuration& configuration,
                        const PythonMapperCallback& callback) {
                return Pipeline(std::move(dai), configuration, engineMapperCallback(callback));
            }),
            "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a "
            "mapper callback function");
    cls.def(
        py::init([](py::object dai, const py::kwargs& kwargs) {
            // The keywords are turned into a configuration before the Pipeline constructor runs,
            // so a misspelt option raises before a pipeline is built.
            return Pipeline(std::move(dai), configurationFromKeywords(kwargs));
        }),
        "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)");
    // The attribute cannot be replaced, but it refers to the pipeline's own Hooks object, so
    // pipeline.hooks.imu = f takes effect on this pipeline. A copy would lose the assignment. The
    // reference also keeps the pipeline alive.
    cls.def_property_readonly(
        "hooks",
        py::cpp_function([](Pipeline& p) -> Hooks& { return p.hooks; },
                         py::return_value_policy::reference_internal),
        "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth "
        "frames");
    cls.def_readwrite("imuToCameraLeft", &Pipeline::imuToCameraLeft,
                      "IMU to left camera extrinsic matrix");
    cls.def_readwrite("tavirelConfigurationYAML", &Pipeline::tavirelConfigurationYAML,
                      "SDK internal override parameters (do not touch)");
    // The node attributes can be assigned as well as read, which is how a script puts its own node
    // in place of one made by the constructor.
    nodeProperty(cls, "imu", &Pipeline::imu, "DepthAI IMU node");
    nodeProperty(cls, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
    nodeProperty(cls, "monoRight", &Pipeline::monoRight, "DepthAI right monocular camera node");
    nodeProperty(cls, "monoPrimary", &Pipeline::monoPrimary,
                 "DepthAI primary monocular camera node");
    nodeProperty(cls, "monoSecondary", &Pipeline::monoSecondary,
                 "DepthAI secondary monocular camera node");
    nodeProperty(cls, "colorLeft", &Pipeline::colorLeft, "DepthAI left color stereo camera node");
    nodeProperty(cls, "colorRight", &Pipeline::colorRight,
                 "DepthAI right color stereo camera node");
    nodeProperty(cls, "colorPrimary", &Pipeline::colorPrimary,
                 "DepthAI primary color stereo camera node");
    nodeProperty(cls, "colorSecondary", &Pipeline::colorSecondary,
                 "DepthAI secondary color stereo camera node");
    nodeProperty(cls, "color", &Pipeline::color,
                 "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see "
                 ":class:`.Configuration`).");
    nodeProperty(cls, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
    nodeProperty(cls, "featureTracker", &Pipeline::featureTracker, "DepthAI feature tracker node");
    nodeProperty(cls, "xoutImu", &Pipeline::xoutImu);
    nodeProperty(cls, "xoutLeft", &Pipeline::xoutLeft);
    nodeProperty(cls, "xoutRight", &Pipeline::xoutRight);
    nodeProperty(cls, "xoutFeatures", &Pipeline::xoutFeatures);
    nodeProperty(cls, "xoutDepth", &Pipeline::xoutDepth);
}

}  // namespace python
}  // namespace tavirel
