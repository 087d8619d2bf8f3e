#include "tools/trajectory_bench/recording.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace bench {

namespace {

using nlohmann::json;

Eigen::Vector3d vector3(const json& values) {
    return {values.at(0).get<double>(), values.at(1).get<double>(), values.at(2).get<double>()};
}

TimedPose truthPose(double time, const json& truth) {
    const json& p = truth.at("position");
    const json& q = truth.at("orientation");
    TimedPose pose;
    pose.time = time;
    pose.position = {p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>()};
    pose.orientation = Eigen::Quaterniond(q.at("w").get<double>(), q.at("x").get<double>(),
                                          q.at("y").get<double>(), q.at("z").get<double>())
                           .normalized();
    return pose;
}

void readDataLines(const std::string& path, Recording& recording) {
    std::ifstream in(path);
    if (!in)
        util::throwError("cannot open %s", path.c_str());
    std::string text;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        if (text.empty())
            continue;
        const json line = json::parse(text, nullptr, false);
        if (line.is_discarded())
            util::throwError("%s: line %zu is not JSON", path.c_str(), number);
        if (!line.contains("time"))
            continue;
        try {
            const double time = line.at("time").get<double>();
            if (line.contains("sensor")) {
                const json& sensor = line.at("sensor");
                const std::string type = sensor.at("type").get<std::string>();
                if (type == "gyroscope")
                    recording.gyroscope.push_back({time, vector3(sensor.at("values"))});
                else if (type == "accelerometer")
                    recording.accelerometer.push_back({time, vector3(sensor.at("values"))});
            } else if (line.contains("groundTruth")) {
                recording.groundTruth.push_back(truthPose(time, line.at("groundTruth")));
            } else if (line.contains("frames")) {
                recording.frameTimes.push_back(time);
                if (recording.cameraCount == 0)
                    recording.cameraCount = static_cast<int>(line.at("frames").size());
            }
        } catch (const json::exception& e) {
            util::throwError("%s: line %zu: %s", path.c_str(), number, e.what());
        }
    }
}

void readSimulation(const std::string& path, Recording& recording) {
    std::ifstream in(path);
    if (!in)
        return;
    const json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded())
        util::throwError("%s is not JSON", path.c_str());
    recording.simulated = true;
    recording.gravity = doc.value("/imu/gravity"_json_pointer, 0.0);
    if (doc.contains("/camera/droppedFrames"_json_pointer)) {
        recording.droppedFrames =
            doc.at("/camera/droppedFrames"_json_pointer).get<std::vector<int>>();
    }
}

}  // namespace

double Recording::imuDuration() const {
    if (gyroscope.empty())
        return 0.0;
    return gyroscope.back().time - gyroscope.front().time;
}

Recording readRecording(const std::string& folder, bool requireGroundTruth) {
    Recording recording;
    recording.folder = folder;
    recording.name = std::filesystem::path(folder).lexically_normal().filename().string();
    if (recording.name.empty())
        recording.name =
            std::filesystem::path(folder).lexically_normal().parent_path().filename().string();
    recording.calibrationPath = util::joinPath(folder, "calibration.json");
    if (!util::fileExists(recording.calibrationPath))
        util::throwError("%s has no calibration.json", folder.c_str());
    const std::string configuration = util::joinPath(folder, "vio_config.yaml");
    if (util::fileExists(configuration))
        recording.configurationPath = configuration;
    readDataLines(util::joinPath(folder, "data.jsonl"), recording);
    if (recording.gyroscope.empty() || recording.accelerometer.empty())
        util::throwError("%s has no IMU samples", folder.c_str());
    if (requireGroundTruth && recording.groundTruth.size() < 2)
        util::throwError("%s has no ground truth", folder.c_str());
    const auto byTime = [](const TimedPose& a, const TimedPose& b) { return a.time < b.time; };
    std::stable_sort(recording.groundTruth.begin(), recording.groundTruth.end(), byTime);
    readSimulation(util::joinPath(folder, "simulation.json"), recording);
    return recording;
}

}  // namespace bench
