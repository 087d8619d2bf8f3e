// The recording-folder dataset: data.jsonl through the JsonlReader, gyroscope
// samples paired with accelerometer values interpolated at their times, one
// common time base, ground-truth poses, an optional base calibration, and the
// cameras' frames from their videos (or PNG image folders) on request.

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "tavirel/calibration/calibration_json.hpp"
#include "tavirel/calibration/jsonl_reader.hpp"
#include "tavirel/calibration/video_input_ffmpeg.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace rigcal {
// Declared ahead of the class because its friend declaration names the function with its
// namespace, which needs an earlier declaration.
std::shared_ptr<VioDataset> load_jsonl(const LoadDatasetArgs& args);

namespace {

using tavirel::calibration::joinPath;

// The cast truncates toward zero; 0.25 s gives 250000000.
std::int64_t toNanoseconds(double seconds) {
    return static_cast<std::int64_t>(seconds * 1e9);
}

// Pairs each gyroscope sample with the accelerometer value interpolated at its
// time. Samples not later than the newest of their own queue are dropped.
class GyroAccelSync {
public:
    using Output = std::function<void(double, double, double, double, double, double, double)>;
    explicit GyroAccelSync(Output output) : output(std::move(output)) {}

    void addGyroscope(double t, double x, double y, double z) {
        if (push(gyroscope, {t, x, y, z}))
            pair();
    }
    void addAccelerometer(double t, double x, double y, double z) {
        if (push(accelerometer, {t, x, y, z}))
            pair();
    }

private:
    struct Sample {
        double t, x, y, z;
    };

    // Keeps each queue strictly increasing in time, which pair() relies on when it searches from
    // the front and divides by a time difference.
    static bool push(std::deque<Sample>& queue, const Sample& sample) {
        if (!queue.empty() && !(sample.t > queue.back().t))
            return false;
        queue.push_back(sample);
        return true;
    }

    // Emits the gyroscope samples that lie between two known accelerometer samples and leaves
    // later ones queued until the next call. Both add methods come here, since a sample of either
    // sensor can complete a pair.
    void pair() {
        if (gyroscope.empty() || accelerometer.size() < 2)
            return;
        // Gyroscope samples from before the first accelerometer sample have no left neighbour to
        // interpolate from, so they are dropped.
        while (accelerometer.front().t > gyroscope.front().t) {
            gyroscope.pop_front();
            if (gyroscope.empty())
                return;
        }
        while (!gyroscope.empty()) {
            // A copy, since the entry is popped before its values are passed on.
            const Sample g = gyroscope.front();
            // No right neighbour yet. Gyroscope samples after the last accelerometer sample of the
            // recording stay queued and are not output.
            if (accelerometer.back().t < g.t)
                return;
            // Ends with accelerometer[0].t <= g.t <= accelerometer[1].t. It cannot run past the
            // end, because the newest sample was just found to be at or after g.t.
            while (accelerometer[1].t < g.t)
                accelerometer.pop_front();
            const Sample& a0 = accelerometer[0];
            const Sample& a1 = accelerometer[1];
            // Weight of the earlier sample, larger the closer g is to it: with a0 at 1.0 s, a1 at
            // 1.2 s and g at 1.05 s, w = 0.15 / 0.2 = 0.75, so the output is 0.75 a0 + 0.25 a1.
            const double w = a1.t > a0.t ? (a1.t - g.t) / (a1.t - a0.t) : 1.0;
            gyroscope.pop_front();
            output(g.t, g.x, g.y, g.z, w * a0.x + (1 - w) * a1.x, w * a0.y + (1 - w) * a1.y,
                   w * a0.z + (1 - w) * a1.z);
        }
    }

    Output output;
    std::deque<Sample> gyroscope, accelerometer;
};

// The ".png" files of a folder in byte-wise order of their paths.
std::vector<std::string> pngFiles(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".png") == 0)
            files.push_back(path);
    }
    // directory_iterator gives no fixed order, and the position in this list serves as the frame
    // index.
    std::sort(files.begin(), files.end());
    return files;
}

