#ifndef TAVIREL_WRAPPERS_OAK_PYTHON_INTERPRETER_VERSION_HPP
#define TAVIREL_WRAPPERS_OAK_PYTHON_INTERPRETER_VERSION_HPP

// The import-time check that the interpreter is the one the module was built
// for: an extension module built for one minor version of Python must not run
// in another.

#include <string>

namespace tavirel {
namespace python {

// "MAJOR.MINOR" of the Python headers this module was compiled against.
std::string compiledPythonVersion();

// True when `interpreterVersion` (Py_GetVersion() text) begins with
// `compiledVersion` and the next character is not a digit, so that "3.11"
// accepts "3.11", "3.11.2 (main, …)" but not "3.110" or "3.1".
bool interpreterVersionMatches(const std::string& compiledVersion,
                               const std::string& interpreterVersion);

}  // namespace python
}  // namespace tavirel

#endif
