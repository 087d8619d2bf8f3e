// Each camera effect measured in the rendered images: noise variance against
// the signal, blur length against the image motion, vignetting, clipping,
// flicker, the gain ratio between the cameras of a rig, auto-exposure and the
// dropped frames.

#include "tools/sim/camera_effects.hpp"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tools/sim/renderer.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/sequence.hpp"

namespace {

using sim::CameraModelKind;

// A pinhole camera without distortion, so that the geometry below is exact.
sim::CameraConfig plainCamera(int width, int height) {
    sim::CameraConfig camera;
    camera.model = sim::makeCameraModel(CameraModelKind::Pinhole, width, height, 0.6 * width,
                                        0.6 * width, 0.5 * (width - 1), 0.5 * (height - 1));
    camera.imuToCamera.linear() = sim::forwardCameraRotation();
    return camera;
}

sim::SceneConfig flatRoom(double level) {
    sim::SceneConfig sc;
    sc.flatTextures = true;
    sc.flatLevel = level;
    sc.boxes = {};
    return sc;
}

const Eigen::Isometry3d kFacingWall(Eigen::Translation3d(0.0, 0.0, 1.5));

// The camera facing the +x wall of a flat room of `level`.
cv::Mat renderFlat(const sim::CameraConfig& camera, double level,
                   const sim::RenderOptions& options) {
    const auto scene = sim::createScene(flatRoom(level));
    return sim::createRenderer(*scene, camera)->renderAt(kFacingWall, options).image;
}

double variance(const cv::Mat& image) {
    cv::Scalar mean, std;
    cv::meanStdDev(image, mean, std);
    return std[0] * std[0];
}

// Variance = shot noise x signal + read noise^2 (+ the extra Gaussian noise
// and the 1/12 of rounding), on flat images of two signal levels.
TEST(CameraEffects, NoiseVarianceFollowsSignalShotAndReadNoise) {
    struct Case {
        std::string name;
        double level, gain, shotNoise, readNoise, extraNoise;
    };
    const Case cases[] = {
        {"read noise only", 100.0, 1.0, 0.0, 2.0, 0.0},
        {"shot noise, dark", 40.0, 1.0, 0.2, 0.0, 0.0},
        {"shot noise, bright", 160.0, 1.0, 0.2, 0.0, 0.0},
        {"shot and read noise with gain", 80.0, 1.5, 0.1, 1.2, 0.0},
        {"plus extra Gaussian noise", 80.0, 1.0, 0.1, 1.2, 2.0},
    };
    const sim::CameraConfig camera = plainCamera(200, 150);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RenderOptions options;
        options.sensor.gain = c.gain;
        options.sensor.shotNoise = c.shotNoise;
        options.sensor.readNoise = c.readNoise;
        options.noiseStd = c.extraNoise;
        const cv::Mat image = renderFlat(camera, c.level, options);
        const double signal = c.gain * c.level;
        const double expected = c.shotNoise * signal + c.readNoise * c.readNoise +
                                c.extraNoise * c.extraNoise + 1.0 / 12.0;
        EXPECT_NEAR(variance(image) / expected, 1.0, 0.05);  // 30000 pixels: about 1 % spread
        EXPECT_NEAR(cv::mean(image)[0], signal, 0.1);
    }
}

// The response is affine in the scene level until it clips at the white level,
// and vignetting takes the stated share of light at the corners.
TEST(CameraEffects, ResponseVignettingAndClipping) {
    struct Case {
        std::string name;
        double level, gain, black, white, vignetting;
    };
    const Case cases[] = {
        {"unit", 90.0, 1.0, 0.0, 255.0, 0.0},
        {"gain and black level", 90.0, 1.3, 6.0, 255.0, 0.0},
        {"clipped at white", 120.0, 3.0, 0.0, 255.0, 0.0},
        {"lower white level", 120.0, 1.0, 0.0, 100.0, 0.0},
        {"vignetting", 200.0, 1.0, 0.0, 255.0, 0.4},
        {"vignetting and clipping", 200.0, 1.5, 0.0, 255.0, 0.4},
    };
    const sim::CameraConfig camera = plainCamera(160, 120);
    const sim::CameraModel& m = camera.model;
    const double corner = std::pow(m.cx, 2) + std::pow(m.cy, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RenderOptions options;
        options.sensor.gain = c.gain;
        options.sensor.blackLevel = c.black;
        options.sensor.whiteLevel = c.white;
        options.sensor.vignetting = c.vignetting;
        const cv::Mat image = renderFlat(camera, c.level, options);
        double worst = 0.0;
        int clipped = 0;
        for (int y = 0; y < m.height; ++y) {
            for (int x = 0; x < m.width; ++x) {
                const double r2 = (std::pow(x - m.cx, 2) + std::pow(y - m.cy, 2)) / corner;
                const double expected =
                    std::min(c.black + c.gain * c.level * (1.0 - c.vignetting * r2), c.white);
                worst = std::max(worst, std::abs(image.at<std::uint8_t>(y, x) - expected));
                clipped += image.at<std::uint8_t>(y, x) >= std::floor(c.white);
            }
        }
        EXPECT_LE(worst, 0.51);  // rounding, and the float vignetting table
        if (c.black + c.gain * c.level > c.white) {
            EXPECT_GT(clipped, 0);
        } else {
            EXPECT_EQ(clipped, 0);
        }
    }
}

