/*
 * Presents a shared, const point cloud through the public interface, reading positions and normals
 * in place. Colours are the exception: the record hands them out one point at a time, so the
 * contiguous RGB buffer is built on demand and kept in the wrapper.
 */
#include "slam/mapper/point_cloud_wrapper.hpp"

#include "util/error.hpp"

namespace slam {

namespace {

tavirel::Vector3f toPublic(const Eigen::Vector3f& v) {
    return {v.x(), v.y(), v.z()};
}

}  // namespace

PointCloudWrapper::PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud)
    : cloud(std::move(cloud)) {}

std::size_t PointCloudWrapper::size() const {
    return cloud->positions.size();
}

bool PointCloudWrapper::empty() const {
    return cloud->positions.empty();
}

bool PointCloudWrapper::hasNormals() const {
    return !cloud->normals.empty();
}

bool PointCloudWrapper::hasColors() const {
    return !cloud->colors.empty();
}

tavirel::Vector3f PointCloudWrapper::getPosition(std::size_t index) const {
    return toPublic(util::at(cloud->positions, index));
}

tavirel::Vector3f PointCloudWrapper::getNormal(std::size_t index) const {
    return toPublic(util::at(cloud->normals, index));
}

std::array<std::uint8_t, 3> PointCloudWrapper::getRGB24(std::size_t index) const {
    std::array<std::uint8_t, 3> rgb{};
    cloud->colors.getRGB24(rgb.data(), index);
    return rgb;
}

const float* PointCloudWrapper::getPositionData() const {
    return empty() ? nullptr : cloud->positions.front().data();
}

const float* PointCloudWrapper::getNormalData() const {
    return hasNormals() ? cloud->normals.front().data() : nullptr;
}

const std::uint8_t* PointCloudWrapper::getRGB24Data() {
    if (!hasColors())
        return nullptr;
    // Concurrent first callers wait here until the packing is done. If it throws, for instance on
    // a failed allocation, the flag stays unset and the next call tries again.
    std::call_once(rgb24Packed, [this] {
        const std::size_t n = size();
        // Two points take 6 bytes, with point 1 in bytes 3 to 5. Filling a local buffer keeps
        // `rgb24` untouched until every colour is in.
        std::vector<std::uint8_t> packed(3 * n);
        for (std::size_t i = 0; i < n; ++i)
            cloud->colors.getRGB24(packed.data() + 3 * i, i);
        rgb24 = std::move(packed);
    });
    return rgb24.data();
}

}  // namespace slam
