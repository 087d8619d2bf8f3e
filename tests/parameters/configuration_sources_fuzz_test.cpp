// Mutation fuzzing of the configuration sources (JSON, YAML and command-line
// style arguments) through the applier and the option reader: no crash, no
// sanitizer report, and only the documented failures (std::invalid_argument
// and std::runtime_error, yaml-cpp's exceptions included, and the help
// request of the argument pass).

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/command_line_parameters.hpp"
#include "parameters/parameter_applier.hpp"
#include "parameters/parameter_parser.hpp"
#include "tests/parameters/mutation_fuzzer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Runs `pass` on every input; returns a description of the first failure that
// is not documented, or "".
std::string fuzz(test_support::MutationFuzzer& fuzzer, std::chrono::milliseconds budget,
                 const std::function<void(const std::string&)>& pass) {
    // Written by the lambda through its reference capture. It stays empty unless a round ends in
    // an undocumented exception, so it serves both as the signal to go on and as the passing
    // result.
    std::string finding;
    // The clock is read only between rounds, so a slow input finishes its round before the run
    // stops. The number of rounds run is not used here.
    fuzzer.run(100000, budget, [&](const std::string& text) {
        try {
            pass(text);
        } catch (const std::invalid_argument&) {
        } catch (const std::runtime_error&) {
        } catch (const CommandLineHelpRequested&) {
        } catch (const std::exception& e) {
            // The general handler has to come last: std::invalid_argument and std::runtime_error
            // both derive from std::exception and would otherwise be reported as findings. A
            // std::out_of_range or std::bad_alloc, for example, ends up here. The input goes into
            // the text so that the failure can be replayed without the fuzzer.
            finding = std::string("undocumented exception: ") + e.what() + "\ninput:\n" + text;
        }
        // A non-empty finding returns false, which makes run() stop, so the first finding is the
        // one reported.
        return finding.empty();
    });
    return finding;
}

// Takes a parser that has already read its source and lets both readers fetch their keys from it.
// checkAllUsed has to come last, since it rejects the keys that nobody has read; called earlier,
// it would also reject valid ones. The record and the options are new on each call, so no values
// carry over from one input to the next.
void applyAll(ParameterParser& parser) {
    odometry::Parameters parameters;
    odometry::applyParameters(parameters, parser);
    CommandLineOptions options;
    options.parse(parser);
    parser.checkAllUsed();
}

// Tokens for the fuzzer's insertions, which are two of its six edit choices. Besides punctuation
// and known keys there are values at the edge of the number types: 1e400 overflows a double,
// -2147483649 is one below the smallest 32-bit int and 4294967296 is one above the largest 32-bit
// unsigned. The two bytes c3 a4 are valid UTF-8, while ff never is.
const std::vector<std::string> kDictionary = {"\"",
                                              ",",
                                              ":",
                                              "{",
                                              "}",
                                              "[",
                                              "]",
                                              "-",
                                              "--",
                                              "=",
                                              "\n",
                                              "  ",
                                              "- ",
                                              "~",
                                              "null",
                                              "true",
                                              "false",
                                              "1e400",
                                              "-2147483649",
                                              "4294967296",
                                              "0x10",
                                              "nan",
                                              "1,,2",
                                              "parameterSets",
                                              "extendParameterSets",
                                              "allowDuplicateParameters",
                                              "cameraTrailLength",
                                              "trackScoringMethod",
                                              "droppedInputTypes",
                                              "initPoseAcceleration",
                                              "processingQueueSize",
                                              "flow",
                                              "width",
                                              "mode",
                                              "logLevel",
                                              "h",
                                              "help",
                                              "&a",
                                              "*a",
                                              "!!str",
                                              "%YAML",
                                              "\xc3\xa4",
                                              "\xff"};

