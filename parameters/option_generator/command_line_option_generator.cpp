// Build-time generator of the command-line options.
//
//   tavirel_command_line_option_generator OPTIONS_TABLE OUTPUT_DIR
//
// Reads the options table and writes into OUTPUT_DIR/parameters/:
//   command_line_options.hpp        the CommandLineOptions record
//   command_line_option_reader.cpp  CommandLineOptions::parse (digests only)
//   command_line_help_table.cpp     the help table commandLineArguments
// A line that breaks the format, or a table of the wrong shape, fails with a
// message naming the line or the rule, and nothing is written.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parameters/generator/generator_support.hpp"
#include "parameters/parameter_digest.hpp"

namespace {

using generator_support::digestLiteral;
using generator_support::isIdentifier;
using generator_support::isUpperCaseName;
using generator_support::split;
using generator_support::trim;
using generator_support::upperFirst;

enum class Type { Text, Flag, Int, Float, Double, Ints, Enum };

struct Option {
    std::string name;
    std::string shortName;  // empty when none
    Type type = Type::Text;
    std::vector<std::string> members;  // enumerations
    std::string initial;
    std::string shown;
    std::string help;
    int line = 0;
};

// Shape of the table: rows, rows with a short name, rows without help.
constexpr std::size_t kOptionCount = 45;
constexpr std::size_t kShortNameCount = 9;
constexpr std::size_t kEmptyHelpCount = 8;

generator_support::Diagnostics gDiagnostics{"command_line_options.txt", 0};

void error(int line, const std::string& message) {
    gDiagnostics.error(line, message);
}

bool isInteger(const std::string& text) {
    long value = 0;
    return generator_support::parseLong(text, value) && value >= -2147483647L - 1 &&
           value <= 2147483647L;
}

bool isReal(const std::string& text) {
    if (text.empty())
        return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return *end == '\0' && text.find_first_of("eE") == std::string::npos;
}

// Reads a double-quoted text at `pos` (no escapes inside); advances `pos`.
bool readQuoted(const std::string& text, std::size_t& pos, std::string& out) {
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    if (pos >= text.size() || text[pos] != '"')
        return false;
    const std::size_t close = text.find('"', pos + 1);
    if (close == std::string::npos)
        return false;
    out = text.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    return true;
}

bool parseLine(const std::string& line, int lineNumber, Option& option) {
    option.line = lineNumber;
    const std::size_t bar = line.find(" |");
    if (bar == std::string::npos) {
        error(lineNumber, "an option line ends with \" | HELP\" (the help may be empty)");
        return false;
    }
    option.help = trim(line.substr(bar + 2));
    const std::string head = line.substr(0, bar);

    std::istringstream in(head);
    std::string shortName, typeWord;
    in >> option.name >> shortName >> typeWord >> option.initial;
    if (!isIdentifier(option.name)) {
        error(lineNumber, "bad option name " + option.name);
        return false;
    }
    if (shortName != "-" && !isIdentifier(shortName)) {
        error(lineNumber, "bad short name " + shortName);
        return false;
    }
    option.shortName = shortName == "-" ? "" : shortName;

    if (typeWord == "text") {
        option.type = Type::Text;
    } else if (typeWord == "flag") {
        option.type = Type::Flag;
    } else if (typeWord == "int") {
        option.type = Type::Int;
    } else if (typeWord == "float") {
        option.type = Type::Float;
    } else if (typeWord == "double") {
        option.type = Type::Double;
    } else if (typeWord == "ints") {
        option.type = Type::Ints;
    } else if (typeWord.compare(0, 5, "enum:") == 0) {
        option.type = Type::Enum;
        option.members = split(typeWord.substr(5), ',');
        std::set<std::string> seen;
        for (const std::string& member : option.members) {
            if (!isUpperCaseName(member))
                error(lineNumber, "enumeration members are upper-case names: " + member);
            if (!seen.insert(member).second)
                error(lineNumber, "repeated member " + member);
        }
        if (option.members.empty())
            error(lineNumber, "an enumeration lists its members");
    } else {
        error(lineNumber, "unknown type " + typeWord);
        return false;
    }

    if (in.fail()) {
        error(lineNumber, "an option line is NAME SHORT TYPE INITIAL \"SHOWN\" | HELP");
        return false;
    }
    std::size_t pos = static_cast<std::size_t>(in.tellg());
    if (!readQuoted(head, pos, option.shown) || !trim(head.substr(pos)).empty()) {
        error(lineNumber, "the shown default is one double-quoted text");
        return false;
    }
    if (option.help.find('"') != std::string::npos || option.help.find('\\') != std::string::npos)
        error(lineNumber, "no double quotes or backslashes in help texts");

    const std::string& initial = option.initial;
    switch (option.type) {
        case Type::Text:
            if (initial != "\"\"")
                error(lineNumber, "text options start empty: \"\"");
            break;
        case Type::Flag:
            if (initial != "true" && initial != "false")
                error(lineNumber, "a flag starts true or false");
            break;
        case Type::Int:
            if (!isInteger(initial))
                error(lineNumber, "not a 32-bit integer: " + initial);
            break;
        case Type::Float:
        case Type::Double:
            if (!isReal(initial) || initial.find('.') == std::string::npos)
                error(lineNumber, "a real starts with a decimal number with a point: " + initial);
            break;
        case Type::Ints: {
            if (initial.size() < 2 || initial.front() != '{' || initial.back() != '}') {
                error(lineNumber, "a list starts as {a,b}");
                break;
            }
            const std::string inner = initial.substr(1, initial.size() - 2);
            if (!inner.empty()) {
                for (const std::string& element : split(inner, ',')) {
                    if (!isInteger(element))
                        error(lineNumber, "not a 32-bit integer: " + element);
                }
            }
            break;
        }
        case Type::Enum: {
            bool found = false;
            for (const std::string& member : option.members)
                found = found || member == initial;
            if (!found)
                error(lineNumber, "the initial member is not one of the members: " + initial);
            break;
        }
    }
    return true;
}

bool readTable(const std::string& path, std::vector<Option>& options) {
    generator_support::TableLines lines(path);
    if (!lines.opened()) {
        std::cerr << path << ": cannot open\n";
        return false;
    }
    std::string trimmed;
    while (lines.next(trimmed)) {
        Option option;
        if (parseLine(trimmed, lines.number(), option))
            options.push_back(option);
    }
    const int lineNumber = lines.number();
    std::set<std::string> keys;
    std::size_t shortNames = 0, emptyHelps = 0;
    for (const Option& option : options) {
        for (const std::string& key : {option.name, option.shortName}) {
            if (!key.empty() && !keys.insert(key).second)
                error(option.line, "key given twice: " + key);
        }
        shortNames += option.shortName.empty() ? 0 : 1;
        emptyHelps += option.help.empty() ? 1 : 0;
    }
    if (options.size() != kOptionCount)
        error(lineNumber, "the table holds " + std::to_string(kOptionCount) + " options, not " +
                              std::to_string(options.size()));
    if (shortNames != kShortNameCount)
        error(lineNumber, std::to_string(kShortNameCount) + " options have a short name, not " +
                              std::to_string(shortNames));
    if (emptyHelps != kEmptyHelpCount)
        error(lineNumber, std::to_string(kEmptyHelpCount) + " options have no help, not " +
                              std::to_string(emptyHelps));
    return gDiagnostics.errors == 0;
}

// ---------------------------------------------------------------------------
// Writing

std::string cppType(const Option& option) {
    switch (option.type) {
        case Type::Text:
            return "std::string";
        case Type::Flag:
            return "bool";
        case Type::Int:
        case Type::Enum:
            return "int";
        case Type::Float:
            return "float";
        case Type::Double:
            return "double";
        case Type::Ints:
            return "std::vector<int>";
    }
    return "";
}

std::string cppInitialiser(const Option& option) {
    switch (option.type) {
        case Type::Text:
            return "";
        case Type::Flag:
        case Type::Int:
        case Type::Double:
            return " = " + option.initial;
        case Type::Float:
            return " = " + option.initial + "f";
        case Type::Ints:
            return " = " + option.initial;
        case Type::Enum:
            return " = " + upperFirst(option.name) + "::" + option.initial;
    }
    return "";
}

const char* kHeader =
    "// Generated by tavirel_command_line_option_generator from "
    "parameters/command_line_options.txt.\n"
    "// Do not edit: change the options table instead.\n";

void writeRecord(std::ostream& out, const std::vector<Option>& options) {
    out << kHeader
        << "#ifndef TAVIREL_GENERATED_COMMAND_LINE_OPTIONS_HPP\n"
           "#define TAVIREL_GENERATED_COMMAND_LINE_OPTIONS_HPP\n\n"
           "#include <string>\n#include <vector>\n\n"
           "class ParameterParser;\n\n"
           "// The options of the command-line front end, one field per row of the help\n"
           "// table commandLineArguments, in the same order. An enumeration holds the\n"
           "// position of its member in the list of the nested struct named after the field.\n"
           "struct CommandLineOptions {\n";
    for (const Option& option : options) {
        if (option.type != Type::Enum)
            continue;
        out << "    struct " << upperFirst(option.name) << " {\n        enum : int { ";
        for (std::size_t i = 0; i < option.members.size(); ++i)
            out << (i ? ", " : "") << option.members[i] << " = " << i;
        out << " };\n        static constexpr int count = " << option.members.size()
            << ";\n    };\n";
    }
    out << "\n";
    int number = 0;
    for (const Option& option : options) {
        ++number;
        out << "    // " << number << ". " << (option.help.empty() ? "(no help text)" : option.help)
            << "\n";
        out << "    " << cppType(option) << " " << option.name << cppInitialiser(option) << ";\n";
    }
    out << "\n"
           "    // Reads every option the parser holds, by the digests of its name and short\n"
           "    // name, into its field (marking it used). Throws std::invalid_argument\n"
           "    // \"Unknown parameter for NAME: VALUE\" for an enumeration value that names no\n"
           "    // member; the getters' exceptions pass unchanged.\n"
           "    void parse(ParameterParser& parser);\n"
           "};\n\n#endif\n";
}

void writeReader(std::ostream& out, const std::vector<Option>& options) {
    out << kHeader
        << "\n#include \"parameters/command_line_option_readers.hpp\"\n"
           "#include \"parameters/command_line_options.hpp\"\n\n"
           "namespace {\n\n";
    int number = 0;
    for (const Option& option : options) {
        ++number;
        if (option.type != Type::Enum)
            continue;
        out << "// Members of option " << number << ".\n";
        out << "const ParameterDigest kMembers" << number << "[] = {\n";
        for (const std::string& member : option.members)
            out << "    " << digestLiteral(member) << ",\n";
        out << "};\n\n";
    }
    out << "}  // namespace\n\n"
           "void CommandLineOptions::parse(ParameterParser& parser) {\n";
    number = 0;
    for (const Option& option : options) {
        ++number;
        std::vector<std::string> keys = {option.name};
        if (!option.shortName.empty())
            keys.push_back(option.shortName);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::string digest = digestLiteral(keys[k]);
            out << "    {  // option " << number << (k ? ", short name" : "") << "\n";
            out << "        static const ParameterDigest digest = " << digest << ";\n";
            if (option.type == Type::Enum) {
                out << "        readEnumOption(parser, digest, kMembers" << number << ", "
                    << option.members.size() << ", " << option.name << ");\n";
            } else {
                out << "        readOption(parser, digest, " << option.name << ");\n";
            }
            out << "    }\n";
        }
    }
    out << "}\n";
}

