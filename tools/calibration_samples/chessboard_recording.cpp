/*
 * Turns still chessboard photographs into a stereo recording that looks as if it came from a
 * device. The image list is split into left and right paths, the photographs are decoded to grey
 * and held in memory, each side is piped as raw video into an ffmpeg process, and the sensor and
 * frame lines are then written in time order. A pair's index ties everything together: it is the
 * frame's position in both videos and the `number` in its JSON line, so both sides must grow in
 * step. Failures throw and leave behind whatever files were already written.
 */
#include "tools/calibration_samples/chessboard_recording.hpp"

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>

#include "util/child_process.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace calibration_samples {

// The list is flat, with left and right names alternating, so an even index is a left photograph.
// An empty list or an odd count throws, so a returned vector holds at least one pair.
std::vector<std::pair<std::string, std::string>> opencvStereoPairs(const std::string& dataFolder) {
    const std::string listPath = dataFolder + "/stereo_calib.xml";
    cv::FileStorage storage(listPath, cv::FileStorage::READ);
    if (!storage.isOpened())
        util::throwError("Could not read the image list `%s`.", listPath.c_str());
    std::vector<std::string> names;
    const cv::FileNode list = storage.getFirstTopLevelNode();
    for (auto it = list.begin(); it != list.end(); ++it)
        names.push_back(static_cast<std::string>(*it));
    if (names.empty() || names.size() % 2 != 0)
        util::throwError("The image list `%s` does not hold pairs.", listPath.c_str());
    std::vector<std::pair<std::string, std::string>> pairs;
    // Two names make one pair: 26 names give i = 0, 2, ... 24 and thus 13 pairs.
    for (std::size_t i = 0; i < names.size(); i += 2)
        pairs.emplace_back(dataFolder + "/" + names[i], dataFolder + "/" + names[i + 1]);
    return pairs;
}

// The first frame fixes the size announced to ffmpeg, and a later frame of another size or type
// throws, because raw video has no headers from which ffmpeg could notice the change.
void writeGreyVideo(const std::vector<cv::Mat>& frames, const std::string& path, int fps) {
    if (frames.empty())
        util::throwError("No frames for the video `%s`.", path.c_str());
    const int width = frames[0].cols, height = frames[0].rows;
    util::ChildProcessOptions options;
    options.input = util::ChildStream::Pipe;
    options.errorOutput = util::ChildStream::Discard;
    // The size, rate and pixel format before `-i` describe the headerless input on stdin, and
    // those after it describe the output. `-y` is needed because stdin carries pixels and cannot
    // answer an overwrite question, and the `file:` prefix keeps a path with a colon from being
    // read as a protocol.
    auto ffmpeg = util::ChildProcess::start({"ffmpeg",
                                             "-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-y",
                                             "-f",
                                             "rawvideo",
                                             "-pix_fmt",
                                             "gray",
                                             "-s",
                                             std::to_string(width) + "x" + std::to_string(height),
                                             "-r",
                                             std::to_string(fps),
                                             "-i",
                                             "-",
                                             "-c:v",
                                             "ffv1",
                                             "-pix_fmt",
                                             "gray",
                                             "file:" + path},
                                            options);
    for (const cv::Mat& frame : frames) {
        if (frame.type() != CV_8UC1 || frame.cols != width || frame.rows != height)
            util::throwError("Frames of the video `%s` differ in size or type.", path.c_str());
        // A matrix cut from a larger one can have gaps between its rows, and cloning closes them.
        // With one byte per pixel, total() is then also the byte count.
        const cv::Mat continuous = frame.isContinuous() ? frame : frame.clone();
        // A failed write ends the loop instead of throwing, so that the process is still waited
        // for and its exit status can be reported.
        if (!ffmpeg->write(continuous.data, continuous.total()))
            break;
    }
    const int status = ffmpeg->wait();
    if (status != 0)
        util::throwError("ffmpeg failed with exit status %d writing `%s`.", status, path.c_str());
}

ChessboardRecording writeChessboardRecording(const std::string& folder,
                                             const std::string& dataFolder) {
    if (!util::createDirectories(folder))
        util::throwError("Could not create the folder `%s`.", folder.c_str());
    ChessboardRecording recording;
    for (const auto& pair : opencvStereoPairs(dataFolder)) {
        const cv::Mat left = cv::imread(pair.first, cv::IMREAD_GRAYSCALE);
        const cv::Mat right = cv::imread(pair.second, cv::IMREAD_GRAYSCALE);
        // imread returns an empty matrix for a file it cannot decode, so the failure has to be
        // tested for here.
        if (left.empty() || right.empty())
            util::throwError("Could not read the photographs `%s` and `%s`.", pair.first.c_str(),
                             pair.second.c_str());
        recording.left.push_back(left);
        recording.right.push_back(right);
    }
    writeGreyVideo(recording.left, folder + "/data.mkv");
    writeGreyVideo(recording.right, folder + "/data2.mkv");

    std::ofstream jsonl(folder + "/data.jsonl");
    jsonl << nlohmann::json{{"version", 1}}.dump() << "\n";
    const std::size_t frames = recording.left.size();
    // Sensor lines run on past the last frame: 13 pairs end near 1.4 s, while the last frame is at
    // 1.25 s.
    const double end = 0.1 * static_cast<double>(frames) + 0.1;
    std::size_t next = 0;
    // The time is computed from k rather than summed up, so rounding errors do not accumulate.
    for (int k = 0; 0.01 * k < end; ++k) {
        const double t = 0.01 * k;
        // Frames that are due go out before the sensor samples of time t, which keeps the lines in
        // time order. Frame 0, at 0.05 s, is written just before the samples of k = 5.
        while (next < frames && 0.1 * static_cast<double>(next) + 0.05 <= t) {
            const double frameTime = 0.1 * static_cast<double>(next) + 0.05;
            recording.frameTimes.push_back(frameTime);
            nlohmann::json line = {{"time", frameTime}, {"number", next}};
            for (int c = 0; c < 2; ++c)
                line["frames"].push_back({{"cameraInd", c}, {"time", frameTime}});
            jsonl << line.dump() << "\n";
            ++next;
        }
        jsonl << nlohmann::json{{"time", t},
                                {"sensor", {{"type", "gyroscope"}, {"values", {0.0, 0.0, 0.0}}}}}
                     .dump()
              << "\n";
        jsonl << nlohmann::json{{"time", t},
                                {"sensor",
                                 {{"type", "accelerometer"}, {"values", {0.0, 0.0, 9.81}}}}}
                     .dump()
              << "\n";
    }
    // Closing flushes the buffer, so the check after it also catches a write that failed only at
    // the end.
    jsonl.close();
    if (!jsonl)
        util::throwError("Could not write `%s/data.jsonl`.", folder.c_str());
    return recording;
}

}  // namespace calibration_samples
