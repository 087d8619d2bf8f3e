/*
 * Answers nearest, k-nearest and radius queries through a nanoflann index over the object's own
 * copy of the points. The index reads coordinates back through the PointTree it was built from,
 * which ties it to that object's address. Limits and results are squared distances, and an empty
 * cloud is answered without a search.
 */
#include "slam/registration/point_tree.hpp"

#include <nanoflann.hpp>

namespace registration {

using TreeType = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointTree>,
                                                     PointTree, 3, std::uint32_t>;

struct PointTree::Index {
    explicit Index(const PointTree& tree)
        : tree(3, tree, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {}
    TreeType tree;
};

PointTree::PointTree(const Eigen::Matrix3Xf& points) : points(points) {
    // Created in the body, once points holds the data the index reads.
    index = std::make_unique<Index>(*this);
}

// Defined here because unique_ptr needs the complete Index to delete it.
PointTree::~PointTree() = default;

int PointTree::nearest(const Eigen::Vector3f& query, float maxSquaredDistance,
                       float& squaredDistance) const {
    std::uint32_t id = 0;
    // On -1 squaredDistance holds no result: it is the limit, or untouched for an empty cloud.
    return nearestK(query, 1, maxSquaredDistance, &id, &squaredDistance) == 1 ? static_cast<int>(id)
                                                                              : -1;
}

std::size_t PointTree::nearestK(const Eigen::Vector3f& query, std::size_t k,
                                float maxSquaredDistance, std::uint32_t* indices,
                                float* squaredDistances) const {
    if (points.cols() == 0 || k == 0)
        return 0;
    nanoflann::KNNResultSet<float, std::uint32_t, std::size_t> result(k);
    // init writes its own starting bound into the last slot, so the limit must be stored after it.
    result.init(indices, squaredDistances);
    // The worst distance bounds the search: nothing beyond the limit is visited.
    squaredDistances[k - 1] = maxSquaredDistance;
    index->tree.findNeighbors(result, query.data(), nanoflann::SearchParams());
    return result.size();
}

void PointTree::withinRadius(const Eigen::Vector3f& query, float squaredRadius,
                             std::vector<std::pair<std::uint32_t, float>>& found) const {
    found.clear();
    if (points.cols() == 0)
        return;
    nanoflann::RadiusResultSet<float, std::uint32_t> result(squaredRadius, found);
    nanoflann::SearchParams parameters;
    parameters.sorted = false;
    index->tree.findNeighbors(result, query.data(), parameters);
}

}  // namespace registration
