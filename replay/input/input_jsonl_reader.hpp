#ifndef TAVIREL_REPLAY_INPUT_INPUT_JSONL_READER_HPP
#define TAVIREL_REPLAY_INPUT_INPUT_JSONL_READER_HPP

// The data.jsonl reader's class, shared by its construction and line-reading
// file (input_jsonl.cpp) and its per-kind line parsers (jsonl_line_kinds.cpp).

#include <atomic>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "replay/input/input_jsonl.hpp"
#include "util/warning.hpp"

namespace replay {

class InputJSONL : public odometry::InputI {
public:
    InputJSONL(const std::string& dataFolder, const odometry::Parameters& parameters);

    bool read(odometry::InputSample& sample) override;
    void reset() override;
    std::string findVideoFile(int cameraIndex, bool& isImageFolder) const override;
    std::string dataFolder() const override { return jsonlPath; }
    int videoCount() const override { return cameras; }
    bool scanFrames(double& fps) override;
    std::size_t skippedLines() const override { return skipped; }

private:
    using json = nlohmann::json;

    // The line kinds; each fills the sample from the parsed line.
    void readSensor(const json& sensor, odometry::InputSample& sample);
    void readFrames(const json& line, odometry::InputSample& sample);
    void readGnss(const json& gnss, odometry::InputSample& sample);
    void readPose(const json& pose, const std::string& name, odometry::InputSample& sample);
    void readLidar(const json& lidar, odometry::InputSample& sample);
    void readVps(const json& vps, odometry::InputSample& sample);
    void readVelocity(const json& velocity, odometry::InputSample& sample);
    // The line kinds of a parsed line; throws when the line is unusable.
    void readLine(const json& value, odometry::InputSample& sample);
    // Whether an unusable line was a frames line (its kind by readLine's order).
    static bool isFramesLine(const json& value);
    // An unusable frames line: the sample stands for its video frames only.
    void markUnusableFrames(odometry::InputSample& sample);
    // Reference poses ("groundTruth", "output", ...): the line's text.
    bool readReferencePose(const json& line, odometry::InputSample& sample);
    // A droppedFrame line: the camera it names ("cameraInd") has no video
    // frame for the next frames line.
    void readDroppedFrame(const json& line);
    // The next frames line after droppedFrame lines: the images they name
    // are marked missing (no video frame is read for them) and the frame set
    // is skipped, so every later image stays with its own frames line.
    void applyDroppedFrames(odometry::InputSample& sample);

    std::string folder;
    std::string cameraVideo;
    std::string jsonlPath;
    std::ifstream file;
    std::string line;
    const odometry::Parameters& parameters;
    int cameras = 0;
    bool lidarWarningPrinted = false;
    bool vpsPosesInUse = false;
    std::size_t lineNumber = 0;           // of the line last read, from 1
    std::atomic<std::size_t> skipped{0};  // read by other threads too
    util::RepeatedWarning skippedWarning;
    util::RepeatedWarning refusedPaths;
    util::RepeatedWarning badLidarRings;
    std::set<int> droppedCameras;
    // A droppedFrame line without a camera (older recorders wrote one per input).
    bool droppedUnnamed = false;
    util::RepeatedWarning unplacedDrops;
};

}  // namespace replay

#endif
