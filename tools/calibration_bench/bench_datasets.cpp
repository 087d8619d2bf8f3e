/*
 * Prepares the datasets for the calibration benchmark, either rendered by the simulator or written
 * from chessboard images, and describes each with its path, pattern and, for simulated ones, the
 * true values. The simulated kinds build a sequence configuration first and then share one
 * function that renders the files and fills in the truth. Files already in the work folder are
 * reused when the text describing their making is unchanged. That text is stored beside them, so a
 * changed setting leads to a new rendering.
 */
#include "tools/calibration_bench/bench_datasets.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "tavirel/calibration/calibration_json.hpp"
#include "tools/calibration_samples/chessboard_recording.hpp"
#include "tools/sim/board.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/excitation.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim/sequence.hpp"
#include "tools/sim/video_writer.hpp"
#include "util/error.hpp"

namespace calibration_bench {
namespace {

// A file that cannot be opened gives an empty string and no error. The reuse check relies on this:
// without made.json the texts differ and the dataset is rendered.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A stream that could not be opened fails this test as well, so one check covers opening and
    // writing.
    if (!out)
        util::throwError("cannot write %s", path.c_str());
}

sim::CameraModel cameraOf(const std::string& kind) {
    constexpr int kWidth = 752, kHeight = 480;
    if (kind == "kb4")
        return sim::defaultCameraModel(sim::CameraModelKind::KannalaBrandt4, kWidth, kHeight);
    if (kind == "ds")
        return sim::defaultCameraModel(sim::CameraModelKind::DoubleSphere, kWidth, kHeight);
    if (kind == "radtan8")
        return sim::defaultCameraModel(sim::CameraModelKind::BrownConrady, kWidth, kHeight);
    if (kind == "pinhole") {
        // Without distortion: the device calibration keeps none for a pinhole.
        const sim::CameraModel d =
            sim::defaultCameraModel(sim::CameraModelKind::Pinhole, kWidth, kHeight);
        return sim::makeCameraModel(sim::CameraModelKind::Pinhole, kWidth, kHeight, d.fx, d.fy,
                                    d.cx, d.cy);
    }
    util::throwError("unknown simulated camera kind %s", kind.c_str());
}

// The board of the benchmark standing in the simulator's room, and cameras
// moving in front of it (0.5 s of rest, then the excitation motion).
sim::SequenceConfig boardSequence(const std::string& kind, bool mono,
                                  const RenderSettings& settings, std::uint64_t seed = 7) {
    sim::BoardConfig board = sim::boardFromTarget("aprilgrid-6x6");
    // Widens the margin to at least one and a half gaps between tags, where a gap is the tag size
    // times the spacing ratio. A tag of 0.1 with a ratio of 0.3 needs a margin of at least 0.045;
    // a larger margin is kept.
    board.margin = std::max(board.margin, 1.5 * board.tagSize * board.tagSpacing);
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    sim::SequenceConfig c = sim::fixtureConfig(sim::TrajectoryKind::Walking);
    const sim::CameraModel model = cameraOf(kind);
    c.cameras = mono ? sim::monoRig(model) : sim::stereoRig(model);
    c.trajectory.kind = sim::TrajectoryKind::Excitation;
    // The half second of rest is added on top, so the motion still gets the full requested
    // duration: 20 s asked for gives a trajectory of 20.5 s.
    c.trajectory.duration = settings.duration + 0.5;
    c.trajectory.stationaryPeriods = {{0.0, 0.5}};
    c.trajectory.rampTime = 0.2;
    c.trajectory.seed = seed;
    c.trajectory.excitation = sim::excitationFacing(board, 0.9);
    c.frameRate = settings.frameRate;
    c.scene.flatTextures = true;
    c.scene.flatLevel = 110.0;
    // Boxes and landmarks are removed and the list of boards is replaced, so the scene holds one
    // board. The corner truth later reads board 0 and depends on this.
    c.scene.boxes.clear();
    c.scene.boards = {board};
    c.features.landmarkCount = 0;
    c.seed = seed;
    return c;
}

// Declared ahead because both public functions below call it before its definition. The unnamed
// namespace reopened further down is the same one, so the two declarations match.
BenchDataset makeDataset(const std::string& workFolder, const std::string& name, bool video,
                         const RenderSettings& settings, const sim::SequenceConfig& config,
                         BenchDataset d);

}  // namespace

