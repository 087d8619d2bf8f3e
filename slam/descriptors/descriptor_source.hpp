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
    // Empties every list (capacity kept); the next descriptor fixes the size.
    void clear();
    // Appends `other`'s key point `index` with all its descriptors and tags;
    // an index past `other`'s key points is "invalid vector subscript".
    void appendKeyPointFrom(const SingleCameraDescriptorSource& other, std::size_t index);

    std::size_t size() const { return keyPoints.size(); }
    // Out-of-range error "invalid vector subscript" past the end.
    const DescriptorKeyPoint& keyPoint(std::size_t i) const;
    std::vector<DescriptorRef> get(std::size_t i) const;
    std::size_t getDescriptorSize() const { return descriptorSize; }
    // Every descriptor, in insertion order.
    std::size_t descriptorTotal() const { return tags.size(); }
    // Key point i's first descriptor and its number of descriptors ("invalid
    // vector subscript" past the key points); descriptor d's bytes and tag.
    std::size_t firstDescriptorOf(std::size_t i) const;
    std::size_t descriptorCountOf(std::size_t i) const;
    const std::uint8_t* descriptorData(std::size_t d) const {
        return bytes.data() + d * descriptorSize;
    }
    const DescriptorTag& tag(std::size_t d) const;

private:
    std::size_t descriptorSize = 0;
    std::vector<DescriptorKeyPoint> keyPoints;
    std::vector<DescriptorTag> tags;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> firstDescriptor;
    std::vector<std::size_t> descriptorCount;
};

// A key point of the descriptor tracker's output that a key frame keeps: the
// camera, the position of the feature's descriptor in that camera's
// descriptor list, and the map point it made. Two references with equal camera
// and descriptor index name the same key point.
struct TrackerFeatureRef {
    std::int64_t cameraId = 0;
    std::int64_t descriptorIndex = 0;
    std::int32_t mapPointId = 0;
};

struct KeyFrameDescriptors {
    // The container of a camera, made empty when absent.
    SingleCameraDescriptorSource& addCamera(int cameraId);
    // Out-of-range error "invalid map<K, T> key" when absent.
    const SingleCameraDescriptorSource& getCamera(int cameraId) const;
    // The tracker-feature list, switching the key frame to that mode.
    std::vector<TrackerFeatureRef>& useTrackerFeatures();

    // 0 nothing stored, 1 per-camera detector output in `cameras`, 2
    // descriptor-tracker features in `trackerFeatures`.
    int mode = 0;
    std::unordered_map<int, SingleCameraDescriptorSource> cameras;
    std::vector<TrackerFeatureRef> trackerFeatures;
};

}  // namespace slam

#endif
