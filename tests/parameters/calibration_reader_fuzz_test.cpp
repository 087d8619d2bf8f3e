// Mutation fuzzing of the calibration reader: no crash, no sanitizer report,
// and only the documented failures (engine errors and the JSON library's type
// errors).

#include <chrono>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "tests/parameters/mutation_fuzzer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Feeds a calibration reader damaged input and fails on an exception outside the accepted kinds.
// Rounds alternate between byte-level mutations and documents whose JSON tree was edited by the
// class below, so both the parsing of broken text and the checks on well-formed but wrong values
// are reached. The test's callback parses each text into a fresh object, sorts what is thrown and
// keeps the first problem together with its input. Both random sources start from fixed seeds.
const char* const kFullDocument = R"({
  "cameras": [
    {"imuToCamera": [[0, -1, 0, 0.05], [1, 0, 0, 0.01], [0, 0, 1, -0.02], [0, 0, 0, 1]],
     "model": "kannala-brandt4", "focalLengthX": 285.5, "focalLengthY": 285.25,
     "principalPointX": 320, "principalPointY": 200.5,
     "distortionCoefficients": [0.01, -0.002, 0.0003, -0.00004],
     "imageWidth": 640, "imageHeight": 400, "shutterRollTimeSeconds": 0.0,
     "rollingShutterLeftToRight": false},
    {"imuToCamera": [[0.9999, 0.01, 0, -0.05], [-0.01, 0.9999, 0, 0.01], [0, 0, 1, 0], [0, 0, 0, 1]],
     "model": "pinhole", "focalLengthX": 500, "focalLengthY": 500,
     "distortionCoefficient": [1, 2, 3, 4, 5, 6, 7, 8]}
  ],
  "lidars": [
    {"model": "Livox MID-70", "imuToLidar": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]},
    {"model": "RoboSense M1", "imuToLidar": [[1, 0, 0, 1], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}
  ],
  "imuToOutput": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
  "imuToMagnetometer": [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
  "imuToGnss": [0.1, 0.2, 0.3],
  "imuToForward": [0, 1, 0],
  "auxiliary": {"anything": [1, "two", null]}
})";

// Replaces, removes or duplicates one node of a valid document, so that the
// reader sees well-formed JSON with wrong values and types.
class StructuralMutator {
public:
    explicit StructuralMutator(std::uint32_t seed) : rng(seed) {}

    // Parses a fresh copy on each call, so edits do not pile up between rounds. The one to three
    // edits of a call all start at the root, and a later one may hit what an earlier one left.
    std::string next(const std::string& seedText) {
        nlohmann::json document = nlohmann::json::parse(seedText);
        const int edits = 1 + static_cast<int>(pick(3));
        for (int e = 0; e < edits; ++e)
            edit(document, 0);
        return document.dump();
    }

private:
    // Uniform index from 0 to count - 1. Zero is handled apart because count - 1 would wrap around
    // to the largest std::size_t.
    std::size_t pick(std::size_t count) {
        return count == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
    }

    nlohmann::json randomValue() {
        // Kept as JSON text so that one table can hold every type. The last two matrices are near
        // misses of a rigid transform: one mirrors an axis (determinant -1), the other stretches
        // it by 1.02.
        static const char* const kValues[] = {
            "null",
            "true",
            "0",
            "-1",
            "0.5",
            "1e308",
            "-1e308",
            "18446744073709551615",
            "\"pinhole\"",
            "\"kannala-brandt18\"",
            "\"RS2_\"",
            "\"Hesai PandarXT-32\"",
            "[]",
            "{}",
            "[1, 2, 3]",
            "[[1, 0, 0], [0, 1, 0], [0, 0, 1]]",
            "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]",
            "[[-1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]",
            "[[1.02, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]",
            "{\"a\": 1, \"b\": 2, \"c\": 3, \"d\": 4}"};
        return nlohmann::json::parse(kValues[pick(sizeof(kValues) / sizeof(kValues[0]))]);
    }

