// tavirel_slam_eval: benchmark sequences through the filter odometry with the
// SLAM harness as the SLAM runner, printing the drift at the first revisit,
// the closures against the true revisits, the key-frame ATE beside the
// filter's, kidnapped relocalisation trials and step timings.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/slam_harness/slam_evaluation.hpp"
#include "tools/tool_arguments.hpp"

namespace {

// `parse` holds the default sequence names a second time, so change both together; the other
// defaults come from EvaluationOptions, as `parse` sets a field only when its option is given.
const char* const kUsage =
    "usage: tavirel_slam_eval [options]\n"
    "  --only A,B           these benchmark sequences (default stereo-walk, stereo-fast,\n"
    "                       mono-walk, repeated-room, straight-walk)\n"
    "  --render-cache DIR   rendered image sequences (default /tmp/tavirel-render-cache)\n"
    "  --threads N          render threads when a sequence is missing (default 2)\n"
    "  --kidnap-trials N    kidnapped relocalisations per sequence (default 100)\n"
    "  --seed N             seed of the kidnap start poses (default 1)\n"
    "  --config FILE        configuration applied after the sequence's own\n"
    "  --no-global-ba       skip the final global bundle adjustment\n"
    "  --verbose            a line per SLAM step and kidnap trial on the standard error\n"
    "  --help\n";

struct Options {
    std::vector<std::string> only;
    slam_harness::EvaluationOptions evaluation;
};

// Empty items are left out: `A,,B,` gives A and B.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream s(text);
    while (std::getline(s, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

// Fills the options from the command line and throws UsageError for a value out of range or an
// unknown option. When an option is given twice, the later one wins.
Options parse(int argc, char** argv, bool& help) {
    Options o;
    tools::ArgumentReader arguments(argc, argv);
    while (arguments.next()) {
        const std::string& option = arguments.option();
        if (option == "--only") {
            o.only = splitList(arguments.value());
        } else if (option == "--render-cache") {
            o.evaluation.renderCache = arguments.value();
        } else if (option == "--threads") {
            o.evaluation.renderThreads = arguments.integer();
            if (o.evaluation.renderThreads < 1)
                throw tools::UsageError("--threads expects at least 1");
        } else if (option == "--kidnap-trials") {
            // 0 is allowed and turns the kidnap trials off.
            o.evaluation.kidnapTrials = arguments.integer();
            if (o.evaluation.kidnapTrials < 0)
                throw tools::UsageError("--kidnap-trials expects at least 0");
        } else if (option == "--seed") {
            o.evaluation.seed = static_cast<std::uint64_t>(arguments.integer());
        } else if (option == "--config") {
            // The whole file is read here, so an unreadable one is reported before any sequence
            // starts; only its text travels on in the options.
            const std::string path = arguments.value();
            std::ifstream file(path);
            if (!file)
                throw tools::UsageError("cannot read `" + path + "`");
            std::ostringstream text;
            text << file.rdbuf();
            o.evaluation.extraConfiguration = text.str();
        } else if (option == "--verbose") {
            o.evaluation.verbose = true;
        } else if (option == "--no-global-ba") {
            o.evaluation.globalBundleAdjustment = false;
        } else if (option == "--help") {
            // Parsing goes on after --help, so an unknown option behind it still throws.
            help = true;
        } else {
            throw tools::UsageError("unknown option `" + option + "`");
        }
    }
    // Also reached when --only was given but held nothing except commas.
    if (o.only.empty())
        o.only = {"stereo-walk", "stereo-fast", "mono-walk", "repeated-room", "straight-walk"};
    return o;
}

// Sequences run one after another and each report is flushed at once, so finished results show
// during a long run. The return value is 0 whatever the figures say; they have to be judged from
// the printed text.
int run(const Options& o) {
    for (const std::string& name : o.only) {
        const slam_harness::EvaluationResult result =
            slam_harness::evaluateSequence(name, o.evaluation);
        std::fputs(slam_harness::describe(result).c_str(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runTool("tavirel_slam_eval", kUsage, argc, argv, parse, run);
}
