#ifndef TAVIREL_TRACKER_DESCRIPTOR_FEATURES_HPP
#define TAVIREL_TRACKER_DESCRIPTOR_FEATURES_HPP

// Feature points with binary descriptors that frames carry for the descriptor
// trackers.

#include <cstdint>

namespace tracker {

// An ORB feature from recorded input.
struct OrbDescriptorFeature {
    float x = 0.0f;
    float y = 0.0f;
    std::uint8_t descriptor[32] = {};
    std::int32_t attributes[2] = {0, 0};
};

}  // namespace tracker

namespace odometry {

// A FREAK feature: handed in as extra data or by recorded input.
struct FreakDescriptorFeature {
    std::uint8_t descriptor[64] = {};
    float x = 0.0f;
    float y = 0.0f;
    float value = 0.0f;
    float size = 0.0f;
    float extra = -1.0f;
};

}  // namespace odometry

#endif
