#ifndef TAVIREL_CALIBRATION_JSONL_READER_HPP
#define TAVIREL_CALIBRATION_JSONL_READER_HPP

// Reads a recording's data.jsonl for the calibration tool and hands four kinds
// of records to callbacks, in file order, on the caller's thread: gyroscope
// and accelerometer samples, frame lines (one record per camera, in camera
// order) and poses (a line's own "position"/"orientation", or its
// "groundTruth"). Every other line is ignored. Blank lines are skipped; any
// other line that is not valid JSON, or that lacks what its kind needs, ends
// the read with an error naming the line's number (calibration tool error
// convention). What came before the bad line has reached the callbacks.

#include <functional>
#include <string>
#include <vector>

namespace tavirel {
namespace calibration {

class JsonlReader {
public:
    struct FrameParameters {
        double time = 0.0;  // seconds
        double focalLengthX = -1.0, focalLengthY = -1.0;
        double principalPointX = -1.0, principalPointY = -1.0;
        int number = -1;  // the line's frame number, −1 when not given
    };

    struct Pose {
        double time = 0.0;
        int source = 0;  // 0: the line's own "position", 1: "groundTruth"
        double w = 1.0, x = 0.0, y = 0.0, z = 0.0;  // orientation
        double px = 0.0, py = 0.0, pz = 0.0;        // position
    };

    std::function<void(double time, double x, double y, double z)> onGyroscope;
    std::function<void(double time, double x, double y, double z)> onAccelerometer;
    std::function<void(std::vector<FrameParameters>&&)> onFrames;
    std::function<void(const Pose&)> onPose;

    // "data.jsonl file not found" when the file cannot be opened.
    void read(const std::string& path);
};

}  // namespace calibration
}  // namespace tavirel

#endif
