/*
 * Binds the calibration arguments and the run itself to Python, with helpers that build an
 * argparse command line and read it back. One list, forEachOption, pairs the Args members with
 * kArgumentHelp entries by index, and the properties, the parser options and the conversion back
 * all walk it. A script passes its parser to define_args, gives the parsed namespace to
 * convert_args and hands the resulting Args to run. Both helpers take flag defaults from a
 * default-constructed Args, so they agree on which flags carry the no_ prefix.
 */
#include "tavirel/calibration/python_submodule.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tavirel/calibration/args.hpp"
#include "tavirel/calibration/run.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tavirel {
namespace calibration {

// The option of one field for argparse. The type text names the field's C++
// type; booleans become store_true flags, "--no_NAME" when the field defaults
// to true.
template <class T>
void addArgument(py::object parser, const std::string& typeText, const std::string& name,
                 const std::string& help, bool positional, const T& defaultValue) {
    py::module_ builtins = py::module_::import("builtins");
    std::string option = "--" + name;
    if constexpr (std::is_same_v<T, bool>) {
        // A store_true flag can only switch something on, so a field x that defaults to true gets
        // --no_x, which argparse stores as no_x; readFlag looks up that same name.
        option = "--" + std::string(defaultValue ? "no_" : "") + name;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (positional)
            option = name;
    }
    std::string pythonType = typeText;
    std::string fullHelp = help;
    if (typeText == "std::string") {
        pythonType = "str";
    } else if (typeText == "std::vector<std::string>") {
        pythonType = "str";
        fullHelp += " (comma-separated list)";
    } else if (typeText == "double") {
        pythonType = "float";
    } else if (typeText == "size_t" || typeText == "unsigned") {
        pythonType = "int";
    }
    if (pythonType == "int" || pythonType == "float" || pythonType == "str") {
        parser.attr("add_argument")(option, "help"_a = fullHelp,
                                    "default"_a = py::cast(defaultValue),
                                    "type"_a = builtins.attr(pythonType.c_str()));
    } else if (pythonType == "bool") {
        // False for both forms, since it says whether the flag was given; the field's own default
        // is carried by the no_ prefix.
        parser.attr("add_argument")(option, "help"_a = fullHelp, "default"_a = false,
                                    "action"_a = "store_true");
    } else {
        // Raised while the parser is being built. For a type that typeText does not list, the text
        // is the option's name, its fallback.
        throw std::runtime_error("Unsupported Python type " + typeText);
    }
}

// The attribute `name` of the namespace, converted as the binding layer
// converts arguments (cast error when it does not convert).
template <class T>
void readArgument(T& field, py::object namespace_, const std::string& name) {
    field = namespace_.attr(name.c_str()).template cast<T>();
}

void readFlag(bool& field, py::object namespace_, const std::string& name, bool negated) {
    const bool value = namespace_.attr((negated ? "no_" + name : name).c_str()).cast<bool>();
    // With a default of true and no flag given, no_x is false and the field becomes true; with
    // --no_x it becomes false.
    field = negated ? !value : value;
}

namespace {

template <class T>
const char* typeText([[maybe_unused]] const char* name) {
    // addArgument compares these texts literally, so a changed spelling has to change there too.
    if constexpr (std::is_same_v<T, std::string>)
        return "std::string";
    else if constexpr (std::is_same_v<T, float>)
        return "float";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, int>)
        return "int";
    else if constexpr (std::is_same_v<T, double>)
        return "double";
    else if constexpr (std::is_same_v<T, std::size_t>)
        return "size_t";
    else
        return name;
}

// Calls f(index, member) for the 29 option fields, in field order.
template <class F>
void forEachOption(F&& f) {
    // A wrong number still compiles and gives the member another option's name and help, so a new
    // member needs its kArgumentHelp entry at the same index.
    f(0, &Args::dataset_path);
    f(1, &Args::cam_model);
    f(2, &Args::pattern_type);
    f(3, &Args::tag_size);
    f(4, &Args::verbose);
    f(5, &Args::cache_path);
    f(6, &Args::output);
    f(7, &Args::min_corners);
    f(8, &Args::huber_thresh);
    f(9, &Args::imu_min_corners);
    f(10, &Args::accel_noise_std);
    f(11, &Args::gyro_noise_std);
    f(12, &Args::accel_bias_std);
    f(13, &Args::gyro_bias_std);
    f(14, &Args::stop_thresh);
    f(15, &Args::opt_cam_time_offset);
    f(16, &Args::opt_imu_scale);
    f(17, &Args::opt_mocap);
    f(18, &Args::max_iter);
    f(19, &Args::max_iter_imu);
    f(20, &Args::visual_only);
    f(21, &Args::keep_visual_extrinsics);
    f(22, &Args::calib_pattern_path);
    f(23, &Args::use_base_calibration);
    f(24, &Args::shift_frame_timestamps_seconds);
    f(25, &Args::duplicate_frame_threshold);
    f(26, &Args::base_calibration_path);
    f(27, &Args::ffmpeg_vf);
    f(28, &Args::save_visualization_data);
}

void defineArgs(py::object parser) {
    const Args defaults;
    forEachOption([&](int index, auto member) {
        using T = std::decay_t<decltype(defaults.*member)>;
        const ArgumentHelp& option = kArgumentHelp[index];
        // Index 0 is offered as positional, which addArgument honours for a string; argparse then
        // requires it, since no nargs is passed.
        addArgument<T>(parser, typeText<T>(option.name), option.name, option.help, index == 0,
                       defaults.*member);
    });
}

Args convertArgs(py::object namespace_) {
    const Args defaults;
    Args args;
    forEachOption([&](int index, auto member) {
        using T = std::decay_t<decltype(args.*member)>;
        const char* name = kArgumentHelp[index].name;
        if constexpr (std::is_same_v<T, bool>)
            readFlag(args.*member, namespace_, name, defaults.*member);
        else
            readArgument(args.*member, namespace_, name);
    });
    return args;
}

}  // namespace

void definePythonSubmodule(py::module_& parent) {
    py::module_ submodule = parent.def_submodule("calibration");
    // `run` comes first in the module, but its signature should name the
    // Python class, which has to exist when `run` is made: its place is taken
    // now and filled after the class.
    submodule.attr("run") = py::none();
    // No constructor is bound, so Python code gets its Args from convert_args and can then change
    // fields through the properties.
    py::class_<Args> args(submodule, "Args", "Calibration arguments");
    forEachOption([&](int index, auto member) {
        args.def_readwrite(kArgumentHelp[index].name, member, kArgumentHelp[index].help);
    });
    // The lambda selects the one-argument overload. It takes the record by reference, so changes
    // that run makes to the arguments show in the Python object.
    submodule.def(
        "run", [](Args& record) { return run(record); }, "Run calibration");
    submodule.def("define_args", &defineArgs);
    submodule.def("convert_args", &convertArgs);
}

}  // namespace calibration
}  // namespace tavirel
