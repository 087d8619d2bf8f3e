/*
 * Builds, compares and copies the camera entries and frame roles that describe one frame set, all
 * held in a single Fields value. An update appends entries for frames beyond the known cameras,
 * refreshes sizes and points the frames at their entries; only then can overlap rectangles and
 * roles be derived, since both read those sizes and bindings. Apart from the image frames, a role
 * already set by a setter or an earlier update is kept. A last pass checks the stored roles
 * against the frames at hand. Comparison covers the whole Fields value, so a caller can tell
 * whether an update changed anything.
 */
#include "tracker/frames/frame_set_config.hpp"
#include "util/check_ids.hpp"

#include <algorithm>

#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

using CameraEntry = FrameSetConfig::CameraEntry;
using FrameList = FrameSetConfig::FrameList;

// An all-zero matrix stands for "no transform given", as in a default CameraEntry. Negative zero
// counts as zero, while a NaN element makes the matrix count as given.
bool isZero(const Eigen::Matrix4d& m) {
    for (int i = 0; i < 16; ++i)
        if (m.data()[i] != 0.0)
            return false;
    return true;
}

// Exact float comparison is enough here: update never recomputes stored rectangles, so copied ones
// stay identical and only appended ones make a difference.
bool sameRect(const OverlapRect& a, const OverlapRect& b) {
    return a.sourceIndex == b.sourceIndex && a.targetIndex == b.targetIndex && a.left == b.left &&
           a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool sameEntry(const CameraEntry& a, const CameraEntry& b) {
    if (a.index != b.index || a.cameraValues != b.cameraValues || a.rectified != b.rectified ||
        a.sourceIndex != b.sourceIndex || a.width != b.width || a.height != b.height)
        return false;
    // A NaN compares unequal even to its own copy. A configuration with such a transform therefore
    // never equals its copy, and FrameSetConfigHistory::apply publishes a new one on each
    // successful call.
    for (int i = 0; i < 16; ++i)
        if (!(a.imuToCamera.data()[i] == b.imuToCamera.data()[i]))
            return false;
    if (a.rollingShutter.rollTime != b.rollingShutter.rollTime ||
        a.rollingShutter.leftToRight != b.rollingShutter.leftToRight)
        return false;
    if (a.overlaps.size() != b.overlaps.size())
        return false;
    for (std::size_t i = 0; i < a.overlaps.size(); ++i)
        if (!sameRect(a.overlaps[i], b.overlaps[i]))
            return false;
    return true;
}

// Any member added to Fields has to be compared here too. Otherwise a change in that member alone
// looks like no change, and FrameSetConfigHistory::apply keeps the old configuration and drops the
// update.
bool sameFields(const FrameSetConfig::Fields& a, const FrameSetConfig::Fields& b) {
    if (a.cameras.size() != b.cameras.size())
        return false;
    for (std::size_t i = 0; i < a.cameras.size(); ++i)
        if (!sameEntry(a.cameras[i], b.cameras[i]))
            return false;
    return a.hasCameraFrames == b.hasCameraFrames && a.cameraFrames == b.cameraFrames &&
           a.hasRectifiedFrames == b.hasRectifiedFrames && a.rectifiedFrames == b.rectifiedFrames &&
           a.hasUnrectifiedFrames == b.hasUnrectifiedFrames &&
           a.unrectifiedFrames == b.unrectifiedFrames && a.hasExtraFrames == b.hasExtraFrames &&
           a.extraFrames == b.extraFrames && a.hasUnalignedRgbdPair == b.hasUnalignedRgbdPair &&
           a.unalignedColourIndex == b.unalignedColourIndex &&
           a.unalignedDepthIndex == b.unalignedDepthIndex &&
           a.hasAlignedRgbdPair == b.hasAlignedRgbdPair &&
           a.alignedColourIndex == b.alignedColourIndex &&
           a.alignedDepthIndex == b.alignedDepthIndex &&
           a.hasFeatureDepthFrame == b.hasFeatureDepthFrame &&
           a.featureDepthIndex == b.featureDepthIndex && a.hasImageFrames == b.hasImageFrames &&
           a.imageFrames == b.imageFrames && a.descriptorKind == b.descriptorKind &&
           a.allFrames == b.allFrames;
}

// A frame holds an image for this instant.
bool hasImage(const Frame& frame) {
    return frame.hasImage;
}

// The setters replace a role and raise its flag. deriveRoles tests these flags before it fills a
// role, so a role set by hand survives later updates.
class FrameSetConfigImpl : public FrameSetConfig {
public:
    void setRectifiedFrames(const FrameList& frames) override {
        f.hasRectifiedFrames = true;
        f.rectifiedFrames = frames;
    }
    void setUnrectifiedFrames(const FrameList& frames) override {
        f.hasUnrectifiedFrames = true;
        f.unrectifiedFrames = frames;
    }
    // deriveRoles does not fill this list; it holds what was set here or copied by assign.
    void setExtraFrames(const FrameList& frames) override {
        f.hasExtraFrames = true;
        f.extraFrames = frames;
    }
    void setUnalignedRgbdPair(std::int32_t colour, std::int32_t depth) override {
        f.hasUnalignedRgbdPair = true;
        f.unalignedColourIndex = colour;
        f.unalignedDepthIndex = depth;
    }
    void setAlignedRgbdPair(std::int32_t colour, std::int32_t depth) override {
        f.hasAlignedRgbdPair = true;
        f.alignedColourIndex = colour;
        f.alignedDepthIndex = depth;
    }
    void setFeatureDepthFrame(std::uint64_t index) override {
        f.hasFeatureDepthFrame = true;
        f.featureDepthIndex = index;
    }
    // There is no separate flag: a kind other than NONE marks the list as set and stops
    // deriveRoles from choosing one.
    void setAllFrames(const FrameList& frames, FrameDescriptorKind kind) override {
        f.allFrames = frames;
        f.descriptorKind = kind;
    }

    // Works directly on the stored fields, so an exception leaves them partly updated and some
    // frames already bound. Callers that need the old state must run this on a copy, as
    // FrameSetConfigHistory::apply does.
    void update(FrameSet& frameSet, const std::vector<Eigen::Matrix4d>& imuToCamera,
                const std::vector<RollingShutter>& rollingShutters,
                const Settings& settings) override {
        const auto& frames = frameSet.frames;
        const std::size_t n = frames.size();
        // Number of cameras known before this call. Indices from s upwards are new, and
        // addOverlaps and deriveRoles use s to tell them from the old ones.
        const std::size_t s = f.cameras.size();

        for (std::size_t i = s; i < n; ++i) {
            const Frame& frame = *frames[i];
            CameraEntry entry;
            entry.index = i;
            entry.rectified = frame.rectified;
            entry.sourceIndex = frame.sourceIndex;
            entry.cameraValues = frame.cameraValues;
            // A transform carried by the frame wins over the calibration. The calibration is
            // indexed only when the frame has none, so its list may be shorter than the frame list
            // otherwise.
            entry.imuToCamera =
                isZero(frame.imuToCamera) ? util::at(imuToCamera, i) : frame.imuToCamera;
            // A camera beyond the end of the list keeps the default shutter, with a roll time of
            // 0.
            if (rollingShutters.size() > i)
                entry.rollingShutter = rollingShutters[i];
            f.cameras.push_back(std::move(entry));
        }
        // Fails when the frame set has fewer frames than there are known cameras; entries are
        // never removed to match.
        util::check(f.cameras.size() == n, util::kCheckConfigFrameCount);

        for (std::size_t i = 0; i < n; ++i) {
            Frame& frame = *frames[i];
            CameraEntry& entry = f.cameras[i];
            // The image gives the size first, and explicit positive frame dimensions then override
            // it. With neither, a known camera keeps its earlier size, while a new one still has
            // -1 and is rejected below.
            if (frame.image) {
                entry.width = frame.image->getWidth();
                entry.height = frame.image->getHeight();
            }
            if (frame.width > 0 && frame.height > 0) {
                entry.width = frame.width;
                entry.height = frame.height;
            }
            if (entry.width < 0 || entry.height < 0)
                util::throwError("Missing bitmaps and frame dimensions in Frame.");
            // Taken after all entries were appended. The pointer stays valid while the deque only
            // grows, but not across an assign to this object.
            frame.cameraEntry = &entry;
        }

        // Must follow the loop above: the projection reads camera sizes and transforms through the
        // frames' entries, and clipping needs sizes that are not negative.
        addOverlaps(frameSet, s, settings);
        deriveRoles(frameSet, s, settings);
        checkRoles(frameSet);
    }

    bool equals(const FrameSetConfig& other) const override {
        return sameFields(f, other.fields());
    }

    void carryOver(const FrameSetConfig&) override {}

    const Fields& fields() const override { return f; }

    void assign(const FrameSetConfig& other) override {
        // Copying replaces the entries, so frames bound to this object earlier must be bound again
        // or cleared.
        if (&other != this)
            f = other.fields();
    }

    void bindFrames(FrameSet& frameSet) const override {
        // Unlike update, this accepts fewer frames than entries; the surplus entries are simply
        // left unbound.
        util::check(frameSet.frames.size() <= f.cameras.size(), util::kCheckConfigFrameCount);
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i)
            frameSet.frames[i]->cameraEntry = &f.cameras[i];
    }

private:
    // Adds `rect` to the entry of its source camera, clipped to the target
    // camera's image.
    void addRect(OverlapRect rect) {
        const CameraEntry& target = util::at(f.cameras, rect.targetIndex);
        const float w = static_cast<float>(target.width);
        const float h = static_cast<float>(target.height);
        // std::clamp requires the lower bound not to exceed the upper one, which holds because
        // update has already rejected negative sizes. The callers pass sizes of the source camera,
        // so clipping matters when sizes differ: a 640x480 rectangle aimed at a 320x240 target
        // becomes 320x240.
        rect.left = std::clamp(rect.left, 0.0f, w);
        rect.right = std::clamp(rect.right, 0.0f, w);
        rect.top = std::clamp(rect.top, 0.0f, h);
        rect.bottom = std::clamp(rect.bottom, 0.0f, h);
        util::at(f.cameras, rect.sourceIndex).overlaps.push_back(rect);
    }

    // Adds rectangles only for pairs that involve a new camera, because those of known pairs are
    // already stored and would be duplicated. The tests run in order, so a fraction of 0 or 1
    // decides before modes 3 and 4 are looked at.
    void addOverlaps(FrameSet& frameSet, std::size_t s, const Settings& settings) {
        const std::size_t n = f.cameras.size();
        const int m = settings.overlapMode;
        const float a = settings.overlapFraction;
        const auto W = [this](std::size_t i) { return static_cast<float>(f.cameras[i].width); };
        const auto H = [this](std::size_t i) { return static_cast<float>(f.cameras[i].height); };

        if (m == 1 || a == 0.0f)
            return;
        // Visits ordered pairs, so both directions are stored. With s = 2 and n = 3 the pairs are
        // (0,2), (1,2), (2,0) and (2,1).
        if (m == 2 || a == 1.0f) {
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    if (i != j && (i >= s || j >= s))
                        addRect({i, j, 0.0f, 0.0f, W(i), H(i)});
            return;
        }
        if (m == 3 || m == 4) {
            // Negative fractions and those above 1 fall back to 1, which makes each rectangle span
            // the full image.
            const float r = a > 0.0f && a < 1.0f ? a : 1.0f;
            if (m == 3) {
                // With r = 0.25 and a width of 640, camera j covers columns 0 to 160 of its
                // partner, and the partner covers columns 480 to 640 of camera j.
                for (std::size_t j = s; j < n; j += 2) {
                    util::at(f.cameras, j + 1);  // an odd camera count has no partner
                    addRect({j, j + 1, 0.0f, 0.0f, r * W(j), H(j)});
                    addRect({j + 1, j, (1.0f - r) * W(j), 0.0f, W(j), H(j)});
                }
            } else {
                // With n = 4 and s = 0 the pairs are (0,2) and (1,3). The split is by height: for
                // r = 0.25 and a height of 480, the first rectangle covers rows 0 to 120 and the
                // second rows 360 to 480.
                const std::size_t h = n / 2;
                for (std::size_t j = s; j < h && j + h < n; ++j) {
                    addRect({j, j + h, 0.0f, 0.0f, W(j), r * H(j)});
                    addRect({j + h, j, 0.0f, (1.0f - r) * H(j), W(j), H(j)});
                }
            }
            return;
        }
        if (a > 0.0f) {
            // Fractions beyond 1 would put the split outside the image.
            const float fraction = std::min(a, 1.0f);
            for (std::size_t j = s + 1; j < n; ++j) {
                const std::size_t i = j - 1;
                // A neighbour pair counts only if its first camera is camera 0 or has source index
                // 0. The default source index is -1, so cameras 1 and 2 would not be paired by
                // default.
                if (f.cameras[i].index != 0 && f.cameras[i].sourceIndex != 0)
                    continue;
                addRect({i, j, 0.0f, 0.0f, fraction * W(i), H(i)});
                addRect({j, i, (1.0f - fraction) * W(i), 0.0f, W(i), H(i)});
            }
            return;
        }
        const auto& frames = frameSet.frames;
        // Since k stays below j and j is new, each pair with a new camera is visited once and
        // probed in both directions.
        for (std::size_t j = s; j < n; ++j) {
            for (std::size_t k = 0; k < j; ++k) {
                // Can be reused for the second probe because computeOverlapRect overwrites all its
                // fields.
                OverlapRect rect;
                if (computeOverlapRect(j, k, *frames[j], *frames[k], rect,
                                       settings.overlapDistance))
                    addRect(rect);
                if (computeOverlapRect(k, j, *frames[k], *frames[j], rect,
                                       settings.overlapDistance))
                    addRect(rect);
            }
        }
    }

    // Collects candidate lists from the new frames only, then fills the roles that are still
    // unset. The pair and the feature depth frame are searched among all frames, so a known camera
    // can still supply them in a later frame set.
    void deriveRoles(FrameSet& frameSet, std::size_t s, const Settings& settings) {
        const auto& frames = frameSet.frames;
        const std::size_t n = frames.size();

        FrameList rectified, camera, unrectified, image;
        for (std::size_t u = s; u < n; ++u) {
            const Frame& frame = *frames[u];
            if (hasImage(frame) && !frame.isDepth) {
                if (frame.rectified) {
                    rectified.push_back(u);
                    camera.push_back(u);
                } else {
                    unrectified.push_back(u);
                }
            }
            if (u < 2 && frameSet.images[u])
                image.push_back(u);
        }
        // A second pass is needed because a rectified copy may come after its source. If frames 0
        // and 1 are unrectified and frame 2 is rectified from 0, the first pass gives {2}; frame 0
        // is then skipped and frame 1 appended, giving {2, 1}.
        for (std::size_t u = s; u < n; ++u) {
            const Frame& frame = *frames[u];
            if (!hasImage(frame) || frame.rectified || frame.isDepth)
                continue;
            const bool hasRectifiedCopy =
                std::any_of(camera.begin(), camera.end(), [&](std::uint64_t c) {
                    return frames[c]->sourceIndex == static_cast<std::int32_t>(u);
                });
            if (!hasRectifiedCopy)
                camera.push_back(u);
        }
        if (!image.empty()) {
            f.hasImageFrames = true;
            f.imageFrames = image;
        }

        // A pair is derived only when the set mixes depth and other frames.
        bool anyDepth = false, anyNonDepth = false;
        for (const auto& frame : frames)
            (frame->isDepth ? anyDepth : anyNonDepth) = true;

        for (std::size_t i = 0; i < n; ++i) {
            const Frame& frame = *frames[i];
            if (!f.hasFeatureDepthFrame && frame.isDepth && !frame.features.empty())
                setFeatureDepthFrame(i);
            // A pair of either kind blocks the derivation, which is what keeps a pair set through
            // markRgbdPair.
            if (n >= 2 && anyDepth && anyNonDepth && !f.hasAlignedRgbdPair &&
                !f.hasUnalignedRgbdPair) {
                // A depth image is never the colour member, whatever the frame order.
                if (f.unalignedColourIndex < 0 && hasImage(frame) && !frame.isDepth) {
                    // More than one new rectified colour frame would leave the choice open, so
                    // that fails. A single one is preferred to the first colour frame found: with
                    // frame 0 unrectified and frame 2 rectified, i = 0 stores 2.
                    util::check(rectified.size() <= 1, util::kCheckConfigRectifiedColour);
                    f.unalignedColourIndex =
                        static_cast<std::int32_t>(rectified.empty() ? i : rectified.front());
                }
                if (f.unalignedDepthIndex < 0 && frame.isDepth)
                    f.unalignedDepthIndex = static_cast<std::int32_t>(i);
                if (f.unalignedColourIndex >= 0 && f.unalignedDepthIndex >= 0) {
                    const CameraEntry& c = util::at(f.cameras, f.unalignedColourIndex);
                    const CameraEntry& d = util::at(f.cameras, f.unalignedDepthIndex);
                    // Equal sizes are taken to mean aligned: 640x480 colour with 640x480 depth
                    // becomes the aligned pair, with 320x240 depth the unaligned one. In the
                    // aligned case the unaligned indices stay filled while their flag stays false.
                    if (c.width == d.width && c.height == d.height)
                        setAlignedRgbdPair(f.unalignedColourIndex, f.unalignedDepthIndex);
                    else
                        setUnalignedRgbdPair(f.unalignedColourIndex, f.unalignedDepthIndex);
                }
            }
            if (!f.hasCameraFrames && !camera.empty()) {
                f.hasCameraFrames = true;
                f.cameraFrames = camera;
            }
            if (!f.hasRectifiedFrames && !rectified.empty())
                setRectifiedFrames(rectified);
            if (!f.hasUnrectifiedFrames && !unrectified.empty())
                setUnrectifiedFrames(unrectified);
            if (f.descriptorKind == FrameDescriptorKind::NONE) {
                FrameList all(n);
                for (std::size_t k = 0; k < n; ++k)
                    all[k] = k;
                // ORB wins if several flags are set. With none set the kind stays NONE, and a
                // later update may still choose.
                if (settings.orbDescriptors)
                    setAllFrames(all, FrameDescriptorKind::ORB);
                else if (settings.freakDescriptors || settings.freakDescriptorsAlternative)
                    setAllFrames(all, FrameDescriptorKind::FREAK);
            }
        }
    }

    // Roles may date from earlier frame sets, so they are tested against the current frames: a
    // camera frame that arrives without its image makes the update fail.
    void checkRoles(const FrameSet& frameSet) const {
        const auto& frames = frameSet.frames;
        const auto checkList = [&](bool has, const FrameList& list) {
            if (!has)
                return;
            for (std::uint64_t index : list)
                util::check(hasImage(*util::at(frames, index)), util::kCheckConfigFrameList);
        };
        checkList(f.hasCameraFrames, f.cameraFrames);
        checkList(f.hasRectifiedFrames, f.rectifiedFrames);
        checkList(f.hasUnrectifiedFrames, f.unrectifiedFrames);

        const auto checkPair = [&](bool has, std::int32_t colour, std::int32_t depth) {
            if (!has)
                return;
            // Tested before the casts below, which would turn -1 into a huge unsigned index.
            util::check(colour >= 0 && depth >= 0, util::kCheckConfigPair);
            const Frame& c = *util::at(frames, static_cast<std::size_t>(colour));
            const Frame& d = *util::at(frames, static_cast<std::size_t>(depth));
            util::check(hasImage(c) && hasImage(d) && d.isDepth, util::kCheckConfigPair);
        };
        checkPair(f.hasUnalignedRgbdPair, f.unalignedColourIndex, f.unalignedDepthIndex);
        checkPair(f.hasAlignedRgbdPair, f.alignedColourIndex, f.alignedDepthIndex);

        for (std::uint64_t index : f.imageFrames)
            util::check(util::at(frameSet.images, index) != nullptr, util::kCheckConfigImageFrames);

        // These values are copied only when a camera is added, so a known camera whose values
        // change later fails here. The transform is not compared, as it may come from the
        // calibration instead of the frame.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Frame& frame = *frames[i];
            const CameraEntry& entry = f.cameras[i];
            util::check(frame.rectified == entry.rectified &&
                            frame.sourceIndex == entry.sourceIndex &&
                            frame.cameraValues == entry.cameraValues,
                        util::kCheckConfigCameraCopy);
        }
    }

    // Frames hold plain pointers into f.cameras, so entries may be appended but not removed or
    // reordered while frames are bound.
    Fields f;
};

}  // namespace

FrameSetConfig::~FrameSetConfig() = default;

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() {
    return std::make_unique<FrameSetConfigImpl>();
}

std::unique_ptr<FrameSetConfig> FrameSetConfig::copy(const FrameSetConfig& other) {
    // The copy has entries of its own; frames bound to the original keep pointing there until
    // bindFrames is called.
    auto config = std::make_unique<FrameSetConfigImpl>();
    config->assign(other);
    return config;
}

}  // namespace tracker
