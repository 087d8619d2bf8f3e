/*
 * Builds the benchmark's simulated recordings as simulator configurations and turns one into a
 * folder on disk when asked. Each configuration starts from a shared base that sets motion, IMU,
 * cameras, scene and effects from one seed, and is then adjusted for its sequence. Generation
 * reuses a folder whose stamp matches; otherwise it clears the folder, writes the recording, the
 * engine's YAML text and the previews, and writes the stamp last. The lossless render path takes
 * the same configuration and the same YAML text but leaves caching to the render cache.
 */
#include "tools/trajectory_bench/benchmark_sequences.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/sim/recording_writer.hpp"
#include "tools/trajectory_bench/render_cache.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace bench {

namespace {

// Read by isCached and written by ensureSequence as its very last step, so a folder without it
// counts as unfinished.
constexpr const char* kStampName = "bench_sequence.json";
constexpr int kWidth = 640, kHeight = 480;
// In Hz, for both IMU presets used below; engineConfiguration takes the rate from the finished
// configuration, so the YAML text follows a change here.
constexpr double kImuRate = 200.0;

enum class Rig { Mono, Stereo };

// The settings common to the set. One seed drives trajectory, IMU noise, scene and camera effects,
// so equal arguments give an equal configuration. Callers override fields afterwards; replacing a
// whole member such as `imu` or `cameras` also discards what was set inside it here.
sim::SequenceConfig baseConfig(sim::TrajectoryKind kind, double duration, sim::SceneKind scene,
                               Rig rig, sim::CameraModelKind model, double frameRate,
                               double gravity, std::uint64_t seed) {
    sim::SequenceConfig c;
    c.trajectory.kind = kind;
    c.trajectory.duration = duration;
    // Each pair is a start and a length in seconds, not a start and an end: further down {16.0,
    // 3.0} means resting from 16 s to 19 s.
    c.trajectory.stationaryPeriods = {{0.0, 2.0}};
    c.trajectory.seed = seed;
    c.imu = sim::consumerImuConfig(kImuRate, seed);
    // Has to follow the preset, because the assignment above replaces the whole IMU configuration,
    // gravity included.
    c.imu.gravity = gravity;
    const sim::CameraModel camera = sim::defaultCameraModel(model, kWidth, kHeight);
    c.cameras = rig == Rig::Stereo ? sim::stereoRig(camera) : sim::monoRig(camera);
    c.frameRate = frameRate;
    c.scene = sim::sceneConfig(scene, seed);
    c.features.landmarkCount = 0;
    c.effects = sim::realisticCameraEffects(seed);
    c.seed = seed;
    return c;
}

// Prints every tenth of the frames done.
std::function<void(int, int)> tenthsProgress(const std::string& name) {
    // Shared rather than captured by value: std::function may be copied, and all copies must
    // advance one count or a tenth would be printed again.
    auto reported = std::make_shared<int>(0);
    return [name, reported](int done, int total) {
        // Integer division rounds down: 37 of 150 frames give 370 / 150 = 2, printed as 20 %. With
        // few frames steps are skipped: 3 frames report 30, 60 and 100 %. The maximum avoids a
        // division by zero when the total is 0.
        const int tenth = 10 * done / std::max(total, 1);
        if (tenth > *reported) {
            *reported = tenth;
            std::printf("  %s: %d %%\n", name.c_str(), 10 * tenth);
            std::fflush(stdout);
        }
    };
}

std::string stampPath(const std::string& folder) {
    return util::joinPath(folder, kStampName);
}

// True only for a stamp with this name, the current set version and the complete flag. The
// configuration itself is not compared, so a changed definition goes unnoticed until
// kSequenceSetVersion is raised. A missing key falls back to a value that fails the test.
bool isCached(const std::string& folder, const std::string& name) {
    std::ifstream in(stampPath(folder));
    if (!in)
        return false;
    // The last argument turns parse exceptions off: a truncated stamp gives a discarded value,
    // which the next line treats as not cached.
    const nlohmann::json stamp = nlohmann::json::parse(in, nullptr, false);
    return !stamp.is_discarded() && stamp.value("name", "") == name &&
           stamp.value("version", -1) == kSequenceSetVersion && stamp.value("complete", false);
}

}  // namespace

