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

// Grid coordinate t -> an integer in 0 ... limit, truncated. Positions
// outside the cube, and non-finite ones, land in a boundary cell. (Cast
// after the clamp, which makes truncation a floor, without a libm call.)
std::uint32_t clampedCoordinate(double t, std::uint32_t limit) {
    if (!(t > 0.0))
        return 0;
    if (t >= static_cast<double>(limit))
        return limit;
    return static_cast<std::uint32_t>(t);
}

// Least significant digit first, ten bits at a time over the 60 bits of a
// cell code: stable, so equal codes keep their input order.
void radixSort(std::vector<std::pair<std::uint64_t, std::uint32_t>>& keyed,
               std::vector<std::pair<std::uint64_t, std::uint32_t>>& buffer) {
    constexpr int kBits = 10;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    buffer.resize(keyed.size());
    std::array<std::size_t, kBuckets> offsets;
    for (int shift = 0; shift < 3 * kMaxCellLevel; shift += kBits) {
        offsets.fill(0);
        for (const auto& k : keyed)
            ++offsets[(k.first >> shift) & (kBuckets - 1)];
        std::size_t total = 0;
        for (std::size_t& o : offsets) {
            const std::size_t count = o;
            o = total;
            total += count;
        }
        for (const auto& k : keyed)
            buffer[offsets[(k.first >> shift) & (kBuckets - 1)]++] = k;
        keyed.swap(buffer);
    }
}

}  // namespace

CellTree::CellTree(const odometry::ParametersSlam& parameters) : parameters_(parameters) {
    root_.centre[0] = root_.centre[1] = root_.centre[2] = 0.0f;
    root_.edgeLength = cube_.side;
    root_.maxDepth = 1;
    updateGridMapping();
}

void CellTree::buildPointIndex(std::vector<SurfacePoint> points) {
    codes_.clear();
    cells_.clear();
    corners_.clear();
    cellList_.clear();

    // The box of the finite positions; a non-finite one cannot size the cube
    // and is filed into a boundary cell like any position outside it.
    Eigen::Vector3f low = Eigen::Vector3f::Constant(std::numeric_limits<float>::infinity());
    Eigen::Vector3f high = -low;
    bool any = false;
    for (const SurfacePoint& p : points) {
        if (!p.position.allFinite())
            continue;
        low = low.cwiseMin(p.position);
        high = high.cwiseMax(p.position);
        any = true;
    }
    if (any) {
        cube_.side = (high - low).maxCoeff() + 1e-6f + 2.0f * cubeMargin_;
        cube_.centre = 0.5f * (low + high);
    }
    updateGridMapping();

    // Sorted by code, equal codes in input order. The points themselves are
    // moved into that order, so that a cell's points lie side by side in
    // memory.
    keyed_.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        keyed_[i] = {mortonCode(finestCell(points[i].position)), static_cast<std::uint32_t>(i)};
    radixSort(keyed_, sortBuffer_);
    points_.clear();
    points_.reserve(keyed_.size());
    codes_.reserve(keyed_.size());
    // The gather reads the points in random order: fetch a few ahead.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < keyed_.size(); ++i) {
        if (i + kAhead < keyed_.size())
            __builtin_prefetch(&points[keyed_[i + kAhead].second]);
        codes_.push_back(keyed_[i].first);
        points_.push_back(points[keyed_[i].second]);
    }
}

std::vector<SurfacePoint> CellTree::takePoints() {
    codes_.clear();
    cells_.clear();
    corners_.clear();
    cellList_.clear();
    return std::move(points_);
}

void CellTree::updateGridMapping() {
    grid_.scale = static_cast<double>(kFinestCells) / cube_.side;
    for (int a = 0; a < 3; ++a)
        grid_.low[a] = static_cast<double>(cube_.centre[a]) - 0.5 * cube_.side;
    for (int level = 0; level <= kMaxCellLevel; ++level) {
        grid_.sides[level] = static_cast<float>(static_cast<double>(cube_.side) /
                                                static_cast<double>(std::uint64_t{1} << level));
    }
}

GridPoint CellTree::finestCell(const Eigen::Vector3f& position) const {
    GridPoint g;
    for (int a = 0; a < 3; ++a) {
        g[a] = clampedCoordinate((position[a] - grid_.low[a]) * grid_.scale, kFinestCells - 1);
    }
    return g;
}

float CellTree::cellSide(int level) const {
    if (level >= 0 && level <= kMaxCellLevel)
        return grid_.sides[level];
    return static_cast<float>(static_cast<double>(cube_.side) / std::ldexp(1.0, level));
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
        g[a] = clampedCoordinate((position[a] - low) * scale + 0.5, cells) * span;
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
    // About as many cells as last time, or one per few points: reserved up
    // front, since growing the tables rehashes every cell again.
    const std::size_t expected = std::max(cells_.size(), points_.size() / 8);
    cells_.clear();
    corners_.clear();
    cells_.reserve(expected);
    corners_.reserve(expected * 2);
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
    if (recurse) {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        pointRange(key, begin, end);
        createSubtree(key, begin, end);
        return;
    }
    Cell& cell = cells_[key];
    pointRange(key, cell.begin, cell.end);
    fillCell(key, cell, sumPoints(cell.begin, cell.end));
}

