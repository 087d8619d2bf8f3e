#ifndef TAVIREL_TRACKER_FRAME_SET_CONFIG_HPP
#define TAVIREL_TRACKER_FRAME_SET_CONFIG_HPP

// The cameras of a frame set and the roles of its frames: per camera an entry
// with image size, IMU-to-camera transform, rolling shutter and overlap
// rectangles; and the frame lists and pairs the trackers use. `update` derives
// what is still missing from one frame set and the calibration; it only adds
// (cameras, roles, rectangles for new cameras) and refreshes entry sizes.
//
// Frame sets hold a shared pointer to a constant configuration; camera entries
// live in stable storage, so frames keep valid pointers to them while a
// configuration grows. Configurations that frame sets already share are not
// to be updated: FrameSetConfigHistory derives each frame set's configuration
// on a private copy and publishes a new one only when something changed.
// No locks; one thread builds frame sets.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/overlap_rect.hpp"
#include "util/check_ids.hpp"

namespace tracker {

class FrameSet;

struct RollingShutter {
    double rollTime = 0.0;  // seconds
    bool leftToRight = false;
};

// Which descriptor tracker runs.
enum class FrameDescriptorKind : std::uint32_t { NONE = 0, ORB = 1, FREAK = 2 };

class FrameSetConfig {
public:
    struct CameraEntry {
        std::uint64_t index = 0;
        std::int32_t width = -1;
        std::int32_t height = -1;
        Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
        RollingShutter rollingShutter;
        std::vector<std::uint64_t> cameraValues;
        bool rectified = false;
        std::int32_t sourceIndex = -1;
        // Rectangles in other cameras' images that this camera also sees.
        std::vector<OverlapRect> overlaps;
    };

    using FrameList = std::vector<std::uint64_t>;

    // Everything a configuration holds. Entries sit in a deque so that
    // appending cameras never moves the existing ones.
    struct Fields {
        std::deque<CameraEntry> cameras;
        bool hasCameraFrames = false;
        FrameList cameraFrames;
        bool hasRectifiedFrames = false;
        FrameList rectifiedFrames;
        bool hasUnrectifiedFrames = false;
        FrameList unrectifiedFrames;
        bool hasExtraFrames = false;
        FrameList extraFrames;
        bool hasUnalignedRgbdPair = false;
        std::int32_t unalignedColourIndex = -1;
        std::int32_t unalignedDepthIndex = -1;
        bool hasAlignedRgbdPair = false;
        std::int32_t alignedColourIndex = -1;
        std::int32_t alignedDepthIndex = -1;
        bool hasFeatureDepthFrame = false;
        std::uint64_t featureDepthIndex = 0;
        bool hasImageFrames = false;
        FrameList imageFrames;
        FrameDescriptorKind descriptorKind = FrameDescriptorKind::NONE;
        FrameList allFrames;
    };

    // The tracker parameters `update` reads.
    struct Settings {
        // 1 none, 2 whole images, 3 width split of pairs (0,1), (2,3)...,
        // 4 height split of cameras j and j + n/2; other values use the fraction.
        int overlapMode = 0;
        // 0 none, 1 whole image, in (0, 1) split of neighbours, negative projection.
        float overlapFraction = -1.0f;
        // Scene distance of the projection (negative: infinity).
        float overlapDistance = 50.0f;
        bool orbDescriptors = false;
        bool freakDescriptors = false;
        bool freakDescriptorsAlternative = false;
    };

    static std::unique_ptr<FrameSetConfig> create();
    // Deep copy of every field.
    static std::unique_ptr<FrameSetConfig> copy(const FrameSetConfig& other);

    virtual ~FrameSetConfig();
    virtual void setRectifiedFrames(const FrameList& frames) = 0;
    virtual void setUnrectifiedFrames(const FrameList& frames) = 0;
    virtual void setExtraFrames(const FrameList& frames) = 0;
    virtual void setUnalignedRgbdPair(std::int32_t colourIndex, std::int32_t depthIndex) = 0;
    virtual void setAlignedRgbdPair(std::int32_t colourIndex, std::int32_t depthIndex) = 0;
    virtual void setFeatureDepthFrame(std::uint64_t index) = 0;
    virtual void setAllFrames(const FrameList& frames, FrameDescriptorKind kind) = 0;

    // Adds camera entries for frames beyond the known cameras, refreshes every
    // entry's size, points the frames at their entries, adds overlap
    // rectangles for the new cameras and the roles still missing, then checks
    // the result. `imuToCamera` and `rollingShutters` are the calibration's,
    // by camera index. Fails with "Missing bitmaps and frame dimensions in
    // Frame." for a camera of unknown size, an out-of-range error for a new
    // camera without any transform, internal checks for inconsistent frames.
    virtual void update(FrameSet& frameSet, const std::vector<Eigen::Matrix4d>& imuToCamera,
                        const std::vector<RollingShutter>& rollingShutters,
                        const Settings& settings) = 0;

    // Every field equal (a NaN in a transform is never equal).
    virtual bool equals(const FrameSetConfig& other) const = 0;
    // No effect.
    virtual void carryOver(const FrameSetConfig& other) = 0;

    virtual const Fields& fields() const = 0;

    // Copies `other`'s fields into this configuration, reusing its storage.
    virtual void assign(const FrameSetConfig& other) = 0;
    // Points the frames of `frameSet` at this configuration's camera entries
    // (frame i at entry i); the set must not have more frames than entries.
    virtual void bindFrames(FrameSet& frameSet) const = 0;
};

}  // namespace tracker

#endif