// A PNG as the frame a video decoder would give: 8-bit RGB.
bool readPng(const std::string& path, cv::Mat& frame) {
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    if (lodepng::decode(pixels, width, height, path, LCT_RGB, 8) != 0)
        return false;
    // The Mat made from pixels.data() only borrows the buffer, which is freed on return; clone
    // gives the frame its own memory.
    frame =
        cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC3, pixels.data()).clone();
    return true;
}

// Filled by load_jsonl before the caller gets it: samples, poses and timestamps are complete by
// then, while images are read from disk in imagesAt.
class JsonlVioDataset : public VioDataset {
public:
    explicit JsonlVioDataset(const LoadDatasetArgs& args) : args(args) {}

    std::uint64_t cameraCount() const override { return cameraCountValue; }
    bool hasImu() const override { return !gyroSamples.empty(); }
    std::vector<std::int64_t>& imageTimestamps() override { return imageTimestampList; }
    std::vector<std::int64_t>& recordedTimestamps() override { return recordedTimestampList; }
    const std::vector<ImuReading>& accelData() const override { return accelSamples; }
    const std::vector<ImuReading>& gyroData() const override { return gyroSamples; }
    const std::vector<std::int64_t>& groundTruthTimestamps() const override {
        return groundTruthTimestampList;
    }
    const std::vector<SE3>& groundTruthPoses() const override { return groundTruthPoseList; }
    std::int64_t timeOffsetNs() const override { return 0; }
    const Calibration<double>* baseCalibration() override {
        return hasBaseCalibration ? &baseCalibrationRecord : nullptr;
    }

    void imageSize(int& w, int& h) override {
        // In folder mode the size stays at -1 when the first PNG is absent or unreadable, and the
        // error comes here rather than at load.
        if (!(width > 0 && height > 0))
            util::throwHostError("The image size of the dataset `%s` is not known.",
                                 args.dataset_path.c_str());
        w = width;
        h = height;
    }

    std::vector<CameraImage> imagesAt(std::int64_t t) override {
        std::vector<CameraImage> result(cameraCountValue);
        std::vector<cv::Mat> frames(cameraCountValue);
        if (imageFolderMode) {
            // Folder mode can serve timestamps in any order; the binary search needs an increasing
            // list, which is how addFrameLine builds it.
            const auto found =
                std::lower_bound(imageTimestampList.begin(), imageTimestampList.end(), t);
            if (found == imageTimestampList.end() || *found != t)
                return {};
            // The position in the timestamp list differs from the PNG's number once a frame line
            // has been left out, hence the second list.
            const std::size_t frame = imageFrameIndices[found - imageTimestampList.begin()];
            for (std::size_t c = 0; c < cameraCountValue; ++c) {
                // One missing or unreadable image empties the whole result, so a non-empty one has
                // a frame for each camera.
                if (frame >= imageFiles[c].size() || !readPng(imageFiles[c][frame], frames[c]))
                    return {};
            }
        } else {
            // Created at the first request and kept, as the videos are read forward from one call
            // to the next.
            if (videoInputs.empty()) {
                for (std::size_t c = 0; c < cameraCountValue; ++c)
                    videoInputs.push_back(std::make_unique<tavirel::calibration::VideoInputFfmpeg>(
                        sourcePaths[c], ffmpegFilter));
            }
            cv::Mat dropped;
            // Each earlier frame line costs one read from every video, which keeps the cameras in
            // step. With frame lines at 0, 100, 100 and 200 and a request for 200 after 100, the
            // repeated 100 is read and dropped.
            while (videoFramePosition < frameLineTimestamps.size() &&
                   frameLineTimestamps[videoFramePosition] < t) {
                ++videoFramePosition;
                for (auto& input : videoInputs)
                    input->read(dropped);
            }
            // Reached when t is not the time of a frame line or lies before the last one served;
            // in video mode requests must go forward in time.
            if (videoFramePosition < frameLineTimestamps.size() &&
                frameLineTimestamps[videoFramePosition] != t)
                util::throwHostError("Unexpected timestamp after skipping frames.");
            ++videoFramePosition;
            for (std::size_t c = 0; c < cameraCountValue; ++c) {
                if (!videoInputs[c]->read(frames[c]) || frames[c].rows == 0 || frames[c].cols == 0)
                    return {};
            }
        }
        for (std::size_t c = 0; c < cameraCountValue; ++c)
            tavirel::calibration::convertFrame(frames[c], previousFrames[c],
                                               args.duplicate_frame_threshold, result[c]);
        return result;
    }

private:
    friend std::shared_ptr<VioDataset> rigcal::load_jsonl(const LoadDatasetArgs& args);

