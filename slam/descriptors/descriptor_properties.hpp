#ifndef TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_PROPERTIES_HPP
#define TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_PROPERTIES_HPP

// What matching needs to know about one descriptor kind: its size, its
// distance and the thresholds a match must meet. Binary kinds (0 and 1, ORB)
// measure Hamming distance; float kinds (2 to 8) the squared Euclidean
// distance. Owned by whoever matches (the descriptor component, reprojection
// search); stateless, so any thread may call it.
//
// Kind   size (bytes)  fixed threshold
// 0, 1   32            (ratio of all bits)
// 2      512           200000 (SIFT, on squared distances)
// 3      1024          1.2
// 4..7   512           1.2
// 8      1024          1.2

#include <cstddef>
#include <cstdint>
#include <memory>

#include "parameters/parameters.hpp"

namespace slam {

class DescriptorProperties {
public:
    virtual ~DescriptorProperties();
    // Distance between two descriptors of `words` 64-bit words.
    virtual float distance(const void* a, const void* b, std::size_t words) const = 0;
    // Largest orientation difference (degrees) of a match.
    virtual float maxAngleDifference() const = 0;
    // Largest scale ratio between matched key points.
    virtual float maxScaleRatio() const = 0;
    // Largest accepted distance: binary kinds `ratio` of all the bits of a
    // `descriptorBytes` descriptor, float kinds their fixed threshold.
    virtual float matchThreshold(std::size_t descriptorBytes, float ratio) const = 0;
    virtual std::size_t descriptorSize() const = 0;
    // The first of `count` candidates at the smallest distance from `query`
    // (with that distance), as a scan with `distance` finds it; `count` > 0.
    // Kinds may override it with a faster scan of the same result.
    virtual std::size_t nearest(const void* query, const std::uint8_t* const* candidates,
                                std::size_t count, std::size_t words, float& best) const;
    // The distance is the Hamming distance (the binary kinds): matching may
    // count the bits of many descriptor pairs at once.
    virtual bool countsBits() const { return false; }
};

// By `slam.descriptorType`: binary for 0 and 1, float for 2 to 8; any other
// kind fails with the internal check kCheckDescriptorPropertiesKind.
std::unique_ptr<DescriptorProperties> createDescriptorProperties(
    const odometry::ParametersSlam& parameters);

// The float properties of `slam.descriptorType` whatever the kind: the ORB
// kinds fail with "DescriptorsPropertiesFloat32 does not support ORB", kinds
// outside 0 to 8 with the internal check kCheckFloatDescriptorKind.
std::unique_ptr<DescriptorProperties> createFloatDescriptorProperties(
    const odometry::ParametersSlam& parameters);

}  // namespace slam

#endif
