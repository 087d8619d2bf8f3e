#include "reconstruction/cell_tree.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "util/warning.hpp"

namespace reconstruction {

namespace {

// Weight of a cell no sample has reached yet.
constexpr float kInitialWeight = 1e-6f;

// Position -> finest-grid coordinate along one axis, clamped into the cube
// (positions outside it, and non-finite ones, land in a boundary cell).
std::uint32_t clampedCoordinate(double t, std::uint32_t limit) {
    const double clamped = std::min(std::max(0.0, t), static_cast<double>(limit));
    return static_cast<std::uint32_t>(clamped);
}

}  // namespace

CellTree::CellTree(const odometry::ParametersSlam& parameters) : parameters_(parameters) {
    root_.centre[0] = root_.centre[1] = root_.centre[2] = 0.0f;
    root_.edgeLength = cube_.side;
    root_.maxDepth = 1;
}

void CellTree::buildPointIndex(std::vector<SurfacePoint> points) {
    points_ = std::move(points);
    order_.clear();
    codes_.clear();
    cells_.clear();
    corners_.clear();
    cellList_.clear();

    // The box of the finite positions; a non-finite one cannot size the cube
    // and is filed into a boundary cell like any position outside it.
    Eigen::Vector3f low = Eigen::Vector3f::Constant(std::numeric_limits<float>::infinity());
    Eigen::Vector3f high = -low;
    bool any = false;
    for (const SurfacePoint& p : points_) {
        if (!p.position.allFinite())
            continue;
        low = low.cwiseMin(p.position);
        high = high.cwiseMax(p.position);
        any = true;
    }
    if (any) {
        cube_.side = (high - low).maxCoeff() + 1e-6f;
        cube_.centre = 0.5f * (low + high);
    }

    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    keyed.reserve(points_.size());
    for (std::size_t i = 0; i < points_.size(); ++i)
        keyed.emplace_back(mortonCode(finestCell(points_[i].position)),
                           static_cast<std::uint32_t>(i));
    std::sort(keyed.begin(), keyed.end());
    order_.reserve(keyed.size());
    codes_.reserve(keyed.size());
    for (const auto& k : keyed) {
        codes_.push_back(k.first);
        order_.push_back(k.second);
    }
}

std::vector<SurfacePoint> CellTree::takePoints() {
    order_.clear();
    codes_.clear();
    cells_.clear();
    corners_.clear();
    cellList_.clear();
    return std::move(points_);
}

GridPoint CellTree::finestCell(const Eigen::Vector3f& position) const {
    const double scale = static_cast<double>(kFinestCells) / cube_.side;
    GridPoint g;
    for (int a = 0; a < 3; ++a) {
        const double low = static_cast<double>(cube_.centre[a]) - 0.5 * cube_.side;
        g[a] = clampedCoordinate(std::floor((position[a] - low) * scale), kFinestCells - 1);
    }
    return g;
}

float CellTree::cellSide(int level) const {
    return static_cast<float>(static_cast<double>(cube_.side) /
                              static_cast<double>(std::uint64_t{1} << level));
}

CellKey CellTree::cellContaining(const Eigen::Vector3f& position, int level) const {
    return cellAtLevel(mortonCode(finestCell(position)), level);
}

std::uint64_t CellTree::nearestCorner(const Eigen::Vector3f& position, int level) const {
    const std::uint32_t cells = std::uint32_t{1} << level;
    const double scale = static_cast<double>(cells) / cube_.side;
    const std::uint32_t span = cellSpan(level);
    GridPoint g;
    for (int a = 0; a < 3; ++a) {
        const double low = static_cast<double>(cube_.centre[a]) - 0.5 * cube_.side;
        g[a] = clampedCoordinate(std::floor((position[a] - low) * scale + 0.5), cells) * span;
    }
    return mortonCode(g);
}

bool CellTree::hasCornerAtLevel(std::uint64_t cornerCode, int level) const {
    const auto it = corners_.find(cornerCode);
    return it != corners_.end() && it->second >= level;
}

Eigen::Vector3f CellTree::cellCentre(const CellKey& key) const {
    const GridPoint g = mortonDecode(key.code);
    const double unit = static_cast<double>(cube_.side) / kFinestCells;
    const double half = 0.5 * cellSpan(key.level);
    Eigen::Vector3f centre;
    for (int a = 0; a < 3; ++a) {
        const double low = static_cast<double>(cube_.centre[a]) - 0.5 * cube_.side;
        centre[a] = static_cast<float>(low + (g[a] + half) * unit);
    }
    return centre;
}

Eigen::Vector3d CellTree::cornerPosition(std::uint64_t cornerCode) const {
    const GridPoint g = mortonDecode(cornerCode);
    const double unit = static_cast<double>(cube_.side) / kFinestCells;
    Eigen::Vector3d p;
    for (int a = 0; a < 3; ++a)
        p[a] = static_cast<double>(cube_.centre[a]) - 0.5 * cube_.side + g[a] * unit;
    return p;
}

void CellTree::pointRange(const CellKey& key, std::uint32_t& begin, std::uint32_t& end) const {
    const auto first = std::lower_bound(codes_.begin(), codes_.end(), key.code);
    const auto last = std::lower_bound(first, codes_.end(), key.code + mortonSpan(key.level));
    begin = static_cast<std::uint32_t>(first - codes_.begin());
    end = static_cast<std::uint32_t>(last - codes_.begin());
}

const Cell* CellTree::findCell(const CellKey& key) const {
    const auto it = cells_.find(key);
    return it == cells_.end() ? nullptr : &it->second;
}

void CellTree::rebuildCells() {
    cells_.clear();
    corners_.clear();
    for (int a = 0; a < 3; ++a)
        root_.centre[a] = cube_.centre[a];
    root_.edgeLength = cube_.side;
    root_.maxDepth = 1;

    createCell(CellKey{}, true);
    refillCellList();
    int level = 1;
    for (const CellKey& key : cellList_)
        level = std::max(level, static_cast<int>(key.level));
    root_.maxDepth = level;
    balanceCells();
}

void CellTree::refillCellList() {
    cellList_.clear();
    cellList_.reserve(cells_.size());
    for (const auto& entry : cells_)
        cellList_.push_back(entry.first);
}

void CellTree::createCell(const CellKey& key, bool recurse) {
    Cell cell;
    computeCell(key, cell);
    const bool subdivide = recurse && shouldRefine(key, cell);
    cell.refined = subdivide;
    cells_[key] = cell;
    if (subdivide) {
        for (int i = 0; i < 8; ++i)
            createCell(childKey(key, i), true);
    }
}

void CellTree::computeCell(const CellKey& key, Cell& cell) {
    pointRange(key, cell.begin, cell.end);
    cell.centre = cellCentre(key);
    for (const std::uint64_t corner : cornerCodes(key)) {
        const auto [it, inserted] = corners_.try_emplace(corner, key.level);
        if (!inserted)
            it->second = std::max(it->second, key.level);
    }
    cell.value = 1.0f;
    cell.weight = kInitialWeight;
    cell.hasPlane = false;
    cell.normal.setZero();
    cell.colour[0] = cell.colour[1] = cell.colour[2] = 0;
    const std::uint32_t n = cell.pointCount();
    if (n == 0) {
        // Empty space: a value of half the cell side keeps it in front of
        // any surface while nothing has been integrated.
        cell.value = cellSide(key.level) * 0.5f;
        return;
    }
    Eigen::Vector3d positions = Eigen::Vector3d::Zero();
    Eigen::Vector3d normals = Eigen::Vector3d::Zero();
    Eigen::Vector3d colours = Eigen::Vector3d::Zero();
    std::uint32_t coloured = 0;
    for (std::uint32_t i = cell.begin; i < cell.end; ++i) {
        const SurfacePoint& p = sortedPoint(i);
        positions += p.position.cast<double>();
        normals += p.normal.cast<double>();
        if (p.colour[0] != 0.0f || p.colour[1] != 0.0f || p.colour[2] != 0.0f) {
            colours += p.colour.cast<double>();
            ++coloured;
        }
    }
    if (n > parameters_.densePlaneMinPoints) {
        cell.centre = (positions / n).cast<float>();
        const double length = normals.norm();
        cell.normal = (length > 0.0 ? normals / length : normals).cast<float>();
        cell.hasPlane = true;
    }
    const Eigen::Vector3d mean = colours / std::max<std::uint32_t>(coloured, 1);
    for (int c = 0; c < 3; ++c) {
        const double v = std::trunc(mean[c] * 255.0);
        cell.colour[c] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, v)));
    }
}

