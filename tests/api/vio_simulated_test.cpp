// Simulated sequences fed through the public engine interface: IMU samples by
// addGyro/addAcc and frames by every image input and pixel form. Either the
// filter back end runs over simulated tracks (the tracker double reads the
// simulator's truth by frame number, so the pixels themselves are blank), or
// the engine's own back end and image tracker run on the simulator's rendered
// images. Outputs arrive by callback or by polling and follow the simulator's
// truth.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "api/builder_data.hpp"
#include "odometry/pipeline/session.hpp"
#include "tavirel/vio.hpp"
#include "tests/api/engine_fixtures.hpp"
#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tests/support/expect_error.hpp"
#include "tools/sim/camera_effects.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim_tracks/simulated_tracker_control.hpp"
#include "util/error.hpp"

namespace {

using tavirel::ColorFormat;
using tavirel::Vio;

enum class Feed { Mono, Stereo, FrameSet };

struct FeedCase {
    const char* name;
    Feed feed;
    ColorFormat format;
    int channels;
    int padding;  // bytes after each row (frame sets only)
    bool polled;
};

// The engine's configuration text with the IMU noise of the sequence, as a
// user would take it from the datasheet, and every output delivered.
std::string configuration(const sim::SequenceConfig& config, bool polled, bool blank = true,
                          bool optimisation = false) {
    const odometry::Parameters p = session_test::sessionParameters(config);
    const odometry::ParametersOdometry& o = p.odometry;
    std::ostringstream yaml;
    yaml.precision(17);
    yaml << "useStereo: " << (config.cameras.size() > 1 ? "true" : "false") << "\n"
         << "vioThread: false\nemitInitOutputs: true\nemitLostTrackingOutputs: true\n";
    // Blank pixels are the same in every frame set: the tracks come from the
    // simulator, so repeated pictures are not repeated frames.
    if (blank)
        yaml << "duplicateFrameCheck: false\n";
    yaml << "gravityMagnitude: " << o.gravityMagnitude << "\n"
         << "accelerometerNoiseStd: " << o.accelerometerNoiseStd << "\n"
         << "gyroscopeNoiseStd: " << o.gyroscopeNoiseStd << "\n"
         << "accelerometerBiasRandomWalkStd: " << o.accelerometerBiasRandomWalkStd << "\n"
         << "gyroscopeBiasRandomWalkStd: " << o.gyroscopeBiasRandomWalkStd << "\n"
         << "initialGyroscopeBiasStd: " << o.initialGyroscopeBiasStd << "\n"
         << "initialAccelerometerBiasStd: " << o.initialAccelerometerBiasStd << "\n";
    if (polled)
        yaml << "pollVioOutputs: true\n";
    if (optimisation)
        yaml << "aftVio: true\n";
    return yaml.str();
}

// Outputs as the session evaluation reads them.
sim_tracks::RunOutput runOutput(const tavirel::VioOutput& out) {
    sim_tracks::RunOutput r;
    r.time = out.pose.time;
    r.position = Eigen::Vector3d(out.pose.position.x, out.pose.position.y, out.pose.position.z);
    const tavirel::Quaternion& q = out.pose.orientation;
    r.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z);
    r.label = out.status == tavirel::TrackingStatus::TRACKING        ? session_test::kLabelTracking
              : out.status == tavirel::TrackingStatus::LOST_TRACKING ? session_test::kLabelLost
                                                                     : 0;
    return r;
}

using RenderedImages = std::vector<std::vector<cv::Mat>>;

// Every frame of the sequence, each camera as rendered.
RenderedImages renderAll(const sim::Sequence& sequence) {
    RenderedImages images(static_cast<std::size_t>(sequence.frameCount()));
    for (int frame = 0; frame < sequence.frameCount(); ++frame)
        for (std::size_t c = 0; c < sequence.config().cameras.size(); ++c)
            images[static_cast<std::size_t>(frame)].push_back(
                sequence.render(frame, static_cast<int>(c)).image);
    return images;
}

