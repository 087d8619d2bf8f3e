#ifndef TAVIREL_UTIL_CHILD_PROCESS_HPP
#define TAVIREL_UTIL_CHILD_PROCESS_HPP

// Child processes (the video tools ffmpeg and ffprobe) started from an
// argument vector, never through a shell: every argument reaches the program
// as it is, spaces, quotes and ";" included. The caller may write to the
// child's standard input and read its standard output through pipes. One
// thread at a time uses a ChildProcess; different ones may run on any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace util {

// What one standard stream of the child is connected to.
enum class ChildStream {
    Inherit,  // the parent's own stream
    Pipe,     // a pipe to or from the parent
    Discard,  // /dev/null
};

struct ChildProcessOptions {
    ChildStream input = ChildStream::Inherit;
    ChildStream output = ChildStream::Inherit;
    ChildStream errorOutput = ChildStream::Inherit;
    // Capacity asked for the input pipe, in bytes; 0 for the system's default.
    std::size_t inputPipeBytes = 0;
};

class ChildProcess {
public:
    // Starts arguments[0], searched on PATH when it has no "/", with the whole
    // vector as its arguments. Engine error "Could not start `PROGRAM`: REASON."
    // when it cannot be started (no such program included).
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                               const ChildProcessOptions& options);

    // Closes the pipes and waits for the child to end: a child fed through its
    // input finishes its work (ffmpeg closes its file) before this returns.
    virtual ~ChildProcess() = default;

    // Writes all `size` bytes to the child's input. False when there is no
    // input pipe or the child has closed its end (it ended early); never raises
    // SIGPIPE in the host.
    virtual bool write(const void* data, std::size_t size) = 0;
    // Closes the input pipe: the child sees the end of its input.
    virtual void closeInput() = 0;

    // Up to `size` bytes of the child's output; 0 at its end (or without pipe).
    virtual std::size_t read(void* data, std::size_t size) = 0;
    // Exactly `size` bytes, or false when the output ends first.
    virtual bool readExactly(void* data, std::size_t size) = 0;
    // Everything up to the end of the output.
    virtual std::string readAll() = 0;

    // Closes the input pipe, waits for the child and gives its exit status:
    // the exit code, 128 + the signal number when a signal ended it, −1 when the
    // status could not be obtained. Read the output first: a child blocked on
    // a full output pipe never ends. Later calls give the same status.
    virtual int wait() = 0;

    virtual const std::string& program() const = 0;
};

// Runs the command with its input from /dev/null and returns its whole
// standard output. Engine errors: the start failure above, and "Command
// `PROGRAM` failed with exit status N." for any status other than 0.
std::string runCommand(const std::vector<std::string>& arguments, bool discardErrorOutput = false);

// Whether `program` is an executable file: the path itself when it has a "/",
// else the first match on PATH. Runs nothing and writes nothing.
bool commandExists(const std::string& program);

}  // namespace util

#endif