    // The first event to arrive sets the zero point for IMU, poses and frames alike; a negative t0
    // means it is not set yet.
    void setTimeBase(double time) {
        if (t0 < 0)
            t0 = time;
    }

    // One call adds to both lists, so accelerometer and gyroscope samples match by index. Pairing
    // delays IMU samples, so a frame may have set t0 first: t0 = 10 s and t = 9.75 s give
    // -250000000.
    void addImu(double t, double gx, double gy, double gz, double ax, double ay, double az) {
        setTimeBase(t);
        const std::int64_t timestamp = toNanoseconds(t - t0);
        accelSamples.push_back({timestamp, ax, ay, az});
        gyroSamples.push_back({timestamp, gx, gy, gz});
    }

    void addPose(const tavirel::calibration::JsonlReader::Pose& pose) {
        setTimeBase(pose.time);
        const std::int64_t timestamp = toNanoseconds(pose.time - t0);
        // Keeps the pose times strictly increasing: an earlier time is skipped just like an equal
        // one.
        if (!groundTruthTimestampList.empty() && !(timestamp > groundTruthTimestampList.back())) {
            std::cerr << "Warning: duplicate timestamp in pose data" << std::endl;
            return;
        }
        // SE3 refuses an orientation that gives no rotation (norm below 1e-10).
        const SE3 transform(Eigen::Quaterniond(pose.w, pose.x, pose.y, pose.z),
                            Eigen::Vector3d(pose.px, pose.py, pose.pz));
        groundTruthTimestampList.push_back(timestamp);
        groundTruthPoseList.push_back(transform);
    }

    // Expects at least one entry; the time of the first stands for all cameras of the line.
    void addFrameLine(
        const std::vector<tavirel::calibration::JsonlReader::FrameParameters>& frames) {
        const double time = frames.front().time;
        setTimeBase(time);
        // Counted before the early return below, since the index is the line's number among all
        // frame lines and so the PNG's position in its folder.
        const std::size_t index = frameLineCount++;
        // The shift and the time base apply to the image time alone: time 12.5 s, t0 12 s and a
        // shift of 0.25 s give 750000000, while the recorded time is 12500000000.
        const std::int64_t imageTimestamp =
            toNanoseconds(time - t0 + args.shift_frame_timestamps_seconds);
        const std::int64_t recordedTimestamp = toNanoseconds(time);
        if (imageFolderMode && index >= imageFiles[0].size()) {
            std::cout << "Frame index " << index << " is higher than number of PNG images "
                      << imageFiles[0].size() << " skipping it." << std::endl;
            return;
        }
        // Gets an entry even for a repeated time, because imagesAt has to step over that frame in
        // the videos.
        frameLineTimestamps.push_back(imageTimestamp);
        // These three lists grow together and must stay the same length; a frame line that does
        // not advance in time gets no entry.
        if (imageTimestampList.empty() || imageTimestamp > imageTimestampList.back()) {
            imageTimestampList.push_back(imageTimestamp);
            recordedTimestampList.push_back(recordedTimestamp);
            imageFrameIndices.push_back(index);
        }
    }

    std::uint64_t cameraCountValue = 1;
    bool imageFolderMode = false;
    std::string ffmpegFilter;
    std::string sourcePaths[2];
    std::vector<std::string> imageFiles[2];
    int width = -1, height = -1;
    std::vector<std::int64_t> imageTimestampList, recordedTimestampList, frameLineTimestamps;
    std::vector<std::size_t> imageFrameIndices;  // frame line of each image timestamp
    cv::Mat previousFrames[2];
    std::vector<ImuReading> accelSamples, gyroSamples;
    std::vector<std::int64_t> groundTruthTimestampList;
    std::vector<SE3> groundTruthPoseList;
    bool hasBaseCalibration = false;
    Calibration<double> baseCalibrationRecord;
    // Index into frameLineTimestamps of the frame the videos deliver next.
    std::size_t videoFramePosition = 0;
    std::vector<std::unique_ptr<tavirel::calibration::VideoInputFfmpeg>> videoInputs;
    LoadDatasetArgs args;
    double t0 = -1.0;
    std::size_t frameLineCount = 0;
};

}  // namespace

