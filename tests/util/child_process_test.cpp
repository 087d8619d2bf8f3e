/*
 * Runs the process helpers against real programs such as printf, sh, head, ffmpeg and ffprobe, so
 * these must be installed where the tests run. Lookup and one-shot commands are checked by their
 * results and exact error texts. The piped tests share one order: choose the streams, start the
 * child, move data through the pipe, then wait for the exit status. Files go to temporary folders,
 * and a changed environment variable is put back when its scoped object ends.
 */
#include "util/child_process.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::errorOf;

// Sets an environment variable for the object's life.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name(name) {
        const char* old = std::getenv(name);
        hadValue = old != nullptr;
        // The old value is copied before setenv runs, since the text getenv points to may not
        // survive a later change of the environment. A variable that was set but empty still
        // counts as set and is restored as empty, not removed.
        if (hadValue)
            previous = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (hadValue) {
            setenv(name, previous.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the caller's text must outlive
    // the object; a string literal does.
    const char* name;
    bool hadValue = false;
    std::string previous;
};

TEST(CommandExists, SearchesPathAndWritesNothing) {
    test_support::TempDir dir;
    // Lookup runs from inside the empty temporary folder, so a stray output file would make the
    // is_empty check below fail.
    test_support::ScopedWorkingDirectory cwd(dir.path());
    EXPECT_TRUE(util::commandExists("ffmpeg"));
    EXPECT_TRUE(util::commandExists("ffprobe"));
    EXPECT_TRUE(util::commandExists("/usr/bin/ffmpeg"));
    EXPECT_FALSE(util::commandExists("tavirel-no-such-program"));
    EXPECT_FALSE(util::commandExists(""));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()))
        << "a file was written to the working folder";

    // A program found only through a changed PATH; a file without the execute
    // permission does not count.
    const std::string tool = dir.write("bin/tool", "#!/bin/sh\n");
    dir.write("bin/plain", "");
    chmod(tool.c_str(), 0755);
    // The first entry does not exist, so the search has to go on to the second. Neither entry
    // holds ffmpeg, which is why a program found earlier is now missing.
    ScopedEnvironment path("PATH", "/nonexistent:" + dir.file("bin"));
    EXPECT_TRUE(util::commandExists("tool"));
    EXPECT_FALSE(util::commandExists("plain"));
    EXPECT_FALSE(util::commandExists("ffmpeg"));
}

TEST(RunCommand, ArgumentsReachTheProgramAsTheyAre) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    // printf repeats its format for each argument, so five arguments give five "|" and the empty
    // one shows up as the last, bare "|". A shell would have expanded the echo arguments; getting
    // them back unchanged shows that none is involved.
    const Case cases[] = {
        {{"printf", "%s|", "a b", "it's", "x;y", "\"q\"", ""}, "a b|it's|x;y|\"q\"||"},
        {{"echo", "$HOME", "`id`", "*"}, "$HOME `id` *\n"},
        {{"true"}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(util::runCommand(c.arguments), c.output);
    const std::string version = util::runCommand({"ffprobe", "-version"});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(version.rfind("ffprobe version", 0), 0u) << version.substr(0, 80);
}

TEST(RunCommand, FailingChildIsAnError) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // A child killed by a signal is reported as 128 plus the signal number: SIGTERM is 15, which
    // gives 143. A program that cannot be started, or an empty argument list, gets a different
    // text from one that ran and failed.
    const Case cases[] = {
        {{"false"}, "Tavirel error: Command `false` failed with exit status 1."},
        {{"sh", "-c", "echo partial; exit 3"},
         "Tavirel error: Command `sh` failed with exit status 3."},
        {{"sh", "-c", "kill -TERM $$"}, "Tavirel error: Command `sh` failed with exit status 143."},
        {{"tavirel-no-such-program", "-version"},
         "Tavirel error: Could not start `tavirel-no-such-program`: No such file or directory."},
        {{}, "Tavirel error: Could not start ``: no program given."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf<std::runtime_error>([&] { util::runCommand(c.arguments, true); }),
                  c.error);
    }
}

TEST(ChildProcess, ReadsOutputThroughAPipe) {
    util::ChildProcessOptions options;
    options.output = util::ChildStream::Pipe;
    auto child = util::ChildProcess::start({"printf", "abcdef"}, options);
    char buffer[4];
    ASSERT_TRUE(child->readExactly(buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_FALSE(child->readExactly(buffer, 4));  // only two bytes left
    EXPECT_EQ(child->wait(), 0);
    // The system hands out a child's exit status once, so the second call has to return a
    // remembered value.
    EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, ChildThatEndsEarlyFailsTheWriteWithoutSignal) {
    util::ChildProcessOptions options;
    options.input = util::ChildStream::Pipe;
    options.output = util::ChildStream::Discard;
    auto child = util::ChildProcess::start({"head", "-c", "1"}, options);
    const std::vector<char> chunk(1 << 16, 'x');
    bool failed = false;
    // The first writes may succeed, because the pipe buffers data and head needs time to exit. The
    // loop is bounded at 1000 chunks of 65536 bytes, so a write that never fails ends the test
    // instead of hanging it.
    for (int i = 0; i < 1000 && !failed; ++i)
        failed = !child->write(chunk.data(), chunk.size());
    EXPECT_TRUE(failed);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_FALSE(child->write(chunk.data(), 1));  // input closed by wait

    sigset_t mask;
    // With a null new set the call changes nothing and only reads this thread's mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "SIGPIPE left blocked";
}

TEST(ChildProcess, VideoWrittenThroughFfmpegAndProbedBack) {
    test_support::TempDir dir;
    // Spaces, quotes and ";" in the path are passed to ffmpeg untouched.
    const std::string folder = dir.file("rec dir; \"x\"");
    std::filesystem::create_directories(folder);
    const std::string video = folder + "/it's data.mkv";

    util::ChildProcessOptions options;
    options.input = util::ChildStream::Pipe;
    options.errorOutput = util::ChildStream::Discard;
    auto ffmpeg = util::ChildProcess::start(
        {"ffmpeg",   "-y",       "-hide_banner", "-nostats", "-loglevel", "error", "-f",
         "rawvideo", "-pix_fmt", "gray",         "-s",       "32x24",     "-r",    "10",
         "-i",       "-",        "-an",          "-c:v",     "ffv1",      video},
        options);
    // One byte per grey pixel makes 32 * 24 = 768 bytes. Raw video has no frame headers, so ffmpeg
    // splits the stream by size alone and this must agree with the -s and -pix_fmt arguments.
    std::vector<unsigned char> frame(32 * 24);
    for (int i = 0; i < 5; ++i) {
        for (std::size_t p = 0; p < frame.size(); ++p)
            frame[p] = static_cast<unsigned char>(p + 9 * i);
        ASSERT_TRUE(ffmpeg->write(frame.data(), frame.size()));
    }
    // Waiting also closes the input, which tells ffmpeg that the video has ended; the file is
    // complete only after this, so probing must come later.
    EXPECT_EQ(ffmpeg->wait(), 0);

    const std::string probe = util::runCommand(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,nb_read_frames", "-of", "csv=p=0", video});
    EXPECT_EQ(probe, "32,24,5\n");
}

}  // namespace
