// The build-time generator refuses definitions that break the record's or the
// set table's fixed shape, naming the rule, and writes nothing then.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

// A path that cannot be opened gives an empty string instead of an error, so an unreadable file
// shows up later as a failed search in the text.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string definitions() {
    return readFile(test_support::sourceDir() + "/parameters/parameter_definitions.txt");
}

struct RunResult {
    // Raw value from pclose, not a decoded exit code, so the tests compare it with zero only. It
    // stays -1 when the pipe could not be opened.
    int status;
    std::string output;
};

// Runs the generator on `text`, output into `outputDir`.
RunResult generate(const test_support::TempDir& dir, const std::string& text) {
    const std::string input = dir.write("definitions.txt", text);
    // The quotes keep paths with spaces in one piece. Joining standard error to standard output
    // lets the tests search the generator's messages in the one stream that popen reads.
    const std::string command = std::string("'") + TAVIREL_PARAMETER_GENERATOR + "' '" + input +
                                "' '" + dir.path() + "' 2>&1";
    RunResult result{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    // Reads until the generator closes its end. Stopping earlier could lose the message a test
    // looks for or cut the generator off while it is still writing.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    result.status = pclose(pipe);
    return result;
}

// Changes the first match only. When `from` is absent it records a test failure and returns the
// text unchanged, so an edit that no longer fits the bundled definitions is reported by its own
// search text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(ParameterGeneratorTest, TheBundledDefinitionsGenerate) {
    test_support::TempDir dir;
    // The unnamed stream creates an empty file and closes it at the end of the statement, before
    // the generator starts.
    std::ofstream(dir.file("parameters"));  // a file where the output folder belongs: output fails
    const RunResult blocked = generate(dir, definitions());
    EXPECT_NE(blocked.status, 0);

    test_support::TempDir clean;
    std::filesystem::create_directories(clean.path() + "/parameters");
    const RunResult ok = generate(clean, definitions());
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_NE(
        readFile(clean.file("parameters/parameter_record.hpp")).find("int cameraTrailLength = 20;"),
        std::string::npos);
}

TEST(ParameterGeneratorTest, ShapeViolationsFailTheBuild) {
    const std::string original = definitions();
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // Each text is the bundled file with a single edit, so a refusal can be traced to that edit.
    // The set edits quote neighbouring lines because the first match wins and a lone field line
    // could belong to another set. Dropping field 287 together with its newline leaves 286 fields,
    // the count in the expected message.
    const Case cases[] = {
        {"a field of the wrong type",
         replaced(original, "38 int cameraTrailLength 20", "38 uint cameraTrailLength 20"),
         "odometry field 38 (cameraTrailLength) must have type code i, found u"},
        {"a fixed default changed",
         replaced(original, "38 int cameraTrailLength 20", "38 int cameraTrailLength 21"),
         "odometry.cameraTrailLength must default to 20"},
        {"a missing field",
         replaced(
             original,
             "287 uint aeMaxSensitivity 800 | Auto exposure: maximum sensitivity (device units).\n",
             ""),
         "group odometry has 287 fields, found 286"},
        {"a set failing the SLAM frame-count check on its own",
         replaced(original, "    slam.delayFrames 2\n    slam.keyframeCandidateInterval 4\n",
                  "    slam.delayFrames 4\n    slam.keyframeCandidateInterval 4\n"),
         "set augmented-reality on its own fails the SLAM check"},
        {"a set assigning waitForResultsFrames",
         replaced(original, "    slam.delayFrames 0\n    slam.keyframeCandidateInterval 6\n",
                  "    slam.waitForResultsFrames 2\n    slam.keyframeCandidateInterval 6\n"),
         "the sets that assign slam.waitForResultsFrames are fixed"},
        {"an unknown set field",
         replaced(original, "    tracker.requireValidRays true\nend",
                  "    tracker.requireValidRay true\nend"),
         "no parameter tracker.requireValidRay"},
        {"a broken alias pair", replaced(original, "set tumvi same tum-vi", "set tumvi same euroc"),
         "sets 5 (tum-vi) and 31 (tumvi) must be two names of one set"},
        {"a wrong enumeration default",
         replaced(original, "enum trackScoringMethod DISPLACEMENT",
                  "enum trackScoringMethod WEIGHTS"),
         "odometry.trackScoringMethod has 3 values and defaults to value 1"},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps one run's files out of the next.
        test_support::TempDir dir;
        const RunResult result = generate(dir, c.text);
        EXPECT_NE(result.status, 0) << c.what;
        // A substring match, so the generator may print more around the message. The whole output
        // is shown on failure.
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.what << "\n"
                                                                    << result.output;
        EXPECT_NE(result.output.find("nothing generated"), std::string::npos) << c.what;
    }
}

}  // namespace
