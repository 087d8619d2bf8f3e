/*
 * Drives Control with synthetic sensor input and checks what reaches a scripted back end and what
 * comes out of the output callback. Samples pass through Control's merging and synchronising to
 * the back end, which logs them and its events, while outputs return to a collector guarded by a
 * mutex. Engine ties log, collector and Control together. Control runs inline or with its worker
 * thread; with the worker, a test has to wait on the log or destroy Control before it reads final
 * results. Many times are binary fractions, so that ties and equality checks are exact.
 */
#include "odometry/pipeline/control.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/odometry/pipeline/pipeline_fixtures.hpp"
#include "tests/odometry/pipeline/scripted_back_end.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using odometry::Control;
using odometry::Output;
using pipeline_test::BackEndLog;
using pipeline_test::BackEndScript;
using pipeline_test::frameSet;
using pipeline_test::parameters;

// Used as the accelerometer reading at rest. The dead-reckoning test expects the velocity to stay
// exactly (2, 0, 0) over such samples, so the value has to cancel the gravity used in the
// pipeline.
constexpr double kGravity = 9.819;

// Every output Control delivers, with the thread it came on.
class Outputs {
public:
    // The returned function keeps a pointer to this object, so the collector has to outlive the
    // Control it is given to and must not be moved meanwhile.
    Control::OutputFunction function() {
        return [this](const Output& output) {
            std::lock_guard<std::mutex> lock(mutex);
            outputs.push_back(output);
        };
    }
    // Returns a copy made under the lock, so a caller can walk through it while the worker thread
    // is still delivering.
    std::vector<Output> taken() const {
        std::lock_guard<std::mutex> lock(mutex);
        return outputs;
    }
    std::vector<int> labels() const {
        std::vector<int> labels;
        // Locking is left to taken(): the mutex is not recursive, so holding it here as well would
        // deadlock.
        for (const Output& o : taken())
            labels.push_back(o.statusLabel);
        return labels;
    }

private:
    mutable std::mutex mutex;
    std::vector<Output> outputs;
};

// Member order matters. Members are destroyed in reverse order, so control goes first, while the
// log and the collector that its callbacks write to still exist.
struct Engine {
    std::shared_ptr<BackEndLog> log = std::make_shared<BackEndLog>();
    Outputs outputs;
    std::unique_ptr<Control> control;

    // An exception from Control::create leaves this constructor, which the test of refused
    // parameters relies on.
    Engine(const odometry::Parameters& p, const BackEndScript& script = BackEndScript()) {
        control = Control::create(p, outputs.function(), nullptr,
                                  pipeline_test::scriptedFactory(log, script));
    }

    // A device at rest: gyroscope and accelerometer at the same time.
    void addRestImu(double t) {
        // The back end steps do not depend on processOutputs: the jittered stream and the anomaly
        // filter test push samples without it. It is called here after the pair so that outputs
        // answered on the caller's thread can leave at this sample.
        control->addGyro(t, Eigen::Vector3d::Zero());
        control->addAcc(t, Eigen::Vector3d(0, 0, kGravity));
        control->processOutputs();
    }

    // IMU every `step` from `from` up to `to`, with frames at the listed times
    // (frame number = position in the list) added just before the IMU sample
    // of the same time.
    void run(double from, double to, double step, const std::vector<double>& frames) {
        std::size_t next = 0;
        for (int k = 0;; ++k) {
            // Computed from k rather than summed up, so that rounding errors do not accumulate.
            // The 1e-12 keeps the end point when a step is not a binary fraction.
            const double t = from + k * step;
            if (t > to + 1e-12)
                break;
            // A loop, since several frames may fall due between two IMU samples, and frames before
            // `from` are all due at the first one. Frames later than the last IMU sample are never
            // added. Numbering restarts at 0 with each call of run.
            while (next < frames.size() && frames[next] <= t + 1e-12) {
                control->addFrames(frameSet(frames[next], static_cast<int>(next)));
                ++next;
            }
            addRestImu(t);
        }
    }
};

// Uses the same formula and tolerance as Engine::run, so a list made here can be compared for
// exact equality with times that were fed there.
std::vector<double> grid(double from, double to, double step) {
    std::vector<double> times;
    for (int k = 0; from + k * step <= to + 1e-12; ++k)
        times.push_back(from + k * step);
    return times;
}

// ---------------------------------------------------------------------------
// A whole sensor stream pushed in a jittered arrival order.

struct Event {
    // Decides the order of pushing and nothing else; Control is given the sample time held in
    // `push`, not this value.
    double arrival;
    int order;  // ties in arrival keep generation order
    std::function<void(Control&)> push;
};

struct Stream {
    // The events are sorted by arrival, while the time lists below keep generation order. A
    // trigger's tag is 1000 plus its index in its list, which the test uses to match answers to
    // triggers.
    std::vector<Event> events;
    std::vector<double> gyro, acc, frames, magnetometer, altitude, speed, velocity, gnss, vps,
        lidar, poses, triggers;
};

