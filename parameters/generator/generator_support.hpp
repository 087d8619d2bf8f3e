#ifndef TAVIREL_PARAMETERS_GENERATOR_GENERATOR_SUPPORT_HPP
#define TAVIREL_PARAMETERS_GENERATOR_GENERATOR_SUPPORT_HPP

// Pieces shared by the build-time generators of the parameters folder: error
// reports naming the table line, line reading, word checks, digest literals and
// file output. Header-only: each generator is a single-file host program.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/parameter_digest.hpp"

namespace generator_support {

// The errors found in one input table, each printed to standard error as
// "SOURCE:LINE: error: MESSAGE" and counted.
struct Diagnostics {
    std::string source;
    int errors = 0;

    void error(int line, const std::string& message) {
        std::cerr << source << ":" << line << ": error: " << message << "\n";
        ++errors;
    }
};

// Reads a table line by line, passing over blank lines and '#' comments; the
// lines come trimmed and without a trailing carriage return.
class TableLines {
public:
    explicit TableLines(const std::string& path) : in_(path) {}

    bool opened() const { return static_cast<bool>(in_); }

    // The next line with content; false at the end of the table.
    bool next(std::string& trimmed);

    // Number of the line last read (after the end: of the last line).
    int number() const { return number_; }

private:
    std::ifstream in_;
    int number_ = 0;
};

inline std::string trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    const std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

inline bool TableLines::next(std::string& trimmed) {
    std::string line;
    while (std::getline(in_, line)) {
        ++number_;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        trimmed = trim(line);
        if (!trimmed.empty() && trimmed[0] != '#')
            return true;
    }
    return false;
}

// The pieces between delimiters (an empty text gives none; a trailing
// delimiter adds no empty piece).
inline std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, delimiter))
        out.push_back(piece);
    return out;
}

// lowerCamelCase: a lower-case letter, then letters and digits.
inline bool isIdentifier(const std::string& text) {
    if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z'))
        return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// UPPER_CASE: an upper-case letter, then upper-case letters, digits and '_'.
inline bool isUpperCaseName(const std::string& text) {
    if (text.empty() || !(text[0] >= 'A' && text[0] <= 'Z'))
        return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// A whole text as a decimal integer that fits a long.
inline bool parseLong(const std::string& text, long& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// The name with its first letter in upper case (a lower-case first letter).
inline std::string upperFirst(const std::string& name) {
    std::string out = name;
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// The digest of a name as a C++ initialiser: {{0x12,0x34,...}}.
inline std::string digestLiteral(const std::string& text) {
    const ParameterDigest digest = hashParameterName(text);
    char buffer[8];
    std::string out = "{{";
    for (std::size_t i = 0; i < digest.bytes.size(); ++i) {
        std::snprintf(buffer, sizeof(buffer), "%s0x%02x", i ? "," : "", digest.bytes[i]);
        out += buffer;
    }
    return out + "}}";
}

// Writes the file; reports "PATH: cannot write" on failure.
inline bool writeText(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
        std::cerr << path << ": cannot write\n";
        return false;
    }
    return true;
}

// Writes the file unless it already holds `content`, keeping its time then.
inline bool writeIfChanged(const std::string& path, const std::string& content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (old == content)
                return true;
        }
    }
    return writeText(path, content);
}

// The command line TABLE OUTPUT_DIR: sets `table` and `outputFolder` (the
// generated parameters/ folder below OUTPUT_DIR, with a trailing '/'); prints
// "usage: PROGRAM TABLE_WORD OUTPUT_DIR" and gives false for other arguments.
inline bool readArguments(int argc, char** argv, const char* tableWord, std::string& table,
                          std::string& outputFolder) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " " << tableWord << " OUTPUT_DIR\n";
        return false;
    }
    table = argv[1];
    outputFolder = std::string(argv[2]) + "/parameters/";
    return true;
}

}  // namespace generator_support

#endif
