/*
 * Turns pipe settings into an ffmpeg command line, starts the child process and feeds it images or
 * encoded bytes through its standard input. The settings exist in two forms: as given by the
 * caller, and as sent to ffmpeg, which differ when alpha bytes are dropped. The command line and
 * the frame writer both derive the sent form from `sentSettings`, so what ffmpeg is told about the
 * pixels agrees with the bytes it receives. Write results pass through one helper that warns on
 * the first failure, and the destructor reports how ffmpeg ended.
 */
#include "recorder/video/ffmpeg_recording_pipe.hpp"

#include <locale>
#include <sstream>

#include "util/child_process.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"
#include "util/warning.hpp"

namespace recorder {

namespace {

using Settings = FfmpegRecordingPipe::Settings;

// 32-bit RGB or BGR with packed rows goes to ffmpeg as 24-bit pixels: the
// alpha bytes are dropped while writing.
bool dropsAlpha(const Settings& s) {
    return s.rowStride <= 0 && (s.inputPixelFormat == "rgb32" || s.inputPixelFormat == "bgr32");
}

// Applying this twice changes nothing more, because "rgb24" and "bgr24" no longer match
// `dropsAlpha`. That is why `ffmpegArguments` can take the settings as the caller gave them.
Settings sentSettings(const Settings& given) {
    Settings s = given;
    if (dropsAlpha(given)) {
        s.inputPixelFormat = given.inputPixelFormat == "rgb32" ? "rgb24" : "bgr24";
        s.bytesPerPixel = 3;
    }
    return s;
}

// Quotes have no meaning here: "libx264 -crf 21" gives three arguments, but an option value that
// contains a space would be split as well.
void appendSplit(std::vector<std::string>& arguments, const std::string& text) {
    std::istringstream words(text);
    std::string word;
    while (words >> word)
        arguments.push_back(word);
}

// ffmpeg reads "a:b" as protocol "a" and "-x" as an option: such names go
// with an explicit file protocol.
std::string outputArgument(const std::string& path) {
    if (path.find(':') != std::string::npos || (!path.empty() && path[0] == '-'))
        return "file:" + path;
    return path;
}

// The constructor either leaves a started child or throws, so the other methods use `child`
// without a null check.
class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
public:
    explicit FfmpegRecordingPipeImpl(const Settings& settings)
        : given(settings), sent(sentSettings(settings)), dropAlpha(dropsAlpha(settings)) {
        if (!dropAlpha && settings.rowStride > 0 &&
            (settings.inputPixelFormat == "rgb32" || settings.inputPixelFormat == "bgr32"))
            util::warn("Recording row stride not supported with alpha channel.");
        // Tested before the preview folder is created, so a missing ffmpeg leaves nothing behind
        // on disk.
        if (!util::commandExists("ffmpeg"))
            util::throwError("Recording requires `ffmpeg` to be installed.");
        // Allocated once and reused for each frame; 640x480 pixels take 921600 bytes.
        if (dropAlpha)
            converted.resize(static_cast<std::size_t>(sent.width) * sent.height * 3);
        // ffmpeg does not create missing folders for its image output, so the folder has to exist
        // before the child starts.
        if (settings.previewInterval > 0)
            util::createDirectories(previewFolder(settings.outputFile));
        util::ChildProcessOptions options;
        // The size follows the sent pixels, 3 bytes each when alpha is dropped. An encoded stream
        // has 0 bytes per pixel, hence 0 here.
        options.input = util::ChildStream::Pipe;
        // Room for one image (the system default for an encoded stream).
        options.inputPipeBytes = static_cast<std::size_t>(sent.width) * sent.height *
                                 static_cast<std::size_t>(sent.bytesPerPixel);
        try {
            child = util::ChildProcess::start(ffmpegArguments(settings), options);
        } catch (const std::runtime_error&) {
            util::throwError("ffmpeg: popen() failed");
        }
    }

    ~FfmpegRecordingPipeImpl() override {
        const int status = child->wait();
        if (status != 0)
            util::warn("ffmpeg ended with exit status %d while recording `%s`.", status,
                       given.outputFile.c_str());
    }

    bool writeBytes(const void* bytes, std::size_t count) override {
        return written(child->write(bytes, count));
    }