// Streams on binary-exact times so that ties are exact: IMU at 128 Hz with the
// accelerometer shifted per sample (some exactly midway), frames at 16 Hz
// (some exactly midway between IMU samples), magnetometer at 32 Hz (some
// midway). Each stream arrives in its own order; frames come 30-40 ms late,
// everything else up to 5 ms late.
Stream makeStream(std::uint32_t seed) {
    Stream s;
    // A fixed seed makes the arrival order repeatable, and both runs of the test replay the same
    // Stream object.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    int order = 0;
    const auto add = [&](std::vector<double>& times, double t, double delay, double& lastArrival,
                         std::function<void(Control&)> push) {
        times.push_back(t);
        // A stream may be late but must not overtake itself. Accelerometer samples at 11.72 ms and
        // 14.65 ms show why: with delays of 3 ms and 0 they would arrive at 14.72 and 14.65, so
        // the second is moved back to 14.72 and the running order number keeps it behind the
        // first.
        const double arrival = std::max(t + delay, lastArrival);
        lastArrival = arrival;
        s.events.push_back({arrival, order++, std::move(push)});
    };
    const double duration = 3.0;
    const double imuStep = 1.0 / 128;
    // A shift of 1/256 is half an IMU step. The first two accelerometer samples are thus at 1/256
    // and 3/256, equally far from the gyroscope sample at 2/256. The shifts stay small enough for
    // the accelerometer times to keep rising: the tightest gap, from the second to the third, is
    // 3/1024.
    const std::vector<double> accShift = {1.0 / 256, 1.0 / 256, -1.0 / 1024, 0.0, 1.0 / 512};
    double gyroArrival = 0, accArrival = 0;
    // The IMU runs 0.25 s longer than the frames. The last frame, at 3.0, arrives up to 40 ms late
    // and still needs later IMU samples before its nearest step can be decided.
    for (int k = 0; k * imuStep <= duration + 0.25; ++k) {
        const double g = k * imuStep;
        const double a = g + accShift[k % accShift.size()];
        // The sample carries its own time in x, as the accelerometer sample does below, so the
        // test can tell from the values alone which samples were paired.
        add(s.gyro, g, 0.002 * jitter(random), gyroArrival,
            [g](Control& c) { c.addGyro(g, Eigen::Vector3d(g, 0, 0)); });
        add(s.acc, a, 0.003 * jitter(random), accArrival,
            [a](Control& c) { c.addAcc(a, Eigen::Vector3d(a, 0, kGravity)); });
    }
    // One slot for each of the ten streams below, since the rule against overtaking holds within a
    // stream and not between streams. Another stream needs another slot.
    double arrival[10] = {};
    for (int j = 1; j / 16.0 <= duration; ++j) {
        // Frame times are multiples of 8 IMU steps, and every third frame is moved by half a step.
        // Frame 1 lands at 8.5/128, exactly between the steps at 8/128 and 9/128.
        const double f = j / 16.0 + (j % 3 == 1 ? 1.0 / 256 : 0.0);
        add(s.frames, f, 0.03 + 0.01 * jitter(random), arrival[0],
            [f, j](Control& c) { c.addFrames(frameSet(f, j)); });
    }
    for (int j = 0; j / 32.0 <= duration; ++j) {
        // Out of four samples one is moved by half an IMU step, giving a tie, and one by a
        // quarter, giving a clear nearest step. The sample for j = 1 is at 4.5/128 and belongs to
        // step 4/128, as ties go to the earlier step here.
        const double m = j / 32.0 + (j % 4 == 1 ? 1.0 / 256 : (j % 4 == 2 ? 1.0 / 512 : 0.0));
        add(s.magnetometer, m, 0.005 * jitter(random), arrival[1],
            [m](Control& c) { c.addMagnetometer(m, Eigen::Vector3d(m, 0, 0)); });
    }
    for (int j = 0; j / 8.0 <= duration; ++j) {
        // This offset and those of speed, lidar and poses are shorter than the 7.8 ms IMU step, so
        // the samples fall strictly between two steps and have to go to the later one.
        const double a = j / 8.0 + 3.0 / 1024;
        add(s.altitude, a, 0.005 * jitter(random), arrival[2],
            [a](Control& c) { c.addAltitude(a, 100.0f); });
        const double sp = j / 8.0 + 1.0 / 2048;
        add(s.speed, sp, 0.005 * jitter(random), arrival[3],
            [sp](Control& c) { c.addSpeed(sp, 1.0, 0.1); });
        const double l = j / 8.0 + 0.001;
        add(s.lidar, l, 0.005 * jitter(random), arrival[4], [l](Control& c) {
            auto lidar = std::make_shared<util::LidarSample>();
            lidar->time = l;
            c.addLidar(lidar);
        });
        const double p = j / 8.0 + 0.002;
        add(s.poses, p, 0.005 * jitter(random), arrival[5], [p](Control& c) {
            slam::ExternalPoseSample pose;
            pose.time = p;
            pose.hasLocalPosition = true;
            c.addExternalPose(pose);
        });
    }
    for (int j = 0; j / 4.0 <= duration; ++j) {
        const double v = j / 4.0 + 1.0 / 300;
        add(s.velocity, v, 0.005 * jitter(random), arrival[6], [v](Control& c) {
            c.addVelocity(v, Eigen::Vector3d(v, 0, 0), Eigen::Matrix3d::Identity());
        });
    }
    for (int j = 0; j / 2.0 <= duration; ++j) {
        const double g = j / 2.0 + 0.01;
        // The last of these, at 3.01, lies after the last frame at 3.0. It has no frame step to go
        // to, and expectedPairs leaves it out.
        add(s.gnss, g, 0.005 * jitter(random), arrival[7], [g](Control& c) {
            c.addGnss(g, Eigen::Vector3d(60, 24, g), Eigen::Matrix3d::Identity());
        });
    }
    for (int j = 0; j <= duration; ++j) {
        const double v = j + 0.02;
        add(s.vps, v, 0.005 * jitter(random), arrival[8], [v](Control& c) {
            c.addVps(v, {{Eigen::Vector3d::UnitZ(), Eigen::Vector3d(v, 0, 0)}}, {}, 0);
        });
    }
    for (int j = 0; j / 20.0 <= duration; ++j) {
        const double t = j / 20.0 + 0.001;
        // Tags start at 1000 to stay clear of the frame numbers, which end at 48.
        add(s.triggers, t, 0.005 * jitter(random), arrival[9],
            [t, j](Control& c) { c.addTrigger(t, 1000 + j); });
    }
    // The order number breaks ties in arrival, so the result is fully determined although
    // std::sort is not stable.
    std::sort(s.events.begin(), s.events.end(), [](const Event& a, const Event& b) {
        return a.arrival != b.arrival ? a.arrival < b.arrival : a.order < b.order;
    });
    return s;
}

