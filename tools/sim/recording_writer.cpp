#include "tools/sim/recording_writer.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/sim/random.hpp"
#include "util/error.hpp"

extern char** environ;

namespace sim {

namespace {

using nlohmann::json;

// Keeps a write into a pipe whose reader has gone from killing the process:
// SIGPIPE is blocked on this thread for the guard's life, and one raised by a
// failed write is consumed before the old mask returns.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    }
    ~PipeSignalGuard() {
        if (!alreadyPending) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    sigset_t pipeSet;
    sigset_t previous;
    bool alreadyPending = false;
};

// An ffmpeg child reading raw frames on its standard input. The program is
// started from an argument vector (no shell), and the pipe's ends are
// close-on-exec so that one encoder never holds another's input open.
class VideoPipe {
public:
    VideoPipe(const std::vector<std::string>& arguments, std::string output)
        : outputPath(std::move(output)) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            util::throwError("could not create a pipe: %s", std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        if (result != 0) {
            close(fds[1]);
            pid = -1;
            util::throwError("could not start `%s`: %s", arguments[0].c_str(),
                             std::strerror(result));
        }
        fd = fds[1];
    }

    ~VideoPipe() {
        if (fd >= 0)
            close(fd);
        if (pid > 0)
            waitFor();
    }

    VideoPipe(const VideoPipe&) = delete;
    VideoPipe& operator=(const VideoPipe&) = delete;

    void write(const std::uint8_t* data, std::size_t size) {
        PipeSignalGuard guard;
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                util::throwError("ffmpeg stopped reading frames for %s: %s", outputPath.c_str(),
                                 std::strerror(errno));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // Ends the input and waits for the encoder; throws when it failed.
    void finish() {
        close(fd);
        fd = -1;
        const int status = waitFor();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            util::throwError("ffmpeg failed (status %d) writing %s", status, outputPath.c_str());
        }
    }

private:
    int waitFor() {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return status;
    }

    std::string outputPath;
    pid_t pid = -1;
    int fd = -1;
};

std::string formatNumber(double value) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << value;
    return s.str();
}

std::string videoName(int camera, const std::string& container) {
    return "data" + (camera == 0 ? std::string() : std::to_string(camera + 1)) + "." + container;
}

json matrixJson(const Eigen::Matrix4d& m) {
    json rows = json::array();
    for (int r = 0; r < 4; ++r) {
        json row = json::array();
        for (int c = 0; c < 4; ++c)
            row.push_back(m(r, c));
        rows.push_back(row);
    }
    return rows;
}

json vectorJson(const Eigen::Vector3d& v) {
    return json::array({v.x(), v.y(), v.z()});
}

json calibrationDocument(const SequenceConfig& config) {
    json cameras = json::array();
    for (const CameraConfig& c : config.cameras) {
        json camera;
        camera["model"] = calibrationModelName(c.model.kind);
        camera["focalLengthX"] = c.model.fx;
        camera["focalLengthY"] = c.model.fy;
        camera["principalPointX"] = c.model.cx;
        camera["principalPointY"] = c.model.cy;
        if (!c.model.coefficients.empty())
            camera["distortionCoefficients"] = c.model.coefficients;
        camera["imageWidth"] = c.model.width;
        camera["imageHeight"] = c.model.height;
        camera["imuToCamera"] = matrixJson(c.imuToCamera.matrix());
        if (c.readoutTime > 0.0) {
            camera["shutterRollTimeSeconds"] = c.readoutTime;
            camera["rollingShutterLeftToRight"] = c.leftToRight;
        }
        cameras.push_back(camera);
    }
    json document;
    document["cameras"] = cameras;
    return document;
}

json simulationDocument(const Sequence& sequence, const RecordingOptions& options) {
    const SequenceConfig& c = sequence.config();
    json stationary = json::array();
    for (const StationaryPeriod& p : c.trajectory.stationaryPeriods)
        stationary.push_back({p.start, p.length});
    json accMatrix = json::array();
    for (int r = 0; r < 3; ++r) {
        accMatrix.push_back({c.imu.accelerometerMatrix(r, 0), c.imu.accelerometerMatrix(r, 1),
                             c.imu.accelerometerMatrix(r, 2)});
    }
    json doc;
    doc["commandLine"] = options.commandLine;
    doc["conventions"] =
        "World z-up, gravity (0, 0, -gravity). groundTruth lines: IMU position in the world and "
        "the "
        "IMU-to-world orientation quaternion, at each frame's capture time on the IMU clock. Frame "
        "time stamp = capture time + timeOffset. Accelerometer = M f + bias + noise, gyroscope = "
        "w + bias + noise, both in IMU axes.";
    doc["trajectory"] = {{"kind", trajectoryKindName(c.trajectory.kind)},
                         {"duration", c.trajectory.duration},
                         {"stationaryPeriods", stationary},
                         {"rampTime", c.trajectory.rampTime},
                         {"seed", c.trajectory.seed}};
    const ImuNoise& n = c.imu.noiseModel;
    json imu = {{"rate", c.imu.rate},
                {"gravity", c.imu.gravity},
                {"noise", c.imu.noise},
                {"accelerometerMatrix", accMatrix},
                {"seed", c.imu.seed}};
    if (c.imu.noise) {
        imu["gyroscopeNoiseDensity"] = n.gyroscopeNoiseDensity;
        imu["accelerometerNoiseDensity"] = n.accelerometerNoiseDensity;
        imu["gyroscopeBiasRandomWalk"] = n.gyroscopeBiasRandomWalk;
        imu["accelerometerBiasRandomWalk"] = n.accelerometerBiasRandomWalk;
    }
    if (!sequence.imuSamples().empty()) {
        imu["initialGyroscopeBias"] = vectorJson(sequence.imuSamples().front().gyroscopeBias);
        imu["initialAccelerometerBias"] =
            vectorJson(sequence.imuSamples().front().accelerometerBias);
    }
    doc["imu"] = imu;
    doc["frameRate"] = c.frameRate;
    doc["firstFrameTime"] = c.firstFrameTime;
    doc["timeOffset"] = c.timeOffset;
    doc["frameCount"] = sequence.frameCount();
    doc["pixelNoiseStd"] = options.pixelNoiseStd;
    doc["sceneSeed"] = c.scene.seed;
    return doc;
}

json imuLine(const char* type, double time, const Eigen::Vector3d& v) {
    return {{"sensor", {{"type", type}, {"values", vectorJson(v)}}}, {"time", time}};
}

json groundTruthLine(const TrajectorySample& s) {
    const Eigen::Quaterniond& q = s.orientation;
    return {{"groundTruth",
             {{"orientation", {{"w", q.w()}, {"x", q.x()}, {"y", q.y()}, {"z", q.z()}}},
              {"position", {{"x", s.position.x()}, {"y", s.position.y()}, {"z", s.position.z()}}}}},
            {"time", s.time}};
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text << '\n';
    out.close();
    if (!out)
        util::throwError("could not write %s", path.c_str());
}

}  // namespace

