#ifndef TAVIREL_SLAM_MAPPER_POINT_CLOUD_WRAPPER_HPP
#define TAVIREL_SLAM_MAPPER_POINT_CLOUD_WRAPPER_HPP

// The host's view of a key frame's point cloud: the public point cloud over
// the engine's record, shared with the map and never copied. Made by the
// mapper, then read by the host from any thread (the packed colours are made
// once, on the first request).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tavirel/mapping.hpp"
#include "util/point_cloud.hpp"

namespace slam {

class PointCloudWrapper : public tavirel::mapping::PointCloud {
public:
    explicit PointCloudWrapper(std::shared_ptr<const util::PointCloud> cloud);

    std::size_t size() const override;
    bool empty() const override;
    bool hasNormals() const override;
    bool hasColors() const override;
    tavirel::Vector3f getPosition(std::size_t index) const override;
    tavirel::Vector3f getNormal(std::size_t index) const override;
    std::array<std::uint8_t, 3> getRGB24(std::size_t index) const override;
    const float* getPositionData() const override;
    const float* getNormalData() const override;
    // Null without colours; else three bytes per point, packed on the first
    // call and the same buffer afterwards.
    const std::uint8_t* getRGB24Data() override;

    const std::shared_ptr<const util::PointCloud>& getCloud() const { return cloud; }

private:
    std::shared_ptr<const util::PointCloud> cloud;
    std::once_flag rgb24Packed;
    std::vector<std::uint8_t> rgb24;
};

}  // namespace slam

#endif
