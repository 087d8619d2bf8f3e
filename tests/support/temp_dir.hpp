#ifndef TAVIREL_TESTS_SUPPORT_TEMP_DIR_HPP
#define TAVIREL_TESTS_SUPPORT_TEMP_DIR_HPP

#include <string>
#include <vector>

namespace test_support {

// A fresh, empty directory under the system temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dirPath; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes `content` to file(name) and returns that path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string dirPath;
};

// Changes the working directory for the object's life.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& path);
    ~ScopedWorkingDirectory();

private:
    std::string previous;
};

// The lines of a text file without their line ends; empty when it cannot be read.
std::vector<std::string> readLines(const std::string& path);
// The whole file, byte for byte; empty when it cannot be read.
std::string readFile(const std::string& path);

// Whether heavy cases were asked for (TAVIREL_HEAVY=1).
bool heavyTestsEnabled();

// Root of the source tree (for bundled data files).
std::string sourceDir();

}  // namespace test_support

#define TAVIREL_SKIP_UNLESS_HEAVY()           \
    if (!::test_support::heavyTestsEnabled()) \
    GTEST_SKIP() << "heavy case: set TAVIREL_HEAVY=1"

#endif