bool CellTree::shouldRefine(const CellKey& key, const Cell& cell) const {
    const float half = cellSide(key.level) * 0.5f;
    return half >= parameters_.denseMinHalfCellSide && key.level < kMaxCellLevel &&
           cell.pointCount() > parameters_.densePlaneMinPoints &&
           cell.pointCount() >= parameters_.denseRefinementPoints;
}

void CellTree::balanceCells() {
    std::array<CellKey, 26> neighbours;
    for (int pass = 0; pass < 2; ++pass) {
        for (const CellKey& key : cellList_) {
            const int count = neighbourKeys(key, neighbours);
            for (int n = 0; n < count; ++n) {
                if (cells_.contains(neighbours[n]))
                    continue;
                createCell(neighbours[n], false);
                // Make the new cell reachable from the root: its ancestors
                // are refined, created where missing.
                CellKey current = neighbours[n];
                while (current.level > 0) {
                    current = parentKey(current);
                    const auto it = cells_.find(current);
                    if (it != cells_.end()) {
                        it->second.refined = true;
                        break;
                    }
                    createCell(current, false);
                    cells_[current].refined = true;
                }
            }
        }
        refillCellList();
    }
    for (const CellKey& key : cellList_) {
        if (!cells_[key].refined)
            continue;
        for (int i = 0; i < 8; ++i) {
            const CellKey child = childKey(key, i);
            if (!cells_.contains(child))
                createCell(child, false);
        }
    }
}