// The nearest of `times` to t; ties go to the earlier (or, with
// `laterOnTie`, the later) one.
double nearest(const std::vector<double>& times, double t, bool laterOnTie) {
    // The list must not be empty. The strict comparison below keeps the earlier of two equally
    // near times, and equality of the distances is meaningful because the tied times are binary
    // fractions.
    double best = times.front();
    for (double x : times) {
        const double d = std::abs(x - t), b = std::abs(best - t);
        if (d < b || (d == b && laterOnTie && x > best))
            best = x;
    }
    return best;
}

// The first of `steps` at or after t; NaN when none.
double firstAtOrAfter(const std::vector<double>& steps, double t) {
    // Expects ascending times, since the first match is taken. The NaN result compares false with
    // everything, so callers have to test for it with isnan.
    for (double s : steps) {
        if (s >= t)
            return s;
    }
    return std::nan("");
}

// One line per synchronised sample, for comparing runs.
std::string describe(const odometry::SyncedSample& s,
                     const std::vector<slam::ExternalPoseSample>& poses) {
    std::ostringstream o;
    // Seventeen significant digits reproduce a double exactly, so equal lines mean equal times and
    // not merely close ones.
    o.precision(17);
    o << s.imu.time << " acc " << s.imu.accelerometerTime;
    if (s.frames)
        o << " frame " << s.frames->frameNumber << "@" << s.frames->time;
    if (s.hasMagnetometer)
        o << " mag " << s.magnetometer.time;
    if (s.hasAltitude)
        o << " alt " << s.altitude.time << "=" << s.altitude.altitude;
    if (s.hasSpeed)
        o << " speed " << s.speed.time;
    if (s.hasVelocity)
        o << " vel " << s.velocity.time;
    if (s.hasGnss)
        o << " gnss " << s.gnss.time;
    if (s.hasVps)
        o << " vps " << s.vps.time;
    for (const auto& lidar : s.lidar)
        o << " lidar " << lidar->time;
    for (const auto& pose : poses)
        o << " pose " << pose.time;
    return o.str();
}

// The entries of samples, poses and lines with the same index belong to the same back end step.
struct StreamRun {
    std::vector<odometry::SyncedSample> samples;
    std::vector<std::vector<slam::ExternalPoseSample>> poses;
    std::vector<std::string> lines;
    std::vector<Output> outputs;
};

// Replays the stream into a new Control and returns what was logged. The expected sample count
// matters with the worker alone; without it the samples have been processed by the time the last
// push returns, and the caller passes 0.
StreamRun runStream(const Stream& stream, bool vioThread, std::size_t expectedSamples) {
    auto p = parameters(vioThread);
    // Steps before the first frame are trimmed by count, which depends on
    // how far the worker got; keep them all so that both modes agree.
    p.odometry.imuSamplesBeforeFirstFrame = -1;
    // Input comes much faster than real time: with the worker, frame input
    // waits for room instead of thinning the queue.
    p.odometry.blockingReplay = true;
    StreamRun run;
    {
        Engine engine(p);
        for (const Event& e : stream.events)
            e.push(*engine.control);
        // The worker lags behind the pushes, so destroying Control straight away could cut off
        // samples still in the queue.
        if (vioThread) {
            EXPECT_TRUE(engine.log->waitForSamples(expectedSamples));
        }
        // Control goes before the log is copied, so no step can be added between copying the
        // samples, the poses and the outputs.
        engine.control.reset();
        std::lock_guard<std::mutex> lock(engine.log->mutex);
        run.samples = engine.log->samples;
        run.poses = engine.log->poses;
        run.outputs = engine.outputs.taken();
    }
    for (std::size_t i = 0; i < run.samples.size(); ++i)
        run.lines.push_back(describe(run.samples[i], run.poses[i]));
    return run;
}

