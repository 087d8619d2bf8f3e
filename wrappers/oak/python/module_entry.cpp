// The entry point the interpreter calls on `import tavirel_native`.

#include <pybind11/pybind11.h>

#include <string>

#include "bindings.hpp"
#include "interpreter_version.hpp"

extern "C" PYBIND11_EXPORT PyObject* PyInit_tavirel_native() {
    const std::string compiled = tavirel::python::compiledPythonVersion();
    const char* running = Py_GetVersion();
    // Comes before the first pybind11 call, as the module's compiled code relies on the layout of
    // one Python minor version. A null return with an exception set makes the import fail.
    if (!tavirel::python::interpreterVersionMatches(compiled, running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the "
                     "interpreter version is incompatible: %s.",
                     compiled.c_str(), running);
        return nullptr;
    }
    pybind11::detail::get_internals();
    // Static because Python keeps a pointer to the definition for the module's lifetime.
    static PyModuleDef definition;
    auto module =
        pybind11::module_::create_extension_module("tavirel_native", nullptr, &definition);
    // A C++ exception must not escape into the interpreter, so the macro below turns it into an
    // ImportError.
    try {
        tavirel::python::defineModule(module);
        return module.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
