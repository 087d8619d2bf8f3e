#ifndef TAVIREL_REPLAY_INPUT_FRAME_RATE_SCAN_HPP
#define TAVIREL_REPLAY_INPUT_FRAME_RATE_SCAN_HPP

#include <string>

namespace replay {

// The frame rate of a recording from the numbers and times of its frames
// lines: (n − n₀) / (t − t₀) rounded, between the first parsable frames line
// after the first one and the last frames line. A line counts as a frames
// line when it has 6 or more characters and holds the text "frames". `fps`
// is −1 and the result false when the rate cannot be told; with no frames
// line at all the warning "No frame data found in data.jsonl." is printed.
// The reference line must hold "number" and "time" (engine errors
// "`frames` line does not contain field `number`." / "... `time`.").
bool scanFrameRate(const std::string& jsonlPath, double& fps);

// Which IMU streams a data.jsonl has: whether any sensor line names the
// gyroscope or the accelerometer. A text scan that stops once both are seen;
// a file that cannot be read has neither.
struct ImuLines {
    bool gyroscope = false;
    bool accelerometer = false;
};
ImuLines scanImuLines(const std::string& jsonlPath);

}  // namespace replay

#endif