TEST(Control, JitteredSensorStreamGivesOneOrderedSamplePerImuSampleInBothModes) {
    const Stream stream = makeStream(7);
    // The inline run is checked against expectations worked out by brute force from the stream's
    // times. The threaded run at the end is then compared with the inline run alone.
    const StreamRun inlineRun = runStream(stream, false, 0);
    const auto& samples = inlineRun.samples;
    // Up to the last frame at 3.0 there are 385 gyroscope times. The bound makes sure that the
    // loops below have a long run to look at.
    ASSERT_GT(samples.size(), 300u);

    // One sample per gyroscope sample from the first on, strictly in time
    // order, each with the nearest accelerometer sample (earlier on a tie).
    std::vector<double> steps;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& imu = samples[i].imu;
        // Comparing by index shows in one go that no gyroscope sample was dropped, doubled or
        // swapped.
        EXPECT_EQ(imu.time, stream.gyro[i]);
        EXPECT_EQ(imu.accelerometerTime, nearest(stream.acc, imu.time, false)) << imu.time;
        EXPECT_EQ(imu.angularRate.x(), imu.time);
        EXPECT_EQ(imu.acceleration.x(), imu.accelerometerTime);
        steps.push_back(imu.time);
    }
    // Processing stops after the last frame: nothing waits for it.
    EXPECT_GE(steps.back(), stream.frames.back());

    std::vector<double> frameSteps;
    std::map<double, int> frameAt;
    std::map<double, double> expectedFrameAt;
    // Keys are step times and values are frame times. Frames are about eight steps apart, so two
    // of them never share a key. Frame 1 at 8.5/128 is a tie and goes to the later step, 9/128,
    // unlike the accelerometer and the magnetometer.
    for (std::size_t j = 0; j < stream.frames.size(); ++j)
        expectedFrameAt[nearest(steps, stream.frames[j], true)] = stream.frames[j];
    int ties = 0;
    for (std::size_t j = 0; j < stream.frames.size(); ++j) {
        const double f = stream.frames[j];
        // A frame is a tie when the two tie rules pick different steps. That holds for 16 of the
        // 48 frames, and the check below fails if a changed stream no longer exercises the rule.
        ties += nearest(steps, f, true) != nearest(steps, f, false) ? 1 : 0;
    }
    EXPECT_GT(ties, 10);

    // Holds pointers into the samples of inlineRun, which must stay unchanged as long as the map
    // is in use.
    std::map<double, const odometry::SyncedSample*> byTime;
    for (const auto& s : samples) {
        byTime[s.imu.time] = &s;
        if (s.frames) {
            frameSteps.push_back(s.imu.time);
            EXPECT_EQ(expectedFrameAt.count(s.imu.time), 1u) << s.imu.time;
            EXPECT_EQ(s.frames->time, expectedFrameAt[s.imu.time]);
        }
    }
    // Together with the checks in the loop this shows that each frame was attached exactly once:
    // the steps differ, each one expects its own frame, and the counts agree.
    EXPECT_EQ(frameSteps.size(), stream.frames.size());

    // Where each sample of the other kinds must be found: (step time, sample time).
    const auto attachedTimes =
        [&](std::function<bool(const odometry::SyncedSample&, double&)> get) {
            std::vector<std::pair<double, double>> pairs;
            for (const auto& s : samples) {
                double t = 0;
                // `t` is filled in even when the sample is absent, so it counts only if get
                // returns true.
                if (get(s, t))
                    pairs.emplace_back(s.imu.time, t);
            }
            return pairs;
        };
    const auto expectedPairs = [&](const std::vector<double>& times,
                                   std::function<double(double)> stepOf) {
        std::vector<std::pair<double, double>> pairs;
        for (double t : times) {
            const double step = stepOf(t);
            // Samples without a matching step, or with one after the last processed step, are not
            // expected to turn up.
            if (!std::isnan(step) && step <= steps.back())
                pairs.emplace_back(step, t);
        }
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    };
    const auto frameStepFor = [&](double shiftedTime) {
        // First frame step whose frame time is at or after the sample time.
        for (double step : frameSteps) {
            // Compares with the frame's own time, not with the step it is attached to. Frame 1 has
            // time 0.0664 and step 0.0703, so a sample at 0.068 would wait for frame 2. The lidar
            // rule below uses the step times instead and would give it to frame 1. The map lookup
            // is valid because frameSteps holds known steps with a frame.
            if (byTime[step]->frames->time >= shiftedTime)
                return step;
        }
        return std::nan("");
    };
    struct Kind {
        const char* name;
        std::vector<std::pair<double, double>> actual, expected;
    };
    // Three kinds of rule are tested: nearest step for the magnetometer, first step at or after
    // the sample for altitude and speed, and a step with a frame for the rest. Kinds with a single
    // place per sample come more slowly than the steps they attach to, so no two of them compete
    // for one place.
    const std::vector<Kind> kinds = {
        {"magnetometer", attachedTimes([](const odometry::SyncedSample& s, double& t) {
             t = s.magnetometer.time;
             return s.hasMagnetometer;
         }),
         expectedPairs(stream.magnetometer, [&](double m) { return nearest(steps, m, false); })},
        {"altitude", attachedTimes([](const odometry::SyncedSample& s, double& t) {
             t = s.altitude.time;
             // The altitude offset parameter is 0 here.
             if (s.hasAltitude) {
                 EXPECT_EQ(s.altitude.altitude, 100.0f);
             }
             return s.hasAltitude;
         }),
         expectedPairs(stream.altitude, [&](double a) { return firstAtOrAfter(steps, a); })},
        {"speed", attachedTimes([](const odometry::SyncedSample& s, double& t) {
             t = s.speed.time;
             return s.hasSpeed;
         }),
         expectedPairs(stream.speed, [&](double a) { return firstAtOrAfter(steps, a); })},
        {"velocity", attachedTimes([](const odometry::SyncedSample& s, double& t) {
             t = s.velocity.time;
             return s.hasVelocity;
         }),
         expectedPairs(stream.velocity, frameStepFor)},
        {"gnss", attachedTimes([](const odometry::SyncedSample& s, double& t) {
             t = s.gnss.time;
             return s.hasGnss;
         }),
         expectedPairs(stream.gnss, frameStepFor)},
        {"vps", attachedTimes([](const odometry::SyncedSample& s, double& t) {
             t = s.vps.time;
             return s.hasVps;
         }),
         expectedPairs(stream.vps, frameStepFor)},
        {"lidar",
         [&] {
             std::vector<std::pair<double, double>> pairs;
             // Lidar samples and poses come as lists, so one step can contribute several pairs.
             for (const auto& s : samples) {
                 for (const auto& lidar : s.lidar)
                     pairs.emplace_back(s.imu.time, lidar->time);
             }
             return pairs;
         }(),
         expectedPairs(stream.lidar, [&](double l) { return firstAtOrAfter(frameSteps, l); })},
        {"poses",
         [&] {
             std::vector<std::pair<double, double>> pairs;
             for (std::size_t i = 0; i < samples.size(); ++i) {
                 for (const auto& pose : inlineRun.poses[i])
                     pairs.emplace_back(samples[i].imu.time, pose.time);
             }
             return pairs;
         }(),
         expectedPairs(stream.poses, frameStepFor)},
    };
    for (const Kind& kind : kinds) {
        EXPECT_EQ(kind.actual, kind.expected) << kind.name;
        // Two empty lists would also compare equal, so an input kind that never arrives has to be
        // caught separately.
        EXPECT_FALSE(kind.actual.empty()) << kind.name;
    }

    // Triggers are answered from the step after the first output on, at the
    // first step at or after them, with the trigger's time and tag.
    std::vector<std::pair<double, int>> triggerOutputs, frameOutputs;
    for (const Output& o : inlineRun.outputs) {
        if (o.tag >= 1000)
            triggerOutputs.emplace_back(o.time, o.tag);
        else
            frameOutputs.emplace_back(o.time, o.tag);
    }
    std::vector<std::pair<double, int>> expectedTriggers;
    // The index gives the expected tag. Triggers later than the last processed step have no answer
    // and are left out; the others are expected in time order.
    for (std::size_t j = 0; j < stream.triggers.size(); ++j) {
        const double t = stream.triggers[j];
        if (!std::isnan(firstAtOrAfter(steps, t)))
            expectedTriggers.emplace_back(t, 1000 + static_cast<int>(j));
    }
    EXPECT_EQ(triggerOutputs, expectedTriggers);
    // Every frame gave a delivered output (label 2) at its unshifted time.
    EXPECT_EQ(frameOutputs.size(), stream.frames.size());

    // The "vio" thread gives exactly the same result.
    const StreamRun threadedRun = runStream(stream, true, samples.size());
    EXPECT_EQ(threadedRun.lines, inlineRun.lines);
    // Stops the test on a mismatch, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(threadedRun.outputs.size(), inlineRun.outputs.size());
    for (std::size_t i = 0; i < inlineRun.outputs.size(); ++i) {
        EXPECT_EQ(threadedRun.outputs[i].time, inlineRun.outputs[i].time);
        EXPECT_EQ(threadedRun.outputs[i].tag, inlineRun.outputs[i].tag);
    }
}