// A white spot seen while the camera turns is smeared over its image motion
// during the exposure: the spread along the motion grows by the variance of
// the sub-exposures' positions, L^2 (N^2 - 1) / (12 N^2) for N sub-exposures
// over a motion of L pixels, and not at all across it.
TEST(CameraEffects, MotionBlurSpansTheImageMotionOverTheExposure) {
    const sim::CameraConfig camera = plainCamera(320, 240);
    sim::TrajectoryConfig tc;
    tc.kind = sim::TrajectoryKind::FastRotation;
    tc.stationaryPeriods = {};
    const auto trajectory = sim::createTrajectory(tc);
    // The fastest turn within a few seconds.
    double time = 1.0;
    for (double t = 1.0; t < 5.0; t += 0.01) {
        if (trajectory->evaluate(t).angularVelocity.norm() >
            trajectory->evaluate(time).angularVelocity.norm())
            time = t;
    }
    const Eigen::Isometry3d pose = worldFromCamera(*trajectory, camera, time);
    // Spots where four pixels look at the room's walls, 1.5 px sigma in the image.
    sim::SceneConfig sc = flatRoom(60.0);
    const auto plain = sim::createScene(sc);
    std::vector<Eigen::Vector2d> pixels = {{100, 80}, {160, 120}, {220, 160}, {100, 160}};
    for (const Eigen::Vector2d& p : pixels) {
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera.model.unproject(p, ray));
        sim::SurfaceHit hit;
        ASSERT_TRUE(plain->intersect(pose.translation(), pose.rotation() * ray, hit));
        sc.spots.push_back(hit.point);
        sc.spotSigma = 1.5 * hit.distance / camera.model.fx;
    }
    const auto scene = sim::createScene(sc);
    const auto renderer = sim::createRenderer(*scene, camera);
    sim::RenderOptions sharp;
    sim::RenderOptions blurred;
    blurred.exposureTime = 0.02;
    const int samples = renderer->exposureSamples(*trajectory, time, blurred);
    EXPECT_EQ(samples % 2, 1);
    EXPECT_GT(samples, 5);
    const cv::Mat a = renderer->render(*trajectory, time, sharp).image;
    const cv::Mat b = renderer->render(*trajectory, time, blurred).image;

    int measured = 0;
    for (const Eigen::Vector3d& spot : sc.spots) {
        Eigen::Vector2d centre, start, end;
        ASSERT_TRUE(sim::projectWorldPoint(*trajectory, camera, time, spot, centre));
        ASSERT_TRUE(sim::projectWorldPoint(*trajectory, camera, time - 0.01, spot, start));
        ASSERT_TRUE(sim::projectWorldPoint(*trajectory, camera, time + 0.01, spot, end));
        const double length = (end - start).norm();
        ASSERT_GT(length, 6.0);
        const Eigen::Vector2d along = (end - start) / length;
        const Eigen::Vector2d across(-along.y(), along.x());
        // Second moments of the spot above the background, along and across the motion.
        auto moments = [&](const cv::Mat& image) {
            const int r = 16;
            double sum = 0.0;
            Eigen::Vector2d mean = Eigen::Vector2d::Zero();
            std::vector<std::pair<Eigen::Vector2d, double>> weights;
            for (int y = static_cast<int>(centre.y()) - r; y <= static_cast<int>(centre.y()) + r;
                 ++y) {
                for (int x = static_cast<int>(centre.x()) - r;
                     x <= static_cast<int>(centre.x()) + r; ++x) {
                    const double w = image.at<std::uint8_t>(y, x) - 60.0;
                    weights.push_back({Eigen::Vector2d(x, y), w});
                    sum += w;
                    mean += w * Eigen::Vector2d(x, y);
                }
            }
            mean /= sum;
            Eigen::Vector2d second = Eigen::Vector2d::Zero();
            for (const auto& [p, w] : weights) {
                second.x() += w * std::pow((p - mean).dot(along), 2);
                second.y() += w * std::pow((p - mean).dot(across), 2);
            }
            return Eigen::Vector2d(second / sum);
        };
        const Eigen::Vector2d ms = moments(a), mb = moments(b);
        const double n = samples;
        const double expected = length * length * (n * n - 1.0) / (12.0 * n * n);
        EXPECT_NEAR((mb.x() - ms.x()) / expected, 1.0, 0.08) << "motion " << length << " px";
        EXPECT_NEAR(mb.y(), ms.y(), 0.1 * ms.y() + 0.05);
        ++measured;
    }
    EXPECT_EQ(measured, 4);
}