class SimulatedFeeder {
public:
    // `rendered` (by frame, then camera; null for none): the pictures each
    // frame carries, in the case's pixel form; otherwise blank pixels.
    SimulatedFeeder(const sim::Sequence& sequence, const FeedCase& c,
                    const RenderedImages* rendered = nullptr)
        : sequence(sequence), c(c), rendered(rendered) {
        const sim::CameraConfig& camera = sequence.config().cameras[0];
        width = camera.model.width;
        height = camera.model.height;
        stride = width * c.channels + c.padding;
        pixels.assign(c.feed == Feed::Mono ? 1 : 2,
                      std::vector<std::uint8_t>(static_cast<std::size_t>(stride * height), 128));
    }

    // Every IMU sample, and each frame once the IMU has reached its capture
    // time, both clocks shifted by `clockShift` (of the true time);
    // `afterSample` runs after each IMU sample with its true time.
    void run(Vio& vio, const std::function<void(double)>& afterSample,
             const std::function<double(double)>& clockShift = {}) {
        const std::vector<sim::ImuSample>& imu = sequence.imuSamples();
        const auto shift = [&](double t) { return clockShift ? clockShift(t) : 0.0; };
        int frame = 0;
        for (const sim::ImuSample& s : imu) {
            while (frame < sequence.frameCount() && sequence.captureTime(frame) <= s.time) {
                const double capture = sequence.captureTime(frame);
                feedFrame(vio, frame, capture + sequence.config().timeOffset + shift(capture));
                ++frame;
            }
            const double t = s.time + shift(s.time);
            vio.addGyro(t, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio.addAcc(t, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
            afterSample(s.time);
        }
    }

    int width = 0;
    int height = 0;

private:
    // The rendered image of one camera in the case's pixel form, rows
    // `stride` bytes apart.
    void convert(int frame, std::size_t camera) {
        cv::Mat image = util::at(util::at(*rendered, static_cast<std::size_t>(frame)), camera);
        if (image.channels() == 1)
            cv::cvtColor(image, image, cv::COLOR_GRAY2RGB);
        switch (c.format) {
            case ColorFormat::GRAY:
                cv::cvtColor(image, image, cv::COLOR_RGB2GRAY);
                break;
            case ColorFormat::BGR:
                cv::cvtColor(image, image, cv::COLOR_RGB2BGR);
                break;
            case ColorFormat::RGBA:
                cv::cvtColor(image, image, cv::COLOR_RGB2RGBA);
                break;
            default:
                break;
        }
        ASSERT_EQ(image.channels(), c.channels);
        std::vector<std::uint8_t>& out = pixels[camera];
        const std::size_t row = static_cast<std::size_t>(width * c.channels);
        for (int y = 0; y < height; ++y)
            std::memcpy(out.data() + static_cast<std::size_t>(y * stride), image.ptr(y), row);
    }

    void feedFrame(Vio& vio, int frame, double time) {
        if (rendered) {
            for (std::size_t camera = 0; camera < pixels.size(); ++camera)
                convert(frame, camera);
        }
        const std::uint8_t* data = pixels[0].data();
        const std::uint8_t* second = pixels.back().data();
        switch (c.feed) {
            case Feed::Mono:
                vio.addFrameMono(time, width, height, data, c.format, frame);
                break;
            case Feed::Stereo:
                vio.addFrameStereo(time, width, height, data, second, c.format, frame);
                break;
            case Feed::FrameSet: {
                tavirel::InputFrame entries[2];
                for (std::size_t i = 0; i < 2; ++i) {
                    tavirel::InputFrame& e = entries[i];
                    e.data = pixels[std::min(i, pixels.size() - 1)].data();
                    e.width = width;
                    e.height = height;
                    e.stride = stride;
                    e.colorFormat = c.format;
                }
                const tavirel::InputFrameSet input{entries, sequence.config().cameras.size(), time,
                                                   frame};
                vio.addFrameSet(&input);
                break;
            }
        }
    }

    const sim::Sequence& sequence;
    FeedCase c;
    const RenderedImages* rendered;
    int stride = 0;
    std::vector<std::vector<std::uint8_t>> pixels;  // per camera
};

// The sequence through an engine with the cameras of `rig`, fed as the case
// says; its outputs, taken by callback or by polling. With `rendered` images
// the engine's own back end and image tracker run on them; otherwise the
// filter back end over simulated tracks. With `optimisation` the engine's
// odometry runs on the optimisation path.
sim_tracks::RunResult runThroughEngine(const sim::Sequence& sequence,
                                       const sim::SequenceConfig& rig, const FeedCase& c,
                                       const RenderedImages* rendered = nullptr,
                                       bool optimisation = false) {
    Vio::Builder builder =
        Vio::builder()
            .setCalibrationJSON(sim::calibrationJson(rig))
            .setConfigurationYAML(configuration(rig, c.polled, !rendered, optimisation));
    if (!rendered)
        api::builderData(builder).backEndFactory = odometry::sessionFactory(
            sim_tracks::simulatedTrackerFactory(sequence, session_test::trackerConfig(rig)));
    std::unique_ptr<Vio> vio = builder.build();

    sim_tracks::RunResult run;
    std::mutex mutex;
    if (!c.polled) {
        vio->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput> out) {
            std::lock_guard<std::mutex> lock(mutex);
            run.outputs.push_back(runOutput(*out));
        });
    }
    api::PollingAPI& polling = dynamic_cast<api::PollingAPI&>(*vio);
    SimulatedFeeder(sequence, c, rendered).run(*vio, [&](double) {
        while (c.polled && polling.hasOutput())
            run.outputs.push_back(runOutput(*polling.getOutput()));
    });
    vio.reset();
    std::lock_guard<std::mutex> lock(mutex);
    return run;
}

