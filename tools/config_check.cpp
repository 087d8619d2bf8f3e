// Reads a YAML configuration file and prints the parameters it gives, as the
// engine's parser reads them.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "parameters/parameter_parser.hpp"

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
    try {
        ParameterParser parser;
        parser.parseYaml(in);
        const auto names = parser.unusedNames();
        std::printf("%zu parameter(s) in %s\n", names.size(), argv[1]);
        for (const std::string& name : names) {
            std::string text;
            try {
                text = parser.get<std::string>(name);
            } catch (const std::exception&) {
                std::string joined;
                for (const std::string& item : parser.get<std::vector<std::string>>(name)) {
                    joined += (joined.empty() ? "" : ", ") + item;
                }
                text = "[" + joined + "]";
            }
            std::printf("  %s = %s\n", name.c_str(), text.c_str());
        }
        parser.checkAllUsed();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
