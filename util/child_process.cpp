/*
 * Runs other programs as child processes, with their standard input and output optionally joined
 * to the host by pipes. The constructor behind `start` makes the pipes, spawns the program and
 * keeps the host's ends; writing, reading and waiting then work on those descriptors and the
 * process id, where -1 means closed or already collected. A child that reads until end of input
 * needs `closeInput` or `wait` before it can finish, and one with piped output should be drained
 * before `wait`. `runCommand` follows that order for a whole command, while `commandExists` only
 * searches the file system and starts nothing.
 */
#include "util/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/error.hpp"

extern char** environ;

namespace util {

namespace {

// Resetting to -1 makes a repeated call harmless: closing the same number twice could hit a
// descriptor opened elsewhere in between.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Owns the file actions and attributes of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

class ChildProcessImpl : public ChildProcess {
public:
    // Either the child is running on return or this throws. The destructor does not run after a
    // throw here, so each failure path closes the pipe ends itself.
    ChildProcessImpl(const std::vector<std::string>& arguments, const ChildProcessOptions& options)
        : name(arguments.empty() ? std::string() : arguments[0]) {
        if (arguments.empty() || name.empty())
            throwError("Could not start ``: no program given.");

        int inputPipe[2] = {-1, -1};
        int outputPipe[2] = {-1, -1};
        // Close-on-exec keeps our ends out of this and every other child;
        // dup2 in the child clears the flag on the ends it takes.
        if ((options.input == ChildStream::Pipe && ::pipe2(inputPipe, O_CLOEXEC) != 0) ||
            (options.output == ChildStream::Pipe && ::pipe2(outputPipe, O_CLOEXEC) != 0)) {
            // Saved first, because the `close` calls below may overwrite `errno`.
            const int error = errno;
            for (int* fd : {&inputPipe[0], &inputPipe[1], &outputPipe[0], &outputPipe[1]})
                closeFd(*fd);
            throwError("Could not start `%s`: %s.", name.c_str(), std::strerror(error));
        }

        SpawnSetup setup;
        // A larger input pipe lets a writer hand over a whole image while
        // the child is still busy with the last one. Only a hint: the system
        // may refuse or round the size.
        if (options.input == ChildStream::Pipe && options.inputPipeBytes > 0)
            ::fcntl(inputPipe[1], F_SETPIPE_SZ, static_cast<int>(options.inputPipeBytes));
        connect(setup.actions, 0, options.input, inputPipe[0], O_RDONLY);
        connect(setup.actions, 1, options.output, outputPipe[1], O_WRONLY);
        // Standard error has no pipe end, so only `Discard` redirects it.
        connect(setup.actions, 2, options.errorOutput, -1, O_WRONLY);
        // The child starts with default SIGPIPE handling and no blocked
        // signals, whatever the host thread has set.
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
        posix_spawnattr_setsigmask(&setup.attributes, &empty);
        // Without these flags the spawn ignores the two signal sets given above.
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);

        // The error comes back as the return value, not through `errno`. A name without a slash is
        // looked up in PATH.
        const int error = ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attributes,
                                         argv.data(), environ);
        // The host must drop the child's ends. Holding the output's write end would keep `read`
        // from ever seeing end of file, and holding the input's read end would keep `write` from
        // failing once the child is gone.
        closeFd(inputPipe[0]);
        closeFd(outputPipe[1]);
        if (error != 0) {
            closeFd(inputPipe[1]);
            closeFd(outputPipe[0]);
            throwError("Could not start `%s`: %s.", name.c_str(), std::strerror(error));
        }
        inputFd = inputPipe[1];
        outputFd = outputPipe[0];
    }

    // Blocks until the child has ended. Closing the output first makes a child that is still
    // writing fail instead of blocking forever on a full pipe that nobody reads.
    ~ChildProcessImpl() override {
        closeFd(outputFd);
        wait();
    }

