// Command-line front end of the option reader: builds the configuration
// bundle from the arguments (and ../data/cmd.json), optionally reads a
// calibration file, and reports what it found. "-h" or "-help" prints the
// supported arguments and ends with status 0.
//
//   tavirel_options [-NAME[=VALUE] ...] [--calibration FILE]

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "parameters/command_line_parameters.hpp"

int main(int argc, char** argv) {
    std::vector<const char*> arguments;
    std::string calibrationPath;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--calibration") == 0 && i + 1 < argc) {
            calibrationPath = argv[++i];
            continue;
        }
        arguments.push_back(argv[i]);
    }
    try {
        CommandLineParameters bundle(static_cast<int>(arguments.size()), arguments.data(), true);
        if (!calibrationPath.empty()) {
            std::ifstream in(calibrationPath);
            if (!in) {
                std::fprintf(stderr, "cannot open %s\n", calibrationPath.c_str());
                return 1;
            }
            CommandLineParameters::parseCalibration(bundle, in);
        }
        std::printf("arguments accepted; log level %d, %zu camera(s), %zu lidar(s)\n",
                    bundle.options.logLevel, bundle.cameras.size(),
                    bundle.parameters.lidars.size());
    } catch (const CommandLineHelpRequested&) {
        writeCommandLineHelp(std::cout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
