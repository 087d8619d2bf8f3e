#ifndef TAVIREL_TOOLS_CALIBRATION_SAMPLES_CHESSBOARD_RECORDING_HPP
#define TAVIREL_TOOLS_CALIBRATION_SAMPLES_CHESSBOARD_RECORDING_HPP

// A stereo recording folder made of the 13 chessboard pairs that opencv-doc's
// stereo_calib.xml lists (9 × 6 inner corners, 640 × 480 grey photographs):
//   data.mkv, data2.mkv  the left and right photographs, one frame each, as
//                        lossless FFV1 grey videos (decoded frames equal the
//                        photographs' grey pixels)
//   data.jsonl           a version line, gyroscope and accelerometer lines at
//                        100 Hz of a device at rest (accelerometer 0, 0, 9.81)
//                        and one frames line per pair, pair k at 0.1 k + 0.05 s
// Used by tests and tools; ffmpeg runs from an argument vector.

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace calibration_samples {

constexpr const char* kOpencvDocData = "/usr/share/doc/opencv-doc/examples/data";

// The (left, right) photograph paths of stereo_calib.xml, in its order.
// Engine error when the list cannot be read.
std::vector<std::pair<std::string, std::string>> opencvStereoPairs(
    const std::string& dataFolder = kOpencvDocData);

struct ChessboardRecording {
    std::vector<cv::Mat> left, right;  // the grey frames written, CV_8UC1
    std::vector<double> frameTimes;    // seconds, as in data.jsonl
};

// Writes the folder (created when needed). Engine errors when a photograph
// cannot be read or ffmpeg fails.
ChessboardRecording writeChessboardRecording(const std::string& folder,
                                             const std::string& dataFolder = kOpencvDocData);

// Writes `frames` (CV_8UC1, all of one size) as a lossless FFV1 grey video.
void writeGreyVideo(const std::vector<cv::Mat>& frames, const std::string& path, int fps = 10);

}  // namespace calibration_samples

#endif