BenchDataset simulatedDataset(const std::string& workFolder, const std::string& name,
                              const std::string& kind, bool video, const RenderSettings& settings,
                              std::optional<double> cameraClockAhead) {
    // Tests whether a value was given, not whether it is non-zero: a clock offset of 0.0 still
    // asks for a camera-IMU dataset.
    if (cameraClockAhead) {
        if (video)
            util::throwError("the camera-IMU dataset %s must be a recording folder", name.c_str());
        CamImuSettings imu;
        imu.cameraClockAhead = *cameraClockAhead;
        return camImuDataset(workFolder, name, kind, settings, imu);
    }
    BenchDataset d;
    d.name = name;
    // The video flag also selects the single-camera rig, since a video file holds the frames of
    // camera 0 alone. A recording folder gets the stereo rig.
    return makeDataset(workFolder, name, video, settings, boardSequence(kind, video, settings), d);
}

BenchDataset camImuDataset(const std::string& workFolder, const std::string& name,
                           const std::string& kind, const RenderSettings& settings,
                           const CamImuSettings& imu) {
    // The IMU seed also drives the trajectory and the sequence, so datasets with different seeds
    // differ in their motion too.
    sim::SequenceConfig config = boardSequence(kind, false, settings, imu.seed);
    // Replaces the whole IMU configuration, so it has to come before the rate is set and before
    // the truth is copied from it below.
    if (imu.device) {
        config.cameras = sim::imuCalibrationStereoRig(cameraOf(kind));
        config.imu = sim::consumerImuConfig(200.0, imu.seed, true);
    }
    if (imu.cameraEffects)
        config.effects = sim::realisticCameraEffects(imu.seed);
    config.timeOffset = imu.cameraClockAhead;
    config.imu.rate = 200.0;
    BenchDataset d;
    d.name = name;
    d.camImu = true;
    // Changes seconds to milliseconds and flips the sign: a camera clock 0.005 s ahead is stored
    // as -5 ms.
    d.truthTimeOffsetMs = -1e3 * config.timeOffset;
    d.truthGravity = config.imu.gravity;
    d.truthGyroMatrix = config.imu.gyroscopeMatrix;
    d.truthAccelMatrix = config.imu.accelerometerMatrix;
    // The simulator keeps the transform from IMU to camera and the truth holds its inverse, one
    // entry per camera in rig order.
    for (const sim::CameraConfig& camera : config.cameras)
        d.truthTic.push_back(rigcal::SE3::fromMatrix(camera.imuToCamera.inverse().matrix()));
    return makeDataset(workFolder, name, false, settings, config, d);
}