const FeedCase kFeedCases[] = {
    {"mono grey, callback", Feed::Mono, ColorFormat::GRAY, 1, 0, false},
    {"mono BGR, polled", Feed::Mono, ColorFormat::BGR, 3, 0, true},
    {"stereo RGB, callback", Feed::Stereo, ColorFormat::RGB, 3, 0, false},
    {"stereo frame set RGBA strided, polled", Feed::FrameSet, ColorFormat::RGBA, 4, 12, true},
};

TEST(VioSimulated, OutputsFollowTheTruthForEveryFrameInput) {
    for (const FeedCase& c : kFeedCases) {
        SCOPED_TRACE(c.name);
        const bool stereo = c.feed != Feed::Mono;
        const sim::SequenceConfig config =
            session_test::shortSequence(stereo, sim::TrajectoryKind::Walking, 1);
        const auto sequence = sim::createSequence(config);
        const sim_tracks::RunResult run = runThroughEngine(*sequence, config, c);
        ASSERT_GT(run.outputs.size(), static_cast<std::size_t>(sequence->frameCount() / 2));
        const session_test::Errors e = session_test::evaluate(run, *sequence);
        ASSERT_GE(e.firstTrackingTime, 0);
        EXPECT_LT(e.firstTrackingTime, 2.0);
        EXPECT_EQ(e.lost, 0);
        EXPECT_TRUE(e.finite);
        EXPECT_LT(e.maxTrackingError, stereo ? 0.05 : 0.4);
    }
}

