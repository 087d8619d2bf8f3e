// The single-video dataset (frames i · 0.1 s apart, no IMU) and the choice
// between it and a recording folder.

#include <iostream>

#include "tavirel/calibration/video_input_ffmpeg.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace rigcal {
// Lets loadDataset below call the loader of recording folders.
std::shared_ptr<VioDataset> load_jsonl(const LoadDatasetArgs& args);

namespace {

class VideoVioDataset : public VioDataset {
public:
    // Probing happens up front, so a dataset that was constructed has a positive size and at least
    // one timestamp.
    explicit VideoVioDataset(const LoadDatasetArgs& args) : args(args) {
        if (!tavirel::calibration::probeFrameSize(args.dataset_path, args.ffmpeg_vf, width,
                                                  height) ||
            width <= 0 || height <= 0)
            util::throwHostError("Failed to determine input video resolution.");
        // Failure shows as a count still at 0.
        tavirel::calibration::probeFrameCount(args.dataset_path, frameCount);
        if (frameCount == 0)
            util::throwHostError("Failed to count frames in input video.");
        // The step is fixed, whatever frame rate the video has: frame 3 is at 300000000 ns.
        for (std::size_t i = 0; i < frameCount; ++i)
            timestamps.push_back(static_cast<std::int64_t>(i) * 100000000);
    }

    std::uint64_t cameraCount() const override { return 1; }
    bool hasImu() const override { return false; }
    std::vector<std::int64_t>& imageTimestamps() override { return timestamps; }
    // Returns the same list as imageTimestamps, so a change made through one shows in the other.
    std::vector<std::int64_t>& recordedTimestamps() override { return timestamps; }
    const std::vector<ImuReading>& accelData() const override { return noImu; }
    const std::vector<ImuReading>& gyroData() const override { return noImu; }
    const std::vector<std::int64_t>& groundTruthTimestamps() const override { return noTimes; }
    const std::vector<SE3>& groundTruthPoses() const override { return noPoses; }
    std::int64_t timeOffsetNs() const override { return 0; }
    const Calibration<double>* baseCalibration() override { return nullptr; }
    void imageSize(int& w, int& h) override {
        w = width;
        h = height;
    }

    // Frames are served in request order, whatever the timestamp.
    std::vector<CameraImage> imagesAt(std::int64_t) override {
        // Opened at the first request, so a dataset used just for its timestamps or size starts no
        // reader.
        if (!reader)
            reader = std::make_unique<tavirel::calibration::VideoInputFfmpeg>(args.dataset_path,
                                                                              args.ffmpeg_vf);
        cv::Mat frame;
        // A failed read or an empty frame gives an empty vector, which tells the caller there is
        // no image.
        if (!reader->read(frame) || frame.rows == 0 || frame.cols == 0)
            return {};
        std::vector<CameraImage> result(1);
        tavirel::calibration::convertFrame(frame, previousFrame, args.duplicate_frame_threshold,
                                           result[0]);
        return result;
    }

private:
    std::unique_ptr<tavirel::calibration::VideoInputFfmpeg> reader;
    std::vector<std::int64_t> timestamps;
    // Kept between calls for convertFrame, which gets it along with the duplicate threshold.
    cv::Mat previousFrame;
    int width = -1, height = -1;
    std::size_t frameCount = 0;
    // This list and the next two stay empty; the accessors return references and need objects that
    // live as long as the dataset.
    std::vector<ImuReading> noImu;
    std::vector<std::int64_t> noTimes;
    std::vector<SE3> noPoses;
    LoadDatasetArgs args;
};

// The length test comes first because text.size() - suffix.size() would wrap around for a shorter
// text.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Judged by the exact, case-sensitive extension without looking at the disk, so "clip.MP4" is
// taken as a recording folder.
bool isVideoPath(const LoadDatasetArgs& args) {
    for (const char* extension : {".mov", ".avi", ".mp4", ".mkv"}) {
        if (endsWith(args.dataset_path, extension))
            return true;
    }
    return false;
}

std::shared_ptr<VioDataset> loadDataset(const LoadDatasetArgs& args) {
    if (isVideoPath(args))
        return std::make_shared<VideoVioDataset>(args);
    return load_jsonl(args);
}

}  // namespace rigcal

namespace tavirel {
namespace calibration {

// An empty folder is refused because the result would be "/name", a path at the root.
std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        util::throwHostError("Cannot join string to empty path.");
    return util::removeTrailingSlash(folder) + "/" + name;
}

}  // namespace calibration
}  // namespace tavirel