// Builds the set anew on each call, in a fixed order. Names must stay unique, since they become
// the folder names in the cache, and rgbdDepth recognises its sequence by name. push_back copies a
// named sequence, so its adjustments have to come before it.
std::vector<BenchmarkSequence> benchmarkSequences() {
    using sim::CameraModelKind;
    using sim::SceneKind;
    using sim::TrajectoryKind;
    std::vector<BenchmarkSequence> set;

    set.push_back({"stereo-walk", "stereo pinhole, hand-held walk round the textured room, 50 s",
                   baseConfig(TrajectoryKind::Walking, 50.0, SceneKind::Room, Rig::Stereo,
                              CameraModelKind::Pinhole, 30.0, 9.80665, 101)});

    BenchmarkSequence fast{
        "stereo-fast",
        "stereo Brown-Conrady, figure-eight at twice the speed (2 m/s, "
        "2 rad/s, 8 m/s^2), IMU scale errors, 50 s",
        baseConfig(TrajectoryKind::FigureEight, 50.0, SceneKind::Room, Rig::Stereo,
                   CameraModelKind::BrownConrady, 30.0, 9.7803, 102)};
    fast.config.trajectory.motionRate = 2.0;
    // Replaces the IMU made by baseConfig to switch on the preset's third argument. The gravity
    // set there is lost with it and is therefore set again on the next line, to the same value.
    fast.config.imu = sim::consumerImuConfig(kImuRate, 102, true);
    fast.config.imu.gravity = 9.7803;
    // At the 2 rad/s of the description, 5 ms of exposure spans about 0.01 rad of turning, which
    // limits the motion blur.
    fast.config.effects.exposureTime = 0.005;
    set.push_back(fast);

    set.push_back({"mono-walk", "mono Kannala-Brandt fisheye, walk round the textured room, 50 s",
                   baseConfig(TrajectoryKind::Walking, 50.0, SceneKind::Room, Rig::Mono,
                              CameraModelKind::KannalaBrandt4, 30.0, 9.8184, 103)});

    BenchmarkSequence vehicle{"vehicle",
                              "stereo pinhole 12 cm baseline with rolling shutter, car on a road "
                              "loop outdoors (2.5 to 6.5 m/s, little rotation), 20 Hz, 60 s",
                              baseConfig(TrajectoryKind::Road, 60.0, SceneKind::Outdoor,
                                         Rig::Stereo, CameraModelKind::Pinhole, 20.0, 9.7964, 104)};
    // A new rig to get the 12 cm baseline. It must come before the loop below, as replacing the
    // cameras afterwards would drop their readout times.
    vehicle.config.cameras =
        sim::stereoRig(sim::defaultCameraModel(CameraModelKind::Pinhole, kWidth, kHeight), 0.12);
    for (sim::CameraConfig& camera : vehicle.config.cameras)
        camera.readoutTime = 0.015;
    vehicle.config.effects.exposureTime = 0.003;
    vehicle.config.effects.sensor.flickerAmplitude = 0.0;  // daylight
    vehicle.config.effects.autoExposure.changeInterval = 12.0;
    set.push_back(vehicle);

    BenchmarkSequence stops{"walk-stops",
                            "stereo pinhole, walk with three stops through the room with a plain "
                            "half, frame drops (singles and bursts), light changes and flicker, "
                            "60 s",
                            baseConfig(TrajectoryKind::Walking, 60.0, SceneKind::LowTextureRoom,
                                       Rig::Stereo, CameraModelKind::Pinhole, 30.0, 9.8100, 105)};
    // Replaces the base list, so the opening rest is repeated as its first entry. The walk then
    // runs from 2 to 16 s, 19 to 32 s, 35 to 48 s and 51 to 60 s.
    stops.config.trajectory.stationaryPeriods = {{0.0, 2.0}, {16.0, 3.0}, {32.0, 3.0}, {48.0, 3.0}};
    // A reference into `stops`, not a copy, so the edits through it reach the sequence that is
    // pushed below.
    sim::CameraEffects& e = stops.config.effects;
    e.drops.singleRate = 0.01;
    e.drops.burstRate = 0.004;
    e.drops.burstMaxLength = 8;
    e.autoExposure.changeInterval = 8.0;
    e.autoExposure.changeStops = 1.2;
    e.sensor.flickerAmplitude = 0.2;
    set.push_back(stops);

    // What a SLAM map needs beside the loops: a run that never comes back,
    // so that nothing may be closed, and a room whose every face shows the
    // same photograph, so that a look-alike is not a revisit.
    set.push_back({"straight-walk",
                   "stereo pinhole, walk along a straight line through the outdoor block "
                   "(1.1 m/s, no revisit), 50 s",
                   baseConfig(TrajectoryKind::Straight, 50.0, SceneKind::Outdoor, Rig::Stereo,
                              CameraModelKind::Pinhole, 30.0, 9.8030, 106)});
    set.push_back({"repeated-room",
                   "stereo pinhole, walk round the room with one photograph tiled on every "
                   "face, 50 s",
                   baseConfig(TrajectoryKind::Walking, 50.0, SceneKind::RepeatedTextureRoom,
                              Rig::Stereo, CameraModelKind::Pinhole, 30.0, 9.8066, 107)});

    // Room recordings as an independent recorder makes them: slow hand-held
    // motion (4 to 7 m of path in 40 to 60 s), so that the scale rests on
    // little excitation and little parallax.
    const auto roomConfig = [](sim::TrajectoryKind kind, double duration, double motionRate,
                               Rig rig, sim::CameraModelKind model, std::uint64_t seed) {
        // The base supplies the seeds and the scene; everything after it narrows the result to the
        // room recordings' common settings, at 20 Hz.
        sim::SequenceConfig c =
            baseConfig(kind, duration, SceneKind::Room, rig, model, 20.0, 9.8083, seed);
        c.trajectory.motionRate = motionRate;
        c.trajectory.stationaryPeriods = {{0.0, 1.5}};
        // Swaps the consumer preset for the EuRoC one with the same rate and seed. The swap
        // discards the base gravity, so 9.8083 is assigned again afterwards.
        c.imu = sim::euRocImuConfig(kImuRate, seed);
        c.imu.gravity = 9.8083;
        // A mono rig stays as baseConfig made it; the 11 cm baseline has a meaning only for two
        // cameras.
        if (rig == Rig::Stereo)
            c.cameras = sim::stereoRig(sim::defaultCameraModel(model, kWidth, kHeight), 0.11);
        // One gain per camera in rig order: the second camera records 7 % darker than the first,
        // so brightness differs between the images of a pair.
        c.effects.cameraGains = {1.0, 0.93};
        // Photographs sampled sharply: little mip blur at 2 to 4 m.
        c.scene.textureLodBias = -1.0;
        c.scene.maxAnisotropy = 4;
        return c;
    };
    // The trailing 15 is the crf, in place of the default 18; the room sequences that follow pass
    // it in the same way.
    BenchmarkSequence roomWalk{
        "room-walk",
        "stereo pinhole 11 cm, slow walk round the room (0.1 m/s), 20 Hz, EuRoC-grade IMU, H.264 "
        "crf 15, 42 s",
        roomConfig(TrajectoryKind::Walking, 41.5, 0.1, Rig::Stereo, CameraModelKind::Pinhole, 201),
        15};
    set.push_back(roomWalk);
    // A second walk through room-walk's room (its scene, another trajectory
    // seed): it sets off a fifth of the way along room-walk's path, looking
    // about differently, and stays on that path, so that a map of room-walk
    // covers it and relocalisation in that map can be measured.
    BenchmarkSequence roomRevisit{
        "room-revisit",
        "stereo pinhole 11 cm, room-walk's room again: a walk from a fifth of the way along "
        "room-walk's path, on it (0.08 m/s), 20 Hz, EuRoC-grade IMU, H.264 crf 15, 40 s",
        roomConfig(TrajectoryKind::Walking, 40.0, 0.07, Rig::Stereo, CameraModelKind::Pinhole, 341),
        15};
    // Seed 341 gave this sequence a scene of its own; taking room-walk's, made from seed 201, puts
    // both walks in one room. Trajectory, IMU noise and effects keep seed 341, so only the place
    // is shared.
    roomRevisit.config.scene = roomWalk.config.scene;
    set.push_back(roomRevisit);
    BenchmarkSequence roomFast{
        "room-fast",
        "stereo radial-tangential 11 cm, fast turns (up to 3.8 rad/s), 20 Hz, EuRoC-grade IMU, "
        "H.264 crf 15, 42 s",
        roomConfig(TrajectoryKind::FastRotation, 41.5, 1.0, Rig::Stereo,
                   CameraModelKind::BrownConrady, 202),
        15};
    // At up to 3.8 rad/s, 4 ms of exposure covers about 0.015 rad of turning.
    roomFast.config.effects.exposureTime = 0.004;
    set.push_back(roomFast);
    BenchmarkSequence roomVehicle{
        "room-vehicle",
        "stereo pinhole 11 cm, slow vehicle-like loop with a low camera (0.11 m/s), 20 Hz, "
        "EuRoC-grade IMU, H.264 crf 15, 60 s",
        roomConfig(TrajectoryKind::Vehicle, 60.0, 0.08, Rig::Stereo, CameraModelKind::Pinhole, 203),
        15};
    set.push_back(roomVehicle);
    BenchmarkSequence roomStops{
        "room-stops",
        "stereo pinhole 11 cm, slow walk with three stops, frame drops, light changes and "
        "flicker, 20 Hz, EuRoC-grade IMU, H.264 crf 15, 50 s",
        roomConfig(TrajectoryKind::Walking, 50.0, 0.11, Rig::Stereo, CameraModelKind::Pinhole, 204),
        15};
    // Replaces roomConfig's list, so its 1.5 s opening rest has to be listed again before the
    // three stops.
    roomStops.config.trajectory.stationaryPeriods = {
        {0.0, 1.5}, {14.0, 3.0}, {27.0, 3.0}, {40.0, 3.0}};
    roomStops.config.effects.drops.singleRate = 0.01;
    roomStops.config.effects.drops.burstRate = 0.004;
    roomStops.config.effects.drops.burstMaxLength = 6;
    roomStops.config.effects.autoExposure.changeInterval = 8.0;
    roomStops.config.effects.autoExposure.changeStops = 1.0;
    roomStops.config.effects.sensor.flickerAmplitude = 0.2;
    set.push_back(roomStops);
    BenchmarkSequence roomMono{
        "room-mono",
        "mono radial-tangential, slow walk round the room (0.15 m/s), 20 Hz, EuRoC-grade IMU, "
        "H.264 crf 15, 42 s",
        roomConfig(TrajectoryKind::Walking, 41.5, 0.15, Rig::Mono, CameraModelKind::BrownConrady,
                   205),
        15};
    set.push_back(roomMono);
    BenchmarkSequence roomRgbd{
        "room-rgbd",
        "RGB-D pinhole, slow walk round the room (0.15 m/s), 30 Hz colour with aligned 16-bit "
        "depth (1.5 mm at 1 m, growing with depth^2; dropouts beyond 80 degrees), EuRoC-grade "
        "IMU, lossless, 42 s",
        roomConfig(TrajectoryKind::Walking, 41.5, 0.15, Rig::Mono, CameraModelKind::Pinhole, 206),
        15};
    // Overrides the 20 Hz that roomConfig gives every room sequence.
    roomRgbd.config.frameRate = 30.0;
    // One entry for the single camera, in place of roomConfig's pair.
    roomRgbd.config.effects.cameraGains = {1.0};
    set.push_back(roomRgbd);
    return set;
}

