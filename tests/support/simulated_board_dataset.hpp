#ifndef TAVIREL_TESTS_SUPPORT_SIMULATED_BOARD_DATASET_HPP
#define TAVIREL_TESTS_SUPPORT_SIMULATED_BOARD_DATASET_HPP

// A calibration dataset over a simulated board sequence, for the calibration
// tests and benchmarks: the frames rendered once when it is made and held as
// 16-bit images (the 8-bit grey value in the high byte, as datasets decode
// video), the image times (the camera clock) and the source times (the clock
// the source recorded them on, here a fixed offset later), the IMU samples
// and the truth of every kept frame.
//
//   sim::BoardConfig board = sim::boardFromTarget("aprilgrid-6x6");
//   auto dataset = test_support::makeSimulatedBoardDataset(
//       test_support::boardSequenceConfig(board, sim::stereoRig(model), 2.0, 10.0));
//
// Used from one thread at a time, as every dataset.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tavirel/calibration/vio_dataset.hpp"
#include "tools/sim/excitation.hpp"
#include "tools/sim/sequence.hpp"

namespace test_support {

struct SimulatedBoardDatasetOptions {
    // The first this many frames of the sequence; −1: all.
    int frames = -1;
    // Source time minus image time, nanoseconds.
    std::int64_t sourceTimeOffsetNs = 1'000'000'000'000;
    // (frame, camera) pairs whose entry holds no image.
    std::vector<std::pair<int, int>> missingImages;
    // Added to every rendered image before it is stored: Gaussian blur
    // (pixels) and Gaussian noise (grey levels).
    double blurSigma = 0.0;
    double noiseStd = 0.0;
    std::uint64_t noiseSeed = 1;
    int renderThreads = 2;
};

// The board placed in the world, seen by `cameras` that move with the
// excitation motion in front of it for `duration` seconds (0.5 s of rest
// first) at `frameRate`; no other objects in view, a plain background.
inline sim::SequenceConfig boardSequenceConfig(sim::BoardConfig board,
                                               std::vector<sim::CameraConfig> cameras,
                                               double duration, double frameRate,
                                               double distance = 1.0, std::uint64_t seed = 1) {
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    sim::SequenceConfig c = sim::fixtureConfig(sim::TrajectoryKind::Walking);
    c.cameras = std::move(cameras);
    c.trajectory.kind = sim::TrajectoryKind::Excitation;
    c.trajectory.duration = duration;
    c.trajectory.stationaryPeriods = {{0.0, 0.5}};
    c.trajectory.rampTime = 0.2;
    c.trajectory.seed = seed;
    c.trajectory.excitation = sim::excitationFacing(board, distance);
    c.frameRate = frameRate;
    c.scene.flatTextures = true;
    c.scene.flatLevel = 110.0;
    c.scene.boxes.clear();
    c.scene.boards = {board};
    c.features.landmarkCount = 0;
    c.seed = seed;
    return c;
}

class SimulatedBoardDataset : public rigcal::VioDataset {
public:
    SimulatedBoardDataset(std::unique_ptr<sim::Sequence> sequence,
                          const SimulatedBoardDatasetOptions& options)
        : sim(std::move(sequence)) {
        const std::set<std::pair<int, int>> missing(options.missingImages.begin(),
                                                    options.missingImages.end());
        const int cameras = static_cast<int>(sim->config().cameras.size());
        const int count =
            options.frames < 0 ? sim->frameCount() : std::min(options.frames, sim->frameCount());
        cv::RNG rng(options.noiseSeed);
        for (int k = 0; k < count; ++k) {
            if (sim->isDropped(k))
                continue;
            const std::int64_t t = nanoseconds(sim->frameTruth(k).timestamp);
            if (!times.empty() && t <= times.back())
                continue;
            times.push_back(t);
            sourceTimes.push_back(t + options.sourceTimeOffsetNs);
            frameIndices.push_back(k);
            std::vector<rigcal::CameraImage> entries(cameras);
            for (int c = 0; c < cameras; ++c) {
                if (missing.count({k, c}))
                    continue;
                sim::RenderOptions render = sim->renderOptions(k, c);
                render.depth = false;
                render.threads = options.renderThreads;
                entries[c].image = sixteenBit(sim->render(k, c, render).image, options, rng);
            }
            frames.push_back(std::move(entries));
        }
        for (const sim::ImuSample& s : sim->imuSamples()) {
            const std::int64_t t = nanoseconds(s.time);
            accel.push_back({t, s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            gyro.push_back({t, s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
        }
    }

    std::uint64_t cameraCount() const override { return sim->config().cameras.size(); }
    bool hasImu() const override { return !gyro.empty(); }
    std::vector<std::int64_t>& imageTimestamps() override { return times; }
    std::vector<std::int64_t>& recordedTimestamps() override { return sourceTimes; }
    const std::vector<rigcal::ImuReading>& accelData() const override { return accel; }
    const std::vector<rigcal::ImuReading>& gyroData() const override { return gyro; }
    const std::vector<std::int64_t>& groundTruthTimestamps() const override { return noTimes; }
    const std::vector<rigcal::SE3>& groundTruthPoses() const override { return noPoses; }
    std::int64_t timeOffsetNs() const override { return 0; }
    std::vector<rigcal::CameraImage> imagesAt(std::int64_t timestamp) override {
        const auto it = std::lower_bound(times.begin(), times.end(), timestamp);
        if (it == times.end() || *it != timestamp)
            return {};
        ++requests;
        return frames[static_cast<std::size_t>(it - times.begin())];
    }
    void imageSize(int& width, int& height) override {
        width = sim->config().cameras.at(0).model.width;
        height = sim->config().cameras.at(0).model.height;
    }
    const rigcal::Calibration<double>* baseCalibration() override { return nullptr; }

    const sim::Sequence& sequence() const { return *sim; }
    // The sequence's frame of image timestamp i.
    int frameIndex(std::size_t i) const { return frameIndices.at(i); }
    // Calls of imagesAt that found their frame.
    std::size_t imageRequests() const { return requests; }

    static std::int64_t nanoseconds(double seconds) {
        return static_cast<std::int64_t>(seconds * 1e9);
    }

private:
    static std::shared_ptr<rigcal::ManagedImage<std::uint16_t>> sixteenBit(
        const cv::Mat& rendered, const SimulatedBoardDatasetOptions& options, cv::RNG& rng) {
        cv::Mat grey = rendered;
        if (options.blurSigma > 0.0 || options.noiseStd > 0.0) {
            cv::Mat f;
            rendered.convertTo(f, CV_32F);
            if (options.blurSigma > 0.0)
                cv::GaussianBlur(f, f, cv::Size(0, 0), options.blurSigma);
            if (options.noiseStd > 0.0) {
                cv::Mat noise(f.size(), CV_32F);
                rng.fill(noise, cv::RNG::NORMAL, 0.0, options.noiseStd);
                f += noise;
            }
            f.convertTo(grey, CV_8U);  // rounds and saturates
        }
        auto image = std::make_shared<rigcal::ManagedImage<std::uint16_t>>(grey.cols, grey.rows);
        for (int y = 0; y < grey.rows; ++y)
            for (int x = 0; x < grey.cols; ++x)
                (*image)(x, y) = static_cast<std::uint16_t>(grey.at<std::uint8_t>(y, x) << 8);
        return image;
    }

    std::unique_ptr<sim::Sequence> sim;
    std::vector<std::int64_t> times, sourceTimes, noTimes;
    std::vector<int> frameIndices;
    std::vector<std::vector<rigcal::CameraImage>> frames;
    std::vector<rigcal::ImuReading> accel, gyro;
    std::vector<rigcal::SE3> noPoses;
    std::size_t requests = 0;
};

inline std::shared_ptr<SimulatedBoardDataset> makeSimulatedBoardDataset(
    const sim::SequenceConfig& config, const SimulatedBoardDatasetOptions& options = {}) {
    return std::make_shared<SimulatedBoardDataset>(sim::createSequence(config), options);
}

}  // namespace test_support

#endif
