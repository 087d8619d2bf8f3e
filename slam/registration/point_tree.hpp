#ifndef TAVIREL_SLAM_REGISTRATION_POINT_TREE_HPP
#define TAVIREL_SLAM_REGISTRATION_POINT_TREE_HPP

// A k-d tree over a copy of a cloud's positions (nanoflann), for the matcher
// and the neighbourhood filters. Immutable after construction; queries are
// const and keep no state.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace registration {

class PointTree {
public:
    explicit PointTree(const Eigen::Matrix3Xf& points);
    ~PointTree();
    PointTree(const PointTree&) = delete;
    PointTree& operator=(const PointTree&) = delete;

    Eigen::Index size() const { return points.cols(); }
    const Eigen::Matrix3Xf& positions() const { return points; }

    // The nearest point strictly closer than sqrt(maxSquaredDistance), or −1.
    int nearest(const Eigen::Vector3f& query, float maxSquaredDistance,
                float& squaredDistance) const;
    // Up to k nearest points strictly closer than sqrt(maxSquaredDistance),
    // nearest first, into `indices` / `squaredDistances` (k entries each);
    // returns how many were found.
    std::size_t nearestK(const Eigen::Vector3f& query, std::size_t k, float maxSquaredDistance,
                         std::uint32_t* indices, float* squaredDistances) const;
    // Every point strictly closer than sqrt(squaredRadius), in no order.
    void withinRadius(const Eigen::Vector3f& query, float squaredRadius,
                      std::vector<std::pair<std::uint32_t, float>>& found) const;

    // nanoflann's dataset interface.
    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points.cols()); }
    float kdtree_get_pt(std::size_t index, std::size_t dim) const {
        return points(static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(index));
    }
    template <class BoundingBox>
    bool kdtree_get_bbox(BoundingBox&) const {
        return false;
    }

private:
    struct Index;

    Eigen::Matrix3Xf points;
    std::unique_ptr<Index> index;
};

}  // namespace registration

#endif