void writeHelpTable(std::ostream& out, const std::vector<Option>& options) {
    out << kHeader
        << "\n#include \"parameters/command_line_parameters.hpp\"\n\n"
           "const std::vector<CommandLineArgument> commandLineArguments = {\n";
    for (const Option& option : options) {
        out << "    {\"" << option.name << "\", \"" << option.shortName << "\", \"" << option.shown
            << "\",\n     \"" << option.help << "\"},\n";
    }
    out << "};\n";
}

// Always rewrites the file: the build compares its time with the generator's.
bool writeFile(const std::string& path, void (*write)(std::ostream&, const std::vector<Option>&),
               const std::vector<Option>& options) {
    std::ostringstream out;
    write(out, options);
    return generator_support::writeText(path, out.str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (!generator_support::readArguments(argc, argv, "OPTIONS_TABLE", gDiagnostics.source, dir))
        return 2;
    std::vector<Option> options;
    if (!readTable(gDiagnostics.source, options))
        return 1;
    const bool ok = writeFile(dir + "command_line_options.hpp", writeRecord, options) &&
                    writeFile(dir + "command_line_option_reader.cpp", writeReader, options) &&
                    writeFile(dir + "command_line_help_table.cpp", writeHelpTable, options);
    return ok ? 0 : 1;
}