// ---------------------------------------------------------------------------

TEST(Control, StickyLabelAndEmissionRule) {
    struct Case {
        const char* name;
        std::function<void(odometry::ParametersOdometry&)> set;
        // What the back end reports, one label per frame; `emitted` holds the labels that reach
        // the output callback, after the sticky rule and the filter.
        std::vector<int> reported;
        std::vector<int> emitted;
    };
    const std::vector<int> labels = {0, 1, 2, 2, 3, 3, 2, 0};
    const std::vector<Case> cases = {
        // Sticky: 0 1 2 2 3 3 2 2. Delivered while TRACKING, plus the first
        // LOST_TRACKING after label 2.
        {"defaults", [](odometry::ParametersOdometry&) {}, labels, {2, 2, 3, 2, 2}},
        {"INIT outputs",
         [](odometry::ParametersOdometry& o) { o.emitInitOutputs = true; },
         labels,
         {0, 1, 2, 2, 3, 2, 2}},
        {"LOST_TRACKING outputs",
         [](odometry::ParametersOdometry& o) { o.emitLostTrackingOutputs = true; },
         labels,
         {2, 2, 3, 3, 2, 2}},
        {"every output",
         [](odometry::ParametersOdometry& o) { o.emitAllOutputs = true; },
         labels,
         {0, 1, 2, 2, 3, 3, 2, 2}},
        {"no frame outputs",
         [](odometry::ParametersOdometry& o) { o.frameOutputs = false; },
         labels,
         {}},
        // Sticky: 2 3 1 3 2 3; the second 3 follows a 1, not a 2.
        {"lost again after tracking",
         [](odometry::ParametersOdometry&) {},
         {2, 3, 1, 3, 2, 3},
         {2, 3, 2, 3}},
    };
    for (const Case& c : cases) {
        auto p = parameters(false);
        // Rebuilds are switched off because the 3s and the long stretches without tracking in
        // these sequences could replace the back end halfway and disturb the label history under
        // test.
        p.odometry.rebuildWhenLost = false;
        p.odometry.rebuildWhenNeverTracking = false;
        p.odometry.rebuildTimeout = 1e9;
        c.set(p.odometry);
        BackEndScript script;
        script.labels = c.reported;
        Engine engine(p, script);
        std::vector<double> frames;
        for (std::size_t i = 0; i < c.reported.size(); ++i)
            frames.push_back(1.0 + 0.25 * static_cast<double>(i));
        // The IMU starts before the first frame and goes on for two steps after the last one. A
        // step is not processed until later samples have come in, so without them the last label
        // would be missing.
        engine.run(0.75, frames.back() + 0.125, 1.0 / 16, frames);
        EXPECT_EQ(engine.outputs.labels(), c.emitted) << c.name;
        for (const Output& o : engine.outputs.taken()) {
            // Frame outputs carry the unshifted frame time.
            EXPECT_EQ(o.getPosition().x(), o.time) << c.name;
        }
    }
}

