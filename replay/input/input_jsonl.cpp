#include "replay/input/input_jsonl.hpp"

#include <cstdlib>
#include <limits>

#include "parameters/json_helpers.hpp"
#include "replay/input/frame_rate_scan.hpp"
#include "replay/input/input_jsonl_reader.hpp"
#include "replay/video/video_files.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace replay {

InputJSONL::InputJSONL(const std::string& dataFolder, const odometry::Parameters& parameters)
    : folder(dataFolder),
      jsonlPath(util::joinPath(dataFolder, "data.jsonl")),
      file(jsonlPath),
      parameters(parameters) {
    if (!file.is_open())
        util::throwError("Could not open %s.", jsonlPath.c_str());
    bool isImageFolder = false;
    cameraVideo = findCameraVideo(folder, 0, isImageFolder);
    if (!cameraVideo.empty()) {
        cameras = 1;
        while (!findCameraVideo(folder, cameras, isImageFolder).empty())
            ++cameras;
    }
}

bool InputJSONL::read(odometry::InputSample& sample) {
    sample.clear();
    if (!std::getline(file, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();

    ++lineNumber;
    sample.lineNumber = static_cast<int>(lineNumber);

    json value;
    try {
        value = json::parse(line, nullptr, true, false);
    } catch (const std::exception& e) {
        ++skipped;
        if (skippedWarning.tick()) {
            util::warn("Failed to parse JSONL input: `%s`", line.c_str());
            util::warn("exception %s (line %zu of %s; %zu lines skipped so far)", e.what(),
                       lineNumber, jsonlPath.c_str(), skipped.load());
        }
        // Cut or garbled: only the text tells whether it was a frames line.
        if (line.find("\"frames\"") != std::string::npos)
            markUnusableFrames(sample);
        return true;
    }
    // A line that is JSON but cannot be used (a value of the wrong type, a
    // list too short, a required key missing) costs only itself.
    try {
        readLine(value, sample);
    } catch (const std::exception& e) {
        sample.clear();
        sample.lineNumber = static_cast<int>(lineNumber);
        ++skipped;
        if (skippedWarning.tick()) {
            util::warn("Skipping line %zu of %s: %s (%zu lines skipped so far)", lineNumber,
                       jsonlPath.c_str(), e.what(), skipped.load());
        }
        if (isFramesLine(value))
            markUnusableFrames(sample);
    }
    return true;
}

bool InputJSONL::isFramesLine(const json& value) {
    // Sensor lines come first in the order of kinds (readLine).
    return value.is_object() && value.contains("frames") && !value.contains("sensor") &&
           !value.contains("version");
}

void InputJSONL::markUnusableFrames(odometry::InputSample& sample) {
    // The videos hold a frame of every camera for the line all the same: the
    // image filter passes over them, so that later lines keep their own. An
    // entry per video carries only whether a droppedFrame line before this
    // one took that camera's frame.
    sample.frames.assign(static_cast<std::size_t>(cameras), odometry::InputSample::Frame());
    applyDroppedFrames(sample);
    sample.shouldSkip = false;
    sample.hasFrames = false;
    sample.unusableFrames = true;
    sample.frameNumber = -1;
    const std::size_t key = line.find("\"number\":");
    if (key != std::string::npos) {
        const char* start = line.c_str() + key + 9;
        char* end = nullptr;
        const long number = std::strtol(start, &end, 10);
        if (end != start && number >= 0 && number <= std::numeric_limits<int>::max())
            sample.frameNumber = static_cast<int>(number);
    }
}

void InputJSONL::readLine(const json& value, odometry::InputSample& sample) {
    if (!value.is_object() || value.contains("version"))
        return;
    if (!value.contains("time")) {
        if (isFramesLine(value))
            util::throwError("`frames` line does not contain field `time`.");
        return;
    }
    sample.time = value.at("time").get<double>();

    // The first key of this list that the line holds decides its kind.
    if (value.contains("sensor")) {
        readSensor(value.at("sensor"), sample);
    } else if (value.contains("frames")) {
        readFrames(value, sample);
    } else if (value.contains("gps")) {
        readGnss(value.at("gps"), sample);
    } else if (value.contains("rtkgps")) {
        readGnss(value.at("rtkgps"), sample);
    } else if (value.contains("pose") && value.at("pose").is_object() &&
               value.at("pose").value("name", json()) == "gps") {
        readGnss(value.at("pose"), sample);
    } else if (value.contains("lidar")) {
        readLidar(value.at("lidar"), sample);
    } else if (value.contains("depth")) {
        // Depth lines carry nothing beyond their time.
    } else if (value.contains("pose")) {
        const json& pose = value.at("pose");
        readPose(pose, pose.at("name").get<std::string>(), sample);
    } else if (value.contains("externalPose")) {
        readPose(value.at("externalPose"), "externalPose", sample);
    } else if (value.contains("trigger")) {
        const json& trigger = value.at("trigger");
        if (trigger.contains("tag"))
            sample.triggerTag = trigger.at("tag").get<int>();
    } else if (value.contains("vps")) {
        readVps(value.at("vps"), sample);
    } else if (value.contains("externalVelocity")) {
        readVelocity(value.at("externalVelocity"), sample);
    } else if (value.contains("worldMagneticField")) {
        sample.worldMagneticField =
            util::jsonToVector3(value.at("worldMagneticField").at("vector"));
        sample.hasWorldMagneticField = true;
    } else if (value.contains("droppedFrame")) {
        readDroppedFrame(value);
    } else {
        readReferencePose(value, sample);
    }
}

void InputJSONL::reset() {
    lineNumber = 0;
    droppedCameras.clear();
    droppedUnnamed = false;
    file.close();
    file.clear();
    file.open(jsonlPath);
}

std::string InputJSONL::findVideoFile(int cameraIndex, bool& isImageFolder) const {
    return findCameraVideo(folder, cameraIndex, isImageFolder);
}

bool InputJSONL::scanFrames(double& fps) {
    return scanFrameRate(jsonlPath, fps);
}

}  // namespace replay

namespace odometry {

std::unique_ptr<InputI> createInputJSONL(const std::string& dataFolder,
                                         const Parameters& parameters) {
    return std::make_unique<replay::InputJSONL>(dataFolder, parameters);
}

}  // namespace odometry
