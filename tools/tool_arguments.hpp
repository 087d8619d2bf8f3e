#ifndef TAVIREL_TOOLS_TOOL_ARGUMENTS_HPP
#define TAVIREL_TOOLS_TOOL_ARGUMENTS_HPP

// What the "--option value" commands under tools/ share: the usage error, the
// number conversions of option values, and the frame of main (a usage error
// prints the usage and ends with status 2, --help prints it and ends with 0,
// any other error ends with status 1).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace tools {

class UsageError : public std::exception {
public:
    explicit UsageError(std::string text) : text(std::move(text)) {}
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

inline double toNumber(const std::string& option, const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0')
        throw UsageError(option + " expects a number, got `" + text + "`");
    return value;
}

inline int toInteger(const std::string& option, const char* text) {
    const double value = toNumber(option, text);
    if (!(value >= -2147483648.0 && value <= 2147483647.0) || value != static_cast<int>(value))
        throw UsageError(option + " expects an integer, got `" + text + "`");
    return static_cast<int>(value);
}

// Walks "--option [value]" arguments: next() moves to the next argument,
// option() is its text, and value(), number() and integer() take the
// argument after it as the option's value (UsageError when it is missing or
// not a number).
class ArgumentReader {
public:
    ArgumentReader(int argc, char** argv) : argc(argc), argv(argv) {}

    bool next() {
        if (index + 1 >= argc)
            return false;
        current = argv[++index];
        return true;
    }
    const std::string& option() const { return current; }
    const char* value() {
        if (index + 1 >= argc)
            throw UsageError(current + " needs a value");
        return argv[++index];
    }
    double number() { return toNumber(current, value()); }
    int integer() { return toInteger(current, value()); }

private:
    int argc;
    char** argv;
    int index = 0;
    std::string current;
};

// Reads the options with `parse(argc, argv, help)` (which throws UsageError)
// and runs `run(options)`, which returns the exit status.
template <class Parse, class Run>
int runTool(const char* name, const char* usage, int argc, char** argv, Parse parse, Run run) {
    bool help = false;
    decltype(parse(argc, argv, help)) options;
    try {
        options = parse(argc, argv, help);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n%s", name, e.what(), usage);
        return 2;
    }
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    try {
        return run(options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n%s", name, e.what(), usage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

}  // namespace tools

#endif