// Chosen by name alone: renaming the sequence in benchmarkSequences without changing the
// comparison here would make it an ordinary video recording, with no error. The options are built
// once, on the first call, and the pointer stays valid until the program ends, so callers need not
// copy or free it.
const sim::RgbdDepthOptions* rgbdDepth(const BenchmarkSequence& sequence) {
    static const sim::RgbdDepthOptions roomRgbd = [] {
        sim::RgbdDepthOptions o;
        o.noiseAtOneMetre = 0.0015;
        o.dropoutAngle = 80.0;
        o.seed = 206;
        return o;
    }();
    return sequence.name == "room-rgbd" ? &roomRgbd : nullptr;
}

std::string engineConfiguration(const sim::SequenceConfig& c, NoiseConfiguration noise,
                                bool depthCamera) {
    // A single camera with depth also gives "true", since the depth travels as the second frame of
    // a pair.
    const char* stereo = c.cameras.size() > 1 || depthCamera ? "true" : "false";
    const sim::ImuNoise& n = c.imu.noiseModel;
    std::ostringstream text;
    // The classic locale keeps the decimal point a point and adds no digit grouping, whatever the
    // global locale is, so the numbers remain valid YAML.
    text.imbue(std::locale::classic());
    // Six significant digits, not six decimals: 9.80665 is written in full, while a seventh digit
    // would be rounded away.
    text.precision(6);
    if (noise == NoiseConfiguration::Defaults) {
        text << "# The local gravity; the IMU noise of the engine's defaults.\n"
             << "useStereo: " << stereo << "\n"
             << "gravityMagnitude: " << c.imu.gravity << "\n";
        return text.str();
    }
    // White noise densities become per-sample deviations by multiplying with the square root of
    // the rate: at 200 Hz the factor is about 14.14, so a density of 0.001 is written as
    // 0.0141421. The bias random walks and turn-on spreads do not depend on the rate and are
    // written unchanged.
    text << "# The IMU's datasheet figures for its " << c.imu.rate
         << " Hz rate and the local gravity, as a user configures them.\n"
         << "useStereo: " << stereo << "\n"
         << "gravityMagnitude: " << c.imu.gravity << "\n"
         << "gyroscopeNoiseStd: " << n.gyroscopeNoiseDensity * std::sqrt(c.imu.rate) << "\n"
         << "accelerometerNoiseStd: " << n.accelerometerNoiseDensity * std::sqrt(c.imu.rate) << "\n"
         << "gyroscopeBiasRandomWalkStd: " << n.gyroscopeBiasRandomWalk << "\n"
         << "accelerometerBiasRandomWalkStd: " << n.accelerometerBiasRandomWalk << "\n"
         << "initialGyroscopeBiasStd: " << n.gyroscopeInitialBiasStd << "\n"
         << "initialAccelerometerBiasStd: " << n.accelerometerInitialBiasStd << "\n";
    return text.str();
}

