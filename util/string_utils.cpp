/*
 * Both split overloads end in splitAndConvert with a conversion that returns the piece itself, so
 * they cut text alike.
 */
#include "util/string_utils.hpp"

#include <stdexcept>

namespace util {

void split(const std::string& text, std::vector<std::string>& out, char delimiter) {
    splitAndConvert<std::string>(text, out, delimiter, [](const std::string& s) { return s; });
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    split(text, pieces, delimiter);
    return pieces;
}

std::string toUpper(const std::string& text) {
    std::string result = text;
    // Locale-independent on purpose: the C locale's toupper maps only a-z.
    for (char& c : result) {
        // 'b' - 'a' + 'A' is 'B'; bytes outside a-z, such as those of accented UTF-8 letters, stay
        // as they are.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

int toInt(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        // The standard leaves the text of stoi's own exceptions to the library; throwing anew
        // fixes the message and keeps the type.
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

}  // namespace util
