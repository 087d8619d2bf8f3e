/*
 * Renders one camera of a simulated sequence frame by frame and pipes the raw pixels into an
 * ffmpeg child process, which encodes them to a file. The argument list is built first, because
 * ffmpeg must know pixel format, size and rate before the first byte arrives. The frames then
 * follow in index order, and the exit status decides whether the call succeeds.
 */
#include "tools/sim/video_writer.hpp"

#include <cmath>
#include <locale>
#include <sstream>

#include "util/child_process.hpp"
#include "util/error.hpp"

namespace sim {

void writeCameraVideo(const Sequence& sequence, int camera, const std::string& path,
                      const RecordingOptions& options) {
    const SequenceConfig& config = sequence.config();
    if (camera < 0 || camera >= static_cast<int>(config.cameras.size()))
        util::throwError("camera %d is not in the sequence", camera);
    const CameraModel& m = config.cameras[camera].model;
    std::ostringstream rate;
    // The classic locale forces a decimal point; a global locale with a decimal comma would
    // otherwise turn 29.97 into "29,97".
    rate.imbue(std::locale::classic());
    rate << config.frameRate;
    std::vector<std::string> arguments = {
        options.ffmpeg, "-y",
        "-hide_banner", "-nostats",
        "-loglevel",    "error",
        "-f",           "rawvideo",
        "-pix_fmt",     options.color ? "rgb24" : "gray",
        "-s",           std::to_string(m.width) + "x" + std::to_string(m.height),
        "-r",           rate.str(),
        "-i",           "-",
        "-an"};
    if (options.lossless) {
        // A second -pix_fmt placed after the input describes the output. For colour, bgr0 keeps
        // RGB samples and so avoids a lossy YUV conversion; -g 1 makes each frame a key frame.
        arguments.insert(arguments.end(), {"-pix_fmt", options.color ? "bgr0" : "gray", "-c:v",
                                           "ffv1", "-level", "3", "-g", "1"});
    } else {
        arguments.insert(arguments.end(),
                         {"-pix_fmt", options.outputPixelFormat, "-c:v", "libx264", "-crf",
                          std::to_string(options.crf), "-preset", options.preset});
    }
    arguments.push_back(path);
    util::ChildProcessOptions child;
    child.input = util::ChildStream::Pipe;
    const auto encoder = util::ChildProcess::start(arguments, child);
    const int frames = sequence.frameCount();
    for (int frame = 0; frame < frames; ++frame) {
        // A dropped frame leaves no gap: with frame 2 dropped, frame 3 becomes the third picture
        // in the file. Progress still counts it.
        if (!sequence.isDropped(frame)) {
            RenderOptions render = sequence.renderOptions(frame, camera);
            render.color = options.color;
            render.depth = false;
            render.threads = options.renderThreads;
            // Independent noise adds in variance, so 3 and 4 give 5, not 7.
            render.noiseStd = std::hypot(render.noiseStd, options.pixelNoiseStd);
            const cv::Mat image = sequence.render(frame, camera, render).image;
            if (!encoder->write(image.data, image.total() * image.elemSize())) {
                encoder->wait();
                util::throwError("ffmpeg stopped reading frames for %s", path.c_str());
            }
        }
        if (options.progress)
            options.progress(frame + 1, frames);
    }
    const int status = encoder->wait();
    if (status != 0)
        util::throwError("ffmpeg failed (status %d) writing %s", status, path.c_str());
}

}  // namespace sim