// Flicker: with a rolling shutter the rows carry the mains cycle as bands,
// damped by the exposure's average over it: row mean / level =
// 1 + a sinc(pi f T) sin(2 pi f t_row + phase).
TEST(CameraEffects, FlickerBandsFollowTheLineTimes) {
    sim::CameraConfig camera = plainCamera(160, 120);
    camera.readoutTime = 0.03;
    sim::TrajectoryConfig tc;
    tc.kind = sim::TrajectoryKind::Static;
    tc.staticPose = kFacingWall;
    const auto trajectory = sim::createTrajectory(tc);
    const auto scene = sim::createScene(flatRoom(150.0));
    const auto renderer = sim::createRenderer(*scene, camera);
    for (double exposure : {0.0, 0.004}) {
        SCOPED_TRACE(exposure);
        sim::RenderOptions options;
        options.exposureTime = exposure;
        options.sensor.flickerAmplitude = 0.2;
        options.sensor.flickerPhase = 0.7;
        const double time = 1.234;
        const cv::Mat image = renderer->render(*trajectory, time, options).image;
        const double w = 2.0 * M_PI * 100.0;
        const double damping =
            exposure > 0.0 ? std::sin(0.5 * w * exposure) / (0.5 * w * exposure) : 1.0;
        double lowest = 255.0, highest = 0.0;
        for (int y = 0; y < 120; ++y) {
            const double t = sim::lineTime(camera, Eigen::Vector2d(0, y), time);
            const double expected = 150.0 * (1.0 + 0.2 * damping * std::sin(w * t + 0.7));
            const double rowMean = cv::mean(image.row(y))[0];
            EXPECT_NEAR(rowMean, expected, 0.5);
            lowest = std::min(lowest, rowMean);
            highest = std::max(highest, rowMean);
        }
        EXPECT_GT(highest - lowest,
                  2.0 * 150.0 * 0.2 * damping * 0.95);  // three cycles: full swing
    }
}

sim::SequenceConfig flatStereo(const sim::CameraEffects& effects, double duration) {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::TrajectoryKind::Static;
    c.trajectory.duration = duration;
    c.trajectory.staticPose = kFacingWall;
    c.imu.rate = 100.0;
    c.cameras = sim::stereoRig(plainCamera(96, 72).model);
    c.frameRate = 10.0;
    c.scene = flatRoom(120.0);
    c.features.landmarkCount = 0;
    c.effects = effects;
    c.render.threads = 1;  // tiny images: threads would cost more than they save
    return c;
}