TEST(Control, BackEndIsRebuiltWhenTrackingIsNotEstablishedOrLost) {
    struct Case {
        const char* name;
        // With 40 labels the last frame is at 1.0 + 39 x 0.25 = 10.75. The second rebuild at 7.5
        // starts a new wait until 10.5, so this last frame is just late enough for the third one.
        std::vector<int> labels;  // per frame, frames every 0.25 s from 1.0
        // The word keepPose appears in the two cases where the back end had been tracking before,
        // and not where it never was.
        std::vector<std::string> rebuilds;
    };
    const std::vector<Case> cases = {
        // First output at 1.0: rebuilt once back-end time exceeds 4.0, then 7.25.
        {"never tracking",
         std::vector<int>(40, 0),
         {"createFrom 4.250000", "createFrom 7.500000", "createFrom 10.750000"}},
        {"lost", {2, 2, 3, 2, 2}, {"createFrom 1.500000 keepPose"}},
        // Sticky label 2, then label 0 until the timeout from the first output.
        {"tracking stopped",
         {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {"createFrom 4.250000 keepPose"}},
    };
    for (const Case& c : cases) {
        auto p = parameters(false);
        BackEndScript script;
        script.labels = c.labels;
        Engine engine(p, script);
        std::vector<double> frames;
        for (std::size_t i = 0; i < c.labels.size(); ++i)
            frames.push_back(1.0 + 0.25 * static_cast<double>(i));
        engine.run(0.75, frames.back() + 0.125, 1.0 / 16, frames);
        std::vector<std::string> rebuilds;
        for (const std::string& e : engine.log->eventsCopy()) {
            // A test for the start of the text. The log also holds a plain "create" for the first
            // back end, which is not a rebuild and is skipped by the longer word.
            if (e.rfind("createFrom", 0) == 0)
                rebuilds.push_back(e);
        }
        EXPECT_EQ(rebuilds, c.rebuilds) << c.name;
    }
}

TEST(Control, LostOutputIsStillDeliveredWithTheRebuild) {
    auto p = parameters(false);
    BackEndScript script;
    script.labels = {2, 3, 0};
    Engine engine(p, script);
    engine.run(0.75, 1.625, 1.0 / 16, {1.0, 1.25, 1.5});
    const auto outputs = engine.outputs.taken();
    // The third frame is answered by the new back end with label 0. The earlier label 2 no longer
    // turns this into tracking, so nothing is delivered for it.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].statusLabel, 3);
    // From the old back end (index 0), before the rebuild took effect.
    EXPECT_EQ(outputs[1].getPosition().y(), 0);
    EXPECT_EQ(engine.control->statusString(), "scripted 1");
}

TEST(Control, TriggersAreAnsweredByTheBackEndOnceItHasStartedAndHasATime) {
    struct Case {
        const char* name;
        bool waitForFrames;
        double timeFrom;
        std::vector<int> answered;
    };
    const std::vector<Case> cases = {
        // Triggers wait for the first output (frame at 2.0), then leave;
        // the frame at 2.5 keeps the steps going.
        {"wait for frames", true, -1e100, {1, 2, 3}},
        // Started from the first callback; triggers released while the back end
        // has no time (before 1.5) are lost.
        {"no time yet", false, 1.5, {2, 3}},
    };
    for (const Case& c : cases) {
        auto p = parameters(false);
        p.odometry.waitForFrames = c.waitForFrames;
        p.odometry.imuSamplesBeforeFirstFrame = -1;
        BackEndScript script;
        script.timeFrom = c.timeFrom;
        script.labels = {0, 0};  // not delivered: only trigger outputs remain
        Engine engine(p, script);
        // The triggers are queued before any IMU sample, so what happens to them depends on when
        // the back end starts and has a time, not on their arrival.
        engine.control->addTrigger(1.0, 1);
        engine.control->addTrigger(1.75, 2);
        engine.control->addTrigger(2.25, 3);
        // In the first case the frame at 2.0 releases the triggers for 1.0 and 1.75, and the one
        // for 2.25 is answered on the way to 2.5. In the second case the back end has no time when
        // the one for 1.0 is released, so that one is missing.
        engine.run(0.75, 2.5, 1.0 / 16, {2.0, 2.5});
        std::vector<int> tags;
        for (const Output& o : engine.outputs.taken()) {
            tags.push_back(o.tag);
            EXPECT_EQ(o.getPosition().x(), o.time) << c.name;  // built for the trigger time
        }
        EXPECT_EQ(tags, c.answered) << c.name;
    }
}

TEST(Control, AltitudeOffsetTimeShiftAndAnomalyFilter) {
    auto p = parameters(false);
    p.odometry.altitudeOffset = 2.5f;
    p.odometry.timeShiftOffset = 0.0625;
    p.odometry.waitForFrames = false;
    p.odometry.gyroAnomalyFilter = true;
    p.odometry.gyroAnomalyThreshold = 1.0;
    BackEndScript script;
    script.timeShift = 0.0625;
    Engine engine(p, script);
    engine.control->addAltitude(1.0, 100.0f);
    for (int k = 0; k <= 32; ++k) {
        // Multiples of 1/32 are exact in binary, so the comparisons with 1.0 and 1.25 below really
        // hit a sample. The frame is added at 1.25, ahead of the step at 1.375 where it belongs
        // after the shift.
        const double t = 0.75 + k / 32.0;
        if (t == 1.25)
            engine.control->addFrames(frameSet(1.5, 9));
        // A one-sample gyroscope spike at 1.0 is removed.
        engine.control->addGyro(t, Eigen::Vector3d(t == 1.0 ? 50.0 : 0.0, 0, 0));
        engine.control->addAcc(t, Eigen::Vector3d(0, 0, kGravity));
    }
    std::lock_guard<std::mutex> lock(engine.log->mutex);
    bool sawAltitude = false, sawFrame = false;
    for (const auto& s : engine.log->samples) {
        // The spike takes its whole step with it. The altitude for 1.0 is not lost: it moves to
        // the next step, 1.03125, and keeps its own time.
        EXPECT_NE(s.imu.time, 1.0);
        EXPECT_EQ(s.imu.angularRate.x(), 0.0) << s.imu.time;
        if (s.hasAltitude) {
            sawAltitude = true;
            EXPECT_EQ(s.altitude.time, 1.0);
            EXPECT_EQ(s.altitude.altitude, 102.5f);
        }
        if (s.frames) {
            sawFrame = true;
            // Offset = estimated shift + constant = 0.125.
            EXPECT_EQ(s.imu.time, 1.375);
            EXPECT_EQ(s.frames->time, 1.375);
            EXPECT_EQ(s.frames->frameTime, 1.5);
        }
    }
    // The checks in the loop say nothing if no altitude or frame ever arrives, so both have to be
    // seen.
    EXPECT_TRUE(sawAltitude);
    EXPECT_TRUE(sawFrame);
}

// Notes the calls in order as text. The list has no lock although the worker thread may write to
// it, so it may be read only after Control has been destroyed.
class RecordingPublisher : public odometry::DebugPublisher {
public:
    void publishTrackingLabel(int label) override {
        calls.push_back("label " + std::to_string(label));
    }
    void publishPose(double time, const Eigen::Vector3d&, const Eigen::Vector4d&) override {
        calls.push_back("pose " + std::to_string(time));
    }
    void publishMotion(const Eigen::Vector3f&, const Eigen::Vector3f&) override {
        calls.push_back("motion");
    }
    std::vector<std::string> calls;
};

TEST(Control, PostedTasksRunOnTheProcessingThreadAtTheNextStep) {
    for (bool threaded : {false, true}) {
        auto p = parameters(threaded);
        p.odometry.waitForFrames = false;
        Engine engine(p);
        RecordingPublisher publisher;
        odometry::DebugAPI debugApi;
        debugApi.publisher = &publisher;
        odometry::DebugAPI* holder = &debugApi;
        engine.control->lockBiases();
        engine.control->conditionOnLastPose();
        engine.control->connectDebugAPI(&holder);
        std::string seen;
        // Blocks until the function has run, which makes it valid to capture `seen` by reference.
        // No IMU sample has been fed yet, so the wait does not depend on a step. The three tasks
        // posted before it have run by then and are in the log.
        engine.control->enqueueAndWaitVisualizationHelper(
            [&](const odometry::BackEnd& backEnd) { seen = backEnd.statusString(); });
        EXPECT_EQ(seen, "scripted 0");
        EXPECT_EQ(engine.log->eventsCopy(),
                  (std::vector<std::string>{"create", "lockBiases 0", "conditionOnLastPose 0",
                                            "connectDebugAPI 0 hook"}))
            << threaded;
        // The publisher hears the labels of frame outputs and the poses of
        // trigger outputs.
        engine.control->addTrigger(1.0, 4);
        engine.run(0.875, 1.25, 1.0 / 16, {1.125});
        // Steps 0.875 to 1.1875; the frame step has been handled in full
        // once the next one has started.
        EXPECT_TRUE(engine.log->waitForSamples(6));
        // Ends the worker before `calls` is read. It also has to happen before the end of the
        // scope: publisher and debugApi are declared after engine, so they would be destroyed
        // while Control could still use them.
        engine.control.reset();
        EXPECT_EQ(publisher.calls, (std::vector<std::string>{"pose 1.000000", "label 2"}))
            << threaded;
    }
}

TEST(Control, BackEndHasOneUserAtATimeWhileTasksRebuildsAndStatusCallsInterleave) {
    auto p = parameters(true);
    p.odometry.waitForFrames = false;
    Engine engine(p);
    // Steps give the back end a time, so that rebuilds happen.
    std::thread feeder([&] {
        // Feeds 400 samples, 6.25 s of sensor time, while this thread posts tasks and asks for the
        // status, so that steps, tasks and rebuilds meet in changing order.
        for (int k = 0; k < 400; ++k)
            engine.addRestImu(k / 64.0);
    });
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        engine.control->lockBiases();
        engine.control->conditionOnLastPose();
        EXPECT_EQ(engine.control->statusString().rfind("scripted ", 0), 0u);
        // Requests 20 rebuilds in all. Tasks posted around them may land on the old or the new
        // back end, which is why the counts below ignore the number that follows the event name.
        if (round % 10 == 0)
            engine.control->resetBackEnd(true);
    }
    feeder.join();
    // Runs after every task posted before it.
    engine.control->enqueueAndWaitVisualizationHelper([](const odometry::BackEnd&) {});
    EXPECT_EQ(engine.log->overlaps.load(), 0);
    int locks = 0, conditions = 0;
    for (const std::string& event : engine.log->eventsCopy()) {
        locks += event.rfind("lockBiases ", 0) == 0;
        conditions += event.rfind("conditionOnLastPose ", 0) == 0;
    }
    // Equal counts show that a task waiting during a rebuild was neither dropped nor run twice.
    EXPECT_EQ(locks, kRounds);
    EXPECT_EQ(conditions, kRounds);
}

