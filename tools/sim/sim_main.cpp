/*
 * tavirel_sim: writes a simulated sensor sequence as a recording folder.
 *
 * The bundled sample recording data/sample/recording/ is made, from the source
 * root after scripts/build, with:
 *
 *   build/tools/sim/tavirel_sim --output data/sample/recording --trajectory walking \
 *       --duration 10 --stationary 2 --cameras 2 --model pinhole --width 640 --height 400 \
 *       --fps 30 --imu-rate 300 --seed 7 --crf 22 --preset slow
 *
 * (tavirel_sim --help lists every option.)
 */

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/sim/board_options.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim/sequence.hpp"
#include "tools/sim/video_writer.hpp"
#include "tools/tool_arguments.hpp"

namespace {

// The values in brackets are the defaults, typed by hand, so a default changed in Options has to
// be changed here too, such as the 1.5 of --stationary.
const char* const kUsage =
    "usage: tavirel_sim --output FOLDER [options]\n"
    "Writes a simulated recording (data.jsonl, calibration.json, videos) to FOLDER.\n"
    "  --trajectory NAME    walking, figure-eight, fast-rotation, vehicle, road,\n"
    "                       excitation (in front of the --target board) (walking)\n"
    "  --motion-rate R      run the path R times faster (1)\n"
    "  --scene NAME         room, low-texture-room, outdoor (room)\n"
    "  --duration S         length in seconds (10)\n"
    "  --stationary S       rest at the start, seconds (1.5)\n"
    "  --middle-stop S      also rest S seconds in the middle (off)\n"
    "  --cameras N          1 (mono) or 2 (stereo) (2)\n"
    "  --model NAME         pinhole, brown-conrady, kannala-brandt4, double-sphere,\n"
    "                       extended-unified (pinhole)\n"
    "  --width W --height H image size (640 x 400)\n"
    "  --fps F              frame rate, 10 to 60 (30)\n"
    "  --imu-rate R         IMU rate, 200 to 1000 (400)\n"
    "  --rolling-shutter S  readout time in seconds (0: global shutter)\n"
    "  --time-offset S      frame time stamp minus capture time (0)\n"
    "  --no-imu-noise       exact IMU samples, no biases\n"
    "  --consumer-imu       consumer-grade IMU noise, biases and ranges\n"
    "  --gravity G          gravity magnitude, m/s^2 (9.819)\n"
    "  --camera-effects     realistic exposure, blur, noise, vignetting, gains, drops\n"
    "  --exposure S         exposure time in seconds (0, or 0.008 with --camera-effects)\n"
    "  --drop-rate P        chance per frame of a single dropped frame (0)\n"
    "  --pixel-noise STD    Gaussian image noise in grey levels (0)\n"
    "  --previews N         also save N frames as PNG in the folder (0)\n"
    "  --color              RGB videos\n"
    "  --seed N             seed of the path, noise and scene (1)\n"
    "  --crf N --preset P   libx264 quality and speed (18, medium)\n"
    "  --threads N          render threads (all)\n"
    "Calibration boards:\n"
    "  --target KIND-AxB    aprilgrid-COLSxROWS, checkerboard-COLSxROWS (inner corners),\n"
    "                       circlegrid-ROWSxCOLS (OpenCV's pattern size); off by default\n"
    "  --tag-size S         AprilGrid tag side in metres (0.088)\n"
    "  --tag-spacing F      AprilGrid gap as a fraction of the tag side (0.3)\n"
    "  --gap-squares        AprilGrid: black squares in the gaps at the tag corners\n"
    "  --square-size S      checkerboard square or circle grid spacing, metres (0.04)\n"
    "  --board-background B plain or room (plain)\n"
    "  --board-levels B,W   grey levels of the print's black and white (20,220)\n"
    "  --excitation-distance D  mean distance of the excitation motion (1.0)\n"
    "  --xi X --alpha A --beta B  double-sphere (xi, alpha) and extended-unified\n"
    "                       (alpha, beta) parameters of the default fisheye\n"
    "  --lossless           FFV1 videos: frames read back equal the rendered ones\n"
    "  --rgbd               RGB-D: camera 0 in colour with its aligned 16-bit depth\n"
    "                       (scale 0.001), lossless, and truth_mesh.obj (one camera)\n"
    "  --depth-noise S      RGB-D depth noise at 1 m, growing with depth^2 (0)\n"
    "  --dropout-angle A    RGB-D: no depth where the ray meets the surface more than\n"
    "                       A degrees from its normal, nor at depth edges (90: none)\n"
    "  --single-video       write only camera 0's frames, as the video --output\n";

// The command line before it becomes simulator settings. Names of trajectories, scenes and models
// stay strings until sequenceConfig turns them into enum values, so an unknown scene is refused
// there and not by parse.
struct Options {
    std::string output;
    std::string trajectory = "walking";
    double motionRate = 1.0;
    std::string scene = "room";
    bool consumerImu = false;
    double gravity = sim::kDefaultGravity;
    bool cameraEffects = false;
    double exposure = -1.0;  // negative: the effects' default
    double dropRate = 0.0;
    int previews = 0;
    double duration = 10.0;
    double stationary = 1.5;
    double middleStop = 0.0;
    int cameras = 2;
    std::string model = "pinhole";
    int width = 640, height = 400;
    double fps = 30.0, imuRate = 400.0;
    double rollingShutter = 0.0, timeOffset = 0.0;
    bool imuNoise = true;
    double pixelNoise = 0.0;
    bool color = false;
    bool rgbd = false;
    double depthNoise = 0.0;
    double dropoutAngle = 90.0;
    unsigned long long seed = 1;
    int crf = 18;
    std::string preset = "medium";
    int threads = 0;
    sim_command::BoardOptions board;
};

using tools::UsageError;

// Reads all arguments first and checks the values afterwards, so options may come in any order and
// a repeated one keeps its last value. `help` is only noted while reading, so an unknown option
// after --help still throws.
Options parse(int argc, char** argv, bool& help) {
    Options o;
    help = false;
    for (tools::ArgumentReader arguments(argc, argv); arguments.next();) {
        const std::string& option = arguments.option();
        if (option == "--help" || option == "-h") {
            help = true;
        } else if (option == "--output") {
            o.output = arguments.value();
        } else if (option == "--trajectory") {
            o.trajectory = arguments.value();
        } else if (option == "--motion-rate") {
            o.motionRate = arguments.number();
        } else if (option == "--scene") {
            o.scene = arguments.value();
        } else if (option == "--consumer-imu") {
            o.consumerImu = true;
        } else if (option == "--gravity") {
            o.gravity = arguments.number();
        } else if (option == "--camera-effects") {
            o.cameraEffects = true;
        } else if (option == "--exposure") {
            o.exposure = arguments.number();
        } else if (option == "--drop-rate") {
            o.dropRate = arguments.number();
        } else if (option == "--previews") {
            o.previews = arguments.integer();
        } else if (option == "--duration") {
            o.duration = arguments.number();
        } else if (option == "--stationary") {
            o.stationary = arguments.number();
        } else if (option == "--middle-stop") {
            o.middleStop = arguments.number();
        } else if (option == "--cameras") {
            o.cameras = arguments.integer();
        } else if (option == "--model") {
            o.model = arguments.value();
        } else if (option == "--width") {
            o.width = arguments.integer();
        } else if (option == "--height") {
            o.height = arguments.integer();
        } else if (option == "--fps") {
            o.fps = arguments.number();
        } else if (option == "--imu-rate") {
            o.imuRate = arguments.number();
        } else if (option == "--rolling-shutter") {
            o.rollingShutter = arguments.number();
        } else if (option == "--time-offset") {
            o.timeOffset = arguments.number();
        } else if (option == "--no-imu-noise") {
            // Only sets a flag. sequenceConfig applies it after the consumer-grade settings, so it
            // wins over --consumer-imu whichever comes first.
            o.imuNoise = false;
        } else if (option == "--pixel-noise") {
            o.pixelNoise = arguments.number();
        } else if (option == "--color") {
            o.color = true;
        } else if (option == "--rgbd") {
            o.rgbd = true;
        } else if (option == "--depth-noise") {
            o.depthNoise = arguments.number();
        } else if (option == "--dropout-angle") {
            o.dropoutAngle = arguments.number();
        } else if (option == "--seed") {
            o.seed = static_cast<unsigned long long>(arguments.integer());
        } else if (option == "--crf") {
            o.crf = arguments.integer();
        } else if (option == "--preset") {
            o.preset = arguments.value();
        } else if (option == "--threads") {
            o.threads = arguments.integer();
        } else if (sim_command::parseBoardOption(option, arguments, o.board)) {
        } else {
            // Reached when parseBoardOption did not know the option either. The branch above is
            // empty because that call has already stored what it read in o.board.
            throw UsageError("unknown option " + option);
        }
    }
    // Returns before the checks, so --help works without --output.
    if (help)
        return o;
    if (o.output.empty())
        throw UsageError("--output is required");
    // sequenceConfig takes the stereo rig for 2 and the mono rig for anything else, so a count of
    // 3 would quietly give one camera.
    if (o.cameras != 1 && o.cameras != 2)
        throw UsageError("--cameras must be 1 or 2");
    // The default is two cameras, so --rgbd alone fails and --cameras 1 has to be given with it.
    if (o.rgbd && o.cameras != 1)
        throw UsageError("--rgbd needs --cameras 1");
    // Range checks written in this negated form also refuse NaN, for which both comparisons are
    // false.
    if (!(o.depthNoise >= 0.0 && o.depthNoise <= 0.1))
        throw UsageError("--depth-noise must be within 0 to 0.1");
    if (!(o.dropoutAngle > 0.0 && o.dropoutAngle <= 90.0))
        throw UsageError("--dropout-angle must be within (0, 90]");
    if (!(o.duration > 0.0))
        throw UsageError("--duration must be positive");
    if (o.width < 16 || o.height < 16)
        throw UsageError("--width and --height must be at least 16");
    if (!(o.fps >= 1.0 && o.fps <= 240.0))
        throw UsageError("--fps must be within 1 to 240");
    if (!(o.imuRate >= 10.0 && o.imuRate <= 10000.0))
        throw UsageError("--imu-rate must be within 10 to 10000");
    // Zero is allowed for all three and turns the setting off: no rest period, a global shutter.
    if (o.stationary < 0.0 || o.middleStop < 0.0 || o.rollingShutter < 0.0) {
        throw UsageError("--stationary, --middle-stop and --rolling-shutter must not be negative");
    }
    if (o.crf < 0 || o.crf > 51)
        throw UsageError("--crf must be within 0 to 51");
    if (!(o.motionRate > 0.0 && o.motionRate <= 10.0))
        throw UsageError("--motion-rate must be within (0, 10]");
    if (!(o.gravity >= 9.7 && o.gravity <= 9.9))
        throw UsageError("--gravity must be within 9.7 to 9.9");
    // Only the upper end is checked. A negative exposure counts as not given, like the default -1,
    // and sequenceConfig then leaves the exposure time alone.
    if (o.exposure > 0.1)
        throw UsageError("--exposure must be at most 0.1 s");
    if (!(o.dropRate >= 0.0 && o.dropRate <= 0.5))
        throw UsageError("--drop-rate must be within 0 to 0.5");
    if (o.previews < 0 || o.previews > 100)
        throw UsageError("--previews must be within 0 to 100");
    // Needs the trajectory as well as the board options, so it has to wait until all arguments are
    // read.
    sim_command::checkBoardOptions(o.board, o.trajectory);
    return o;
}

// Turns the options into the configuration for createSequence. The order matters where a preset
// fills a whole group of fields: the consumer IMU and the camera effects are assigned first, and
// single options then change fields within them. One seed is shared by every random part set here.
sim::SequenceConfig sequenceConfig(const Options& o) {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::trajectoryKindFromName(o.trajectory.c_str());
    c.trajectory.duration = o.duration;
    // Drops any default rest periods, so that --stationary 0 without a middle stop means no rest
    // at all.
    c.trajectory.stationaryPeriods.clear();
    if (o.stationary > 0.0)
        c.trajectory.stationaryPeriods.push_back({0.0, o.stationary});
    // A period is a start and a length. This start centres the stop in the run: 10 s with a 2 s
    // stop rests from 4 to 6 s.
    if (o.middleStop > 0.0)
        c.trajectory.stationaryPeriods.push_back({0.5 * (o.duration - o.middleStop), o.middleStop});
    c.trajectory.seed = o.seed;
    c.trajectory.motionRate = o.motionRate;
    // Replaces the whole of c.imu, so it has to come before the lines that set rate, noise, seed
    // and gravity. Placed after them, it would overwrite what --no-imu-noise and --gravity asked
    // for.
    if (o.consumerImu)
        c.imu = sim::consumerImuConfig(o.imuRate, o.seed);
    c.imu.rate = o.imuRate;
    c.imu.noise = o.imuNoise;
    c.imu.seed = o.seed;
    c.imu.gravity = o.gravity;
    const sim::CameraModel model =
        sim::defaultCameraModel(sim::cameraModelKindFromName(o.model.c_str()), o.width, o.height);
    c.cameras = o.cameras == 2 ? sim::stereoRig(model) : sim::monoRig(model);
    // The rig functions are not given a readout time, so it is set afterwards, the same for each
    // camera.
    for (sim::CameraConfig& camera : c.cameras)
        camera.readoutTime = o.rollingShutter;
    c.frameRate = o.fps;
    c.timeOffset = o.timeOffset;
    c.scene = sim::sceneConfig(sim::sceneKindFromName(o.scene.c_str()), o.seed);
    if (o.cameraEffects)
        c.effects = sim::realisticCameraEffects(o.seed);
    // Zero counts as given, so --exposure 0 also replaces the exposure time that --camera-effects
    // brings.
    if (o.exposure >= 0.0)
        c.effects.exposureTime = o.exposure;
    // The option can raise the drop rate of the effects but not lower it. If the effects had 0.01,
    // --drop-rate 0.05 would give 0.05, while 0.005 would leave 0.01.
    c.effects.drops.singleRate = std::max(c.effects.drops.singleRate, o.dropRate);
    // The sequence is made without landmarks, so frameTruth has no true features to report; images
    // and IMU samples do not need them.
    c.features.landmarkCount = 0;
    c.seed = o.seed;
    // Runs last because it works on the finished configuration and may change any of it; a setting
    // made after this line could undo a board option.
    sim_command::applyBoardOptions(o.board, c);
    return c;
}

// Rebuilds the call as text to go with the recording. The fixed name replaces argv[0], so the text
// does not depend on the path the program was started by. Arguments are joined by spaces without
// quotes, so a folder name containing a space reads like two arguments.
std::string commandLine(int argc, char** argv) {
    std::string text = "tavirel_sim";
    for (int i = 1; i < argc; ++i)
        text += std::string(" ") + argv[i];
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runTool("tavirel_sim", kUsage, argc, argv, parse, [&](const Options& options) {
        // Made before any output, so an unknown scene name or a refused setting ends the run with
        // nothing written. Photographs are loaded on the first render, so one that cannot be read
        // shows up only once the writers are at work.
        const auto sequence = sim::createSequence(sequenceConfig(options));
        sim::RecordingOptions recording;
        recording.color = options.color;
        recording.crf = options.crf;
        recording.preset = options.preset;
        recording.renderThreads = options.threads;
        // This is noise in the grey levels of the images, not FeatureConfig::pixelNoiseStd, which
        // shifts feature positions.
        recording.pixelNoiseStd = options.pixelNoise;
        recording.commandLine = commandLine(argc, argv);
        recording.lossless = options.board.lossless;
        recording.rgbd = options.rgbd;
        recording.depth.noiseAtOneMetre = options.depthNoise;
        recording.depth.dropoutAngle = options.dropoutAngle;
        recording.depth.seed = options.seed;
        // Here --output names a video instead of a folder. The early return skips the recording
        // and the previews, so --previews has no effect together with --single-video.
        if (options.board.singleVideo) {
            sim::writeCameraVideo(*sequence, 0, options.output, recording);
            std::printf("tavirel_sim: wrote the frames of camera 0 to %s\n",
                        options.output.c_str());
            return 0;
        }
        sim::writeRecording(*sequence, options.output, recording);
        sim::writePreviews(*sequence, options.output, options.previews, options.threads);
        // The first count covers the whole sequence, dropped frames included: 300 frames with 12
        // dropped leave 288 for the recording.
        std::printf(
            "tavirel_sim: wrote %d frames (%zu dropped) from %zu camera(s) and %zu IMU "
            "samples to %s\n",
            sequence->frameCount(), sequence->droppedFrames().size(),
            sequence->config().cameras.size(), sequence->imuSamples().size(),
            options.output.c_str());
        return 0;
    });
}
