#ifndef TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_SOURCE_HPP
#define TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_SOURCE_HPP

// Key points with their binary or float descriptors, one container per camera
// image, and the per-key-frame grouping of such containers. The descriptors of
// one key point are contiguous: a descriptor belongs to the key point added
// last before it. Plain data, used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace slam {

struct DescriptorKeyPoint {
    float x = 0.0f;  // full-resolution pixel position
    float y = 0.0f;
    bool hasResponse = false;
    float response = 0.0f;
    bool hasSize = false;
    float size = 0.0f;  // diameter, pixels
    bool hasAngle = false;
    float angle = 0.0f;  // degrees
};

// Pyramid level and orientation (degrees, as its 32-bit pattern) of one
// descriptor; (0, 0) for detectors without either.
struct DescriptorTag {
    std::int32_t level = 0;
    std::int32_t angleBits = 0;
};

struct DescriptorRef {
    std::int32_t level;
    std::int32_t angleBits;
    const std::uint8_t* data;
    std::size_t size;
};

class SingleCameraDescriptorSource {
public:
    void addKeyPoint(const DescriptorKeyPoint& keyPoint);
    // Belongs to the last key point; the first descriptor fixes the size.
    void addDescriptor(const void* data, std::size_t length, int level = 0, int angleBits = 0);
    void clear();

    std::size_t size() const { return keyPoints.size(); }
    // Out-of-range error "invalid vector subscript" past the end.
    const DescriptorKeyPoint& keyPoint(std::size_t i) const;
    std::vector<DescriptorRef> get(std::size_t i) const;
    std::size_t getDescriptorSize() const { return descriptorSize; }

private:
    std::size_t descriptorSize = 0;
    std::vector<DescriptorKeyPoint> keyPoints;
    std::vector<DescriptorTag> tags;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> firstDescriptor;
    std::vector<std::size_t> descriptorCount;
};

struct KeyFrameDescriptors {
    // The container of a camera, made empty when absent.
    SingleCameraDescriptorSource& addCamera(int cameraId);
    // Out-of-range error "invalid map<K, T> key" when absent.
    const SingleCameraDescriptorSource& getCamera(int cameraId) const;

    int mode = 0;  // 0 nothing stored, 1 per-camera detector output
    std::unordered_map<int, SingleCameraDescriptorSource> cameras;
};

}  // namespace slam

#endif
