/*
 * Opens a queued input on the same source and takes its resolution, frame rate and colour format
 * at once, so that these answers outlive it. preload then drains it into a map keyed by frame
 * index and drops it; from there readFrame only looks frames up. The target size has to be set
 * before preload, since later calls find no queued input and do nothing. Reading before preload
 * throws, as the map is still empty.
 */
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "replay/video/video_input.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace replay {

namespace {

// Every frame up to the limit, decoded (grey) by a temporary queued input at
// set-up and then served by number.
class PreloadedVideoInput : public VideoInput {
public:
    explicit PreloadedVideoInput(const VideoInputConfig& config)
        : path(config.path), frameLimit(config.frameLimit) {
        VideoInputConfig queuedConfig = config;
        queuedConfig.grey = true;
        queuedConfig.decodeAhead = false;
        queued = createQueuedVideoInput(queuedConfig);
        queued->getResolution(width, height);
        // A frame rate the source cannot give fails only the caller that asks.
        try {
            hasFps = queued->getFps(fps);
        } catch (const std::exception& e) {
            fpsError = e.what();
        }
        hasColorFormat = queued->getColorFormat(colorFormat);
    }

    void getResolution(int& w, int& h) override {
        w = width;
        h = height;
    }

    bool getFps(double& value) override {
        if (!fpsError.empty())
            throw std::runtime_error(fpsError);
        value = fps;
        return hasFps;
    }

    bool getColorFormat(int& format) override {
        format = colorFormat;
        return hasColorFormat;
    }

    std::shared_ptr<util::Bitmap> readFrame(int frameNumber) override {
        util::check(frameNumber >= 0, util::kCheckPreloadedFrameNumber);
        auto it = frames.find(frameNumber);
        if (it == frames.end())
            util::throwError("Frame %d missing from preloaded video input", frameNumber);
        return it->second;
    }

    void skipFrame(int) override {}

    void setTargetSize(int w, int h) override {
        if (queued)
            queued->setTargetSize(w, h);
    }

    void preload() override {
        if (!queued)
            return;
        // The limit is an index and is itself included: 10 stores frames 0 to 10, eleven in all.
        // Below 1 the loop runs until the source ends.
        for (int i = 0; frameLimit < 1 || i <= frameLimit; ++i) {
            const std::shared_ptr<util::Bitmap> frame = queued->readFrame(i);
            // Past its end the queued input gives 0 × 0 bitmaps, so a limit beyond the last frame
            // stops here.
            if (frame->getWidth() == 0 && frame->getHeight() == 0)
                break;
            // A copy of its own, so that the pooled bitmap can go back to the queue for later
            // frames.
            frames[i] = std::shared_ptr<util::Bitmap>(frame->clone());
        }
        // Drops the reader with it; a second preload returns at once.
        queued.reset();
    }

    void reset() override {}

private:
    std::unique_ptr<VideoInput> queued;
    std::map<int, std::shared_ptr<util::Bitmap>> frames;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    bool hasFps = false;
    std::string fpsError;
    int colorFormat = 0;
    bool hasColorFormat = false;
    std::string path;
    int frameLimit = 0;
};

}  // namespace

std::unique_ptr<VideoInput> createPreloadedVideoInput(const VideoInputConfig& config) {
    return std::make_unique<PreloadedVideoInput>(config);
}

}  // namespace replay
