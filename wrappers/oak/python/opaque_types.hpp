#ifndef TAVIREL_WRAPPERS_OAK_PYTHON_OPAQUE_TYPES_HPP
#define TAVIREL_WRAPPERS_OAK_PYTHON_OPAQUE_TYPES_HPP

// Containers bound as classes of their own rather than converted to Python
// lists. Every binding file includes this before it uses such a container, so
// that all of them agree.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "tavirel/types.hpp"

PYBIND11_MAKE_OPAQUE(std::vector<tavirel::FeaturePoint>)

#endif