namespace {

// Takes the partly filled description by value, completes it and returns it. The sequence is
// created even when the files are reused, because the biases, the frame count and the corners are
// read from it.
BenchDataset makeDataset(const std::string& workFolder, const std::string& name, bool video,
                         const RenderSettings& settings, const sim::SequenceConfig& config,
                         BenchDataset d) {
    d.patternType = "aprilgrid-6x6";
    d.tagSize = 0.088f;
    d.hasTruth = true;
    const std::unique_ptr<sim::Sequence> sequence = sim::createSequence(config);
    d.cameras = static_cast<int>(config.cameras.size());
    // The truth for each bias is its mean over all IMU samples, since the simulated bias is stored
    // per sample. Values of 0.01 and 0.03 would give 0.02. The test for an empty list prevents a
    // division by zero.
    if (d.camImu && !sequence->imuSamples().empty()) {
        for (const sim::ImuSample& sample : sequence->imuSamples()) {
            d.truthGyroBias += sample.gyroscopeBias;
            d.truthAccelBias += sample.accelerometerBias;
        }
        d.truthGyroBias /= static_cast<double>(sequence->imuSamples().size());
        d.truthAccelBias /= static_cast<double>(sequence->imuSamples().size());
    }
    sim::RecordingOptions recording;
    recording.lossless = true;
    recording.renderThreads = settings.threads;
    recording.pixelNoiseStd = settings.pixelNoise;
    recording.commandLine = "tavirel_calibration_bench " + name;
    const std::string folder = workFolder + "/" + name;
    std::filesystem::create_directories(folder);
    // What the dataset was made from: the same text means the same frames.
    const std::string made = sim::simulationJson(*sequence, recording);
    const std::string madePath = folder + "/made.json";
    d.path = video ? folder + "/camera0.mkv" : folder;
    // Both conditions are needed: the data must exist, and the stored text must equal the one for
    // the present settings.
    const bool present = std::filesystem::exists(video ? d.path : folder + "/data.jsonl") &&
                         readText(madePath) == made;
    if (present) {
        std::fprintf(stderr, "tavirel_calibration_bench: using %s\n", d.path.c_str());
    } else {
        std::fprintf(stderr, "tavirel_calibration_bench: rendering %s (%d frames, %d camera(s))\n",
                     d.path.c_str(), sequence->frameCount(), d.cameras);
        if (video)
            sim::writeCameraVideo(*sequence, 0, d.path, recording);
        else
            sim::writeRecording(*sequence, folder, recording);
        // Written after the frames, so a first rendering that stops early leaves no made.json and
        // the next run renders again.
        writeText(madePath, made);
    }

    // The simulated calibration goes through the device calibration reader, so the truth has the
    // same form as a calibration read from a device.
    tavirel::calibration::readDeviceCalibration(nlohmann::json::parse(sim::calibrationJson(config)),
                                                d.truth);
    // The recording numbers the frames that are not dropped one after the other.
    for (int k = 0; k < sequence->frameCount(); ++k) {
        // Dropped frames get no entry, which keeps the index in truthCorners equal to the frame
        // number in the recording. If frame 1 of 0, 1 and 2 is dropped, frame 2 is stored at index
        // 1.
        if (sequence->isDropped(k))
            continue;
        const sim::FrameTruth truth = sequence->frameTruth(k);
        // One map per camera from corner id to pixel. Corners that are not visible are left out,
        // and a camera that sees none keeps an empty map, so the camera index stays valid.
        std::vector<std::map<int, Eigen::Vector2d>> frame(static_cast<std::size_t>(d.cameras));
        for (int c = 0; c < d.cameras; ++c)
            for (const sim::BoardCornerTruth& corner : truth.cameras[c].boards.at(0).corners)
                if (corner.visible)
                    frame[static_cast<std::size_t>(c)][corner.id] = corner.pixel;
        d.truthCorners.push_back(std::move(frame));
    }
    return d;
}

}  // namespace

// Describes the chessboard images either as the left video alone or as the stereo folder. No truth
// is filled in here, unlike for the simulated datasets.
BenchDataset chessboardDataset(const std::string& workFolder, bool leftVideoOnly) {
    BenchDataset d;
    d.name = leftVideoOnly ? "chessboard-left" : "chessboard-pair";
    d.patternType = "checkerboard-9x6";
    d.tagSize = 0.025f;
    d.cameras = leftVideoOnly ? 1 : 2;
    const std::string folder = workFolder + "/opencv-chessboard";
    // Both variants share one folder, so whichever is asked for first writes it and the other
    // finds it. The second video is looked for even when just the left one is wanted.
    if (!std::filesystem::exists(folder + "/data2.mkv")) {
        std::fprintf(stderr, "tavirel_calibration_bench: writing %s\n", folder.c_str());
        calibration_samples::writeChessboardRecording(folder);
    }
    d.path = leftVideoOnly ? folder + "/data.mkv" : folder;
    return d;
}

}  // namespace calibration_bench
