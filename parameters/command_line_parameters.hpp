#ifndef TAVIREL_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP
#define TAVIREL_PARAMETERS_COMMAND_LINE_PARAMETERS_HPP

// The configuration bundle of the command-line front end, the engine builder
// and the replay: the parameter record, the front-end options and the camera
// calibrations. Built on the caller's thread, then held by shared ownership and
// only read.

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/camera_calibration.hpp"
#include "parameters/command_line_options.hpp"
#include "parameters/parameters.hpp"

// The file of option values read by every construction, relative to the
// working directory: one JSON object of string values.
extern const char* const kCommandLineOptionsFile;  // "../data/cmd.json"

// Thrown by the argument pass when the arguments hold "h" or "help" (whatever
// the value). Library code never ends the process: a command-line front end
// catches this, writes the help with writeCommandLineHelp and exits.
class CommandLineHelpRequested : public std::exception {
public:
    const char* what() const noexcept override;
};

struct CommandLineParameters {
    // Builds the bundle: defaults, then the options file when it can be opened
    // (options only), then the argument pass. Passes every exception on;
    // throws CommandLineHelpRequested when the arguments ask for help.
    CommandLineParameters(int argc = 0, const char* const* argv = nullptr,
                          bool applyToParameters = true);

    // The argument pass: argv[0] is the program's name and is skipped. The
    // arguments go to `parameters` (or, with applyToParameters false, are only
    // converted and checked against a scratch record) and to `options`; names
    // that neither reads fail with "invalid parameter(s): ...". A help request
    // throws CommandLineHelpRequested before that check.
    void parse(int argc, const char* const* argv, bool applyToParameters);

    // Reads one calibration document (calibration.json) from `calibration`
    // into `bundle`: replaces `cameras` and the lidars, writes imuToOutput and
    // imuToMagnetometer, and imuToGnss, imuToForward and the tracker's
    // requireValidRays flag when the document gives them. Failures are engine
    // errors ("Tavirel error: ...") or the JSON library's type errors;
    // repairable problems are warnings on standard error.
    static void parseCalibration(CommandLineParameters& bundle, std::istream& calibration);

    odometry::Parameters parameters;
    CommandLineOptions options;
    std::vector<api::CameraCalibration> cameras;
};

// One row of the help table.
struct CommandLineArgument {
    std::string name;
    std::string shortName;     // empty when the option has none
    std::string defaultValue;  // display text only
    std::string help;
};

// The 45 rows, one per field of CommandLineOptions in field order.
extern const std::vector<CommandLineArgument> commandLineArguments;

// Writes the help: "Supported arguments", one line per row, and the closing
// note, each line ended with std::endl.
void writeCommandLineHelp(std::ostream& out);

#endif
