/*
 * Times three stages of an odometry pipeline on synthetic sensor data: sample synchronisation,
 * gyroscope and accelerometer merging, and the front end. Each benchmark builds its stage once
 * from parameters, outside the timed loop, then feeds it timestamps computed from a counter that
 * rises by one per iteration. Whatever a stage buffers therefore carries over to the next
 * iteration, as in a continuous stream. Results leave through a callback in the first case and
 * through a pop loop that drains the stage in the other two.
 */
#include <memory>

#include <benchmark/benchmark.h>

#include "odometry/pipeline/front_end.hpp"
#include "odometry/pipeline/imu_sample_sync.hpp"
#include "odometry/pipeline/sample_sync.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"

namespace {

constexpr double kImuStep = 1.0 / 200;
// 200 samples per second over 7 gives 28.6 frame sets per second.
constexpr int kImuPerFrame = 7;  // about 30 frames per second

// Synchronisation cost per IMU sample on the caller's thread: merged samples
// with a frame set every 7th, magnetometer and altitude samples alongside.
void BM_SampleSyncInline(benchmark::State& state) {
    odometry::Parameters parameters;
    // The callback below increments a plain integer without locking, so it relies on running on
    // this thread.
    parameters.odometry.vioThread = false;
    std::int64_t steps = 0;
    auto sync = odometry::SampleSync::create(
        parameters, [&](odometry::SyncedSample&, const odometry::SampleSync::PoseList&,
                        const odometry::SampleSync::TriggerList&) {
            ++steps;
            return true;
        });
    auto frames = std::make_shared<tracker::FrameSet>();
    std::int64_t k = 0;
    for (auto _ : state) {
        const double t = static_cast<double>(k) * kImuStep;
        if (k % kImuPerFrame == 0) {
            // One frame set is restamped and shared again for each frame, which keeps its
            // allocation out of the measurement.
            frames->time = t;
            frames->frameTime = t;
            sync->addFrames(frames);
            sync->addAltitude(t, 1.0f);
        }
        if (k % 2 == 0)
            sync->addMagnetometer(t, Eigen::Vector3d(1, 0, 0));
        odometry::ImuSample sample;
        sample.time = t;
        sample.accelerometerTime = t;
        sync->addImu(sample);
        ++k;
    }
    // Items are synchronised samples delivered to the callback, which need not equal the number of
    // iterations.
    state.SetItemsProcessed(steps);
}
BENCHMARK(BM_SampleSyncInline);

// Merging cost per gyroscope/accelerometer pair.
void BM_ImuSampleSync(benchmark::State& state) {
    odometry::Parameters parameters;
    auto merger = odometry::ImuSampleSync::create(parameters);
    std::int64_t k = 0;
    odometry::ImuSample sample;
    for (auto _ : state) {
        const double t = static_cast<double>(k++) * kImuStep;
        merger->addLeader(t, Eigen::Vector3d(0.1, 0.2, 0.3));
        // The follower is 1 ms behind its leader, well inside the 5 ms step, so the two streams
        // interleave without ever sharing a timestamp.
        merger->addFollower(t + 0.001, Eigen::Vector3d(0, 0, 9.8));
        while (merger->popSample(sample))
            benchmark::DoNotOptimize(sample);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImuSampleSync);

// Front-end cost per IMU sample with an output at every sample: one
// integration step and one served trigger, with a new base every frame.
void BM_FrontEndImuRateOutputs(benchmark::State& state) {
    odometry::Parameters parameters;
    parameters.odometry.imuRateOutputs = true;
    auto frontEnd = odometry::FrontEnd::create(parameters);
    odometry::Output base;
    base.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    odometry::Output served;
    std::int64_t k = 0, outputs = 0;
    for (auto _ : state) {
        const double t = static_cast<double>(k) * kImuStep;
        if (k % kImuPerFrame == 0) {
            // At k = 7, t is 0.035 s and the base is stamped 0.020 s, three samples in the past.
            base.time = t - 3 * kImuStep;  // back-end outputs arrive late
            frontEnd->addOutput(base, true);
        }
        odometry::ImuSample sample;
        sample.time = t;
        sample.accelerometerTime = t;
        sample.angularRate = Eigen::Vector3d(0.1, -0.2, 0.3);
        sample.acceleration = Eigen::Vector3d(0.1, 0, 9.8);
        frontEnd->addImu(sample);
        // The trigger carries the time of the sample just added, so that sample has to go in
        // first.
        frontEnd->addTrigger(t, -1);
        while (frontEnd->popOutput(served))
            ++outputs;
        ++k;
    }
    state.SetItemsProcessed(outputs);
}
BENCHMARK(BM_FrontEndImuRateOutputs);

}  // namespace
