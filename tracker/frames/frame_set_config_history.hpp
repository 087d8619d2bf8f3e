#ifndef TAVIREL_TRACKER_FRAME_SET_CONFIG_HISTORY_HPP
#define TAVIREL_TRACKER_FRAME_SET_CONFIG_HISTORY_HPP

// Gives each frame set its configuration without ever changing one that
// earlier frame sets already hold: the configuration is derived on a private
// working copy of the newest one, and only when the result differs is it
// published as the new newest configuration. Steady input therefore reuses
// one configuration (and the working copy's storage) frame after frame.
//
// Owned by the engine; used by the thread that fills frame sets.

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"

namespace tracker {

class FrameSetConfigHistory {
public:
    // Starts with two default configurations.
    FrameSetConfigHistory();

    // The configuration new frame sets start with.
    const std::shared_ptr<const FrameSetConfig>& newest() const { return configs.back(); }

    // Derives the configuration of a filled frame set (FrameSetConfig::update
    // on a copy of the newest), stores it in `frameSet.config` and points the
    // frames at its camera entries. On failure nothing is published and the
    // frames point at no entry.
    void apply(FrameSet& frameSet, const std::vector<Eigen::Matrix4d>& imuToCamera,
               const std::vector<RollingShutter>& rollingShutters,
               const FrameSetConfig::Settings& settings);

    // Makes frames `colour` and `depth` the aligned (registered) or the
    // unaligned depth pair of the configurations to come: publishes a copy of
    // the newest configuration with that pair, unless it already has it.
    // Frame sets already started keep their configuration. The derivation
    // keeps a pair once set, so later frame sets inherit the mark.
    void markRgbdPair(int colour, int depth, bool aligned);

    // Configurations published so far, the two initial ones included.
    std::size_t publishedCount() const { return published; }

private:
    // The newest configuration and the one before it; older ones live on in
    // the frame sets that hold them.
    std::vector<std::shared_ptr<const FrameSetConfig>> configs;
    std::unique_ptr<FrameSetConfig> working;
    std::size_t published = 0;
};

}  // namespace tracker

#endif
