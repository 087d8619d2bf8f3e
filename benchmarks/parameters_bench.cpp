/*
 * Times the way from configuration text to a filled parameter record, first in pieces and then as
 * a whole. The pieces are hashing one name, parsing YAML and reading the values back, and applying
 * a parser that holds no keys. The whole passes run equivalent YAML and JSON texts through their
 * parse functions. Streams and parsers are built anew in each iteration, so their construction
 * counts towards the time.
 */
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "parameters/parameter_applier.hpp"
#include "parameters/parameter_digest.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"

namespace {

void BM_HashParameterName(benchmark::State& state) {
    // Built before the loop so that only the hash is timed, not the string's construction.
    const std::string name = "cameraTrailLength";
    for (auto _ : state)
        benchmark::DoNotOptimize(hashParameterName(name));
}
BENCHMARK(BM_HashParameterName);

void BM_ParseYamlAndRead(benchmark::State& state) {
    std::string text;
    // Produces the lines "parameter0: 0" to "parameter39: 39".
    for (int i = 0; i < 40; ++i)
        text += "parameter" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    for (auto _ : state) {
        // Parsing consumes the stream, so each iteration needs a new one over the same text.
        std::istringstream in(text);
        ParameterParser parser;
        parser.parseYaml(in);
        // Reads back all forty keys before the unused-key check. Building each key string is part
        // of the measured time.
        for (int i = 0; i < 40; ++i)
            benchmark::DoNotOptimize(parser.get<int>("parameter" + std::to_string(i)));
        parser.checkAllUsed();
    }
}
BENCHMARK(BM_ParseYamlAndRead);

// A device-plugin style configuration: a dozen explicit keys and five sets.
const char* const kYamlConfiguration =
    "useStereo: True\n"
    "depthErrorScale: 0.1\n"
    "useSlam: True\n"
    "keyframeCandidateInterval: 0\n"
    "mapLoadPath: maps/office.bin\n"
    "fixedMap: True\n"
    "mapSavePath: maps/out.bin\n"
    "computeStereoPointCloud: True\n"
    "stereoPointCloudMaxDepth: 3.0\n"
    "stereoPointCloudStride: 10\n"
    "alreadyRectified: True\n"
    "aeEnabled: True\n"
    "trackScoringMethod: weights\n"
    "initialPosition: [0.5, 1.0, 0.0]\n"
    "parameterSets: [wrapper-base,oak-d,live,fast-vio,relocalization,low-latency]\n";

// The same keys and settings as the YAML text, but every value is a string, including numbers,
// booleans and lists; the lists also lose their brackets. Keep both texts in step, or the two
// timings stop being comparable.
const char* const kJsonConfiguration =
    R"({"useStereo": "true", "depthErrorScale": "0.1", "useSlam": "true", "keyframeCandidateInterval": "0",
        "mapLoadPath": "maps/office.bin", "fixedMap": "true", "mapSavePath": "maps/out.bin",
        "computeStereoPointCloud": "true", "stereoPointCloudMaxDepth": "3.0", "stereoPointCloudStride": "10",
        "alreadyRectified": "true", "aeEnabled": "true", "trackScoringMethod": "weights",
        "initialPosition": "0.5,1.0,0.0",
        "parameterSets": "wrapper-base,oak-d,live,fast-vio,relocalization,low-latency"})";

// One full configuration pass: parse, set expansion, a digest lookup for every
// field of the record, the unused-key check.
void BM_ConfigurationPassYaml(benchmark::State& state) {
    for (auto _ : state) {
        // A new record for each pass, so no value set by an earlier pass is still there.
        odometry::Parameters parameters;
        std::istringstream in(kYamlConfiguration);
        odometry::parseParametersYaml(parameters, in);
        benchmark::DoNotOptimize(parameters.odometry.cameraTrailLength);
    }
}
BENCHMARK(BM_ConfigurationPassYaml)->Unit(benchmark::kMicrosecond);

// The JSON counterpart of the YAML pass, with the same record, the same sink and only the text
// format changed.
void BM_ConfigurationPassJson(benchmark::State& state) {
    for (auto _ : state) {
        odometry::Parameters parameters;
        std::istringstream in(kJsonConfiguration);
        odometry::parseParametersJson(parameters, in);
        benchmark::DoNotOptimize(parameters.odometry.cameraTrailLength);
    }
}
BENCHMARK(BM_ConfigurationPassJson)->Unit(benchmark::kMicrosecond);

// The applier alone over an empty parser: 641 digest lookups and the set keys.
void BM_ApplyEmptyParser(benchmark::State& state) {
    // The record outlives the loop, so its construction is not timed and each iteration applies
    // onto the result of the one before.
    odometry::Parameters parameters;
    for (auto _ : state) {
        ParameterParser parser;
        odometry::applyParameters(parameters, parser);
        benchmark::DoNotOptimize(parameters.slam.useSlam);
    }
}
BENCHMARK(BM_ApplyEmptyParser)->Unit(benchmark::kMicrosecond);

}  // namespace
