#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_BENCHMARK_SEQUENCES_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_BENCHMARK_SEQUENCES_HPP

// The fixed set of simulated benchmark sequences: each at least 40 s of
// 640 x 480 frames at 20 to 30 Hz with a 200 Hz consumer-grade IMU (noise,
// turn-on biases and their random walk), a resting start, realistic camera
// effects and a local gravity of its own. They are generated on demand into a
// cache folder, one recording folder per sequence with a vio_config.yaml that
// configures the IMU from its datasheet and the gravity, as a user would, and
// a few preview frames.

#include <string>
#include <vector>

#include "tools/sim/recording_writer.hpp"
#include "tools/sim/sequence.hpp"

namespace bench {

struct BenchmarkSequence {
    std::string name;
    std::string description;
    sim::SequenceConfig config;
    int crf = 18;  // H.264 quality of the recording's videos
};

// The depth of a sequence recorded as RGB-D (its one camera in colour with
// aligned 16-bit depth, lossless, instead of H.264 videos); null for the
// others.
const sim::RgbdDepthOptions* rgbdDepth(const BenchmarkSequence& sequence);

// Bumped whenever a definition or the simulator's output changes, so that
// cached sequences are made again.
constexpr int kSequenceSetVersion = 6;

// stereo-walk, stereo-fast, mono-walk, vehicle, walk-stops, straight-walk (no
// revisit), repeated-room (one photograph tiled), then the room
// recordings made the way an independent recorder makes them: room-walk,
// room-revisit (a second walk through room-walk's room, for relocalisation
// in room-walk's map), room-fast, room-vehicle, room-stops, room-mono (20 Hz,
// an 11 cm stereo baseline with a 7 % gain difference or mono
// radial-tangential, photographs sampled sharply, H.264 at crf 15, EuRoC-grade
// IMU noise at 200 Hz), and
// room-rgbd, an RGB-D walk round the room (30 Hz colour with aligned 16-bit
// depth, lossless, depth noise 1.5 mm at 1 m growing with depth^2, dropouts
// beyond 80 degrees of incidence).
std::vector<BenchmarkSequence> benchmarkSequences();

// The engine's configuration of a sequence's IMU: the datasheet figures
// converted to the keys (the per-sample white noise for the sequence's rate,
// the bias random-walk densities, the turn-on bias spreads), or the engine's
// defaults.
enum class NoiseConfiguration { Datasheet, Defaults };

// The vio_config.yaml text of a sequence: the camera count, the gravity and
// the IMU noise as its datasheet gives it (per-sample white noise for the
// sequence's rate, random walks, turn-on bias spreads). An RGB-D recording's
// depth reaches the engine only as the second frame of a pair, so `depthCamera`
// turns the pair on for its single camera.
std::string engineConfiguration(const sim::SequenceConfig& config,
                                NoiseConfiguration noise = NoiseConfiguration::Datasheet,
                                bool depthCamera = false);

struct GenerateOptions {
    bool regenerate = false;  // even when a complete one of this version is cached
    int renderThreads = 0;    // 0: all
    int previewCount = 4;
};

// The folder of the sequence in `cacheFolder`, generated first unless a
// complete one of this version is there. Prints progress to standard output.
std::string ensureSequence(const BenchmarkSequence& sequence, const std::string& cacheFolder,
                           const GenerateOptions& options);

// The folder of the sequence's lossless rendering in the render cache
// `cacheFolder` (render_cache.hpp), rendered first unless a valid one is
// there, with its vio_config.yaml. Prints progress to standard output.
std::string ensureRenderedSequence(const BenchmarkSequence& sequence,
                                   const std::string& cacheFolder, int renderThreads = 0);

// The preview frames saved with a generated sequence.
std::vector<std::string> previewFrames(const std::string& sequenceFolder);

}  // namespace bench

#endif
