#ifndef TAVIREL_PARAMETERS_PARAMETER_FIELD_TEXT_HPP
#define TAVIREL_PARAMETERS_PARAMETER_FIELD_TEXT_HPP

// Field values of odometry::Parameters as text, looked up by "group.name", and
// the fields in which two records differ. Header-only and built on the name
// catalog, for tools and tests: the engine's library never includes it.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "parameters/parameter_catalog.hpp"

namespace odometry {
namespace catalog {

// The shortest text that reads back as the same value.
inline std::string numberText(double value, bool single) {
    char buffer[40];
    for (int precision = single ? 6 : 15; precision <= (single ? 9 : 17); ++precision) {
        std::snprintf(buffer, sizeof(buffer), "%.*g", precision, value);
        if (single ? std::strtof(buffer, nullptr) == static_cast<float>(value)
                   : std::strtod(buffer, nullptr) == value) {
            break;
        }
    }
    return buffer;
}

inline std::string valueText(const FieldInfo&, bool value) {
    return value ? "true" : "false";
}
inline std::string valueText(const FieldInfo& info, int value) {
    if (info.type == FieldType::ENUM && value >= 0 && value < info.valueCount) {
        return info.values[value];
    }
    return std::to_string(value);
}
inline std::string valueText(const FieldInfo&, unsigned value) {
    return std::to_string(value);
}
inline std::string valueText(const FieldInfo&, float value) {
    return numberText(value, true);
}
inline std::string valueText(const FieldInfo&, double value) {
    return numberText(value, false);
}
inline std::string valueText(const FieldInfo&, const std::string& value) {
    return value;
}
template <class T>
std::string valueText(const FieldInfo& info, const std::vector<T>& list) {
    std::string out = "{";
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? "," : "") + valueText(info, list[i]);
    return out + "}";
}

inline std::string pathOf(const FieldInfo& info) {
    return std::string(info.group) + "." + info.name;
}

// The value of the field "group.name" as text (enumerations by value name), or
// "<no such field>".
inline std::string fieldText(const Parameters& parameters, const std::string& path) {
    std::string text = "<no such field>";
    forEachField(parameters, [&](const FieldInfo& info, const auto& value) {
        if (pathOf(info) == path)
            text = valueText(info, value);
    });
    return text;
}

namespace detail {

inline bool sameValue(bool value, const std::string& text) {
    return text == (value ? "true" : "false");
}
inline bool sameValue(int value, const std::string& text) {
    return text == std::to_string(value);
}
inline bool sameValue(unsigned value, const std::string& text) {
    return text == std::to_string(value);
}
inline bool sameValue(float value, const std::string& text) {
    return value == std::strtof(text.c_str(), nullptr);
}
inline bool sameValue(double value, const std::string& text) {
    return value == std::strtod(text.c_str(), nullptr);
}
inline bool sameValue(const std::string& value, const std::string& text) {
    return value == text;
}
template <class T>
bool sameValue(const std::vector<T>& list, const std::string& text) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}')
        return false;
    std::vector<std::string> items;
    std::string inner = text.substr(1, text.size() - 2), item;
    for (char c : inner) {
        if (c == ',') {
            items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!inner.empty())
        items.push_back(item);
    if (items.size() != list.size())
        return false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!sameValue(list[i], items[i]))
            return false;
    }
    return true;
}

}  // namespace detail

// Whether the field "group.name" holds the value written as text: numbers
// compare after conversion to the field's type (an enumeration by its
// position), lists as {a,b}.
inline bool fieldHasValue(const Parameters& parameters, const std::string& path,
                          const std::string& text) {
    bool found = false, same = false;
    forEachField(parameters, [&](const FieldInfo& info, const auto& value) {
        if (pathOf(info) != path)
            return;
        found = true;
        same = detail::sameValue(value, text);
    });
    return found && same;
}

// Calls f(info, text of a, text of b) for every field in which the records differ.
inline void forEachDifference(
    const Parameters& a, const Parameters& b,
    const std::function<void(const FieldInfo&, const std::string&, const std::string&)>& f) {
    forEachFieldPair(a, b, [&](const FieldInfo& info, const auto& x, const auto& y) {
        if (!(x == y))
            f(info, valueText(info, x), valueText(info, y));
    });
}

// "group.name" of every field in which the records differ, in pass order.
inline std::vector<std::string> differingFields(const Parameters& a, const Parameters& b) {
    std::vector<std::string> paths;
    forEachDifference(a, b, [&](const FieldInfo& info, const std::string&, const std::string&) {
        paths.push_back(pathOf(info));
    });
    return paths;
}

}  // namespace catalog
}  // namespace odometry

#endif
