// Inertial dead reckoning of a recording folder: reads its configuration and
// calibration, merges the gyroscope and accelerometer streams of data.jsonl,
// propagates the filter from the first ground-truth pose (with the filter's
// stationary updates while the ground truth rests at the start) and prints the drift against
// the recording's ground truth.
//
//   tavirel_inertial RECORDING_FOLDER [CONFIG.yaml]

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "odometry/filter/ekf.hpp"
#include "odometry/pipeline/imu_sample_sync.hpp"
#include "parameters/command_line_parameters.hpp"
#include "parameters/parameters.hpp"
#include "util/file_utils.hpp"

namespace {

struct GroundTruth {
    double time;
    Eigen::Vector3d position;
    Eigen::Quaterniond deviceToWorld;
};

// One line of data.jsonl as far as this tool reads it.
struct Recording {
    // Samples keep the order of the file. The merge in main relies on each stream being in time
    // order, as nothing sorts them.
    std::vector<std::pair<double, Eigen::Vector3d>> gyroscope, accelerometer;
    std::vector<GroundTruth> truth;
    std::size_t frameLines = 0;
};

// Elements past the third are ignored. A short array or a value that is not a number throws, which
// ends the run through the handler in main.
Eigen::Vector3d vector3(const nlohmann::json& values) {
    return Eigen::Vector3d(values.at(0).get<double>(), values.at(1).get<double>(),
                           values.at(2).get<double>());
}

Recording readDataJsonl(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    Recording recording;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty())
            continue;
        // Parsing with exceptions off returns a discarded value instead of throwing, so the error
        // can name the path and line number.
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded())
            throw std::runtime_error(path + ": line " + std::to_string(number) + " is not JSON");
        // This test comes before the kind of line is looked at, so a frames line without a time is
        // not counted either.
        if (!j.contains("time"))
            continue;
        const double time = j.at("time").get<double>();
        if (j.contains("sensor")) {
            const auto& sensor = j.at("sensor");
            const std::string type = sensor.at("type").get<std::string>();
            if (type == "gyroscope")
                recording.gyroscope.emplace_back(time, vector3(sensor.at("values")));
            if (type == "accelerometer")
                recording.accelerometer.emplace_back(time, vector3(sensor.at("values")));
        } else if (j.contains("groundTruth")) {
            const auto& gt = j.at("groundTruth");
            const auto& p = gt.at("position");
            const auto& q = gt.at("orientation");
            // Eigen's constructor takes w first. Normalizing matters because engineOrientation
            // inverts the rotation by conjugation, which is valid only for unit quaternions.
            recording.truth.push_back(
                {time, Eigen::Vector3d(p.at("x"), p.at("y"), p.at("z")),
                 Eigen::Quaterniond(q.at("w"), q.at("x"), q.at("y"), q.at("z")).normalized()});
        } else if (j.contains("frames")) {
            ++recording.frameLines;
        }
    }
    return recording;
}

// The engine's w-first world-to-device quaternion of a device-to-world rotation.
Eigen::Vector4d engineOrientation(const Eigen::Quaterniond& deviceToWorld) {
    const Eigen::Quaterniond q = deviceToWorld.conjugate();
    // Written out by component because Eigen stores quaternion coefficients with w last.
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Reverses the conjugation of engineOrientation so that both rotations are device-to-world before
// they are compared. The result lies between 0 and 180 degrees, and q and -q count as the same
// rotation.
double angleDegrees(const Eigen::Vector4d& engineQ, const Eigen::Quaterniond& deviceToWorld) {
    const Eigen::Quaterniond estimate(engineQ(0), engineQ(1), engineQ(2), engineQ(3));
    return estimate.conjugate().angularDistance(deviceToWorld) * 180.0 / M_PI;
}

}  // namespace

