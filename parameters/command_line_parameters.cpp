/*
 * Builds the front end's configuration from an optional JSON options file followed by the
 * command-line arguments, and prints the help table. Each source gets its own ParameterParser,
 * from which the readers take their values before checkAllUsed looks for names left over. The
 * arguments are read second, so they override options from the file.
 */
#include "parameters/command_line_parameters.hpp"

#include <filesystem>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "parameters/command_line_option_readers.hpp"
#include "parameters/parameter_applier.hpp"
#include "parameters/parameter_parser.hpp"
#include "util/file_utils.hpp"
#include "util/string_utils.hpp"
#include "util/warning.hpp"

const char* const kCommandLineOptionsFile = "../data/cmd.json";

const char* CommandLineHelpRequested::what() const noexcept {
    return "help requested";
}

void readEnumOption(ParameterParser& parser, const ParameterDigest& digest,
                    const ParameterDigest* members, std::size_t count, int& field) {
    if (!parser.hasDigest(digest))
        return;
    // Upper-cased before matching, so "fast" and "FAST" select the same member; the error text
    // below shows the upper-cased form too.
    const std::string value = util::toUpper(parser.getByDigest<std::string>(digest));
    for (std::size_t i = 0; i < count; ++i) {
        if (parameterNameMatches(members[i], value)) {
            // The position is the stored value: a match on the third member stores 2. Without a
            // match the field is not touched.
            field = static_cast<int>(i);
            return;
        }
    }
    throw std::invalid_argument("Unknown parameter for " + *parser.findByDigest(digest) + ": " +
                                value);
}

namespace {

// The options file's text; false when there is no such file, and also, with a
// warning, when it exists but cannot be read (a folder, no permission).
bool readOptionsFile(std::string& text) {
    std::error_code error;
    // The error_code overload returns false instead of throwing when the check itself fails, so
    // such a file counts as absent, without a warning.
    if (!std::filesystem::exists(kCommandLineOptionsFile, error))
        return false;
    try {
        text = util::readFile(kCommandLineOptionsFile);
    } catch (const std::runtime_error&) {
        util::warn("Ignoring the options file %s: it cannot be read.", kCommandLineOptionsFile);
        return false;
    }
    return true;
}

}  // namespace

CommandLineParameters::CommandLineParameters(int argc, const char* const* argv,
                                             bool applyToParameters) {
    std::string text;
    if (readOptionsFile(text)) {
        // The options file fills only the options, never the parameter record.
        std::istringstream file(text);
        ParameterParser parser;
        parser.parseJson(file);
        options.parse(parser);
        // Only the options have read this parser, so a name in the file that is not an option
        // fails here, even if it is a valid engine parameter.
        parser.checkAllUsed();
    }
    parse(argc, argv, applyToParameters);
}

void CommandLineParameters::parse(int argc, const char* const* argv, bool applyToParameters) {
    ParameterParser parser;
    parser.parseArguments(argc, argv);
    if (applyToParameters) {
        odometry::applyParameters(parameters, parser);
    } else {
        // Converted and validated, names marked used, the record left alone.
        odometry::Parameters scratch;
        odometry::applyParameters(scratch, parser);
    }
    options.parse(parser);
    // Sits after both readers, so an exception from either comes ahead of the help, and before
    // checkAllUsed, which could otherwise report the help name as invalid.
    if (parser.has("h") || parser.has("help"))
        throw CommandLineHelpRequested();
    parser.checkAllUsed();
}

void writeCommandLineHelp(std::ostream& out) {
    out << "Supported arguments" << std::endl;
    for (const CommandLineArgument& row : commandLineArguments) {
        // Shows the short name when there is one, otherwise the long name. The width of 25 is a
        // minimum, so a longer key is printed whole and shifts its row.
        const std::string key = "-" + (row.shortName.empty() ? row.name : row.shortName);
        out << std::setw(25) << key << std::setw(0) << "   " << row.help << " [" << row.defaultValue
            << "]" << std::endl;
    }
    out << "\n ... or any of the values in codegen/parameter_definitions\n"
        << " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n"
        << std::endl;
}
