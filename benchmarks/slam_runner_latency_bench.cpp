// What the odometry pays to hand a key frame to SLAM, and what a
// relocalisation in a saved map costs, on image-free synthetic laps of a round
// room (tools/slam_harness/synthetic_loop.hpp). A plain main: the figures are
// quantiles of single calls, which Google Benchmark's repetitions would blur.
//
// addInput: the threaded SLAM runner (slam::createSlam with its own SLAM
// thread) gets one input per step, each at a random moment while the step
// of the previous input runs, so that every timed call meets a busy SLAM
// thread; the 99th percentile of those calls is the figure (target < 50 us).
//
// Relocalisation: a first walk of two spiral laps (100 key frames a lap, as
// slam_step_bench walks them) maps the room and saves the map at shut-down;
// a second step loads it as a fixed map for each of eight second walks,
// whose odometry lives in a world of its own and which start between the
// first walk's key frames.
// Every step up to the first localised one is a relocalisation call; its
// wall-clock part (lastStepTimings().tracking) is the figure (target < 50 ms
// at 200 key frames).
//
// Arguments: [inputs for addInput (600)] [inputs of each second walk (12)];
// options are ignored.
//   flock /tmp/bench-core7.lock taskset -c 7 build/benchmarks/slam_runner_latency_bench
// Both threads then share one core, as the odometry and SLAM do on a device
// whose SLAM has no core of its own; with two cores (taskset -c 6,7) the
// calls never wait for the step to be preempted.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/slam.hpp"
#include "slam/slam_runner.hpp"
#include "slam/sync_slam.hpp"
#include "tools/slam_harness/synthetic_loop.hpp"
#include "util/se3.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeyFramesPerLap = 100;
constexpr double kAddInputTargetUs = 50.0;
constexpr double kRelocalisationTargetMs = 50.0;
// Where the second walks start, in key-frame spacings of the first walk's
// first lap: never at one of its key frames.
constexpr double kSecondStarts[] = {22.3, 37.7, 51.1, 68.9, 83.4, 9.6, 44.5, 76.2};

double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t rank =
        static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

slam_harness::SyntheticLoopOptions spiral(int inputs) {
    slam_harness::SyntheticLoopOptions o;
    o.keyFramesPerLap = kKeyFramesPerLap;
    o.laps = std::max(1, (inputs + kKeyFramesPerLap - 1) / kKeyFramesPerLap);
    o.walkRadius = 2.6;
    o.lapRadiusStep = 0.2;
    return o;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

bool ready(const slam::Slam::AsyncResult& handle) {
    return handle.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void addInputLatency(int inputCount) {
    const slam_harness::SyntheticLoop loop(spiral(inputCount));
    const int count = std::min(inputCount, loop.inputCount());
    std::vector<std::shared_ptr<const slam::Slam::Input>> inputs;
    for (int i = 0; i < count; ++i)
        inputs.push_back(loop.input(i));
    odometry::Parameters parameters = slam_harness::SyntheticLoop::parameters();
    parameters.slam.asyncChannel = true;

    std::vector<double> busy, idle;
    std::vector<double> stepMs;
    std::mt19937 random(7);
    {
        const std::unique_ptr<slam::Slam> runner = slam::createSlam(parameters, nullptr);
        std::deque<std::shared_ptr<slam::Slam::AsyncResult>> pending;
        Clock::time_point previousReady = Clock::now();
        for (int i = 0; i < count; ++i) {
            const bool stepRunning = !pending.empty() && !ready(*pending.back());
            const Clock::time_point start = Clock::now();
            std::shared_ptr<slam::Slam::AsyncResult> handle = runner->addInput(inputs[i]);
            const double us =
                1e-3 * static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               Clock::now() - start)
                                               .count());
            (stepRunning ? busy : idle).push_back(us);
            // The previous step done, this input's step has begun: the next
            // call comes at a random moment within it.
            if (!pending.empty()) {
                pending.back()->future.wait();
                const Clock::time_point now = Clock::now();
                stepMs.push_back(1e-3 * static_cast<double>(
                                            std::chrono::duration_cast<std::chrono::microseconds>(
                                                now - previousReady)
                                                .count()));
                previousReady = now;
            }
            pending.push_back(std::move(handle));
            while (pending.size() > 2)
                pending.pop_front();
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(200, 6000)(random)));
        }
        for (const auto& handle : pending)
            handle->future.wait();
    }
    const double p99 = quantile(busy, 0.99);
    std::printf(
        "addInput of the threaded SLAM runner while a step runs: %zu calls, median %.2f us, "
        "p99 %.2f us, worst %.2f us (target p99 < %.0f us): %s; %zu calls met an idle SLAM "
        "thread (median %.2f us); steps between results: median %.1f ms\n",
        busy.size(), quantile(busy, 0.5), p99, quantile(busy, 1.0), kAddInputTargetUs,
        p99 < kAddInputTargetUs ? "met" : "MISSED", idle.size(), quantile(idle, 0.5),
        quantile(stepMs, 0.5));
    std::fflush(stdout);
}

int lineCount(const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += !line.empty();
    return n;
}

