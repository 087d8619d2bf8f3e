// Applies a YAML configuration file to the engine's parameter record, as the
// engine builder does, and prints the fields that differ from the defaults.
//
//   tavirel_config CONFIG.yaml

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "parameters/parameter_field_text.hpp"
#include "parameters/parameters.hpp"

// Exits with 2 for a wrong call and 1 for a file that cannot be opened or parsed. Differences from
// the defaults are a normal result and still give 0.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONFIG.yaml\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    // One record stays untouched while the file is applied to the other, and comparing the two
    // yields the report. A field that the file sets to its default value therefore does not
    // appear.
    const auto defaults = std::make_unique<odometry::Parameters>();
    auto parameters = std::make_unique<odometry::Parameters>();
    try {
        odometry::parseParametersYaml(*parameters, in);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 1;
    }
    // The lines are collected first because the count, known only after the comparison, is printed
    // above them.
    std::string lines;
    int count = 0;
    odometry::catalog::forEachDifference(*defaults, *parameters,
                                         [&](const odometry::catalog::FieldInfo& info,
                                             const std::string& before, const std::string& after) {
                                             lines += "  " + odometry::catalog::pathOf(info) +
                                                      " = " + after + "  (default " + before +
                                                      ")\n";
                                             ++count;
                                         });
    std::printf("%s: %d field(s) differ from the defaults\n%s", argv[1], count, lines.c_str());
    return 0;
}