TEST(Control, ImuStreamsFedFromTwoThreadsReachTheBackEndInOrder) {
    // Several rounds: an overtaking sample needs an unlucky interleaving.
    for (int round = 0; round < 16; ++round) {
        // Even rounds run inline and odd rounds with the worker, eight of each.
        const bool threaded = round % 2 == 1;
        auto p = parameters(threaded);
        p.odometry.waitForFrames = false;
        // Keep the steps that a worker running ahead would trim.
        p.odometry.imuSamplesBeforeFirstFrame = -1;
        Engine engine(p);
        constexpr int kSamples = 3000;
        const double step = 1.0 / 1024;
        // A starting gate: each thread counts itself in and spins until both are there. Without it
        // the first thread could be nearly done before the second begins, and the calls would
        // hardly overlap.
        std::atomic<int> ready{0};
        const auto feed = [&](bool gyro) {
            ++ready;
            while (ready.load() < 2) {
            }
            for (int k = 0; k < kSamples; ++k) {
                const double t = k * step;
                if (gyro)
                    engine.control->addGyro(t, Eigen::Vector3d(t, 0, 0));
                else
                    engine.control->addAcc(t, Eigen::Vector3d(t, 0, kGravity));
            }
        };
        // The capture covers the whole process and cannot be nested, so it has to be ended in
        // every round before the next one starts it again.
        testing::internal::CaptureStderr();
        std::thread gyroThread(feed, true);
        std::thread accThread(feed, false);
        gyroThread.join();
        accThread.join();
        // The last few samples wait for later ones in the merger and the
        // synchroniser.
        const std::size_t expected = kSamples - 4;
        if (threaded) {
            EXPECT_TRUE(engine.log->waitForSamples(expected));
        }
        // Comes before the capture is read, so that a warning written by the worker at the very
        // end is included.
        engine.control.reset();
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(warnings.find("Unordered"), std::string::npos) << warnings;
        std::lock_guard<std::mutex> lock(engine.log->mutex);
        const auto& samples = engine.log->samples;
        EXPECT_GE(samples.size(), expected) << threaded;
        // The step is a power of two, so i * step is exact and equality can be asked for. A
        // swapped or missing sample shifts the index, and the assertion stops at the first one
        // instead of reporting thousands.
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(samples[i].imu.time, static_cast<double>(i) * step) << threaded;
    }
}

TEST(Control, NullLidarSampleIsRefusedAtInput) {
    Engine engine(parameters(false));
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { engine.control->addLidar(nullptr); }),
              "Tavirel error: A lidar input needs a lidar sample.");
    // Processing goes on, the frame step without lidar.
    engine.run(0.875, 1.25, 1.0 / 16, {1.0});
    std::lock_guard<std::mutex> lock(engine.log->mutex);
    // The steps are 0.875, 0.9375 and 1.0, so index 2 is the step of the frame at 1.0. The size
    // check has to stop the test before that index is used.
    ASSERT_GE(engine.log->samples.size(), 3u);
    EXPECT_TRUE(engine.log->samples[2].frames != nullptr);
    EXPECT_TRUE(engine.log->samples[2].lidar.empty());
}