// The second camera of a rig renders the same surface darker by its gain, and
// auto-exposure shows as the brightness the schedule gives: a jump when the
// light changes, then the return towards the level as the gain follows, with
// the noise growing with the gain.
TEST(CameraEffects, CameraGainRatioAndAutoExposure) {
    sim::CameraEffects effects;
    effects.cameraGains = {1.0, 0.8};
    effects.autoExposure.changeInterval = 3.0;
    effects.autoExposure.changeStops = 1.0;
    effects.autoExposure.responseTime = 0.4;
    effects.autoExposure.firstChange = 1.0;
    effects.seed = 5;
    const auto sequence = sim::createSequence(flatStereo(effects, 20.0));
    const sim::ExposureSchedule& schedule = sequence->exposureSchedule();
    ASSERT_GE(schedule.changes().size(), 3u);

    int checked = 0;
    for (int frame = 0; frame < sequence->frameCount(); frame += 3) {
        const double t = sequence->captureTime(frame);
        const double brightness = schedule.brightness(t);
        if (120.0 * brightness > 250.0)
            continue;  // clipped
        const double left = cv::mean(sequence->render(frame, 0).image)[0];
        const double right = cv::mean(sequence->render(frame, 1).image)[0];
        EXPECT_NEAR(left, 120.0 * brightness, 0.51) << "frame " << frame;
        EXPECT_NEAR(right, 0.8 * 120.0 * brightness, 0.51) << "frame " << frame;
        ++checked;
    }
    EXPECT_GT(checked, 10);

    // At a change the image jumps by the change's factor; each jump then
    // fades with the controller's time constant while the gain takes it over.
    for (const sim::ExposureSchedule::Change& change : schedule.changes()) {
        EXPECT_NEAR(
            schedule.brightness(change.time + 1e-9) / schedule.brightness(change.time - 1e-9),
            change.factor, 1e-6);
    }
    for (double t = 0.0; t < 20.0; t += 0.37) {
        double brightness = 1.0, light = 1.0;
        for (const sim::ExposureSchedule::Change& change : schedule.changes()) {
            if (change.time <= t) {
                brightness *= std::pow(change.factor, std::exp(-(t - change.time) / 0.4));
                light *= change.factor;
            }
        }
        EXPECT_NEAR(schedule.brightness(t), brightness, 1e-9 * brightness);
        EXPECT_NEAR(schedule.light(t), light, 1e-12 * light);
    }

    // Shot noise scales with the gain the controller applies: compare a frame
    // before the first change with one whose gain differs by a fifth or more.
    sim::CameraEffects noisy = effects;
    noisy.sensor.shotNoise = 0.3;
    const auto noisySequence = sim::createSequence(flatStereo(noisy, 20.0));
    const double t0 = noisySequence->captureTime(2);
    int other = -1;
    for (int frame = 0; frame < noisySequence->frameCount() && other < 0; ++frame) {
        const double t = noisySequence->captureTime(frame);
        if (std::abs(schedule.gain(t) - 1.0) > 0.2 && schedule.brightness(t) > 0.5 &&
            schedule.brightness(t) < 1.5)
            other = frame;
    }
    ASSERT_GE(other, 0);
    const double t1 = noisySequence->captureTime(other);
    const double v0 = variance(noisySequence->render(2, 0).image) - 1.0 / 12.0;
    const double v1 = variance(noisySequence->render(other, 0).image) - 1.0 / 12.0;
    const double expected =
        schedule.gain(t1) * schedule.brightness(t1) / (schedule.gain(t0) * schedule.brightness(t0));
    EXPECT_NEAR(v1 / v0 / expected, 1.0, 0.1);
}

// Dropped frames: seeded single drops and bursts at about the configured rates,
// the explicit ones always, none before the first allowed frame.
TEST(CameraEffects, DroppedFramesAreSinglesAndBursts) {
    sim::FrameDropConfig config;
    config.singleRate = 0.01;
    config.burstRate = 0.004;
    config.burstMinLength = 2;
    config.burstMaxLength = 5;
    config.firstFrame = 20;
    config.alwaysDropped = {3, 40000};
    const int frames = 30000;
    const std::vector<int> dropped = sim::droppedFrames(config, frames, 9);
    EXPECT_EQ(dropped, sim::droppedFrames(config, frames, 9));
    EXPECT_NE(dropped, sim::droppedFrames(config, frames, 10));
    ASSERT_FALSE(dropped.empty());
    EXPECT_EQ(dropped.front(), 3);
    EXPECT_GE(dropped[1], 20);
    EXPECT_LT(dropped.back(), frames);
    // Runs of consecutive drops.
    int singles = 0, bursts = 0, longest = 0;
    for (std::size_t i = 1; i < dropped.size();) {
        std::size_t j = i;
        while (j + 1 < dropped.size() && dropped[j + 1] == dropped[j] + 1)
            ++j;
        const int length = static_cast<int>(j - i + 1);
        (length == 1 ? singles : bursts)++;
        longest = std::max(longest, length);
        i = j + 1;
    }
    // Expected about 0.01 and 0.004 per delivered frame.
    EXPECT_NEAR(singles / (frames * 0.01), 1.0, 0.15);
    EXPECT_NEAR(bursts / (frames * 0.004), 1.0, 0.2);
    EXPECT_EQ(longest, 5);

    config.singleRate = 1.2;
    EXPECT_THROW(sim::droppedFrames(config, frames, 1), std::runtime_error);
}

}  // namespace
