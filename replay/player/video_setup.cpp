/*
 * Builds the inputs of a replay in dependent steps: it picks the cameras, creates their inputs in
 * one batch, derives the frame subsampling from camera 0, then gives each input its target size
 * and starts its preloading. The camera number is the key shared by the inputs, paths and sizes of
 * the set, so every later step looks its camera up by that number. The colour video is opened last
 * and stays outside the set.
 */
#include "replay/player/video_setup.hpp"

#include <cmath>

#include <opencv2/core.hpp>

#include "util/file_utils.hpp"
#include "util/warning.hpp"

namespace replay {

namespace {

// The entry of a per-camera list for camera `c`: its own, else the first,
// else −1.
int perCamera(const std::vector<int>& list, int c) {
    if (c < static_cast<int>(list.size()))
        return list[static_cast<std::size_t>(c)];
    return list.empty() ? -1 : list.front();
}

}  // namespace

// The upsampling width wins even when it shrinks the frames, and it is not clamped: a value above
// 1 only warns. For videos 1280 wide, a target of 640 gives 0.5 and a target of 1920 gives 1.
double frameScale(int videoWidth, int upsample, int target) {
    if (upsample > 0) {
        const double scale = static_cast<double>(upsample) / videoWidth;
        if (scale > 1.0)
            util::warn("Upsampling algorithm frame input.");
        return scale;
    }
    if (target > 0)
        return std::min(static_cast<double>(target) / videoWidth, 1.0);
    return 1.0;
}

int frameSubsamplingFor(int explicitSubsampling, double targetRate, bool hasFps, double fps) {
    if (explicitSubsampling > 1)
        return explicitSubsampling;
    // Rounding absorbs rates such as 29.97: with a target of 10 that is 2.997, so 3. A target far
    // above the video's rate would round to 0, which the lower bound turns into 1, every frame. An
    // explicit subsampling of 1 also ends up here.
    if (targetRate > 0 && hasFps)
        return std::max(1, static_cast<int>(std::round(fps / targetRate)));
    return -1;
}

VideoSetup setupVideoInputs(const std::string& folder, bool ffmpeg,
                            const CommandLineParameters& parameters, odometry::InputI& reader,
                            std::vector<int>& cameraIndices) {
    const odometry::Parameters& p = parameters.parameters;
    const CommandLineOptions& o = parameters.options;
    VideoSetup setup;
    setup.videos = std::make_unique<VideoInputSet>();
    VideoInputSet& set = *setup.videos;

    // The limit counts decoded frames, before subsampling: maxFrames 100 with a subsampling of 3
    // lets 300 be decoded. A limit of zero or less is left as it is.
    int decodeLimit = o.maxFrames;
    if (decodeLimit > 0 && p.tracker.frameSubsampling > 0)
        decodeLimit *= p.tracker.frameSubsampling;

    const int n = reader.videoCount();
    cameraIndices.clear();
    // Without stereo only camera 0 is replayed. With no videos the loop adds nothing and the list
    // stays empty.
    if (p.tracker.useStereo || n < 1) {
        for (int c = 0; c < n; ++c)
            cameraIndices.push_back(c);
    } else {
        cameraIndices.push_back(0);
    }

    std::vector<VideoInputConfig> configs;
    for (int c : cameraIndices) {
        VideoInputConfig config;
        config.path = reader.findVideoFile(c, config.imageFolder);
        config.grey = p.tracker.convertToGray;
        config.decodeAhead = p.odometry.decodeAhead;
        config.ffmpeg = ffmpeg;
        config.ffmpegFilter = p.tracker.ffmpegFilter;
        config.verbose = p.odometry.verboseVideo;
        config.preload = p.odometry.replayPreload;
        config.frameLimit = decodeLimit;
        configs.push_back(config);
    }
    std::vector<std::unique_ptr<VideoInput>> inputs = VideoInput::createAll(configs);
    // Inputs and configs share the order of cameraIndices, so position i links them while the maps
    // are keyed by camera number.
    for (std::size_t i = 0; i < cameraIndices.size(); ++i) {
        set.inputs[cameraIndices[i]] = std::move(inputs[i]);
        set.paths[cameraIndices[i]] = configs[i].path;
        set.sizes[cameraIndices[i]] = VideoInputSet::Size();
    }

    if (set.inputs.count(0)) {
        double fps = 0.0;
        bool hasFps = reader.scanFrames(fps);
        // The recording's own frame times come first; asking the video may cost an ffprobe run.
        if (!hasFps)
            hasFps = set.inputs[0]->getFps(fps);
        set.frameSubsampling =
            frameSubsamplingFor(p.tracker.frameSubsampling, p.tracker.targetFrameRate, hasFps, fps);
    }

    for (auto& entry : set.sizes) {
        const int c = entry.first;
        VideoInputSet::Size& size = entry.second;
        VideoInput& video = *set.inputs.at(c);
        video.getResolution(size.videoWidth, size.videoHeight);
        size.targetWidth = size.videoWidth;
        size.targetHeight = size.videoHeight;
        const double scale = frameScale(size.videoWidth, perCamera(o.targetFrameWidthUpsample, c),
                                        perCamera(p.tracker.targetFrameWidth, c));
        // At exactly 1 the input gets no target size. Otherwise both sides use the one scale, so
        // 1280 x 720 at 0.5 becomes 640 x 360. Keep preload() after this block, when the size is
        // settled.
        if (scale != 1.0) {
            size.targetWidth = cvRound(size.videoWidth * scale);
            size.targetHeight = cvRound(size.videoHeight * scale);
            size.scale = scale;
            video.setTargetSize(size.targetWidth, size.targetHeight);
        }
        video.preload();
    }

    const std::string rgbPath = util::joinPath(folder, "rgb_video.mp4");
    if (util::fileExists(rgbPath)) {
        VideoInputConfig config;
        config.path = rgbPath;
        config.grey = false;
        config.decodeAhead = false;
        config.ffmpeg = ffmpeg;
        config.verbose = p.odometry.verboseVideo;
        config.preload = p.odometry.replayPreload;
        config.frameLimit = o.maxFrames;
        setup.rgbVideo = VideoInput::create(config);
    }
    return setup;
}

}  // namespace replay