int CellTree::deepestCellLevel(const Eigen::Vector3f& position) const {
    if (cells_.empty())
        return -1;
    // Every cell's ancestors are in the map, so the levels present along a
    // position form a run from the root down: bisect for its end.
    const std::uint64_t code = mortonCode(finestCell(position));
    int present = 0;
    int absent = root_.maxDepth + 1;
    if (!cells_.contains(cellAtLevel(code, 0)))
        return -1;
    while (absent - present > 1) {
        const int middle = (present + absent) / 2;
        if (cells_.contains(cellAtLevel(code, middle)))
            present = middle;
        else
            absent = middle;
    }
    return present;
}

void CellTree::integrateSample(const Eigen::Vector3f& position, float value, float weight) {
    const int level = deepestCellLevel(position);
    if (level < 0)
        return;
    Cell& cell = cells_.find(cellContaining(position, level))->second;
    const float truncation = cellSide(level) * parameters_.denseTruncationFactor;
    const float sign = value < 0.0f ? -1.0f : 1.0f;
    cell.value =
        (sign * std::min(truncation, std::fabs(value)) * weight + cell.weight * cell.value) /
        (cell.weight + weight);
    cell.weight += weight;
}

const isoOctree::RootCell* CellTree::rootCell() {
    return &root_;
}

bool CellTree::refine(const isoOctree::CellInfo& info, const float*) {
    if (info.depth >= 0 && info.depth <= kMaxCellLevel) {
        const int shift = kMaxCellLevel - info.depth;
        const CellKey key{mortonCode({static_cast<std::uint32_t>(info.x << shift),
                                      static_cast<std::uint32_t>(info.y << shift),
                                      static_cast<std::uint32_t>(info.z << shift)}),
                          info.depth};
        const auto it = cells_.find(key);
        if (it != cells_.end())
            return it->second.refined;
    }
    util::warn("should not happen\n");
    return false;
}

}  // namespace reconstruction
