/*
 * Checks that camera images rendered once to disk can replace live rendering. A sequence's
 * configuration is reduced to a 16-character key, the key becomes part of the folder's name, and a
 * stamp in the folder together with the videos decides whether it may be used again. The tests go
 * from the key, through rendering and reading back, to damaged folders that have to be refused and
 * rendered anew. A reader goes forward through the frames only, so each full pass opens its own.
 */
#include "tools/trajectory_bench/render_cache.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim_tracks/simulated_run.hpp"

namespace {

// A short stereo sequence with every camera effect the benchmark uses,
// dropped frames and a rolling shutter: cheap to render at 160 x 120.
sim::SequenceConfig smallConfig() {
    sim::SequenceConfig c = sim::fixtureConfig(sim::TrajectoryKind::Walking);
    c.trajectory.duration = 2.0;
    c.trajectory.stationaryPeriods = {{0.0, 1.0}};
    c.features.landmarkCount = 0;
    c.effects = sim::realisticCameraEffects(5);
    // Frame 4 is a lone gap, 9 and 10 a gap of two; being fixed, they occur whatever the random
    // drops do.
    c.effects.drops.alwaysDropped = {4, 9, 10};
    for (sim::CameraConfig& camera : c.cameras)
        camera.readoutTime = 0.01;
    return c;
}

// Gives one image per camera, in the order of the configuration's cameras, which is the order the
// cached images are compared in. Dropped frames are not filtered here; the caller skips them.
std::vector<cv::Mat> renderLive(const sim::Sequence& sequence, int frame) {
    std::vector<cv::Mat> images;
    for (std::size_t c = 0; c < sequence.config().cameras.size(); ++c)
        images.push_back(sequence.render(frame, static_cast<int>(c)).image);
    return images;
}

// Every setting that decides the pixels gives another key; the same
// configuration gives the same key.
TEST(RenderCache, KeyFollowsEverythingThatDecidesThePixels) {
    const std::string base = bench::renderCacheKey(*sim::createSequence(smallConfig()));
    EXPECT_EQ(base.size(), 16u);
    EXPECT_EQ(bench::renderCacheKey(*sim::createSequence(smallConfig())), base);

    struct Case {
        const char* name;
        std::function<void(sim::SequenceConfig&)> change;
    };
    // Each entry is applied to a fresh smallConfig, so the changes do not add up. The rolling
    // shutter entry alters the second camera alone, which a key built from the first camera would
    // miss.
    const std::vector<Case> cases = {
        {"trajectory seed", [](sim::SequenceConfig& c) { c.trajectory.seed += 1; }},
        {"trajectory speed", [](sim::SequenceConfig& c) { c.trajectory.motionRate = 1.5; }},
        {"frame rate", [](sim::SequenceConfig& c) { c.frameRate = 20.0; }},
        {"first frame time", [](sim::SequenceConfig& c) { c.firstFrameTime += 0.001; }},
        {"camera effects seed", [](sim::SequenceConfig& c) { c.effects.seed += 1; }},
        {"exposure time", [](sim::SequenceConfig& c) { c.effects.exposureTime *= 2.0; }},
        {"read noise", [](sim::SequenceConfig& c) { c.effects.sensor.readNoise += 0.5; }},
        {"flicker", [](sim::SequenceConfig& c) { c.effects.sensor.flickerAmplitude = 0.3; }},
        {"dropped frames", [](sim::SequenceConfig& c) { c.effects.drops.singleRate = 0.2; }},
        {"rolling shutter", [](sim::SequenceConfig& c) { c.cameras[1].readoutTime = 0.02; }},
        {"distortion",
         [](sim::SequenceConfig& c) {
             c.cameras = sim::stereoRig(
                 sim::defaultCameraModel(sim::CameraModelKind::BrownConrady, 160, 120));
         }},
        {"baseline",
         [](sim::SequenceConfig& c) { c.cameras = sim::stereoRig(c.cameras[0].model, 0.2); }},
        {"mono rig", [](sim::SequenceConfig& c) { c.cameras = sim::monoRig(c.cameras[0].model); }},
        {"scene seed", [](sim::SequenceConfig& c) { c.scene.seed += 1; }},
        {"scene boxes", [](sim::SequenceConfig& c) { c.scene.boxes.pop_back(); }},
        {"texture sharpness", [](sim::SequenceConfig& c) { c.scene.textureLodBias = 0.0; }},
        {"blur step", [](sim::SequenceConfig& c) { c.render.blurStep = 0.5; }},
        {"grey to colour", [](sim::SequenceConfig& c) { c.render.color = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SequenceConfig config = smallConfig();
        c.change(config);
        EXPECT_NE(bench::renderCacheKey(*sim::createSequence(config)), base);
    }
}

// Rendered once, read back: the same pixels as rendering live, so the whole
// odometry gives the same trajectory either way.
TEST(RenderCache, CachedRunEqualsLiveRun) {
    test_support::TempDir dir;
    const auto sequence = sim::createSequence(smallConfig());
    // Without a dropped frame, the skipping below and the dropFrame hook would go untested.
    ASSERT_FALSE(sequence->droppedFrames().empty());
    bench::RenderCacheOptions options;
    options.engineConfiguration = "useStereo: true\n";
    int progressCalls = 0;
    options.progress = [&](int, int) { ++progressCalls; };
    const std::string folder = bench::ensureRenderCache(*sequence, "small", dir.path(), options);
    EXPECT_EQ(folder, bench::renderCacheFolder(*sequence, "small", dir.path()));
    EXPECT_EQ(std::filesystem::path(folder).filename().string(),
              "small-" + bench::renderCacheKey(*sequence));
    // Progress is reported once per frame of the sequence, dropped ones included, as frameCount
    // covers them too.
    EXPECT_EQ(progressCalls, sequence->frameCount());
    EXPECT_TRUE(bench::renderCacheValid(*sequence, folder));
    EXPECT_EQ(test_support::readFile(folder + "/vio_config.yaml"), "useStereo: true\n");

    {
        const auto cached = bench::openRenderCache(*sequence, folder);
        for (int frame = 0; frame < sequence->frameCount(); ++frame) {
            if (sequence->isDropped(frame))
                continue;
            const std::vector<cv::Mat> read = cached->images(frame);
            const std::vector<cv::Mat> live = renderLive(*sequence, frame);
            ASSERT_EQ(read.size(), live.size());
            for (std::size_t c = 0; c < live.size(); ++c) {
                // The videos have to be lossless: a difference of one grey level in one pixel
                // gives a norm of 1 and fails. The type is compared first because cv::norm needs
                // both images to be of the same type.
                ASSERT_EQ(read[c].type(), live[c].type()) << "frame " << frame;
                ASSERT_EQ(cv::norm(read[c], live[c], cv::NORM_INF), 0) << "frame " << frame;
            }
        }
        EXPECT_THROW(cached->images(0), std::exception);  // backwards
    }

    odometry::Parameters parameters;
    sim_tracks::configureImu(parameters, sequence->config().imu);
    parameters.tracker.useStereo = true;
    // Positions are compared for exact equality further down, so the odometry runs without a
    // thread of its own, whose timing could change the results.
    parameters.odometry.vioThread = false;
    parameters.odometry.emitInitOutputs = true;
    parameters.odometry.emitLostTrackingOutputs = true;
    sim_tracks::RunHooks hooks;
    hooks.dropFrame = [&](int frame) { return sequence->isDropped(frame); };
    const sim_tracks::RunResult live = sim_tracks::runImageSequence(*sequence, parameters, hooks);
    const auto cached = bench::openRenderCache(*sequence, folder);
    // This hook is the only difference between the two runs: the first had no frameImages and used
    // live images, the second takes them from the cache. It needs a new reader, since one that has
    // reached the last frame cannot go back to the first.
    hooks.frameImages = [&](int frame) { return cached->images(frame); };
    const sim_tracks::RunResult replayed =
        sim_tracks::runImageSequence(*sequence, parameters, hooks);
    // Two empty runs would pass the loop below without comparing anything.
    ASSERT_FALSE(live.outputs.empty());
    ASSERT_EQ(replayed.outputs.size(), live.outputs.size());
    for (std::size_t i = 0; i < live.outputs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replayed.outputs[i].time, live.outputs[i].time);
        EXPECT_EQ(replayed.outputs[i].label, live.outputs[i].label);
        EXPECT_EQ(replayed.outputs[i].position, live.outputs[i].position);
        EXPECT_EQ(replayed.outputs[i].orientation.coeffs(), live.outputs[i].orientation.coeffs());
    }
}

// A folder whose stamp does not match, that is incomplete, or whose frames
// are not the sequence's is never used: ensureRenderCache renders it anew.
// (The stamp names no folder, so a copy of a good one is valid.)
TEST(RenderCache, StaleOrDamagedFoldersAreNotUsed) {
    test_support::TempDir dir;
    const auto sequence = sim::createSequence(smallConfig());
    sim::SequenceConfig otherConfig = smallConfig();
    otherConfig.effects.seed += 7;  // other noise, same geometry and frame count
    const auto other = sim::createSequence(otherConfig);
    const std::string otherFolder = bench::ensureRenderCache(*other, "other", dir.path(), {});

    const std::string folder = bench::renderCacheFolder(*sequence, "small", dir.path());
    const auto editStamp = [&](const std::function<void(nlohmann::json&)>& edit) {
        const std::string path = folder + "/render_cache.json";
        nlohmann::json stamp = nlohmann::json::parse(test_support::readFile(path));
        edit(stamp);
        // The old stamp was read and parsed in full before this opens and truncates the file. The
        // temporary stream closes at the end of the statement, so the edit is written out before
        // the validity check reads it.
        std::ofstream(path) << stamp.dump();
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    // The first four cases spoil or remove the stamp; the last two leave it intact and spoil a
    // video, so a check of the stamp alone would let them through. The swapped video comes from a
    // sequence with the same frame count, which leaves its pixels to give it away.
    const std::vector<Case> cases = {
        {"other key", [&] { editStamp([](nlohmann::json& s) { s["key"] = "0123456789abcdef"; }); }},
        {"incomplete", [&] { editStamp([](nlohmann::json& s) { s["complete"] = false; }); }},
        {"other frame count",
         [&] { editStamp([](nlohmann::json& s) { s["recordedFrames"] = 3; }); }},
        {"no stamp", [&] { std::filesystem::remove(folder + "/render_cache.json"); }},
        {"missing video", [&] { std::filesystem::remove(folder + "/data2.mkv"); }},
        {"frames of another sequence",
         [&] {
             std::filesystem::copy_file(otherFolder + "/data.mkv", folder + "/data.mkv",
                                        std::filesystem::copy_options::overwrite_existing);
         }},
    };
    // Each case damages a copy of one good rendering.
    const std::string good = bench::ensureRenderCache(*sequence, "good", dir.path(), {});
    ASSERT_TRUE(bench::renderCacheValid(*sequence, good));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy fails on files that already exist, so the previous case's folder has to go
        // first. On the first round there is none, which remove_all accepts.
        std::filesystem::remove_all(folder);
        std::filesystem::copy(good, folder);
        c.damage();
        EXPECT_FALSE(bench::renderCacheValid(*sequence, folder));
    }
    // The last damaged folder is rendered anew.
    EXPECT_EQ(bench::ensureRenderCache(*sequence, "small", dir.path(), {}), folder);
    EXPECT_TRUE(bench::renderCacheValid(*sequence, folder));
    EXPECT_FALSE(bench::renderCacheValid(*other, folder));
}

}  // namespace