// The subdivision decides by point counts alone, so the subtree's shape is
// known before any point is summed: leaves sum their points, and every
// refined cell adds up its children, so that each point is read once
// rather than once per level.
CellTree::PointSums CellTree::createSubtree(const CellKey& key, std::uint32_t begin,
                                            std::uint32_t end) {
    Cell probe;
    probe.begin = begin;
    probe.end = end;
    const bool subdivide = shouldRefine(key, probe);
    PointSums sums;
    if (subdivide) {
        // The children's ranges split the parent's in code order.
        std::uint32_t first = begin;
        for (int i = 0; i < 8; ++i) {
            const CellKey child = childKey(key, i);
            const std::uint64_t limit = child.code + mortonSpan(child.level);
            const std::uint32_t last = static_cast<std::uint32_t>(
                std::lower_bound(codes_.begin() + first, codes_.begin() + end, limit) -
                codes_.begin());
            sums += createSubtree(child, first, last);
            first = last;
        }
    } else {
        sums = sumPoints(begin, end);
    }
    Cell& cell = cells_[key];
    cell.begin = begin;
    cell.end = end;
    fillCell(key, cell, sums);
    cell.refined = subdivide;
    return sums;
}

CellTree::PointSums CellTree::sumPoints(std::uint32_t begin, std::uint32_t end) const {
    PointSums sums;
    for (std::uint32_t i = begin; i < end; ++i) {
        const SurfacePoint& p = points_[i];
        sums.position += p.position.cast<double>();
        sums.normal += p.normal.cast<double>();
        if (p.colour[0] != 0.0f || p.colour[1] != 0.0f || p.colour[2] != 0.0f) {
            sums.colour += p.colour.cast<double>();
            ++sums.coloured;
        }
    }
    return sums;
}

void CellTree::fillCell(const CellKey& key, Cell& cell, const PointSums& sums) {
    cell.centre = cellCentre(key);
    for (const std::uint64_t corner : cornerCodes(key)) {
        const auto [it, inserted] = corners_.try_emplace(corner, key.level);
        if (!inserted)
            it->second = std::max(it->second, key.level);
    }
    cell.refined = false;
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
    if (n > parameters_.densePlaneMinPoints) {
        cell.centre = (sums.position / n).cast<float>();
        const double length = sums.normal.norm();
        cell.normal = (length > 0.0 ? sums.normal / length : sums.normal).cast<float>();
        cell.hasPlane = true;
    }
    const Eigen::Vector3d mean = sums.colour / std::max<std::uint32_t>(sums.coloured, 1);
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
            // Siblings need no lookup: the cells of the first pass come from
            // the subdivision and have all their siblings, and a sibling
            // missing in the second pass is a child of a refined cell, which
            // the last step creates all the same.
            const int all = neighbourKeys(key, neighbours);
            const CellKey parent = key.level > 0 ? parentKey(key) : key;
            int count = 0;
            for (int n = 0; n < all; ++n) {
                if (key.level > 0 && parentKey(neighbours[n]) == parent)
                    continue;
                neighbours[count++] = neighbours[n];
                cells_.prefetch(neighbours[count - 1]);
            }
            for (int n = 0; n < count; ++n) {
                const auto [it, inserted] = cells_.try_emplace(neighbours[n]);
                if (!inserted)
                    continue;
                Cell& cell = it->second;
                pointRange(neighbours[n], cell.begin, cell.end);
                fillCell(neighbours[n], cell, sumPoints(cell.begin, cell.end));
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
    refillCellList();
}

// Every cell's ancestors are in the map, so the levels present along a
// position form a run from the root down: walk from the guess to its end.
const Cell* CellTree::deepestCell(std::uint64_t code, int& level) const {
    if (cells_.empty())
        return nullptr;
    const int deepest = root_.maxDepth;
    level = std::min(std::max(level, 0), deepest);
    auto it = cells_.find(cellAtLevel(code, level));
    if (it != cells_.end()) {
        while (level < deepest) {
            const auto finer = cells_.find(cellAtLevel(code, level + 1));
            if (finer == cells_.end())
                break;
            it = finer;
            ++level;
        }
        return &it->second;
    }
    while (level > 0) {
        --level;
        it = cells_.find(cellAtLevel(code, level));
        if (it != cells_.end())
            return &it->second;
    }
    return nullptr;
}

int CellTree::deepestCellLevel(const Eigen::Vector3f& position) const {
    int level = root_.maxDepth;
    return deepestCell(mortonCode(finestCell(position)), level) == nullptr ? -1 : level;
}

void CellTree::integrateSample(const Eigen::Vector3f& position, float value, float weight) {
    SampleCursor cursor;
    integrateSample(position, value, weight, cursor);
}

void CellTree::integrateSample(const Eigen::Vector3f& position, float value, float weight,
                               SampleCursor& cursor) {
    const std::uint64_t code = mortonCode(finestCell(position));
    Cell* cell = cursor.cell;
    if (cell == nullptr || cell->refined ||
        cellAtLevel(code, cursor.level).code != cursor.cellCode) {
        // The tree is not const here, so neither is the cell found in it.
        cell = const_cast<Cell*>(deepestCell(code, cursor.level));
        if (cell == nullptr)
            return;
        cursor.cell = cell;
        cursor.cellCode = cellAtLevel(code, cursor.level).code;
    }
    const float truncation = cellSide(cursor.level) * parameters_.denseTruncationFactor;
    const float sign = value < 0.0f ? -1.0f : 1.0f;
    cell->value =
        (sign * std::min(truncation, std::fabs(value)) * weight + cell->weight * cell->value) /
        (cell->weight + weight);
    cell->weight += weight;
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