// Gives each test a temporary working directory, so that relative paths made up by a mutation
// resolve there, and keeps the readers' warnings out of the test output.
class ConfigurationSourcesFuzz : public ::testing::Test {
protected:
    ConfigurationSourcesFuzz() : cwd(temp.path()) {}
    // Must stay declared before cwd: members are built in declaration order and cwd needs
    // temp.path(). Destruction runs the other way round, so cwd goes before the directory object
    // does.
    test_support::TempDir temp;
    test_support::ScopedWorkingDirectory cwd;
    test_support::SilencedStderr silence;
};

TEST_F(ConfigurationSourcesFuzz, Json) {
    // The fixed seed makes the sequence of inputs repeat, while the time budget decides how far
    // along it a run gets. The last two texts are valid JSON whose root is not an object.
    test_support::MutationFuzzer fuzzer(
        11u,
        {R"({"cameraTrailLength": "12", "trackScoringMethod": "weights", "droppedInputTypes": "gnss,magnetometer",
             "initPoseAcceleration": "0,0,9.81", "processingQueueSize": "3", "logLevel": "2",
             "flow": "stereo", "width": "640,480"})",
         R"({"parameterSets": "none", "extendParameterSets": "none", "mode": "perturb"})", "null",
         "[]"},
        kDictionary);
    EXPECT_EQ(fuzz(fuzzer, std::chrono::milliseconds(1000),
                   [](const std::string& text) {
                       // A new parser for each input keeps keys of an earlier text from being
                       // seen, or reported as unused, in a later one.
                       ParameterParser parser;
                       std::istringstream in(text);
                       parser.parseJson(in);
                       applyAll(parser);
                   }),
              "");
}

TEST_F(ConfigurationSourcesFuzz, Yaml) {
    // The seeds cover flow lists, plain scalars, an anchor with its alias and an empty document.
    // Byte edits leave an empty text as it is, so that seed grows only through inserted tokens.
    test_support::MutationFuzzer fuzzer(
        12u,
        {"cameraTrailLength: 12\ntrackScoringMethod: weights\ndroppedInputTypes: [gnss, "
         "magnetometer]\n"
         "initPoseAcceleration: [0, 0, 9.81]\nprocessingQueueSize: 3\nflow: stereo\nwidth: "
         "640,480\n",
         "parameterSets: [none]\nextendParameterSets: []\nallowDuplicateParameters: true\n",
         "a: &x 1\nb: *x\n", ""},
        kDictionary);
    EXPECT_EQ(fuzz(fuzzer, std::chrono::milliseconds(1000),
                   [](const std::string& text) {
                       ParameterParser parser;
                       std::istringstream in(text);
                       parser.parseYaml(in);
                       applyAll(parser);
                   }),
              "");
}

TEST_F(ConfigurationSourcesFuzz, Arguments) {
    // An input is a line of arguments separated by blanks.
    test_support::MutationFuzzer fuzzer(
        13u,
        {"-cameraTrailLength=12 -trackScoringMethod=weights -v=3 -flow=stereo",
         "-allowDuplicateParameters -width=1,2 -width=3 --mode=perturb_and_adjust",
         "-recordingOnly -step=false -runUntilSeconds=2.5 -parameterSets=none", "-h"},
        kDictionary);
    // Declared outside the lambda, so one object serves all rounds and parse() also has to cope
    // with being called again after an earlier call threw.
    CommandLineParameters bundle;
    EXPECT_EQ(fuzz(fuzzer, std::chrono::milliseconds(1000),
                   [&](const std::string& text) {
                       std::vector<std::string> args = {"program"};
                       std::istringstream in(text);
                       std::string arg;
                       // Extraction splits at any whitespace, including a newline inserted from
                       // the dictionary, so no argument is empty or contains a blank.
                       while (in >> arg)
                           args.push_back(arg);
                       // Filled only once args is complete: the pointers refer to the strings
                       // inside args, and another push_back could move them.
                       std::vector<const char*> argv;
                       for (const std::string& a : args)
                           argv.push_back(a.c_str());
                       bundle.parse(static_cast<int>(argv.size()), argv.data(), true);
                   }),
              "");
}

}  // namespace
