#include "configuration_yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <limits>
#include <string>

#include "util/error.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {
namespace {

// Deeper nesting than any configuration has; stops a dict that holds itself.
constexpr int kMaxDepth = 32;

void emitValue(YAML::Emitter& out, const py::handle& value, int depth);

void emitMapping(YAML::Emitter& out, const py::dict& dict, int depth) {
    out << YAML::BeginMap;
    for (const auto& entry : dict) {
        out << YAML::Key << entry.first.cast<std::string>() << YAML::Value;
        emitValue(out, entry.second, depth + 1);
    }
    out << YAML::EndMap;
}

void emitValue(YAML::Emitter& out, const py::handle& value, int depth) {
    if (depth > kMaxDepth)
        util::throwHostError("Configuration is nested too deeply.");
    if (value.is_none()) {
        out << YAML::Null;
    } else if (py::isinstance<py::bool_>(value)) {
        out << value.cast<bool>();
    } else if (py::isinstance<py::int_>(value)) {
        // Python ints have no size limit: their decimal text is the number.
        out << py::str(value).cast<std::string>();
    } else if (py::isinstance<py::float_>(value)) {
        // The shortest text that reads back as the same double; infinities and
        // NaN in YAML's spelling.
        const double number = value.cast<double>();
        if (number != number) {
            out << ".nan";
        } else if (number == std::numeric_limits<double>::infinity()) {
            out << ".inf";
        } else if (number == -std::numeric_limits<double>::infinity()) {
            out << "-.inf";
        } else {
            // "1e-05" gains ".0" before its exponent, which every YAML
            // dialect reads as a number.
            std::string text = py::repr(value).cast<std::string>();
            const auto exponent = text.find('e');
            if (exponent != std::string::npos && text.find('.') == std::string::npos) {
                text.insert(exponent, ".0");
            }
            out << text;
        }
    } else if (py::isinstance<py::str>(value)) {
        // A string is always a string: quoted when plain text would read as a
        // number, boolean, null or structure.
        const std::string text = value.cast<std::string>();
        out << YAML::DoubleQuoted << text;
    } else if (py::isinstance<py::dict>(value)) {
        out << YAML::Flow;
        emitMapping(out, value.cast<py::dict>(), depth);
    } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        out << YAML::Flow << YAML::BeginSeq;
        for (const auto& item : value)
            emitValue(out, item, depth + 1);
        out << YAML::EndSeq;
    } else {
        out << YAML::DoubleQuoted << py::str(value).cast<std::string>();
    }
}

}  // namespace

std::string configurationToYaml(const py::dict& configuration) {
    YAML::Emitter out;
    out.SetMapFormat(YAML::Block);
    emitMapping(out, configuration, 0);
    if (!out.good())
        util::throwHostError("Could not write the configuration as YAML: %s",
                             out.GetLastError().c_str());
    return std::string(out.c_str()) + "\n";
}

}  // namespace python
}  // namespace tavirel