// The engine as a host gets it (its own back end and image tracker) on the
// simulator's rendered images (with camera effects), 1 s at rest and then
// walking, in every frame input and pixel form: it reaches TRACKING during
// the rest and follows the truth, with outputs by callback and by polling.
// One stereo sequence is rendered once; the mono engines get its first
// camera. The filter path and then the optimisation path run on the same
// images; the optimisation path's worst error stays within twice the
// filter path's bound.
TEST(VioSimulated, RenderedImagesThroughTheEnginesOwnTracker) {
    sim::SequenceConfig stereoRig =
        session_test::shortSequence(true, sim::TrajectoryKind::Walking, 2);
    stereoRig.trajectory.duration = 2.2;
    stereoRig.trajectory.stationaryPeriods = {{0.0, 1.0}};
    stereoRig.features.outlierTracks = 0;
    // Sensor noise and the rest: a still camera's pictures differ from frame
    // to frame, as a real one's do.
    stereoRig.effects = sim::realisticCameraEffects(2);
    sim::SequenceConfig monoRig = stereoRig;
    monoRig.cameras.resize(1);
    const auto sequence = sim::createSequence(stereoRig);
    const RenderedImages images = renderAll(*sequence);
    for (const bool optimisation : {false, true}) {
        const char* const path = optimisation ? "optimisation path" : "filter path";
        const double factor = optimisation ? 2.0 : 1.0;
        for (const FeedCase& c : kFeedCases) {
            SCOPED_TRACE(std::string(path) + ", " + c.name);
            const bool stereo = c.feed != Feed::Mono;
            const sim_tracks::RunResult run =
                runThroughEngine(*sequence, stereo ? stereoRig : monoRig, c, &images, optimisation);
            ASSERT_GT(run.outputs.size(), static_cast<std::size_t>(sequence->frameCount() / 2));
            const session_test::Errors e = session_test::evaluate(run, *sequence);
            std::printf(
                "%s, %s: first TRACKING %.2f s after the first frame, worst error %.3f m, "
                "RMS %.3f m\n",
                path, c.name, e.firstTrackingTime, e.maxTrackingError, e.rmse);
            ASSERT_GE(e.firstTrackingTime, 0);
            EXPECT_LT(e.firstTrackingTime, 1.0);
            EXPECT_GT(e.trackingShare, 0.9);
            EXPECT_EQ(e.lost, 0);
            EXPECT_TRUE(e.finite);
            EXPECT_LT(e.maxTrackingError, factor * (stereo ? 0.1 : 0.3));
        }
    }
}