    // Blocks until all bytes are handed over. After false, part of the data may already be in the
    // pipe.
    bool write(const void* data, std::size_t size) override {
        if (inputFd < 0)
            return false;
        // A child that has ended makes the write fail with EPIPE; keep the
        // signal that comes with it away from the host process.
        sigset_t pipeSignal, previousMask, pending;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
        sigpending(&pending);
        // A SIGPIPE that was already pending belongs to the host and must not be consumed below.
        const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

        const char* bytes = static_cast<const char*>(data);
        bool ok = true;
        while (size > 0) {
            const ssize_t n = ::write(inputFd, bytes, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            // A write may take only part: of 100000 bytes, n = 65536 leaves 34464 for the next
            // round.
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        // The blocked signal is still pending here; it is taken with a zero timeout before the old
        // mask returns, since unblocking would deliver it.
        if (!ok && errno == EPIPE && !wasPending) {
            const timespec noWait = {0, 0};
            while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return ok;
    }

    void closeInput() override { closeFd(inputFd); }

    // May return fewer bytes than asked. 0 stands for end of output, a read error and a closed
    // descriptor alike.
    std::size_t read(void* data, std::size_t size) override {
        if (outputFd < 0)
            return 0;
        while (true) {
            const ssize_t n = ::read(outputFd, data, size);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return 0;
        }
    }

    // Repeats because a pipe hands out data in pieces. On false, the bytes read so far are
    // consumed and lie in `data`.
    bool readExactly(void* data, std::size_t size) override {
        char* bytes = static_cast<char*>(data);
        while (size > 0) {
            const std::size_t n = read(bytes, size);
            if (n == 0)
                return false;
            bytes += n;
            size -= n;
        }
        return true;
    }

    std::string readAll() override {
        std::string text;
        char buffer[4096];
        std::size_t n;
        while ((n = read(buffer, sizeof(buffer))) > 0)
            text.append(buffer, n);
        return text;
    }

    // Closes the input first, so a child reading to its end can finish. Exit code 3 gives 3, death
    // by signal 9 gives 137, and a failed wait gives -1; later calls return the stored value.
    int wait() override {
        closeFd(inputFd);
        if (pid <= 0)
            return status;
        int raw = 0;
        pid_t result;
        do {
            result = ::waitpid(pid, &raw, 0);
        } while (result < 0 && errno == EINTR);
        // Once collected, the id may be reused by the system for another process, so it is
        // forgotten.
        pid = -1;
        if (result < 0) {
            status = -1;
        } else if (WIFEXITED(raw)) {
            status = WEXITSTATUS(raw);
        } else if (WIFSIGNALED(raw)) {
            status = 128 + WTERMSIG(raw);
        } else {
            status = -1;
        }
        return status;
    }

    const std::string& program() const override { return name; }

private:
    // With `Inherit` no action is added and the child keeps the host's stream.
    static void connect(posix_spawn_file_actions_t& actions, int target, ChildStream mode,
                        int pipeEnd, int openFlags) {
        if (mode == ChildStream::Pipe && pipeEnd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, pipeEnd, target);
        } else if (mode == ChildStream::Discard) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", openFlags, 0);
        }
    }

    std::string name;
    pid_t pid = -1;
    int inputFd = -1;
    int outputFd = -1;
    int status = -1;
};

// Directories can carry the execute permission too, hence the regular-file test.
bool isExecutableFile(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& arguments,
                                                  const ChildProcessOptions& options) {
    return std::make_unique<ChildProcessImpl>(arguments, options);
}

std::string runCommand(const std::vector<std::string>& arguments, bool discardErrorOutput) {
    ChildProcessOptions options;
    options.input = ChildStream::Discard;
    options.output = ChildStream::Pipe;
    options.errorOutput = discardErrorOutput ? ChildStream::Discard : ChildStream::Inherit;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(arguments, options);
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    std::string output = child->readAll();
    const int status = child->wait();
    if (status != 0) {
        throwError("Command `%s` failed with exit status %d.", child->program().c_str(), status);
    }
    return output;
}

bool commandExists(const std::string& program) {
    if (program.empty())
        return false;
    if (program.find('/') != std::string::npos)
        return isExecutableFile(program);
    const char* pathVariable = std::getenv("PATH");
    const std::string path = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    // `<=` admits an empty last element: for "/bin:" the second round starts at 5, the size, and
    // checks the working folder.
    while (begin <= path.size()) {
        std::size_t end = path.find(':', begin);
        if (end == std::string::npos)
            end = path.size();
        // An empty element of PATH is the working folder.
        const std::string folder = end > begin ? path.substr(begin, end - begin) : ".";
        if (isExecutableFile(folder + "/" + program))
            return true;
        begin = end + 1;
    }
    return false;
}

}  // namespace util
