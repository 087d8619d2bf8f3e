/*
 * Gives tests scratch directories that vanish with their owner, a working directory that is put
 * back on scope exit, whole-file reads and two settings taken from the environment. The
 * constructors throw on failure, while the destructors pass an error_code so that a failed cleanup
 * is ignored. A ScopedWorkingDirectory that enters a TempDir should be declared after it, so that
 * the old directory is restored before the tree is removed.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

TempDir::TempDir() {
    std::random_device device;
    std::mt19937_64 random(device());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate =
            fs::temp_directory_path() / ("tavirel-test-" + std::to_string(random()));
        std::error_code error;
        // False means an error or a directory that already exists, so a taken name leads to a new
        // draw and is never adopted.
        if (fs::create_directory(candidate, error)) {
            dirPath = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code error;
    fs::remove_all(dirPath, error);
}

std::string TempDir::file(const std::string& name) const {
    return dirPath + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string path = file(name);
    // Lets `name` contain subdirectories: "a/b.txt" creates "a" first.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path)
    : previous(fs::current_path().string()) {
    fs::current_path(path);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    std::error_code error;
    fs::current_path(previous, error);
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool heavyTestsEnabled() {
    const char* value = std::getenv("TAVIREL_HEAVY");
    return value != nullptr && std::string(value) == "1";
}

std::string sourceDir() {
    const char* value = std::getenv("TAVIREL_SOURCE_DIR");
    // A variable set to an empty string counts as unset.
    if (value != nullptr && *value)
        return value;
    return TAVIREL_DEFAULT_SOURCE_DIR;
}

}  // namespace test_support
