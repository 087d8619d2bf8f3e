// depthai.Configuration and its two containers, StringVector and
// StringStringMap (the latter two live in the top-level module).

#include <pybind11/stl_bind.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "tavirel/dai_configuration.hpp"
#include "tavirel/types.hpp"

namespace py = pybind11;

// Turns off pybind11's copying conversion for these two containers in this source file, so that a
// getter can give Python a reference to the C++ member and an append reaches the configuration
// itself. The macro specialises the type caster, so it has to stand before any code that uses one
// for these types.
PYBIND11_MAKE_OPAQUE(std::vector<std::string>)
PYBIND11_MAKE_OPAQUE(std::map<std::string, std::string>)

namespace tavirel {
namespace python {
namespace {

using daiPlugin::Configuration;
using StringVector = std::vector<std::string>;
using StringStringMap = std::map<std::string, std::string>;
using ConfigurationClass = py::class_<Configuration>;

// Registers one plain option; its name joins the keys of asDict.
template <class T>
void plainOption(ConfigurationClass& cls, std::vector<std::string>& names, const char* name,
                 T Configuration::*field, const char* doc = nullptr) {
    if (doc)
        cls.def_readwrite(name, field, doc);
    else
        cls.def_readwrite(name, field);
    // Registration order becomes the key order of asDict. Options bound directly through
    // def_property (imuToGnss, parameterSets and internalParameters) add no name here and so do
    // not appear in that dictionary.
    names.emplace_back(name);
}

// A property setter of a container or vector option: None is refused with an
// empty RuntimeError (the option cannot be made absent again), any other value
// of the wrong type with the usual TypeError.
template <class T, class Setter>
py::cpp_function setterRefusingNone(Setter setter) {
    // In pybind11's first pass, which allows no conversions, this overload turns None down, and
    // the call goes on to the None overload below. A list or dict that needs an implicit
    // conversion is accepted here in the second pass.
    py::cpp_function typed([setter](Configuration& c, const T& value) { setter(c, value); });
    // The sibling joins both functions into one callable with two overloads, the typed one first.
    // On its own, the typed setter would answer None with a TypeError.
    return py::cpp_function([](Configuration&, py::none) { throw std::runtime_error(""); },
                            py::sibling(typed));
}

// Keys must cast to a string, so a key such as 5 makes the cast throw. Values may be of other
// types because they go through Python's str: 2 is stored as the text "2" and True as "True".
StringStringMap stringMapFromDict(const py::dict& dict) {
    StringStringMap map;
    for (const auto& item : dict) {
        const std::string value = py::str(item.second);
        map[item.first.cast<std::string>()] = value;
    }
    return map;
}

void registerContainersAndRest(py::module_& top, ConfigurationClass& cls,
                               std::vector<std::string>& names);

}  // namespace

// Runs the Python method update on a fresh record, so that keyword constructors and update treat
// names and values alike. An unknown name raises AttributeError from the attribute assignment, and
// no configuration is returned.
Configuration configurationFromKeywords(const py::kwargs& kwargs) {
    Configuration configuration;
    {
        // A view that refers to the record without owning it, so that the
        // property setters do the conversions.
        py::object view = py::cast(&configuration, py::return_value_policy::reference);
        // The inner block drops the view before the record is returned, since a view that outlived
        // this local would point at dead memory. An exception unwinds in the same order, view
        // first.
        view.attr("update")(**kwargs);
    }
    return configuration;
}

void defineDaiConfiguration(py::module_& top, py::module_& depthai) {
    ConfigurationClass cls(depthai, "Configuration",
                           "Plugin and Tavirel VIO SDK configuration variables.");
    cls.def(py::init<>());
    // The finished list is copied into the asDict closure, so this local may go away when the
    // function returns.
    std::vector<std::string> names;
    plainOption(
        cls, names, "useStereo", &Configuration::useStereo,
        "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).");
    plainOption(cls, names, "useSlam", &Configuration::useSlam, "Enable the SLAM module");
    plainOption(cls, names, "lowLatency", &Configuration::lowLatency,
                "When enabled, outputs pose at very low latency on every IMU sample instead of "
                "camera frame");
    plainOption(cls, names, "useGrayDepth", &Configuration::useGrayDepth,
                "Use one gray frame and depth for tracking");
    plainOption(cls, names, "mapSavePath", &Configuration::mapSavePath,
                "SLAM map is serialized to this path. Supported outputs types: .ply, .csv and .pcd "
                "(point cloud), and .bin (Tavirel SLAM map). NOTE: requires useSlam=true.");
    plainOption(cls, names, "mapLoadPath", &Configuration::mapLoadPath,
                "Load existing SLAM map (.bin format required), enables relocalizatin mode. NOTE: "
                "requires useSlam=true.");
    plainOption(cls, names, "useVioAutoExposure", &Configuration::useVioAutoExposure,
                "Enable Tavirel auto exposure which optimizes exposure parameters for VIO "
                "performance (BETA)");
    plainOption(cls, names, "aprilTagPath", &Configuration::aprilTagPath,
                "Path to .json file with AprilTag information. AprilTag detection is enabled when "
                "not empty. The marker file format is described in README.md#python-module. "
                "Note: sets useSlam=true");
    plainOption(cls, names, "useFeatureTracker", &Configuration::useFeatureTracker,
                "Use Movidius VPU-accelelerated feature tracking");
    plainOption(cls, names, "fastVio", &Configuration::fastVio,
                "Use more light-weight VIO settings");
    plainOption(cls, names, "forceRectified", &Configuration::forceRectified);
    plainOption(cls, names, "forceUnrectified", &Configuration::forceUnrectified);
    plainOption(cls, names, "useColor", &Configuration::useColor,
                "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.");
    plainOption(cls, names, "useColorStereoCameras", &Configuration::useColorStereoCameras,
                "When device has stereo color cameras");
    plainOption(cls, names, "useEncodedVideo", &Configuration::useEncodedVideo,
                "Encode stereo camera video on the OAK-D device, cannot be used for live tracking");
    plainOption(cls, names, "meshRectification", &Configuration::meshRectification, "DEPRECATED");
    plainOption(cls, names, "depthScaleCorrection", &Configuration::depthScaleCorrection,
                "DEPRECATED");
    plainOption(cls, names, "extendedDisparity", &Configuration::extendedDisparity,
                "Use DepthAI extended disparity mode");
    plainOption(cls, names, "fastImu", &Configuration::fastImu);
    plainOption(cls, names, "useReaderThread", &Configuration::useReaderThread, "DEPRECATED");
    plainOption(cls, names, "imuFrequencyHz", &Configuration::imuFrequencyHz,
                "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead");
    plainOption(cls, names, "accFrequencyHz", &Configuration::accFrequencyHz);
    plainOption(cls, names, "gyroFrequencyHz", &Configuration::gyroFrequencyHz);
    plainOption(cls, names, "keyframeCandidateEveryNthFrame",
                &Configuration::keyframeCandidateEveryNthFrame,
                "When ``useSlam = True``, ``useFeatureTracker = True`` and "
                "``keyframeCandidateEveryNthFrame > 0``, a mono gray image is captured every N "
                "frames for SLAM.");
    plainOption(cls, names, "ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed);
    plainOption(cls, names, "silenceUsbWarnings", &Configuration::silenceUsbWarnings);
    plainOption(cls, names, "monoQueueSize", &Configuration::monoQueueSize);
    plainOption(cls, names, "depthQueueSize", &Configuration::depthQueueSize);
    plainOption(cls, names, "imuQueueSize", &Configuration::imuQueueSize);
    plainOption(cls, names, "inputResolution", &Configuration::inputResolution);
    plainOption(cls, names, "recordingFolder", &Configuration::recordingFolder);
    plainOption(cls, names, "recordingOnly", &Configuration::recordingOnly,
                "Disables VIO and only records session when recordingFolder is set.");
    plainOption(cls, names, "disableCameras", &Configuration::disableCameras,
                "Disables cameras + VIO, only useful for recording.");
    cls.def_property(
        "imuToGnss",
        [](const Configuration& c) -> py::object {
            if (!c.imuToGnss)
                return py::none();
            // Hands out a copy, so changing a component of the returned vector leaves the
            // configuration as it was; the whole vector has to be assigned back.
            return py::cast(Vector3d(*c.imuToGnss));
        },
        setterRefusingNone<Vector3d>([](Configuration& c, const Vector3d& value) {
            // Allocates a new vector instead of writing through the old pointer, so another holder
            // of the old one keeps its value.
            c.imuToGnss = std::make_shared<Vector3d>(value);
        }),
        ":class:`.Vector3d`: (Optional) When using GNSS, translation offset from IMU to GNSS "
        "position/antenna");
    // The getter returns the member by reference and keeps the configuration alive for as long as
    // Python holds the list, so config.parameterSets.append(x) changes the option in place.
    // Assignment copies the elements into the same member, so references taken earlier see the new
    // contents.
    cls.def_property(
        "parameterSets",
        py::cpp_function([](Configuration& c) -> StringVector& { return c.parameterSets; },
                         py::return_value_policy::reference_internal),
        setterRefusingNone<StringVector>(
            [](Configuration& c, const StringVector& value) { c.parameterSets = value; }),
        "Parameter sets used, use append unless you really know what you are doing");
    // Registers the type of the parameterSets property only after the property itself. This works
    // because pybind11 looks the type up when the getter or setter is called, not when it is
    // bound.
    registerContainersAndRest(top, cls, names);
}

namespace {

void registerContainersAndRest(py::module_& top, ConfigurationClass& cls,
                               std::vector<std::string>& names) {
    // Module-local registration keeps the binding private to this extension, so another extension
    // that binds the same standard type does not clash with it.
    py::bind_vector<StringVector>(top, "StringVector", py::module_local(true));
    // Makes config.parameterSets = ["a", "b"] work: the typed setter wants a StringVector, and
    // pybind11 builds a temporary one from the list.
    py::implicitly_convertible<py::iterable, StringVector>();
    cls.def_property(
        "internalParameters",
        py::cpp_function([](Configuration& c) -> StringStringMap& { return c.internalParameters; },
                         py::return_value_policy::reference_internal),
        setterRefusingNone<StringStringMap>(
            [](Configuration& c, const StringStringMap& value) { c.internalParameters = value; }),
        "Internal SDK parameters (key-value pairs converted to string-string). Not safe for "
        "unsanitized user input");
    auto map = py::bind_map<StringStringMap>(top, "StringStringMap", py::module_local(true));
    // The binding registers the map's key, value and item views as types of
    // the module; they are no names of it, so they live on the map's class
    // (which also keeps the types alive for the views it hands out).
    const std::pair<const char*, const char*> views[] = {
        {"KeysView[str]", "KeysView"},
        {"ValuesView[str]", "ValuesView"},
        {"ItemsView[str, str]", "ItemsView"},
    };
    // A view name that this pybind11 did not register is skipped. The type is stored on the map's
    // class before its module name is deleted, so a reference to it remains throughout.
    for (const auto& view : views) {
        if (!py::hasattr(top, view.first))
            continue;
        map.attr(view.second) = top.attr(view.first);
        py::delattr(top, view.first);
    }
    // The implicit conversion registered next calls the class with the dict as its argument, so it
    // depends on this constructor.
    map.def(py::init(&stringMapFromDict));
    py::implicitly_convertible<py::dict, StringStringMap>();

    cls.def(
        "update",
        [](py::object self, const py::kwargs& kwargs) {
            // Assigning through Python attributes brings in the conversions of the property
            // setters and their refusal of None. Keywords are applied one by one, so when one
            // fails, those before it stay set.
            for (const auto& item : kwargs)
                py::setattr(self, py::str(item.first), item.second);
        },
        "Update the contents of this object with kwargs corresponding to a subset of the member "
        "names");
    cls.def(py::init(&configurationFromKeywords));
    cls.def(
        "asDict",
        [names](py::object self) {
            py::dict out;
            for (const auto& name : names)
                out[py::str(name)] = self.attr(name.c_str());
            return out;
        },
        "Dictionary representation of this configuration.");
}

}  // namespace
}  // namespace python
}  // namespace tavirel
