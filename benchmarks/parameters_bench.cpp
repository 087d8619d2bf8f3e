#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "parameters/parameter_digest.hpp"
#include "parameters/parameter_parser.hpp"

namespace {

void BM_HashParameterName(benchmark::State& state) {
    const std::string name = "cameraTrailLength";
    for (auto _ : state) benchmark::DoNotOptimize(hashParameterName(name));
}
BENCHMARK(BM_HashParameterName);

void BM_ParseYamlAndRead(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "parameter" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    for (auto _ : state) {
        std::istringstream in(text);
        ParameterParser parser;
        parser.parseYaml(in);
        for (int i = 0; i < 40; ++i) benchmark::DoNotOptimize(parser.get<int>("parameter" + std::to_string(i)));
        parser.checkAllUsed();
    }
}
BENCHMARK(BM_ParseYamlAndRead);

}  // namespace
