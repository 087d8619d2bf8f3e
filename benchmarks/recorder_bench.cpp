// Cost of recording data.jsonl lines: on the input's own thread (the copy of
// the values and the hand-over to the writer), and end to end (the writer
// thread's JSON building and file writes, until the last line is on disk),
// for IMU lines and for GNSS lines with a covariance. The recording goes to
// the system's temporary folder, removed at the end.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"

namespace {

std::string benchmarkFolder() {
    return (std::filesystem::temp_directory_path() / "tavirel_recorder_bench").string();
}

// Caller's thread: one gyroscope and one accelerometer line per iteration.
void BM_RecordImuCallerThread(benchmark::State& state) {
    odometry::Parameters parameters;
    std::unique_ptr<recorder::Recorder> recorder =
        recorder::Recorder::create(benchmarkFolder(), parameters);
    double time = 0;
    for (auto _ : state) {
        recorder->recordGyro(time, {0.01, -0.02, 0.03});
        recorder->recordAcc(time, {0.1, 0.2, 9.81});
        time += 0.005;
    }
    recorder.reset();
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_RecordImuCallerThread)->Unit(benchmark::kNanosecond);

// End to end, wall time: `range(0)` lines queued, then waited for.
void BM_RecordEndToEnd(benchmark::State& state) {
    odometry::Parameters parameters;
    std::unique_ptr<recorder::Recorder> recorder =
        recorder::Recorder::create(benchmarkFolder(), parameters);
    const bool gnss = state.range(1) != 0;
    const tavirel::Matrix3x3 covariance = {{{4, 0.1, 0}, {0.1, 4, 0}, {0, 0, 9}}};
    double time = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < state.range(0); ++i) {
            if (gnss)
                recorder->recordGnss(time, {60.17, 24.94, 12.5}, covariance, 2.0);
            else
                recorder->recordGyro(time, {0.01, -0.02, 0.03});
            time += 0.005;
        }
        recorder->flush();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordEndToEnd)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What recording adds to a stereo input at 640x480 grey, wall time on the
// caller's thread per frame set: the hand-over of both images to the video
// writers (ffmpeg with the default H.264 settings when range(0) is 0, raw
// files when 1) and the frames line. The images change from frame to frame
// so the encoder does real work; a call waits when ffmpeg falls behind, and
// the wait for ffmpeg to finish the files is counted at the end.
void BM_RecordStereoFrames640x480(benchmark::State& state) {
    const int w = 640, h = 480;
    std::vector<std::vector<std::uint8_t>> images(8, std::vector<std::uint8_t>(w * h));
    std::uint32_t seed = 1;
    for (std::size_t k = 0; k < images.size(); ++k)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                images[k][y * w + x] =
                    static_cast<std::uint8_t>(((x + 4 * k) ^ y) + ((seed >> 24) & 15));
            }
    odometry::Parameters parameters;
    parameters.odometry.recordBinary = state.range(0) != 0;
    std::unique_ptr<recorder::Recorder> recorder =
        recorder::Recorder::create(benchmarkFolder(), parameters);
    double time = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        const std::uint8_t* left = images[k % images.size()].data();
        const std::uint8_t* right = images[(k + 3) % images.size()].data();
        recorder->recordStereoFrame(time, w, h, left, right, nullptr, nullptr,
                                    tavirel::ColorFormat::GRAY, 30.0f);
        time += 1.0 / 30;
        ++k;
    }
    recorder.reset();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(0) ? "raw files" : "ffmpeg H.264");
}
BENCHMARK(BM_RecordStereoFrames640x480)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Removes the benchmark's recording when the program ends.
struct RemoveFolder {
    ~RemoveFolder() {
        std::error_code error;
        std::filesystem::remove_all(benchmarkFolder(), error);
    }
} removeFolder;

}  // namespace