TEST(Control, FrontEndAnswersTriggersByDeadReckoningOnCallersThread) {
    auto p = parameters(false);
    p.odometry.useOutputFrontEnd = true;
    BackEndScript script;
    script.velocity = Eigen::Vector3d(2, 0, 0);
    Engine engine(p, script);
    const double step = 1.0 / 64;
    engine.run(0.75, 1.0, step, {1.0});
    // The frame's output is the base only once an IMU sample after it arrives.
    EXPECT_TRUE(engine.outputs.taken().empty());
    // Added after the first run, so it lies ahead of the samples fed so far. The next run stops
    // one step short of 1.25, which shows that the trigger is not answered early: the frame's
    // output is still the only one.
    engine.control->addTrigger(1.25, 42);
    engine.run(1.0 + step, 1.25 - step, step, {});
    ASSERT_EQ(engine.outputs.taken().size(), 1u);
    EXPECT_EQ(engine.outputs.taken()[0].tag, 0);  // the frame trigger: frame number 0
    EXPECT_EQ(engine.outputs.taken()[0].time, 1.0);
    engine.addRestImu(1.25);
    const auto outputs = engine.outputs.taken();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].tag, 42);
    EXPECT_EQ(outputs[1].time, 1.25);
    // Base at 1.0, x = 1.0 (the frame time), moving at 2 m/s for 0.25 s.
    EXPECT_NEAR(outputs[1].getPosition().x(), 1.0 + 2 * 0.25, 1e-12);
    // Samples at rest add no acceleration, so the scripted velocity comes through unchanged and
    // the position above grows linearly to 1.5.
    EXPECT_EQ(outputs[1].getVelocity(), Eigen::Vector3d(2, 0, 0));
}

TEST(Control, FrontEndGivesAnOutputAtEveryImuSampleWhenAsked) {
    auto p = parameters(false);
    p.odometry.useOutputFrontEnd = true;
    p.odometry.imuRateOutputs = true;
    // Leaves the outputs at the IMU samples alone; the previous test shows that a frame would
    // otherwise add an output of its own, tagged with its number.
    p.odometry.frameOutputs = false;
    Engine engine(p);
    const double step = 1.0 / 64;
    engine.run(0.75, 1.5, step, {1.0});
    std::vector<double> times;
    for (const Output& o : engine.outputs.taken()) {
        // These outputs answer neither a frame nor a trigger of the caller, and the tag -1 marks
        // them.
        EXPECT_EQ(o.tag, -1);
        times.push_back(o.time);
    }
    // From the base time on: earlier triggers went with the first base.
    EXPECT_EQ(times, grid(1.0, 1.5, step));
}

TEST(Control, ErrorOnTheVioThreadReachesTheNextInputCall) {
    auto p = parameters(true);
    p.odometry.waitForFrames = false;
    BackEndScript script;
    script.failAt = 1.0;
    Engine engine(p, script);
    engine.run(0.75, 1.25, 1.0 / 16, {});
    // The failure happens on the worker at an unknown moment, so the input call is repeated until
    // it throws. The message shows that the back end's own exception arrives here and not a
    // general one.
    const auto failed = [&] {
        try {
            engine.control->addMagnetometer(2.0, Eigen::Vector3d::Zero());
            return false;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "scripted failure");
            return true;
        }
    };
    ASSERT_TRUE(pipeline_test::waitUntil(failed));
    // The error stays after it has been reported once: other inputs, with times later than the
    // failure, are refused as well.
    EXPECT_THROW(engine.control->addFrames(frameSet(3.0, 1)), std::runtime_error);
    EXPECT_THROW(engine.control->addTrigger(3.0, 1), std::runtime_error);
    EXPECT_THROW(engine.control->addAcc(3.0, Eigen::Vector3d::Zero()), std::runtime_error);
}

TEST(Control, ParametersThatWouldHangOrDivideByZeroAreRefused) {
    struct Case {
        const char* name;
        std::function<void(odometry::ParametersOdometry&)> set;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"frame queue", [](odometry::ParametersOdometry& o) { o.frameQueueSize = 0; },
         "Tavirel error: frameQueueSize must be at least 1."},
        {"merger queue", [](odometry::ParametersOdometry& o) { o.imuMergerMinLeaderQueue = 0; },
         "Tavirel error: imuMergerMinLeaderQueue must be at least 1."},
        {"gyroscope window",
         [](odometry::ParametersOdometry& o) {
             o.gyroAnomalyFilter = true;
             o.gyroAnomalyWindow = 0;
         },
         "Tavirel error: An IMU anomaly filter window must be at least 1, got 0."},
        {"accelerometer window",
         [](odometry::ParametersOdometry& o) {
             o.accAnomalyFilter = true;
             // Fits a 32-bit unsigned number but is above 2147483647, the largest 32-bit signed
             // one.
             o.accAnomalyWindow = 4000000000u;
         },
         "Tavirel error: accAnomalyWindow is too large: 4000000000."},
        {"smoothing divisor",
         [](odometry::ParametersOdometry& o) {
             o.useOutputFrontEnd = true;
             o.smoothCorrections = true;
             o.correctionSmoothingDivisor = 0;
         },
         "Tavirel error: correctionSmoothingDivisor must not be 0 with smoothCorrections."},
    };
    for (const Case& c : cases) {
        // Both modes are tried, so a refusal has to come from creation itself and not from a later
        // error on the worker.
        for (bool threaded : {false, true}) {
            auto p = parameters(threaded);
            c.set(p.odometry);
            try {
                Engine engine(p);
                // Reached if the constructor accepts the parameters. An exception of a type other
                // than runtime_error is not caught here and fails the test too.
                ADD_FAILURE() << c.name;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message) << c.name;
            }
        }
    }
    auto p = parameters(false);
    // A missing output function is refused even with valid parameters; here the type of the error
    // is checked and not its text.
    EXPECT_THROW(Control::create(p, nullptr, nullptr,
                                 pipeline_test::scriptedFactory(std::make_shared<BackEndLog>(),
                                                                BackEndScript())),
                 std::runtime_error);
}

}  // namespace
