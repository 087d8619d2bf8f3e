#ifndef TAVIREL_UTIL_STRING_UTILS_HPP
#define TAVIREL_UTIL_STRING_UTILS_HPP

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace util {

// Appends the pieces of `text` between `delimiter` characters, converted by
// `convert`, to `out`. Pieces are not trimmed; an empty text gives none, a
// trailing delimiter adds no empty piece, two adjacent delimiters give an
// empty one. A conversion error propagates and leaves the earlier elements.
template <class T>
void splitAndConvert(const std::string& text, std::vector<T>& out, char delimiter,
                     const std::function<T(const std::string&)>& convert) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) out.push_back(convert(piece));
}

// The same cutting without conversion.
void split(const std::string& text, std::vector<std::string>& out, char delimiter);

// Copy of `text` with every byte passed through the C library's toupper in the
// C locale: only a-z change.
std::string toUpper(const std::string& text);

}  // namespace util

#endif
