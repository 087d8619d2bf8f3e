#ifndef TAVIREL_INPUT_FRAME_HPP
#define TAVIREL_INPUT_FRAME_HPP

// The host's input of one frame set: one entry per camera image, referenced
// (not copied) by the engine while it processes the call.

#include <cstddef>
#include <cstdint>

#include "tavirel/bitmap.hpp"

namespace tavirel {

// A feature tracked by the host or device.
struct MonocularFeature {
    std::int32_t id;
    float x;
    float y;
};

// A feature with a 64-byte descriptor handed in as extra data.
struct DescriptorFeature {
    std::uint8_t descriptor[64];
    float x;
    float y;
    float value;
    std::int32_t attribute;
    std::int32_t size;
};

// extraData of kind kExtraDataDescriptorFeatures points to one of these.
struct DescriptorFeatureList {
    const DescriptorFeature* features;
    std::size_t count;
};

constexpr std::int32_t kExtraDataDescriptorFeatures = 7;

struct InputFrame {
    const void* data = nullptr;  // pixels; may be null
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;  // bytes per row; 0 for packed rows
    ColorFormat colorFormat = ColorFormat::GRAY;
    bool isDepth = false;
    std::uint8_t reserved[3] = {0, 0, 0};
    float depthScale = 1.0f;           // metres per depth unit
    float exposureTimeSeconds = 0.0f;  // 0 when not given
    const MonocularFeature* features = nullptr;
    std::size_t featureCount = 0;
    const void* extraData = nullptr;
    std::int32_t extraDataType = 0;
    std::size_t dataSize = 0;  // bytes of encoded video data
};

struct InputFrameSet {
    const InputFrame* frames = nullptr;
    std::size_t frameCount = 0;
    double time = 0.0;  // seconds
    std::int32_t frameNumber = 0;
};

}  // namespace tavirel

#endif
