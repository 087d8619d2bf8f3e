// "OctreeGridDataPointsFilter": sub-samples a cloud to one point per leaf of
// an octree over its bounding cube. A node is split into its eight octants
// until it holds at most "maxPointByNode" points (default 1) or its side is
// at most "maxSizeByNode" metres (default 0: no size limit). Each leaf keeps,
// by "samplingMethod": 0 its first point (default), 1 one point drawn from a
// generator seeded with "seed" (default 1), 2 the centroid (descriptors
// averaged, normals renormalised), 3 the medoid. "buildParallel" is accepted
// and ignored: the tree is always built on the calling thread, so a filter
// inside a caller's worker never starts threads of its own.
//
// Points keep their relative order inside a leaf (the partition is stable),
// so "first" is the leaf's lowest original index and results repeat exactly.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "slam/registration/element_factories.hpp"
#include "slam/registration/parameter_reader.hpp"

namespace registration {
namespace {

// Bounds the recursion: two identical points inside a larger cloud never part, so without a size
// limit they descend to this depth and then share a leaf, even when maxPointByNode is 1.
constexpr int kMaxDepth = 32;

// Works on point indices rather than points: split() permutes them until each leaf is one
// contiguous range, and sample() then turns each range into one output point. The buffers are
// members reused by later calls, so one instance must not filter two clouds at the same time.
class OctreeGridFilter : public DataPointsFilter {
public:
    explicit OctreeGridFilter(const Parameters& parameters) {
        ParameterReader reader("OctreeGridDataPointsFilter", parameters);
        maxPointByNode = reader.integer("maxPointByNode", 1);
        maxSizeByNode = reader.number("maxSizeByNode", 0.0);
        samplingMethod = reader.integer("samplingMethod", 0);
        reader.flag("buildParallel", true);
        // A negative seed wraps to a large unsigned value instead of being rejected.
        seed = static_cast<std::uint32_t>(reader.integer("seed", 1));
        reader.finish();
        if (maxPointByNode < 1)
            throw InvalidParameter("OctreeGridDataPointsFilter: maxPointByNode must be at least 1");
        if (samplingMethod < 0 || samplingMethod > 3)
            throw InvalidParameter("OctreeGridDataPointsFilter: samplingMethod must be 0 to 3");
    }

    void filter(Cloud& cloud) override {
        const Eigen::Index n = cloud.size();
        // An empty cloud has no minimum or maximum, so it must leave before the bounding box is
        // taken.
        if (n == 0)
            return;
        const Eigen::Vector3f low = cloud.points.rowwise().minCoeff();
        const Eigen::Vector3f high = cloud.points.rowwise().maxCoeff();
        order.resize(static_cast<std::size_t>(n));
        for (Eigen::Index i = 0; i < n; ++i)
            order[static_cast<std::size_t>(i)] = i;
        scratch.resize(order.size());
        leaves.clear();
        // Reseeding on each call makes the random picks depend on the cloud and the seed, not on
        // earlier calls.
        random.seed(seed);
        // Half the longest side, so the root is a cube: a box of 8 × 4 × 2 gives 4. If all points
        // coincide this is 0 and the root becomes the only leaf.
        const float half = 0.5f * (high - low).maxCoeff();
        split(cloud, 0, order.size(), 0.5f * (low + high), half, 0);
        sample(cloud);
    }

private:
    // Half-open range of positions in order, not of cloud indices. It is never empty, because the
    // root holds at least one point and split() skips empty octants; the sampling methods rely on
    // this.
    struct Leaf {
        std::size_t begin;
        std::size_t end;
    };

    // One criterion is enough to stop, so a leaf that is small enough may hold more than
    // maxPointByNode points, and a sparse leaf may be larger than maxSizeByNode.
    bool isLeaf(std::size_t count, float half, int depth) const {
        if (count <= static_cast<std::size_t>(maxPointByNode))
            return true;
        if (maxSizeByNode > 0 && 2.0 * half <= maxSizeByNode)
            return true;
        // Coincident points cannot be separated by splitting further.
        return depth >= kMaxDepth || !(half > 0);
    }

    // Partitions one range by a counting sort over the octants, then recurses into each part.
    void split(const Cloud& cloud, std::size_t begin, std::size_t end,
               const Eigen::Vector3f& centre, float half, int depth) {
        if (isLeaf(end - begin, half, depth)) {
            leaves.push_back({begin, end});
            return;
        }
        std::array<std::size_t, 9> start{};
        // Counts go one slot up so that the running sum yields start offsets. Octants 0, 0, 3 give
        // counts of 2 in slot 1 and 1 in slot 4, then offsets 0, 2, 2, 2, 3: octant 3 covers [2,
        // 3).
        for (std::size_t i = begin; i < end; ++i)
            ++start[octant(cloud, order[i], centre) + 1];
        for (int o = 0; o < 8; ++o)
            start[o + 1] += start[o];
        // Separate write cursors, since the offsets in start are needed again for the child
        // ranges.
        std::array<std::size_t, 8> next{};
        for (int o = 0; o < 8; ++o)
            next[o] = begin + start[o];
        for (std::size_t i = begin; i < end; ++i)
            scratch[next[octant(cloud, order[i], centre)]++] = order[i];
        // Must happen before the recursion: the children read order and overwrite the same part of
        // scratch.
        std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(begin),
                  scratch.begin() + static_cast<std::ptrdiff_t>(end),
                  order.begin() + static_cast<std::ptrdiff_t>(begin));
        const float quarter = 0.5f * half;
        for (int o = 0; o < 8; ++o) {
            const std::size_t b = begin + start[o];
            const std::size_t e = begin + start[o + 1];
            if (b == e)
                continue;
            // The signs must match the bits set by octant(). With half 4, quarter is 2, and octant
            // 5 (bits 1 and 4) shifts the centre by (2, -2, 2).
            const Eigen::Vector3f child =
                centre + Eigen::Vector3f((o & 1) ? quarter : -quarter, (o & 2) ? quarter : -quarter,
                                         (o & 4) ? quarter : -quarter);
            split(cloud, b, e, child, quarter, depth + 1);
        }
    }

