#ifndef TAVIREL_TOOLS_TRAJECTORY_BENCH_RENDER_CACHE_HPP
#define TAVIREL_TOOLS_TRAJECTORY_BENCH_RENDER_CACHE_HPP

// Rendered sequences kept on disk, so that a sequence is rendered once and
// then read back for every run through the image front end. Each is a
// recording folder the engine's replay plays like any other (data.jsonl,
// calibration.json, simulation.json, and one lossless FFV1 video per camera,
// so the frames read back equal the rendered ones bit for bit).
//
// A folder is found by the sequence's name and key: a hash of everything that
// decides the pixels (the trajectory's camera poses at every capture time,
// the dropped frames, each frame's render options with its camera effects,
// the cameras, the scene's description, the simulator's settings and a
// version of this cache). A change of any of them gives another key, so a
// stale folder is never used. Before a cached folder is used, a few of its
// frames are rendered again and compared with it, which also catches a
// changed renderer behind an unchanged key; a folder that fails is rendered
// anew.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/sim/sequence.hpp"

namespace bench {

// Bumped when what goes into a cached folder changes.
constexpr int kRenderCacheVersion = 1;

// The text the key hashes, and its 64-bit FNV-1a hash as 16 hex digits.
std::string renderCacheKeyText(const sim::Sequence& sequence);
std::string renderCacheKey(const sim::Sequence& sequence);

struct RenderCacheOptions {
    int renderThreads = 0;  // 0: all hardware threads
    // Also written into the folder as vio_config.yaml when not empty, so that
    // the replay runner configures the engine as the benchmark does.
    std::string engineConfiguration;
    // Called after each frame set is rendered with (frames done, frames in all).
    std::function<void(int, int)> progress;
};

// The folder of the sequence `name` in `cacheFolder` (NAME-KEY).
std::string renderCacheFolder(const sim::Sequence& sequence, const std::string& name,
                              const std::string& cacheFolder);

// Whether `folder` holds a complete rendering of the sequence: its stamp
// names the sequence's key and the frames it checks (the first recorded
// frame and one from the middle, every camera) equal a fresh rendering.
bool renderCacheValid(const sim::Sequence& sequence, const std::string& folder);

// The sequence's folder, rendered first (or again) unless it is valid.
// Throws (engine error form) when it cannot be written.
std::string ensureRenderCache(const sim::Sequence& sequence, const std::string& name,
                              const std::string& cacheFolder, const RenderCacheOptions& options);

// The cached frames of a sequence in frame order. Used by one thread.
class CachedImages {
public:
    virtual ~CachedImages() = default;
    // The images (one per camera, as the sequence renders them) of the
    // sequence's frame `frame`. Frames must come in increasing order and must
    // not be dropped ones; throws otherwise or when the videos end early.
    virtual std::vector<cv::Mat> images(int frame) = 0;
};

std::unique_ptr<CachedImages> openRenderCache(const sim::Sequence& sequence,
                                              const std::string& folder);

}  // namespace bench

#endif