    // Walks down from the node at random until it replaces, removes or duplicates something. At
    // the root, a replacement swaps the whole document for one value.
    void edit(nlohmann::json& node, int depth) {
        const bool container = (node.is_object() || node.is_array()) && !node.empty();
        // Scalars and empty containers have no child to enter, so they are always replaced; other
        // nodes are with a chance of one in four. A matrix number of the full document sits at
        // depth 5 (root 0, cameras 1, camera 2, matrix 3, row 4), so the depth limit matters only
        // for nesting added by earlier edits.
        if (!container || depth > 6 || pick(4) == 0) {
            node = randomValue();
            return;
        }
        const std::size_t index = pick(node.size());
        auto it = node.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(index));
        switch (pick(5)) {
            case 0:
                // Only object iterators have a key; arrays are erased by index. Either call can
                // invalidate the iterator, hence the immediate return.
                if (node.is_object())
                    node.erase(it.key());
                else
                    node.erase(index);
                return;
            case 1:
                // Duplicates an array element at the end. An object cannot hold a key twice, so
                // there the walk goes on into the child.
                if (node.is_array())
                    node.push_back(*it);
                else
                    edit(*it, depth + 1);
                return;
            default:
                edit(*it, depth + 1);
                return;
        }
    }

    std::mt19937 rng;
};

TEST(CalibrationReaderFuzz, OnlyDocumentedFailures) {
    test_support::TempDir temp;
    // Declared after the temporary directory, so it is destroyed before it.
    test_support::ScopedWorkingDirectory cwd(temp.path());
    test_support::MutationFuzzer fuzzer(
        20240611u,
        {kFullDocument,
         R"({"cameras": [{"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "omnidir"}]})",
         "{}", "null"},
        {"{",
         "}",
         "[",
         "]",
         ",",
         ":",
         "\"",
         "null",
         "true",
         "false",
         "0",
         "-1",
         "1e308",
         "-0.0",
         "1.0000001",
         "18446744073709551615",
         "9223372036854775808",
         "-9223372036854775809",
         "4294967296",
         "2147483648",
         "1e-320",
         "\"model\"",
         "\"imuToCamera\"",
         "\"lidars\"",
         "\"cameras\"",
         "\"imuToGnss\"",
         "\"imageWidth\"",
         "\"RS2_x\"",
         "\"pinhole\"",
         "\"Ouster OS0-64\"",
         "[[1,0,0],[0,1,0],[0,0,1]]",
         "[0,0,0,1]",
         "\\u0000",
         "\xc3\xa4",
         "\xff",
         "/*",
         "//"});

    test_support::SilencedStderr silence;
    std::string finding;
    StructuralMutator structural(7u);
    bool byStructure = false;
    const std::size_t rounds =
        fuzzer.run(200000, std::chrono::milliseconds(2000), [&](const std::string& byteMutated) {
            // Every other round edits the structure of the full document instead.
            byStructure = !byStructure;
            // The flag flips first, so the first round is structural; the byte-mutated text of
            // such rounds goes unused.
            const std::string text = byStructure ? structural.next(kFullDocument) : byteMutated;
            CommandLineParameters bundle;
            std::istringstream in(text);
            try {
                CommandLineParameters::parseCalibration(bundle, in);
            } catch (const nlohmann::json::type_error&) {
            } catch (const std::runtime_error& e) {
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test.
                if (std::string(e.what()).rfind("Tavirel error: ", 0) != 0)
                    finding = std::string("undocumented error: ") + e.what();
            } catch (const std::exception& e) {
                // The library's other exceptions, such as parse errors, do not derive from
                // std::runtime_error and end up here as findings if the reader lets them out.
                finding = std::string("undocumented exception: ") + e.what();
            }
            if (!finding.empty())
                finding += "\ninput:\n" + text;
            return finding.empty();
        });
    EXPECT_EQ(finding, "");
    // Guards against passing merely because hardly any input was tried.
    EXPECT_GT(rounds, 100u);
}

}  // namespace