void relocalisationCost(int secondInputs) {
    const std::string folder = "/tmp/tavirel-relocalisation-bench-" + std::to_string(getpid());
    const std::string map = folder + "-map.bin";
    const std::string keyFrames = folder + "-map.jsonl";

    // The first walk: no drift, so the map stands in room coordinates.
    slam_harness::SyntheticLoopOptions first = spiral(2 * kKeyFramesPerLap);
    first.yawDrift = 0;
    first.positionDrift = 0;
    {
        const slam_harness::SyntheticLoop loop(first);
        odometry::Parameters parameters = slam_harness::SyntheticLoop::parameters();
        parameters.slam.mapSavePath = map;
        parameters.slam.debugMapJsonPath = keyFrames;
        const auto input = loop.input(0);
        std::unique_ptr<slam::SyncSlam> step =
            slam::createSyncSlam(parameters, *input, nullptr, nullptr);
        slam::Slam::Result result;
        for (int i = 0; i < loop.inputCount(); ++i)
            step->process(i == 0 ? *input : *loop.input(i), result);
    }
    const int mapKeyFrames = lineCount(keyFrames);

    // Each second walk starts between the first lap's key frames, in an
    // odometry world turned and shifted away from the room's, and drifts; a
    // step of its own loads the map for each.
    std::vector<double> calls, callSteps, bounds, later;
    int walks = 0, localisedWalks = 0, localisedAfter = 0, after = 0;
    double worstMetres = 0;
    for (const double start : kSecondStarts) {
        slam_harness::SyntheticLoopOptions second = spiral(kKeyFramesPerLap);
        second.startAngle = 2 * M_PI * start / kKeyFramesPerLap;
        second.odometryFrame =
            util::SE3(Eigen::Vector3d(0.7, -0.4, 0.1),
                      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ())));
        second.yawDrift = 5e-4;
        second.positionDrift = 2e-3;
        second.timeOffset = 1000;
        const slam_harness::SyntheticLoop loop(second);
        odometry::Parameters parameters = slam_harness::SyntheticLoop::parameters();
        parameters.slam.mapLoadPath = map;
        parameters.slam.fixedMap = true;
        const auto input = loop.input(0);
        std::unique_ptr<slam::SyncSlam> step =
            slam::createSyncSlam(parameters, *input, nullptr, nullptr);
        bool found = false;
        slam::Slam::Result result;
        const int count = std::min(secondInputs, loop.inputCount());
        for (int i = 0; i < count; ++i) {
            const double cpu = threadSeconds();
            step->process(i == 0 ? *input : *loop.input(i), result);
            const double stepMs = 1e3 * (threadSeconds() - cpu);
            const bool kept = result.keyFrames.size() > 1 || !result.mapPoints.empty();
            const double ms = 1e3 * step->lastStepTimings().tracking;
            if (!found) {
                calls.push_back(ms);
                callSteps.push_back(stepMs);
                bounds.push_back(std::min(ms, stepMs));
                found = kept && result.localized;
            } else {
                later.push_back(ms);
                ++after;
                localisedAfter += kept && result.localized;
            }
            if (kept && result.localized && !result.keyFrames.empty()) {
                const util::SE3 pose =
                    util::SE3::inverse(util::SE3::fromMatrix(result.keyFrames.front().pose));
                worstMetres =
                    std::max(worstMetres, (pose.translation - loop.truth(i).translation).norm());
            }
        }
        ++walks;
        localisedWalks += found;
    }
    std::remove(map.c_str());
    std::remove(keyFrames.c_str());
    // Both figures bound the call's own cost from above: the wall clock of
    // its part takes in other threads' turns on a busy core, the processor
    // time of the whole step takes in the rest of the step.
    const double worst = quantile(bounds, 1.0);
    std::printf(
        "relocalisation in a loaded map of %d key frames: %d of %d walks localised, %zu "
        "relocalisation calls costing at most median %.2f ms, worst %.2f ms (target < %.0f ms "
        "at 200 key frames): %s (the lesser of the relocalisation part's wall clock, median "
        "%.2f, worst %.2f ms, and the whole step's processor time, median %.2f, worst %.2f "
        "ms); later steps: %d of %d localised, their tracking part median %.2f ms; worst "
        "localised key frame %.3f m from the truth\n",
        mapKeyFrames, localisedWalks, walks, calls.size(), quantile(bounds, 0.5), worst,
        kRelocalisationTargetMs, worst < kRelocalisationTargetMs ? "met" : "MISSED",
        quantile(calls, 0.5), quantile(calls, 1.0), quantile(callSteps, 0.5),
        quantile(callSteps, 1.0), localisedAfter, after, quantile(later, 0.5), worstMetres);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Options (scripts/bench hands Google Benchmark's to every benchmark)
    // are not this one's; the plain numbers are.
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            numbers.push_back(std::atoi(argv[i]));
    }
    const int inputs = numbers.size() > 0 ? std::max(2, numbers[0]) : 600;
    const int secondInputs = numbers.size() > 1 ? std::max(1, numbers[1]) : 12;
    try {
        addInputLatency(inputs);
        relocalisationCost(secondInputs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