    // A coordinate equal to the centre's goes to the upper side, so every point lands in exactly
    // one octant.
    static int octant(const Cloud& cloud, Eigen::Index i, const Eigen::Vector3f& centre) {
        const auto p = cloud.points.col(i);
        return (p.x() >= centre.x() ? 1 : 0) | (p.y() >= centre.y() ? 2 : 0) |
               (p.z() >= centre.z() ? 4 : 0);
    }

    void sample(Cloud& cloud) {
        if (samplingMethod == 2) {
            sampleCentroids(cloud);
            return;
        }
        // Filled in leaf order, so the indices are generally not ascending: point 5 in octant 0
        // comes before point 2 in octant 7.
        std::vector<Eigen::Index> kept;
        kept.reserve(leaves.size());
        for (const Leaf& leaf : leaves) {
            std::size_t pick = leaf.begin;
            // The distribution includes its upper bound, hence the minus one; a leaf with one
            // point draws from 0 to 0.
            if (samplingMethod == 1)
                pick = leaf.begin + std::uniform_int_distribution<std::size_t>(
                                        0, leaf.end - leaf.begin - 1)(random);
            else if (samplingMethod == 3)
                pick = medoid(cloud, leaf);
            kept.push_back(order[pick]);
        }
        cloud.keep(kept);
    }

    // Returns the position in order of the point with the least summed distance to its leaf.
    // Points at 0, 1 and 5 on a line have sums 6, 5 and 9, so the second wins. The cost is
    // quadratic in the leaf's size, which matters when a size limit leaves many points together.
    std::size_t medoid(const Cloud& cloud, const Leaf& leaf) const {
        std::size_t best = leaf.begin;
        float bestSum = std::numeric_limits<float>::infinity();
        for (std::size_t i = leaf.begin; i < leaf.end; ++i) {
            float sum = 0;
            for (std::size_t j = leaf.begin; j < leaf.end; ++j)
                sum += (cloud.points.col(order[i]) - cloud.points.col(order[j])).norm();
            // The strict comparison lets the earliest point win a tie.
            if (sum < bestSum) {
                bestSum = sum;
                best = i;
            }
        }
        return best;
    }

    void sampleCentroids(Cloud& cloud) {
        Cloud out;
        out.resize(static_cast<Eigen::Index>(leaves.size()), cloud.hasNormals);
        out.hasObservationDirections = cloud.hasObservationDirections;
        if (cloud.hasObservationDirections)
            out.observationDirections.resize(3, out.size());
        for (std::size_t l = 0; l < leaves.size(); ++l) {
            const Leaf& leaf = leaves[l];
            // Sums are kept in double so that large coordinates lose little precision before the
            // division.
            Eigen::Vector3d p = Eigen::Vector3d::Zero(), nrm = Eigen::Vector3d::Zero(),
                            obs = Eigen::Vector3d::Zero();
            for (std::size_t i = leaf.begin; i < leaf.end; ++i) {
                p += cloud.points.col(order[i]).cast<double>();
                if (cloud.hasNormals)
                    nrm += cloud.normals.col(order[i]).cast<double>();
                if (cloud.hasObservationDirections)
                    obs += cloud.observationDirections.col(order[i]).cast<double>();
            }
            const double count = static_cast<double>(leaf.end - leaf.begin);
            const Eigen::Index c = static_cast<Eigen::Index>(l);
            out.points.col(c) = (p / count).cast<float>();
            // Opposed normals can cancel out; the zero vector is then stored instead of dividing
            // by zero, and it reads as "no normal" to the filter that removes such points.
            if (cloud.hasNormals)
                out.normals.col(c) = nrm.norm() > 0
                                         ? Eigen::Vector3f((nrm / nrm.norm()).cast<float>())
                                         : Eigen::Vector3f::Zero();
            // Averaged without renormalising, so vectors from point to sensor average to the
            // vector from the centroid to the sensor.
            if (cloud.hasObservationDirections)
                out.observationDirections.col(c) = (obs / count).cast<float>();
        }
        // Replaced only now, because the loop above still reads the input points.
        cloud = std::move(out);
    }

    int maxPointByNode = 1;
    double maxSizeByNode = 0;
    int samplingMethod = 0;
    std::uint32_t seed = 1;
    std::vector<Eigen::Index> order;
    std::vector<Eigen::Index> scratch;
    std::vector<Leaf> leaves;
    std::mt19937 random;
};

}  // namespace

std::unique_ptr<DataPointsFilter> createOctreeGridFilter(const Parameters& parameters) {
    return std::make_unique<OctreeGridFilter>(parameters);
}

}  // namespace registration