// Bad input in the middle of a run: each is refused with an error or warned
// about, and the engine keeps producing outputs; after a 100 s jump of both
// clocks the odometry restarts and tracks again.
TEST(VioSimulated, BadInputNeverStopsTheEngine) {
    const sim::SequenceConfig config =
        session_test::shortSequence(true, sim::TrajectoryKind::Walking, 7);
    const auto sequence = sim::createSequence(config);
    Vio::Builder builder = Vio::builder()
                               .setCalibrationJSON(sim::calibrationJson(config))
                               .setConfigurationYAML(configuration(config, false));
    api::builderData(builder).backEndFactory = odometry::sessionFactory(
        sim_tracks::simulatedTrackerFactory(*sequence, session_test::trackerConfig(config)));
    std::unique_ptr<Vio> vio = builder.build();
    // Outputs arrive on the engine's own thread; they are read once it is gone.
    std::mutex outputsMutex;
    std::vector<tavirel::Pose> poses;
    std::vector<tavirel::TrackingStatus> statuses;
    vio->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput> out) {
        std::lock_guard<std::mutex> lock(outputsMutex);
        poses.push_back(out->pose);
        statuses.push_back(out->status);
    });

    const double nan = std::nan("");
    const FeedCase feed{"stereo", Feed::Stereo, ColorFormat::GRAY, 1, 0, false};
    SimulatedFeeder feeder(*sequence, feed);
    const int w = feeder.width;
    const int h = feeder.height;
    const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h * 3), 100);
    struct Injection {
        double at;  // true time
        const char* what;
        std::function<void(double)> input;  // given the fed time
        std::string message;                // error text, or the start of a warning
        bool warning;
    };
    const std::vector<Injection> injections = {
        {2.5, "NaN gyroscope",
         [&](double t) {
             vio->addGyro(t, {nan, 0, 0});
         },
         "Tavirel error: Got non-finite floating point input `nan` (addGyro).", false},
        {2.6, "1e30 accelerometer",
         [&](double t) {
             vio->addAcc(t, {0, 0, 1e30});
         },
         "Tavirel error: Got unexpectedly large floating point input "
         "`1000000000000000019884624838656.000000` (addAcc).",
         false},
        {2.7, "NaN frame time",
         [&](double) {
             vio->addFrameStereo(nan, w, h, pixels.data(), pixels.data(), ColorFormat::GRAY, 1);
         },
         "Tavirel error: Got non-finite floating point input `nan` (addFrame* timestamp).", false},
        {2.8, "IMU time going backwards",
         [&](double t) {
             vio->addGyro(t - 1.0, {0, 0, 0});
             vio->addAcc(t - 1.0, {0, 0, 9.8});
         },
         "Tavirel WARN: Duplicate or unordered IMU timestamps", true},
        {2.9, "frame time going backwards",
         [&](double t) {
             vio->addFrameStereo(t - 1.0, w, h, pixels.data(), pixels.data(), ColorFormat::GRAY, 2);
         },
         "Tavirel WARN: Duplicate or unordered frame timestamps", true},
        {3.0, "frame of the wrong size",
         [&](double t) {
             vio->addFrameStereo(t, w / 2, h, pixels.data(), pixels.data(), ColorFormat::GRAY, 3);
         },
         "Tavirel error: Frame of camera 0 has " + std::to_string(w / 2) + " x " +
             std::to_string(h) + " pixels of 1 channels, but the camera's frames have " +
             std::to_string(w) + " x " + std::to_string(h) +
             " pixels of 1 channels; the frame is dropped.",
         false},
        {3.1, "frame of the wrong channel count",
         [&](double t) {
             vio->addFrameStereo(t, w, h, pixels.data(), pixels.data(), ColorFormat::RGB, 4);
         },
         "Tavirel error: Frame of camera 0 has " + std::to_string(w) + " x " + std::to_string(h) +
             " pixels of 3 channels, but the camera's frames have " + std::to_string(w) + " x " +
             std::to_string(h) + " pixels of 1 channels; the frame is dropped.",
         false},
    };
    const double jumpAt = 3.5;
    const auto shift = [&](double t) { return t > jumpAt ? 100.0 : 0.0; };
    std::size_t next = 0;
    std::string warnings;
    testing::internal::CaptureStderr();
    feeder.run(
        *vio,
        [&](double t) {
            if (next >= injections.size() || t < injections[next].at)
                return;
            const Injection& injection = injections[next++];
            const std::string error = test_support::messageOf([&] { injection.input(t); });
            if (injection.warning) {
                EXPECT_EQ(error, "<no error>") << injection.what;
            } else {
                EXPECT_EQ(error, injection.message) << injection.what;
            }
        },
        shift);
    vio.reset();
    warnings = testing::internal::GetCapturedStderr();

    ASSERT_EQ(next, injections.size());
    for (std::size_t i = 0; i < injections.size(); ++i) {
        // Outputs keep coming after every bad input: some output is of a frame
        // fed after it and before the next one (whenever the engine's thread
        // delivered it).
        const double from = injections[i].at;
        const double until = i + 1 < injections.size() ? injections[i + 1].at : jumpAt;
        const auto after = std::count_if(poses.begin(), poses.end(), [&](const tavirel::Pose& p) {
            return p.time >= from && p.time < until;
        });
        EXPECT_GT(after, 0) << injections[i].what;
        if (injections[i].warning) {
            EXPECT_NE(warnings.find(injections[i].message), std::string::npos)
                << injections[i].what;
        }
    }
    EXPECT_NE(warnings.find("Odometry restarts: IMU gap"), std::string::npos);
    bool trackingBeforeJump = false;
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const tavirel::Vector3d& p = poses[i].position;
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        if (poses[i].time < jumpAt && statuses[i] == tavirel::TrackingStatus::TRACKING)
            trackingBeforeJump = true;
    }
    EXPECT_TRUE(trackingBeforeJump);
    ASSERT_FALSE(poses.empty());
    EXPECT_GT(poses.back().time, 100.0 + jumpAt);
    EXPECT_EQ(statuses.back(), tavirel::TrackingStatus::TRACKING);
}

}  // namespace
