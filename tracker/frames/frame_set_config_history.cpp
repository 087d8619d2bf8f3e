/*
 * Derives each frame set's configuration on a scratch copy and publishes it only if it differs
 * from the newest one. The configuration list holds two elements between calls, so there is always
 * a newest one to read.
 */
#include "tracker/frames/frame_set_config_history.hpp"

namespace tracker {

FrameSetConfigHistory::FrameSetConfigHistory() : working(FrameSetConfig::create()) {
    configs.push_back(FrameSetConfig::create());
    configs.push_back(FrameSetConfig::create());
    published = 2;
}

void FrameSetConfigHistory::apply(FrameSet& frameSet,
                                  const std::vector<Eigen::Matrix4d>& imuToCamera,
                                  const std::vector<RollingShutter>& rollingShutters,
                                  const FrameSetConfig::Settings& settings) {
    const std::shared_ptr<const FrameSetConfig>& current = configs.back();
    // Also discards whatever a failed update left behind in the scratch copy.
    working->assign(*current);
    try {
        working->update(frameSet, imuToCamera, rollingShutters, settings);
    } catch (...) {
        // Some frames may already point into the scratch copy, whose entries the next call
        // overwrites.
        for (auto& frame : frameSet.frames)
            frame->cameraEntry = nullptr;
        throw;
    }
    if (working->equals(*current)) {
        // Moves the frames off the scratch copy for the same reason.
        current->bindFrames(frameSet);
        frameSet.config = current;
        return;
    }
    working->carryOver(*current);
    // The frames already point into the working copy's entries, which move
    // with it into the published configuration.
    std::shared_ptr<const FrameSetConfig> next(std::move(working));
    working = FrameSetConfig::create();
    // `current` refers to a slot of this vector and must not be used from here on.
    if (configs.size() >= 2)
        configs.erase(configs.begin());
    configs.push_back(next);
    ++published;
    frameSet.config = std::move(next);
}

void FrameSetConfigHistory::markRgbdPair(int colour, int depth, bool aligned) {
    const FrameSetConfig::Fields& f = configs.back()->fields();
    if (aligned
            ? f.hasAlignedRgbdPair && f.alignedColourIndex == colour && f.alignedDepthIndex == depth
            : f.hasUnalignedRgbdPair && f.unalignedColourIndex == colour &&
                  f.unalignedDepthIndex == depth)
        return;
    // Frame sets may share the newest configuration, so the pair goes into a copy.
    std::unique_ptr<FrameSetConfig> next = FrameSetConfig::copy(*configs.back());
    if (aligned)
        next->setAlignedRgbdPair(colour, depth);
    else
        next->setUnalignedRgbdPair(colour, depth);
    if (configs.size() >= 2)
        configs.erase(configs.begin());
    configs.push_back(std::move(next));
    ++published;
}

}  // namespace tracker
