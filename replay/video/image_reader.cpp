/*
 * Plays a folder of numbered PNG files as a video. The constructor decodes the first image just to
 * learn the size and sample depth, and that choice fixes the output type of all later reads. Each
 * read() then loads, decodes and converts one file, and the first missing number ends the video.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "replay/video/reader.hpp"
#include "replay/video/video_files.hpp"
#include "tavirel/bitmap.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"
#include "util/warning.hpp"

namespace replay {

namespace {

// Reads 00000000.png, 00000001.png, ... of a folder. The first image decides
// the format of all: images of up to 8 bits per sample (palette and packed
// low-depth grey included, which encoders pick for images of few colours)
// are decoded as RGBA and made grey; 16-bit images are decoded as 16-bit grey.
class ImageReader : public Reader {
public:
    // A missing first image throws, but one that can't be loaded or decoded only leaves the reader
    // not open. The index stays at 0, so the first read() decodes this image again.
    explicit ImageReader(const std::string& folder) : folder(folder) {
        const std::string path = imageFramePath(folder, 0);
        if (!util::fileExists(path))
            util::throwError("No such file %s", path.c_str());
        if (lodepng::load_file(fileBuffer, path) != 0)
            return;
        lodepng::State state;
        decoded.clear();  // lodepng appends
        if (lodepng::decode(decoded, width, height, state, fileBuffer) != 0)
            return;
        opened = true;
        // This is the depth stored in the file, not that of the decoded pixels: a 4-bit palette
        // image takes the 8-bit path.
        if (state.info_png.color.bitdepth <= 8) {
            colorFormat = tavirel::ColorFormat::GRAY;
            decodeType = LCT_RGBA;
            decodeDepth = 8;
        } else {
            colorFormat = tavirel::ColorFormat::GRAY16;
            decodeType = LCT_GREY;
            decodeDepth = 16;
        }
    }

    bool read(cv::Mat& m) override {
        // The index moves on before anything can fail, so a call after a broken image tries the
        // next one. The caller gets false both for a broken image and at the end.
        const std::string path = imageFramePath(folder, nextIndex++);
        if (!util::fileExists(path))
            return false;
        unsigned error = lodepng::load_file(fileBuffer, path);
        if (error != 0) {
            util::warn("load_file() error %u: %s", error, lodepng_error_text(error));
            return false;
        }
        lodepng::State state;
        // Asking for the format chosen at opening keeps the matrix type the same for the whole
        // folder.
        state.info_raw.colortype = decodeType;
        state.info_raw.bitdepth = decodeDepth;
        decoded.clear();  // lodepng appends
        error = lodepng::decode(decoded, width, height, state, fileBuffer);
        if (error != 0) {
            util::warn("decode() error %u: %s", error, lodepng_error_text(error));
            return false;
        }
        // Widened before multiplying, since the product of two unsigned values could wrap.
        const std::size_t pixels = static_cast<std::size_t>(width) * height;
        const int rows = static_cast<int>(height);
        const int cols = static_cast<int>(width);
        if (decodeDepth == 8) {
            util::check(decoded.size() == pixels * 4, util::kCheckPngGraySize);
            // This matrix only borrows the bytes of `decoded`, so the buffer must not change until
            // the conversion is done. The grey result gets memory of its own, which the next
            // read() doesn't overwrite.
            const cv::Mat rgba(rows, cols, CV_8UC4, decoded.data());
            m = cv::Mat(rows, cols, CV_8UC1);
            cv::cvtColor(rgba, m, cv::COLOR_RGBA2GRAY);
            return true;
        }
        util::check(decodeDepth == 16, util::kCheckPngBitDepth);
        util::check(decoded.size() == pixels * 2, util::kCheckPng16Size);
        // PNG samples are big-endian.
        m = cv::Mat(rows, cols, CV_16UC1);
        // A newly created matrix has no gaps between rows, so one pointer can run through all
        // pixels.
        std::uint16_t* out = m.ptr<std::uint16_t>();
        for (std::size_t i = 0; i < pixels; ++i) {
            // The bytes 0x12 0x34 become 0x1234 on a host of either byte order.
            out[i] = static_cast<std::uint16_t>((decoded[2 * i] << 8) | decoded[2 * i + 1]);
        }
        return true;
    }

    // The format chosen at opening stays valid, so only the position goes back.
    void restart() override { nextIndex = 0; }

    bool isOpen() const override { return opened; }

    void getResolution(int& w, int& h) override {
        w = static_cast<int>(width);
        h = static_cast<int>(height);
    }

    // The PNG files give no frame rate here, so it has to come from elsewhere, such as the
    // recording's frame times.
    bool getFps(double&) override { return false; }

    bool getColorFormat(int& format) override {
        format = static_cast<int>(colorFormat);
        return opened;
    }

private:
    bool opened = false;
    std::string folder;
    tavirel::ColorFormat colorFormat = tavirel::ColorFormat::GRAY;
    std::size_t nextIndex = 0;
    // Both buffers are members so that their memory is reused from one frame to the next.
    std::vector<unsigned char> fileBuffer;
    std::vector<unsigned char> decoded;
    unsigned width = 0;
    unsigned height = 0;
    unsigned decodeDepth = 8;
    LodePNGColorType decodeType = LCT_RGBA;
};

}  // namespace

std::unique_ptr<Reader> createImageReader(const std::string& folder) {
    return std::make_unique<ImageReader>(folder);
}

}  // namespace replay