// Returns 2 for a wrong number of arguments, 1 for any standard exception raised while loading or
// running, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s RECORDING_FOLDER [CONFIG.yaml]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    try {
        CommandLineParameters bundle;
        const std::string configPath =
            argc == 3 ? argv[2] : util::joinPath(folder, "vio_config.yaml");
        // The file is optional: when it does not exist, the parameters stay as constructed and no
        // configuration line is printed.
        if (util::fileExists(configPath)) {
            std::ifstream config(configPath);
            odometry::parseParametersYaml(bundle.parameters, config);
            std::printf("configuration: %s\n", configPath.c_str());
        }
        std::ifstream calibration(util::joinPath(folder, "calibration.json"));
        if (!calibration)
            throw std::runtime_error("cannot open calibration.json in " + folder);
        CommandLineParameters::parseCalibration(bundle, calibration);
        std::printf("calibration: %zu camera(s)", bundle.cameras.size());
        for (const auto& camera : bundle.cameras) {
            std::printf(", model %d %dpx wide, fx %.1f", camera.intrinsics.model, camera.imageWidth,
                        camera.intrinsics.focalLengthX);
        }
        std::printf("\n");

        const Recording recording = readDataJsonl(util::joinPath(folder, "data.jsonl"));
        std::printf(
            "data.jsonl: %zu gyroscope, %zu accelerometer, %zu frame and %zu ground-truth lines\n",
            recording.gyroscope.size(), recording.accelerometer.size(), recording.frameLines,
            recording.truth.size());
        // The first ground-truth line supplies the starting pose, so front() below needs a
        // non-empty list.
        if (recording.truth.empty() || recording.gyroscope.empty()) {
            throw std::runtime_error("the recording has no ground truth or no IMU samples");
        }

        // Rest at the start: the ground truth does not move.
        const GroundTruth& first = recording.truth.front();
        // Only position is compared, and the scan ends at the first departure, so a later return
        // to the start does not extend the rest. Offsets of 0, 0.00005 and 0.002 at 0, 0.1 and 0.2
        // s give restEnd = 0.1.
        double restEnd = first.time;
        for (const GroundTruth& gt : recording.truth) {
            if ((gt.position - first.position).norm() > 1e-4)
                break;
            restEnd = gt.time;
        }

        // Both objects take the parameters at creation, so the configuration has to be loaded
        // before this point.
        auto merger = odometry::ImuSampleSync::create(bundle.parameters);
        auto ekf = odometry::EKF::create(bundle.parameters);
        ekf->initializeAtRest(first.position, engineOrientation(first.deviceToWorld), false);

        std::size_t gyro = 0, acc = 0, truthIndex = 0;
        double nextReport = first.time;
        std::printf("%8s %12s %12s %10s\n", "time s", "pos err m", "ori err deg", "speed m/s");
        odometry::ImuSample sample;
        while (gyro < recording.gyroscope.size() || acc < recording.accelerometer.size()) {
            // Two-way merge by time stamp, with the gyroscope first on a tie and the remaining
            // stream drained once the other ends. Gyroscope times 0 and 0.01 with accelerometer
            // times 0 and 0.005 are fed as gyroscope 0, accelerometer 0, accelerometer 0.005,
            // gyroscope 0.01.
            const bool takeGyro =
                acc >= recording.accelerometer.size() ||
                (gyro < recording.gyroscope.size() &&
                 recording.gyroscope[gyro].first <= recording.accelerometer[acc].first);
            if (takeGyro) {
                merger->addLeader(recording.gyroscope[gyro].first,
                                  recording.gyroscope[gyro].second);
                ++gyro;
            } else {
                merger->addFollower(recording.accelerometer[acc].first,
                                    recording.accelerometer[acc].second);
                ++acc;
            }
            // One added reading may release no sample or several, so the merger is emptied before
            // the next reading goes in.
            while (merger->popSample(sample)) {
                // The filter applies its own stationary updates while told it is at rest.
                ekf->setStationary(sample.time <= restEnd);
                ekf->predict(sample.time, sample.angularRate, sample.acceleration);
                // Runs after predict, so each ground-truth line is compared with the state at the
                // first sample at or after its time, without interpolation. Lines between reports
                // are consumed as well, which keeps truthIndex in step with the filter.
                while (truthIndex < recording.truth.size() &&
                       recording.truth[truthIndex].time <= sample.time) {
                    const GroundTruth& gt = recording.truth[truthIndex++];
                    if (gt.time >= nextReport) {
                        std::printf("%8.2f %12.4f %12.3f %10.3f\n", gt.time,
                                    (ekf->getPosition() - gt.position).norm(),
                                    angleDegrees(ekf->getOrientation(), gt.deviceToWorld),
                                    ekf->getSpeed());
                        // Advancing by a fixed second, not from gt.time, keeps the report times
                        // from drifting: truth at 0, 0.4, 0.8, 1.2 and 2.0 s after the start
                        // prints rows for 0, 1.2 and 2.0.
                        nextReport += 1.0;
                    }
                }
            }
        }
        std::printf("stationary start until %.2f s; final filter state:\n%s\n", restEnd,
                    ekf->stateAsString().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
