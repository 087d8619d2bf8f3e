#ifndef TAVIREL_RECORDER_VIDEO_BINARY_RECORDING_PIPE_HPP
#define TAVIREL_RECORDER_VIDEO_BINARY_RECORDING_PIPE_HPP

// The sink of one raw video file: images appended to the file as packed rows,
// without header or separator, and on destruction a side file, the data
// file's name followed by ".json", that gives the layout:
// {"fps":N,"height":H,"pixelFormat":"NAME","width":W}. Nothing is written
// before the first image; a pipe that never got one leaves no files.
// Used by one thread at a time, as its owning video recorder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace recorder {

class BinaryRecordingPipe {
public:
    static std::unique_ptr<BinaryRecordingPipe> create(const std::string& fileName,
                                                       const std::string& pixelFormatName,
                                                       std::uint64_t width, std::uint64_t height,
                                                       std::uint64_t bytesPerPixel, int fps);

    virtual ~BinaryRecordingPipe() = default;

    // Appends one image whose rows are `rowStride` bytes apart (0: packed).
    // False when the file could not be opened or written (warned once).
    virtual bool writeFrame(const std::uint8_t* pixels, std::size_t rowStride) = 0;
};

}  // namespace recorder

#endif