// Settles the image source first and reads data.jsonl last, because addFrameLine needs
// imageFolderMode and the PNG list to decide which frame lines to keep.
std::shared_ptr<VioDataset> load_jsonl(const LoadDatasetArgs& args) {
    namespace fs = std::filesystem;
    if (!fs::exists(args.dataset_path))
        util::throwHostError("No dataset found in: %s", args.dataset_path.c_str());
    auto dataset = std::make_shared<JsonlVioDataset>(args);
    if (!args.base_calibration_path.empty()) {
        if (!fs::exists(args.base_calibration_path))
            util::throwHostError("Base calibration not found at: %s",
                                 args.base_calibration_path.c_str());
        std::cout << "Loading base calibration from " << args.base_calibration_path << std::endl;
        dataset->hasBaseCalibration = true;
        tavirel::calibration::loadCalibrationJson(args.base_calibration_path,
                                                  dataset->baseCalibrationRecord);
    }
    dataset->sourcePaths[0] = joinPath(args.dataset_path, "video");
    dataset->sourcePaths[1] = joinPath(args.dataset_path, "video2");
    dataset->ffmpegFilter = args.ffmpeg_vf;
    // A folder named video selects PNG mode; otherwise data and data2 are looked up as video
    // files. In both modes the second source is optional and makes it two cameras.
    if (fs::exists(dataset->sourcePaths[0])) {
        dataset->imageFolderMode = true;
        dataset->cameraCountValue = fs::exists(dataset->sourcePaths[1]) ? 2 : 1;
        for (std::size_t c = 0; c < dataset->cameraCountValue; ++c)
            dataset->imageFiles[c] = pngFiles(dataset->sourcePaths[c]);
        // The size of the first image (its header only).
        if (!dataset->imageFiles[0].empty()) {
            cv::Mat first;
            if (readPng(dataset->imageFiles[0][0], first)) {
                dataset->width = first.cols;
                dataset->height = first.rows;
            }
        }
    } else {
        dataset->sourcePaths[0] =
            tavirel::calibration::findVideoFile(joinPath(args.dataset_path, "data"));
        dataset->sourcePaths[1] =
            tavirel::calibration::findVideoFile(joinPath(args.dataset_path, "data2"));
        if (dataset->sourcePaths[0].empty())
            util::throwHostError("No video found in: %s", args.dataset_path.c_str());
        dataset->cameraCountValue = dataset->sourcePaths[1].empty() ? 1 : 2;
        int width = -1, height = -1;
        if (!tavirel::calibration::probeFrameSize(dataset->sourcePaths[0], args.ffmpeg_vf, width,
                                                  height) ||
            width < 1 || height < 1)
            util::throwHostError("Failed to determine input video resolution.");
        dataset->width = width;
        dataset->height = height;
    }

    JsonlVioDataset& d = *dataset;
    // The callbacks hold references to sync and the dataset, both of which outlive reader.read,
    // where the callbacks run.
    GyroAccelSync sync([&d](double t, double gx, double gy, double gz, double ax, double ay,
                            double az) { d.addImu(t, gx, gy, gz, ax, ay, az); });
    tavirel::calibration::JsonlReader reader;
    reader.onGyroscope = [&sync](double t, double x, double y, double z) {
        sync.addGyroscope(t, x, y, z);
    };
    reader.onAccelerometer = [&sync](double t, double x, double y, double z) {
        sync.addAccelerometer(t, x, y, z);
    };
    reader.onPose = [&d](const tavirel::calibration::JsonlReader::Pose& pose) { d.addPose(pose); };
    reader.onFrames =
        [&d](std::vector<tavirel::calibration::JsonlReader::FrameParameters>&& frames) {
            d.addFrameLine(frames);
        };
    reader.read(joinPath(args.dataset_path, "data.jsonl"));
    return dataset;
}

}  // namespace rigcal
