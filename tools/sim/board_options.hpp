#ifndef TAVIREL_TOOLS_SIM_BOARD_OPTIONS_HPP
#define TAVIREL_TOOLS_SIM_BOARD_OPTIONS_HPP

// tavirel_sim's options for calibration sequences: the board, where it
// stands, the sphere camera models' parameters and the output form.

#include <limits>
#include <string>

#include "tools/sim/sequence.hpp"
#include "tools/tool_arguments.hpp"

namespace sim_command {

struct BoardOptions {
    std::string target;  // empty: no board
    double tagSize = 0.088;
    double tagSpacing = 0.3;
    bool gapSquares = false;
    double squareSize = 0.04;  // checkerboard square or circle grid spacing
    std::string background = "plain";
    double blackLevel = 20.0, whiteLevel = 220.0;
    double excitationDistance = 1.0;
    double xi = std::numeric_limits<double>::quiet_NaN();
    double alpha = std::numeric_limits<double>::quiet_NaN();
    double beta = std::numeric_limits<double>::quiet_NaN();
    bool lossless = false;
    bool singleVideo = false;  // --output names one video of camera 0
};

// Reads `option` when it is one of these; false for any other option.
bool parseBoardOption(const std::string& option, tools::ArgumentReader& arguments, BoardOptions& o);
// Throws tools::UsageError on values out of range or options that do not fit
// the trajectory.
void checkBoardOptions(const BoardOptions& o, const std::string& trajectory);
// Adds the board to the configuration, aims the excitation at it and sets the
// sphere models' parameters.
void applyBoardOptions(const BoardOptions& o, sim::SequenceConfig& config);

}  // namespace sim_command

#endif
