/*
 * Loads a recording folder into one Recording that is filled step by step. Paths are settled
 * first, then data.jsonl is read line by line into the streams, and the facts of the simulation
 * are added last. A bad line is dropped with a warning, while absent IMU samples or a malformed
 * simulation.json end the load with an error. The streams keep file order except the ground truth,
 * which is sorted by time.
 */
#include "tools/trajectory_bench/recording.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/file_utils.hpp"
#include "util/warning.hpp"

namespace bench {

namespace {

using nlohmann::json;

// Entries past the third are ignored; fewer than three, or one that is not a number, throws a
// json::exception, which readDataLines catches before anything is pushed.
Eigen::Vector3d vector3(const json& values) {
    return {values.at(0).get<double>(), values.at(1).get<double>(), values.at(2).get<double>()};
}

TimedPose truthPose(double time, const json& truth) {
    const json& p = truth.at("position");
    const json& q = truth.at("orientation");
    TimedPose pose;
    pose.time = time;
    pose.position = {p.at("x").get<double>(), p.at("y").get<double>(), p.at("z").get<double>()};
    // Eigen's constructor takes w first. Recorded components may be slightly off unit length, so
    // they are normalised before serving as a rotation.
    pose.orientation = Eigen::Quaterniond(q.at("w").get<double>(), q.at("x").get<double>(),
                                          q.at("y").get<double>(), q.at("z").get<double>())
                           .normalized();
    return pose;
}

// The replay's own rules: a line that is not JSON (a last line cut when the
// recorder was stopped) or lacks what its kind needs is warned about and
// skipped, and reading goes on.
void readDataLines(const std::string& path, Recording& recording) {
    std::ifstream in(path);
    if (!in)
        util::throwError("cannot open %s", path.c_str());
    std::string text;
    util::RepeatedWarning notJson, wrongShape;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        // A carriage return is blank space to the JSON parser, but a line holding nothing else
        // would be reported as broken if it were not stripped before the empty check.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.empty())
            continue;
        const json line = json::parse(text, nullptr, false);
        if (line.is_discarded()) {
            if (notJson.tick())
                util::warn("%s: line %zu is not JSON; it is skipped (%zu so far).", path.c_str(),
                           number, notJson.count);
            continue;
        }
        // Valid JSON without a time is passed over silently and counted in neither warning.
        if (!line.is_object() || !line.contains("time"))
            continue;
        try {
            const double time = line.at("time").get<double>();
            // The first of these keys found decides the kind, and sensors other than the two below
            // are ignored.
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
            if (wrongShape.tick())
                util::warn("%s: line %zu: %s; it is skipped (%zu so far).", path.c_str(), number,
                           e.what(), wrongShape.count);
        }
    }
}

void readSimulation(const std::string& path, Recording& recording) {
    std::ifstream in(path);
    // No simulation.json just means a real recording: simulated stays false and the defaults
    // stand.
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

std::size_t Recording::frameSetsBefore(double stop) const {
    // As the replay stops: at the first frame `stop` seconds or more after
    // its start, the first frame time other than 0.
    double start = 0.0;
    std::size_t count = 0;
    // With frames at 10, 10.5 and 11 s and a stop of 1 s, the third is exactly 1 s in, so the loop
    // ends there and the count is 2.
    for (double t : frameTimes) {
        if (start == 0.0)
            start = t;
        if (stop <= t - start)
            break;
        ++count;
    }
    return count;
}

double Recording::imuDuration() const {
    if (gyroscope.empty())
        return 0.0;
    // Taken from the gyroscope alone and in file order, so it is the true span only while that
    // stream runs forward in time.
    return gyroscope.back().time - gyroscope.front().time;
}

Recording readRecording(const std::string& folder, bool requireGroundTruth) {
    Recording recording;
    recording.folder = folder;
    recording.name = std::filesystem::path(folder).lexically_normal().filename().string();
    // A trailing slash leaves an empty last component: for runs/walk/ the parent path is
    // runs/walk, whose last component gives walk.
    if (recording.name.empty())
        recording.name =
            std::filesystem::path(folder).lexically_normal().parent_path().filename().string();
    // Where the replay finds them: in the folder or the one above it.
    recording.calibrationPath =
        util::findFileInParentFolders(util::joinPath(folder, "calibration.json"), 1);
    if (recording.calibrationPath.empty())
        util::throwError("%s has no calibration.json", folder.c_str());
    recording.configurationPath =
        util::findFileInParentFolders(util::joinPath(folder, "vio_config.yaml"), 1);
    readDataLines(util::joinPath(folder, "data.jsonl"), recording);
    if (recording.gyroscope.empty() || recording.accelerometer.empty())
        util::throwError("%s has no IMU samples", folder.c_str());
    // A single pose is refused as well, since nothing can be interpolated from it.
    if (requireGroundTruth && recording.groundTruth.size() < 2)
        util::throwError("%s has no ground truth", folder.c_str());
    const auto byTime = [](const TimedPose& a, const TimedPose& b) { return a.time < b.time; };
    // Stable, so poses with equal times keep their file order.
    std::stable_sort(recording.groundTruth.begin(), recording.groundTruth.end(), byTime);
    readSimulation(util::joinPath(folder, "simulation.json"), recording);
    return recording;
}

}  // namespace bench
