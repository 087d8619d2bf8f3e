#include <memory>

#include <opencv2/imgproc.hpp>

#include "replay/video/reader.hpp"
#include "replay/video/video_input.hpp"
#include "util/bounded_input_queue.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace replay {

namespace {

using tavirel::ColorFormat;

constexpr std::uint64_t kDecodeAhead = 4;

// Frames in file order from one reader, decoded on the "videoInput" worker
// when `decodeAhead` is set. The reader and the scratch matrices are used by
// the decode job only.
class QueuedVideoInput : public VideoInput {
public:
    explicit QueuedVideoInput(const VideoInputConfig& config) : config(config) {
        reader = Reader::create(config);
        int format = 0;
        if (reader->getColorFormat(format)) {
            readsGrey = format == static_cast<int>(ColorFormat::GRAY);
            if (format == static_cast<int>(ColorFormat::GRAY16)) {
                this->config.grey = false;
            } else if (this->config.grey) {
                format = static_cast<int>(ColorFormat::GRAY);
            }
        } else {
            util::warn("Failed to probe color format.");
            format = 0;
        }
        colorFormat = format;
        resetQueue();
    }

    // The queue goes first: its worker may be decoding with the reader.
    ~QueuedVideoInput() override { queue.reset(); }

    void getResolution(int& width, int& height) override { reader->getResolution(width, height); }

    bool getFps(double& fps) override { return reader->getFps(fps); }

    bool getColorFormat(int& format) override {
        format = colorFormat;
        if (format == static_cast<int>(ColorFormat::BGR) ||
            format == static_cast<int>(ColorFormat::BGRA))
            format = static_cast<int>(ColorFormat::RGB);
        return format != 0;
    }

    std::shared_ptr<util::Bitmap> readFrame(int) override { return queue->pop(); }

    void setTargetSize(int width, int height) override {
        targetWidth = width;
        targetHeight = height;
    }

    void preload() override {}

    void reset() override {
        // Stop decoding before the reader it uses starts again. The reader
        // keeps what it probed: repeated playback starts one decoder per
        // video and no prober.
        queue.reset();
        reader->restart();
        resetQueue();
    }

private:
    void resetQueue() {
        queue.reset();
        queue = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
            config.decodeAhead ? kDecodeAhead : 0,
            [this](util::Bitmap& bitmap) { return decode(bitmap); },
            [] { return util::Bitmap::createEmpty(); },
            [](util::Bitmap& bitmap) { bitmap.clear(); }, "videoInput");
    }

    bool decode(util::Bitmap& bitmap) {
        util::check(static_cast<bool>(reader), util::kCheckVideoReaderMissing);
        cv::Mat& own = bitmap.getMat();
        // Never write into pixels that an earlier holder of this pooled
        // bitmap may still share; unshared ones are filled again.
        releaseIfShared(own);
        const bool resize = targetWidth >= 1;
        const bool makeGreyHere = config.grey && !readsGrey;
        cv::Mat& read = makeGreyHere ? greyScratch : (resize ? resizeScratch : own);
        if (!reader->read(read))
            return false;
        cv::Mat& output = resize ? resizeScratch : own;
        if (makeGreyHere) {
            makeGrey(read, output);
        } else if (colorFormat == static_cast<int>(ColorFormat::BGR)) {
            cv::cvtColor(read, output, cv::COLOR_BGR2RGB);
        } else if (colorFormat == static_cast<int>(ColorFormat::BGRA)) {
            cv::cvtColor(read, output, cv::COLOR_BGRA2RGB);
        }
        if (resize) {
            const int interpolation = colorFormat == static_cast<int>(ColorFormat::GRAY16)
                                          ? cv::INTER_NEAREST
                                          : cv::INTER_CUBIC;
            cv::resize(output, own, cv::Size(targetWidth, targetHeight), 0, 0, interpolation);
        }
        return true;
    }

    // The readers give RGB (red first) for colour sources.
    void makeGrey(const cv::Mat& source, cv::Mat& output) {
        switch (source.channels()) {
            case 1:
                output = source;  // the reader makes a new matrix for every frame
                return;
            case 3:
                cv::cvtColor(source, output, cv::COLOR_RGB2GRAY);
                return;
            case 4:
                cv::cvtColor(source, output, cv::COLOR_RGBA2GRAY);
                return;
            default:
                util::throwError("invalid color format");
        }
    }

    VideoInputConfig config;
    std::unique_ptr<Reader> reader;
    cv::Mat resizeScratch;
    cv::Mat greyScratch;
    int targetWidth = -1;
    int targetHeight = -1;
    int colorFormat = 0;
    // The reader gives grey frames: no conversion here.
    bool readsGrey = false;
    std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue;
};

}  // namespace

std::unique_ptr<VideoInput> createQueuedVideoInput(const VideoInputConfig& config) {
    return std::make_unique<QueuedVideoInput>(config);
}

}  // namespace replay
