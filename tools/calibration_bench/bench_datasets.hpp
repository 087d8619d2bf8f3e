#ifndef TAVIREL_TOOLS_CALIBRATION_BENCH_BENCH_DATASETS_HPP
#define TAVIREL_TOOLS_CALIBRATION_BENCH_BENCH_DATASETS_HPP

// The calibration benchmark's datasets, made in its work folder:
// - board recordings rendered by the simulator (the code tavirel_sim runs):
//   an AprilGrid of 6 × 6 tags of 0.088 m, spacing 0.3, on a plain
//   background, and cameras moving in front of it with the excitation
//   motion, as lossless videos, so that the tool keeps every corner's exact
//   pixel beside the recording;
//   the stereo recordings carry IMU data; those made for the camera–IMU rows
//   at 200 Hz and with a known camera time offset;
// - the opencv-doc chessboard pairs (9 × 6 inner corners, 25 mm squares) as
//   the stereo recording of tools/calibration_samples, and its left video
//   alone.
// A dataset already in the folder, made by the same settings, is used again.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "rigcal/calibration.hpp"

namespace calibration_bench {

struct BenchDataset {
    std::string name;
    std::string path;  // recording folder or video file
    int cameras = 0;
    std::string patternType;
    float tagSize = 0.0f;
    // What a simulated dataset was made from; empty for photographs.
    bool hasTruth = false;
    rigcal::Calibration<double> truth;
    // [frame of the dataset][camera]: the pixel of every visible corner, by id.
    std::vector<std::vector<std::map<int, Eigen::Vector2d>>> truthCorners;
    // Calibrated against the IMU too (visual only otherwise), with the truth
    // in the calibration's terms: T_i_c of each camera, the time offset with
    // frame time + offset = IMU time, and gravity's magnitude.
    bool camImu = false;
    std::vector<rigcal::SE3> truthTic;
    double truthTimeOffsetMs = 0.0;
    double truthGravity = 0.0;
    // The IMU's truth: biases averaged over the recording (they walk), and
    // the scale and misalignment matrices of the sensor model (raw reading
    // = matrix · truth + bias + noise).
    Eigen::Vector3d truthGyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d truthAccelBias = Eigen::Vector3d::Zero();
    Eigen::Matrix3d truthGyroMatrix = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d truthAccelMatrix = Eigen::Matrix3d::Identity();
};

// How a camera–IMU recording is made.
struct CamImuSettings {
    double cameraClockAhead = 0.0;  // seconds, the frame time stamp minus the capture time
    // The realistic camera of the simulator (exposure blur, sensor noise,
    // vignetting, flicker, auto-exposure, dropped frames).
    bool cameraEffects = false;
    // A device as a calibration meets it: the consumer IMU (its noise, drawn
    // biases that walk, scale and misalignment errors) and the stereo pair
    // mounted about 10 cm and 90 degrees from the IMU. Otherwise the
    // simulator's default IMU (noise and walking biases, no scale errors) and
    // its forward-looking stereo rig 3 cm ahead.
    bool device = false;
    std::uint64_t seed = 7;  // motion, IMU and camera effects
};

struct RenderSettings {
    double duration = 6.0;    // seconds of motion after 0.5 s of rest
    double frameRate = 8.0;   // frames per second
    int threads = 2;          // render threads
    double pixelNoise = 1.0;  // grey levels
};

// Simulated camera kinds: "kb4", "ds", "radtan8" (Brown–Conrady), "pinhole".
// `video`: one camera written as a single video file; otherwise a stereo
// recording folder with IMU data. `cameraClockAhead` (seconds, the frame
// time stamp minus the capture time): a stereo recording for the camera–IMU
// rows, its IMU at 200 Hz.
BenchDataset simulatedDataset(const std::string& workFolder, const std::string& name,
                              const std::string& kind, bool video, const RenderSettings& settings,
                              std::optional<double> cameraClockAhead = std::nullopt);
// A stereo recording with IMU data for the camera–IMU rows.
BenchDataset camImuDataset(const std::string& workFolder, const std::string& name,
                           const std::string& kind, const RenderSettings& settings,
                           const CamImuSettings& imu);

// The chessboard pairs: the stereo recording, or its left camera's video.
BenchDataset chessboardDataset(const std::string& workFolder, bool leftVideoOnly);

}  // namespace calibration_bench

#endif
