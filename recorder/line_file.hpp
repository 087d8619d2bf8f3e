#ifndef TAVIREL_RECORDER_LINE_FILE_HPP
#define TAVIREL_RECORDER_LINE_FILE_HPP

// A text file written one whole line at a time: each line goes to the
// operating system in one call sequence before `writeLine` returns, so the
// file always ends with the last completed line and nothing waits in a
// buffer. Used by one thread at a time (the recorder's writer).

#include <string>

namespace recorder {

class LineFile {
public:
    // Creates or truncates `path`. Engine error "Could not open `PATH` for
    // writing: REASON." when it cannot.
    explicit LineFile(const std::string& path);
    ~LineFile();
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;

    // Writes `text` and one line end. False when the system refused part of
    // it (disk full, I/O error); `error` then holds the system's reason.
    bool writeLine(const std::string& text, std::string& error);
    // The same for text that already ends in its line end.
    bool writeRaw(const std::string& text, std::string& error);

    const std::string& path() const { return filePath; }

private:
    std::string filePath;
    int descriptor = -1;
};

}  // namespace recorder

#endif