// The stamp is written only after every other step has succeeded. A run that is interrupted or
// throws before then leaves a folder that the next call does not accept and clears, so partial
// output is never reused.
std::string ensureSequence(const BenchmarkSequence& s, const std::string& cacheFolder,
                           const GenerateOptions& options) {
    const std::string folder = util::joinPath(cacheFolder, s.name);
    if (!options.regenerate && isCached(folder, s.name))
        return folder;
    std::error_code error;
    // Removes the old stamp with the rest, so it cannot vouch for new, half-written content. A
    // folder that does not exist is no error here.
    std::filesystem::remove_all(folder, error);
    if (error)
        util::throwError("could not clear %s: %s", folder.c_str(), error.message().c_str());
    const auto sequence = sim::createSequence(s.config);
    std::printf("generating %s: %s (%d frames, %zu dropped)\n", s.name.c_str(),
                s.description.c_str(), sequence->frameCount(), sequence->droppedFrames().size());
    std::fflush(stdout);
    sim::RecordingOptions recording;
    recording.renderThreads = options.renderThreads;
    recording.crf = s.crf;
    // With depth options the recording is written as RGB-D; the other sequences keep the
    // recorder's own settings for both fields.
    if (const sim::RgbdDepthOptions* depth = rgbdDepth(s)) {
        recording.rgbd = true;
        recording.depth = *depth;
    }
    recording.commandLine = "tavirel_trajectory_bench sequence " + s.name;
    recording.progress = tenthsProgress(s.name);
    sim::writeRecording(*sequence, folder, recording);
    {
        // The inner scope closes the file before the next step. Passing whether the sequence has
        // depth turns stereo on for room-rgbd although it has one camera.
        std::ofstream configuration(util::joinPath(folder, "vio_config.yaml"));
        configuration << engineConfiguration(s.config, NoiseConfiguration::Datasheet,
                                             rgbdDepth(s) != nullptr);
        if (!configuration)
            util::throwError("could not write the configuration of %s", folder.c_str());
    }
    sim::writePreviews(*sequence, util::joinPath(folder, "previews"), options.previewCount,
                       options.renderThreads);
    // Has to remain the last thing written. Its name, version and complete flag are what isCached
    // checks; the description is only for people reading the folder.
    std::ofstream stamp(stampPath(folder));
    stamp << nlohmann::json{{"name", s.name},
                            {"description", s.description},
                            {"version", kSequenceSetVersion},
                            {"complete", true}}
                 .dump(2)
          << "\n";
    if (!stamp)
        util::throwError("could not write %s", stampPath(folder).c_str());
    return folder;
}

// The sequence object is created on every call, even when a valid rendering exists, because
// ensureRenderCache takes it as input and decides itself whether to render.
std::string ensureRenderedSequence(const BenchmarkSequence& s, const std::string& cacheFolder,
                                   int renderThreads) {
    const auto sequence = sim::createSequence(s.config);
    RenderCacheOptions options;
    options.renderThreads = renderThreads;
    options.engineConfiguration = engineConfiguration(s.config);
    options.progress = tenthsProgress(s.name);
    return ensureRenderCache(*sequence, s.name, cacheFolder, options);
}

std::vector<std::string> previewFrames(const std::string& sequenceFolder) {
    std::vector<std::string> paths;
    const std::filesystem::path previews = std::filesystem::path(sequenceFolder) / "previews";
    std::error_code error;
    // With the error code a missing previews folder gives an empty range instead of an exception,
    // so the result is then an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(previews, error)) {
        if (entry.path().extension() == ".png")
            paths.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes it repeatable. The order is by text, so a 10
    // comes before a 2 unless the numbers are padded.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace bench
