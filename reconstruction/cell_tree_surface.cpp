// The cell tree's reading side: the signed distance at the tree's corners and
// the local surface estimate, both built on the cells' planes and on a
// Gaussian plane fit over the nearby points.

#include <algorithm>
#include <array>
#include <cmath>

#include "reconstruction/cell_tree.hpp"
#include "util/warning.hpp"

namespace reconstruction {

namespace {

// Unit length without overflowing the squares: divided by the largest
// component first. Zero stays zero.
Eigen::Vector3f safeUnit(const Eigen::Vector3f& v) {
    const float largest = v.cwiseAbs().maxCoeff();
    if (!(largest > 0.0f))
        return Eigen::Vector3f::Zero();
    const Eigen::Vector3f scaled = v / largest;
    return scaled / scaled.norm();
}

// Value of a corner that no cell of its level touches.
constexpr float kUntouchedCornerValue = 0.5f;
// Value of a corner missing from the corner table: in front of the surface.
constexpr float kUnknownCornerValue = 1.0f;

}  // namespace

float CellTree::cornerValue(const float position[3]) {
    // Every corner of the tree lies on the grid of its deepest level, so the
    // nearest corner of that grid is the one asked for even when the
    // position carries float rounding from the octree's mapping; rounding
    // onto the finest grid could miss it far from the origin.
    const Eigen::Vector3f p(position[0], position[1], position[2]);
    const std::uint64_t code = nearestCorner(p, root_.maxDepth);
    const auto it = corners_.find(code);
    if (it == corners_.end()) {
        util::warn("should not happen (vertex not found)\n");
        return kUnknownCornerValue;
    }
    return cornerValueAt(code, it->second);
}

float CellTree::cornerValueAt(std::uint64_t code, int level) const {
    const Eigen::Vector3d p = cornerPosition(code);
    std::array<CellKey, 8> around;
    const int count = cellsAroundCorner(code, level, around);
    if (count == 0)
        return kUntouchedCornerValue;
    const bool planeMode = parameters_.denseCornersFromPlanes;
    double sumValue = 0.0;
    double sumWeight = 0.0;
    double sumDistance = 0.0;
    double sumPoints = 0.0;
    int planes = 0;
    bool present = false;
    for (int i = 0; i < count; ++i) {
        const Cell* cell = findCell(around[i]);
        if (cell == nullptr)
            continue;
        present = true;
        sumValue += cell->value;
        sumWeight += cell->weight;
        if (!cell->hasPlane)
            continue;
        ++planes;
        if (planeMode) {
            const double m = cell->pointCount();
            sumDistance += -m * (p - cell->centre.cast<double>()).dot(cell->normal.cast<double>());
            sumPoints += m;
        }
    }
    if (planes > 0) {
        if (planeMode) {
            if (planes >= 2)
                return static_cast<float>(sumDistance / sumPoints);
        } else {
            Eigen::Vector3f mean;
            Eigen::Vector3f normal;
            if (fitPlane(p.cast<float>(), cellSide(level), mean, normal))
                return -(p.cast<float>() - mean).dot(normal);
        }
    }
    if (present)
        return static_cast<float>(sumValue / sumWeight);
    return kUntouchedCornerValue;
}

bool CellTree::estimateSurface(const Eigen::Vector3f& position, Eigen::Vector3f& normal,
                               Eigen::Vector3f& point) const {
    std::array<CellKey, 8> around;
    for (int level = root_.maxDepth; level >= 0; --level) {
        const std::uint64_t corner = nearestCorner(position, level);
        if (!hasCornerAtLevel(corner, level))
            continue;
        const float side = cellSide(level);
        Eigen::Vector3f n = Eigen::Vector3f::Zero();
        Eigen::Vector3f q = Eigen::Vector3f::Zero();
        float sum = 0.0f;
        const int count = cellsAroundCorner(corner, level, around);
        for (int i = 0; i < count; ++i) {
            const Cell* cell = findCell(around[i]);
            if (cell == nullptr || !cell->hasPlane)
                continue;
            const float d = (position - cellCentre(around[i])).cwiseAbs().maxCoeff();
            float e = 1.0f - d / side;
            if (!(e > 0.0f))
                continue;
            e *= static_cast<float>(cell->pointCount());
            n -= e * cell->normal;
            q += e * cell->centre;
            sum += e;
        }
        if (!(sum > 0.0f))
            continue;
        Eigen::Vector3f mean;
        Eigen::Vector3f fitted;
        if (!parameters_.denseCornersFromPlanes && fitPlane(position, side, mean, fitted)) {
            point = mean;
            normal = safeUnit(-fitted);
            return true;
        }
        point = q / sum;
        normal = safeUnit(n);
        return true;
    }
    return false;
}

bool CellTree::fitPlane(const Eigen::Vector3f& position, float side, Eigen::Vector3f& mean,
                        Eigen::Vector3f& normal) const {
    const double sigma2 = 0.25 * static_cast<double>(side) * side;
    const std::uint32_t minimum = parameters_.densePlaneFitMinPoints;
    findPoints(position, minimum, 2.0f * side, side / 4.0f, foundPoints_);
    Eigen::Vector3d positions = Eigen::Vector3d::Zero();
    Eigen::Vector3d normals = Eigen::Vector3d::Zero();
    double sum = 0.0;
    for (const std::uint32_t i : foundPoints_) {
        const SurfacePoint& p = points_[i];
        const double g =
            std::exp(-0.5 * (p.position - position).cast<double>().squaredNorm() / sigma2);
        positions += g * p.position.cast<double>();
        normals += g * p.normal.cast<double>();
        sum += g;
    }
    if (!(sum > 0.0) || foundPoints_.size() < minimum)
        return false;
    mean = (positions / sum).cast<float>();
    normal = (normals / sum).cast<float>();
    return true;
}

void CellTree::findPoints(const Eigen::Vector3f& query, std::uint32_t minimumCount,
                          float maximumRadius, float initialRadius,
                          std::vector<std::uint32_t>& indices) const {
    indices.clear();
    // The level whose cells are about as large as the radius.
    const double ratio = static_cast<double>(cube_.side) / initialRadius;
    int level = 0;
    if (!(ratio < static_cast<double>(kFinestCells)))
        level = kMaxCellLevel;
    else if (ratio >= 2.0)
        level = std::min(static_cast<int>(std::floor(std::log2(std::floor(ratio)))), kMaxCellLevel);
    const std::size_t total = points_.size();
    std::array<CellKey, 8> around;
    std::array<std::uint32_t, 8> begins{};
    std::array<std::uint32_t, 8> ends{};
    int count = 0;
    std::size_t sum = 0;
    double radius = initialRadius;
    for (;;) {
        count = cellsAroundCorner(nearestCorner(query, level), level, around);
        sum = 0;
        for (int i = 0; i < count; ++i) {
            pointRange(around[i], begins[i], ends[i]);
            sum += ends[i] - begins[i];
        }
        if (sum >= minimumCount || sum == total)
            break;
        radius *= 2.0;
        // At the root the cells around any corner hold every point, so the
        // loop has ended there already.
        if (radius > maximumRadius || level == 0)
            break;
        --level;
    }
    if (sum == 0)
        return;
    indices.reserve(sum);
    for (int i = 0; i < count; ++i) {
        for (std::uint32_t k = begins[i]; k < ends[i]; ++k)
            indices.push_back(k);
    }
}

}  // namespace reconstruction