std::string calibrationJson(const SequenceConfig& config) {
    return calibrationDocument(config).dump(2);
}

void writeRecording(const Sequence& sequence, const std::string& folder,
                    const RecordingOptions& options) {
    const SequenceConfig& config = sequence.config();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        util::throwError("could not create %s: %s", folder.c_str(), error.message().c_str());

    writeText(folder + "/calibration.json", calibrationJson(config));
    writeText(folder + "/simulation.json", simulationDocument(sequence, options).dump(2));

    std::vector<std::unique_ptr<VideoPipe>> videos;
    for (std::size_t c = 0; c < config.cameras.size(); ++c) {
        const CameraModel& m = config.cameras[c].model;
        const std::string path = folder + "/" + videoName(static_cast<int>(c), options.container);
        videos.push_back(std::make_unique<VideoPipe>(
            std::vector<std::string>{options.ffmpeg,
                                     "-y",
                                     "-hide_banner",
                                     "-nostats",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     options.color ? "rgb24" : "gray",
                                     "-s",
                                     std::to_string(m.width) + "x" + std::to_string(m.height),
                                     "-r",
                                     formatNumber(config.frameRate),
                                     "-i",
                                     "-",
                                     "-an",
                                     "-pix_fmt",
                                     options.outputPixelFormat,
                                     "-c:v",
                                     "libx264",
                                     "-crf",
                                     std::to_string(options.crf),
                                     "-preset",
                                     options.preset,
                                     path},
            path));
    }

    const std::string dataPath = folder + "/data.jsonl";
    std::ofstream data(dataPath, std::ios::trunc);
    if (!data)
        util::throwError("could not write %s", dataPath.c_str());
    data << json{{"version", "1.0.0"}}.dump() << '\n';

    RenderOptions render = config.render;
    render.color = options.color;
    render.depth = false;
    render.threads = options.renderThreads;
    render.noiseStd = options.pixelNoiseStd;

    const std::vector<ImuSample>& imu = sequence.imuSamples();
    const int frames = config.cameras.empty() ? 0 : sequence.frameCount();
    const double never = std::numeric_limits<double>::infinity();
    std::size_t nextImu = 0;
    int nextFrame = 0, nextTruth = 0;
    const int truths = options.groundTruth ? sequence.frameCount() : 0;
    // Merge the three streams in time order; at equal times IMU lines come
    // first, then ground truth, then frames.
    while (true) {
        const double tImu = nextImu < imu.size() ? imu[nextImu].time : never;
        const double tTruth = nextTruth < truths ? sequence.captureTime(nextTruth) : never;
        const double tFrame =
            nextFrame < frames ? sequence.captureTime(nextFrame) + config.timeOffset : never;
        if (tImu == never && tTruth == never && tFrame == never)
            break;
        if (tImu <= tTruth && tImu <= tFrame) {
            const ImuSample& s = imu[nextImu++];
            data << imuLine("gyroscope", s.time, s.gyroscope).dump() << '\n';
            data << imuLine("accelerometer", s.time, s.accelerometer).dump() << '\n';
        } else if (tTruth <= tFrame) {
            data << groundTruthLine(sequence.trajectory().evaluate(tTruth)).dump() << '\n';
            ++nextTruth;
        } else {
            json entries = json::array();
            for (std::size_t c = 0; c < config.cameras.size(); ++c) {
                render.noiseSeed =
                    deriveSeed(config.seed, 7919ull * static_cast<std::uint64_t>(nextFrame) + c);
                const RenderedImage image = sequence.render(nextFrame, static_cast<int>(c), render);
                videos[c]->write(image.image.data, image.image.total() * image.image.elemSize());
                entries.push_back({{"cameraInd", c},
                                   {"colorFormat", options.color ? "rgb" : "gray"},
                                   {"width", image.image.cols},
                                   {"height", image.image.rows},
                                   {"number", nextFrame}});
            }
            data << json{{"frames", entries}, {"number", nextFrame}, {"time", tFrame}}.dump()
                 << '\n';
            ++nextFrame;
        }
    }
    data.close();
    if (!data)
        util::throwError("could not write %s", dataPath.c_str());
    for (auto& video : videos)
        video->finish();
}

}  // namespace sim
