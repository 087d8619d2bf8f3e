#ifndef TAVIREL_WRAPPERS_OAK_PYTHON_CONFIGURATION_YAML_HPP
#define TAVIREL_WRAPPERS_OAK_PYTHON_CONFIGURATION_YAML_HPP

// Engine configuration given from Python as a dict, turned into the YAML text
// the engine builder takes.

#include <pybind11/pybind11.h>

#include <string>

namespace tavirel {
namespace python {

// One YAML mapping entry per dict entry, in the dict's order, written by a
// YAML emitter: keys and string values are quoted and escaped wherever plain
// text would mean something else, so no value can add keys or change the
// document. bool, int, float and None become YAML booleans, integers, numbers
// and null; lists and tuples sequences; dicts nested mappings; any other
// value its str() as a string. Keys (at every level) must be str: another key
// fails with the binding library's cast error.
std::string configurationToYaml(const pybind11::dict& configuration);

}  // namespace python
}  // namespace tavirel

#endif
