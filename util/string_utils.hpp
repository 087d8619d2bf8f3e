#ifndef TAVIREL_UTIL_STRING_UTILS_HPP
#define TAVIREL_UTIL_STRING_UTILS_HPP

#include <climits>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "util/check_ids.hpp"
#include "util/error.hpp"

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
    while (std::getline(stream, piece, delimiter))
        out.push_back(convert(piece));
}

// The same cutting without conversion.
void split(const std::string& text, std::vector<std::string>& out, char delimiter);
// The pieces as a new list.
std::vector<std::string> split(const std::string& text, char delimiter);

// Copy of `text` with every byte passed through the C library's toupper in the
// C locale: only a-z change.
std::string toUpper(const std::string& text);

// Decimal integer as std::stoi reads it (leading blanks skipped, the digits up
// to the first non-digit), failing with std::invalid_argument "invalid stoi
// argument" or std::out_of_range "stoi argument out of range".
int toInt(const std::string& text);

// a mod b in [0, b) for b > 0.
template <class T>
T positiveModulo(T a, T b) {
    const T r = a % b;
    return r < 0 ? r + b : r;
}

// printf-style formatting into a string of exactly the needed length.
template <class... Args>
std::string stringFormat(const char* format, Args... args) {
    static_assert(!std::disjunction<std::is_same<std::decay_t<Args>, std::string>...>::value,
                  "pass std::string arguments as c_str()");
    // The format comes from the caller's code, never from input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(nullptr, 0, format, args...);
    check(n >= 0 && n < INT_MAX, util::kCheckStringFormat);
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&text[0], text.size(), format, args...);
#pragma GCC diagnostic pop
    text.resize(static_cast<std::size_t>(n));
    return text;
}

}  // namespace util

#endif
