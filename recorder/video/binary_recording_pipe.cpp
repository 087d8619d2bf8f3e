/*
 * Streams raw images into one data file and describes their layout in a JSON file at the end.
 * `create` returns an implementation that holds no open stream until `writeFrame` is first called.
 * From then on the same stream takes the rows of each image, with padding between rows left out.
 * The destructor closes the data before it writes the side file, so the layout appears only once
 * the pipe is destroyed.
 */
#include "recorder/video/binary_recording_pipe.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "util/warning.hpp"

namespace recorder {

namespace {

class BinaryRecordingPipeImpl : public BinaryRecordingPipe {
public:
    BinaryRecordingPipeImpl(const std::string& fileName, const std::string& pixelFormatName,
                            std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel,
                            int fps)
        : fileName(fileName),
          pixelFormatName(pixelFormatName),
          width(width),
          height(height),
          bytesPerPixel(bytesPerPixel),
          fps(fps) {}

    ~BinaryRecordingPipeImpl() override {
        if (!file)
            return;
        file->close();
        const nlohmann::json side = {
            {"width", width}, {"height", height}, {"pixelFormat", pixelFormatName}, {"fps", fps}};
        std::ofstream sideFile(fileName + ".json");
        sideFile << side.dump() << "\n";
        if (!sideFile)
            util::warn("Could not write `%s.json`.", fileName.c_str());
    }

    bool writeFrame(const std::uint8_t* pixels, std::size_t rowStride) override {
        // Opening truncates, so data left under the same name is replaced. The pointer stays set
        // even when opening fails, so later calls reuse the failed stream instead of trying again.
        if (!file)
            file = std::make_unique<std::ofstream>(fileName, std::ios::binary | std::ios::trunc);
        const std::size_t rowBytes = width * bytesPerPixel;
        // Packed rows go out in one write: 640x480 pixels of 3 bytes make 1920-byte rows and
        // 921600 bytes in all. With a stride of 2048 the loop below writes 1920 bytes per row and
        // skips 128.
        if (rowStride == 0 || rowStride == rowBytes) {
            file->write(reinterpret_cast<const char*>(pixels),
                        static_cast<std::streamsize>(rowBytes * height));
        } else {
            for (std::size_t y = 0; y < height; ++y)
                file->write(reinterpret_cast<const char*>(pixels + y * rowStride),
                            static_cast<std::streamsize>(rowBytes));
        }
        // Nothing clears the stream's error state, so after one failure later calls return false
        // too.
        if (file->good())
            return true;
        if (!warned) {
            warned = true;
            util::warn("Could not write `%s`; its further frames are recorded as dropped.",
                       fileName.c_str());
        }
        return false;
    }

private:
    const std::string fileName;
    const std::string pixelFormatName;
    const std::uint64_t width;
    const std::uint64_t height;
    const std::uint64_t bytesPerPixel;
    const int fps;
    std::unique_ptr<std::ofstream> file;
    bool warned = false;
};

}  // namespace

std::unique_ptr<BinaryRecordingPipe> BinaryRecordingPipe::create(
    const std::string& fileName, const std::string& pixelFormatName, std::uint64_t width,
    std::uint64_t height, std::uint64_t bytesPerPixel, int fps) {
    return std::make_unique<BinaryRecordingPipeImpl>(fileName, pixelFormatName, width, height,
                                                     bytesPerPixel, fps);
}

}  // namespace recorder
