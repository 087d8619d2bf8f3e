/*
 * Keeps key points and descriptors in flat parallel lists, where descriptor d has its tag at index
 * d and its bytes at d times the common size. Adding a key point opens an empty run at the end of
 * the descriptor list, and each descriptor added afterwards extends that run, so the order of
 * calls decides ownership. Readers find a key point's descriptors from the start and length of its
 * run. A key frame groups one such container per camera, or holds tracker features instead, with a
 * mode telling which was requested last.
 */
#include "slam/descriptors/descriptor_source.hpp"

#include <cstring>

#include "util/error.hpp"

namespace slam {

void SingleCameraDescriptorSource::addKeyPoint(const DescriptorKeyPoint& keyPoint) {
    keyPoints.push_back(keyPoint);
    firstDescriptor.push_back(tags.size());
    descriptorCount.push_back(0);
}

void SingleCameraDescriptorSource::addDescriptor(const void* data, std::size_t length, int level,
                                                 int angleBits) {
    if (descriptorSize == 0)
        descriptorSize = length;
    const std::size_t at = bytes.size();
    bytes.resize(at + descriptorSize, 0);
    // Each descriptor takes exactly the common size, which keeps the offsets valid: with a size of
    // 32, a 20-byte input gets 12 zero bytes appended and a 40-byte input loses its last 8.
    std::memcpy(bytes.data() + at, data, length < descriptorSize ? length : descriptorSize);
    tags.push_back(DescriptorTag{level, angleBits});
    // A descriptor added before the first key point is stored but belongs to no run.
    if (!descriptorCount.empty())
        ++descriptorCount.back();
}

void SingleCameraDescriptorSource::clear() {
    descriptorSize = 0;
    keyPoints.clear();
    tags.clear();
    bytes.clear();
    firstDescriptor.clear();
    descriptorCount.clear();
}

void SingleCameraDescriptorSource::appendKeyPointFrom(const SingleCameraDescriptorSource& other,
                                                      std::size_t index) {
    const DescriptorKeyPoint point = other.keyPoint(index);
    const std::size_t first = other.firstDescriptorOf(index);
    const std::size_t count = other.descriptorCountOf(index);
    // Appending a key point of this very container: room first, so that the
    // bytes being copied do not move while they are copied.
    if (&other == this)
        bytes.reserve(bytes.size() + count * descriptorSize);
    addKeyPoint(point);
    for (std::size_t d = first; d < first + count; ++d) {
        const DescriptorTag& t = other.tag(d);
        // The tag's fields are passed by value, so the list may grow and move even when it is the
        // one being read.
        addDescriptor(other.descriptorData(d), other.descriptorSize, t.level, t.angleBits);
    }
}

std::size_t SingleCameraDescriptorSource::firstDescriptorOf(std::size_t i) const {
    return util::at(firstDescriptor, i);
}

std::size_t SingleCameraDescriptorSource::descriptorCountOf(std::size_t i) const {
    return util::at(descriptorCount, i);
}

const DescriptorTag& SingleCameraDescriptorSource::tag(std::size_t d) const {
    return util::at(tags, d);
}

const DescriptorKeyPoint& SingleCameraDescriptorSource::keyPoint(std::size_t i) const {
    return util::at(keyPoints, i);
}

std::vector<DescriptorRef> SingleCameraDescriptorSource::get(std::size_t i) const {
    const std::size_t first = util::at(firstDescriptor, i);
    const std::size_t count = util::at(descriptorCount, i);
    std::vector<DescriptorRef> refs;
    refs.reserve(count);
    for (std::size_t d = first; d < first + count; ++d) {
        const DescriptorTag& tag = util::at(tags, d);
        // The references point into this container's bytes, so adding a descriptor can leave them
        // dangling.
        refs.push_back(DescriptorRef{tag.level, tag.angleBits, bytes.data() + d * descriptorSize,
                                     descriptorSize});
    }
    return refs;
}

SingleCameraDescriptorSource& KeyFrameDescriptors::addCamera(int cameraId) {
    mode = 1;
    // References to cameras added earlier stay valid, because an unordered map does not move its
    // elements when it grows.
    return cameras[cameraId];
}

const SingleCameraDescriptorSource& KeyFrameDescriptors::getCamera(int cameraId) const {
    return util::mapAt(cameras, cameraId);
}

std::vector<TrackerFeatureRef>& KeyFrameDescriptors::useTrackerFeatures() {
    mode = 2;
    return trackerFeatures;
}

}  // namespace slam
