/*
 * Sends text straight to a POSIX file descriptor, with no buffer kept between calls. Both write
 * methods end in one loop that runs until the system has taken the whole text or reports an error.
 */
#include "recorder/line_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "util/error.hpp"

namespace recorder {

LineFile::LineFile(const std::string& path) : filePath(path) {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0)
        util::throwError("Could not open `%s` for writing: %s.", path.c_str(),
                         std::strerror(errno));
}

LineFile::~LineFile() {
    if (descriptor >= 0)
        ::close(descriptor);
}

bool LineFile::writeLine(const std::string& text, std::string& error) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    return writeRaw(line, error);
}

bool LineFile::writeRaw(const std::string& text, std::string& error) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, left);
        if (written < 0) {
            // A signal interrupted the call before it wrote anything, so the same bytes are tried
            // again.
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            return false;
        }
        // A write may take less than asked: with 60 of 100 bytes taken, the next round offers the
        // remaining 40.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace recorder
