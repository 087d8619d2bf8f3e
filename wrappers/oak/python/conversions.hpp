#ifndef TAVIREL_WRAPPERS_OAK_PYTHON_CONVERSIONS_HPP
#define TAVIREL_WRAPPERS_OAK_PYTHON_CONVERSIONS_HPP

// Conversions shared by the bindings: matrices to NumPy arrays and nested
// lists, and the shared-pointer form Python holds engine objects in.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <memory>

namespace tavirel {
namespace python {

// A matrix as a Python list of row lists of floats, row 0 first.
template <std::size_t N>
pybind11::list matrixToList(const std::array<std::array<double, N>, N>& matrix) {
    pybind11::list rows;
    for (const auto& row : matrix) {
        pybind11::list values;
        for (double value : row)
            values.append(value);
        rows.append(values);
    }
    return rows;
}

// A new float64 NumPy array of shape (N, N) made from the nested list, so the
// array owns its memory and shares none with the engine.
pybind11::array nestedListToArray(const pybind11::list& rows);

template <std::size_t N>
pybind11::array matrixToArray(const std::array<std::array<double, N>, N>& matrix) {
    return nestedListToArray(matrixToList(matrix));
}

// Python holds shared engine objects as non-const pointers; the engine hands
// them out as pointers to const. The bindings never write through them except
// where a field is documented to refer into its owner.
template <class T>
std::shared_ptr<T> shareWithPython(const std::shared_ptr<const T>& object) {
    return std::const_pointer_cast<T>(object);
}

}  // namespace python
}  // namespace tavirel

#endif