    bool writeFrame(const std::uint8_t* pixels) override {
        const std::size_t w = static_cast<std::size_t>(sent.width);
        const std::size_t h = static_cast<std::size_t>(sent.height);
        const std::size_t rowBytes = w * static_cast<std::size_t>(sent.bytesPerPixel);
        // Byte order is kept, so one loop serves RGB and BGR. Pixel 2 moves from source bytes 8 to
        // 10 to target bytes 6 to 8; source byte 11, the alpha, is skipped.
        if (dropAlpha) {
            for (std::size_t i = 0; i < w * h; ++i)
                for (std::size_t c = 0; c < 3; ++c)
                    converted[3 * i + c] = pixels[4 * i + c];
            return written(child->write(converted.data(), converted.size()));
        }
        if (sent.rowStride <= 0)
            return written(child->write(pixels, rowBytes * h));
        // Only the pixel bytes of each row are sent, since ffmpeg expects raw rows without
        // padding. The first failed row ends the image.
        for (std::size_t y = 0; y < h; ++y)
            if (!written(
                    child->write(pixels + y * static_cast<std::size_t>(sent.rowStride), rowBytes)))
                return false;
        return true;
    }

    const Settings& settings() const override { return given; }

private:
    // Passes the result through unchanged, so callers can return it directly; the flag limits the
    // warning to one per pipe.
    bool written(bool ok) {
        if (!ok && !warnedWrite) {
            warnedWrite = true;
            util::warn(
                "ffmpeg no longer takes input for `%s`; its further frames are recorded as "
                "dropped.",
                given.outputFile.c_str());
        }
        return ok;
    }

    // What `settings()` returns, still with the caller's 32-bit format when `sent` holds the
    // 24-bit one.
    const Settings given;
    const Settings sent;
    const bool dropAlpha;
    std::vector<std::uint8_t> converted;
    bool warnedWrite = false;
    std::unique_ptr<util::ChildProcess> child;
};

}  // namespace

// The classic locale keeps the decimal point a "."; under a global locale with a decimal comma,
// 29.97 could otherwise become "29,97", which ffmpeg does not read as that number.
std::string formatNumber(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

std::string previewFolder(const std::string& outputFile) {
    const std::size_t dot = outputFile.rfind('.');
    return (dot == std::string::npos ? outputFile : outputFile.substr(0, dot)) + "_preview";
}

// Order matters to ffmpeg: options before "-i" describe the input, and those after it apply to the
// next output file named. That is why "-f" and "-pix_fmt" can appear twice with different values.
std::vector<std::string> ffmpegArguments(const Settings& given) {
    const Settings s = sentSettings(given);
    std::vector<std::string> a = {"ffmpeg", "-y", "-hide_banner"};
    if (s.verbose)
        a.insert(a.end(), {"-stats", "-loglevel", "warning"});
    else
        a.insert(a.end(), {"-nostats", "-loglevel", "quiet"});
    if (!s.inputFormat.empty())
        a.insert(a.end(), {"-f", s.inputFormat});
    if (!s.inputPixelFormat.empty())
        a.insert(a.end(), {"-pix_fmt", s.inputPixelFormat});
    // Raw video has no header, so ffmpeg must be told the size, such as "640x480"; an H.264 stream
    // carries its own.
    if (s.width != 0 && s.height != 0 && s.inputFormat != "h264")
        a.insert(a.end(), {"-s", std::to_string(s.width) + "x" + std::to_string(s.height)});
    if (s.fps > 0.0)
        a.insert(a.end(), {"-r", formatNumber(s.fps)});
    a.insert(a.end(), {"-i", "-", "-an"});
    if (!s.outputFormat.empty())
        a.insert(a.end(), {"-f", s.outputFormat});
    if (!s.outputPixelFormat.empty())
        a.insert(a.end(), {"-pix_fmt", s.outputPixelFormat});
    if (!s.codec.empty()) {
        a.push_back("-c:v");
        appendSplit(a, s.codec);
    } else {
        // Copied packets keep their input timestamps, and frames are neither duplicated nor
        // dropped to reach a constant rate.
        a.insert(a.end(), {"-c", "copy", "-vsync", "passthrough", "-copyts"});
    }
    if (!s.outputFile.empty())
        a.push_back(outputArgument(s.outputFile));
    // A second output, so it must follow the first output file. An interval of 10 selects frames
    // 0, 10, 20 and so on; setpts then renumbers them without gaps, which ffmpeg could otherwise
    // fill with repeated images. The backslash keeps the comma inside mod() from ending the
    // filter.
    if (s.previewInterval > 0) {
        std::string filter = "select=not(mod(n\\," + std::to_string(s.previewInterval) +
                             ")),setpts=N/(FRAME_RATE*TB)";
        // A height of -1 lets ffmpeg derive it from the aspect ratio: a scale of 0.5 adds
        // ",scale=iw*0.5:-1".
        if (!(s.previewScale == 1.0))
            filter += ",scale=iw*" + formatNumber(s.previewScale) + ":-1";
        a.insert(a.end(),
                 {"-vf", filter, outputArgument(previewFolder(s.outputFile) + "/%08d.png")});
    }
    return a;
}

std::unique_ptr<FfmpegRecordingPipe> FfmpegRecordingPipe::create(const Settings& settings) {
    return std::make_unique<FfmpegRecordingPipeImpl>(settings);
}

}  // namespace recorder
