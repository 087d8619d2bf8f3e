/*
 * Reworks an extracted iso-surface in place, then derives how each vertex looks. smoothVertices
 * builds the adjacency once, since smoothing moves vertices but leaves the triangles alone, and
 * alternates between two position buffers before writing the result back. computeVertexAttributes
 * handles one position at a time. Both query the cell tree, so it must still hold the points and
 * cells the surface came from.
 */
#include "reconstruction/surface_finishing.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace reconstruction {

namespace {

constexpr int kSmoothingRounds = 5;
// Rounds that also keep some of the extracted position and pull to the plane.
constexpr int kAnchoredRounds = 4;
constexpr float kAnchor = 0.05f;
constexpr float kPlanePull = 0.75f;

Eigen::Vector3f vertexOf(const isoOctree::IsoSurface& surface, std::size_t i) {
    const auto& v = surface.vertices[i];
    return {v[0], v[1], v[2]};
}

// The largest absolute coordinate difference.
float chebyshev(const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
    return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace

// Lists every edge in both directions, sorts the list and cuts it into one range per vertex. The
// lone triangle (0, 1, 2) gives the neighbours 1 2 0 2 0 1 and first = 0 2 4 6.
void VertexAdjacency::build(const isoOctree::IsoSurface& surface) {
    const std::size_t n = surface.vertices.size();
    pairs.clear();
    pairs.reserve(surface.triangles.size() * 6);
    for (const auto& t : surface.triangles) {
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t a = static_cast<std::uint32_t>(t[k]);
            const std::uint64_t b = static_cast<std::uint32_t>(t[(k + 1) % 3]);
            // A negative index becomes a huge unsigned value in the casts above, so this one test
            // refuses indices off either end.
            if (a >= n || b >= n)
                continue;
            pairs.emplace_back(a, b);
            pairs.emplace_back(b, a);
        }
    }
    // An edge shared by two triangles is listed twice in each direction and would weigh double in
    // the average. Sorting also groups the pairs by vertex, which the single pass below relies on.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    neighbours.clear();
    neighbours.reserve(pairs.size());
    first.assign(n + 1, 0);
    std::size_t k = 0;
    for (std::size_t v = 0; v < n; ++v) {
        first[v] = neighbours.size();
        while (k < pairs.size() && pairs[k].first == v)
            neighbours.push_back(pairs[k++].second);
    }
    first[n] = neighbours.size();
}

void smoothVertices(const CellTree& tree, isoOctree::IsoSurface& surface,
                    VertexAdjacency& adjacency, std::vector<Eigen::Vector3f>& scratch) {
    adjacency.build(surface);
    const std::size_t n = surface.vertices.size();
    std::vector<Eigen::Vector3f> extracted(n);
    for (std::size_t i = 0; i < n; ++i)
        extracted[i] = vertexOf(surface, i);
    std::vector<Eigen::Vector3f> current = extracted;
    scratch.resize(n);
    for (int c = 1; c <= kSmoothingRounds; ++c) {
        // The steps are 0.5, 0.25, 0.167, 0.125 and 0.1 of the way to the neighbours' mean.
        const float step = 0.5f / static_cast<float>(c);
        // A round reads only current and writes only scratch, so the result does not depend on the
        // order of the vertices.
        for (std::size_t j = 0; j < n; ++j) {
            const Eigen::Vector3f& p = current[j];
            const std::uint64_t begin = adjacency.first[j];
            const std::uint64_t end = adjacency.first[j + 1];
            // A vertex without neighbours stays put; the mean below would divide by zero.
            if (begin == end) {
                scratch[j] = p;
                continue;
            }
            Eigen::Vector3f m = Eigen::Vector3f::Zero();
            for (std::uint64_t k = begin; k < end; ++k)
                m += current[adjacency.neighbours[k]];
            m /= static_cast<float>(end - begin);
            Eigen::Vector3f moved = p + step * (m - p);
            if (c <= kAnchoredRounds) {
                moved = (1.0f - kAnchor) * moved + kAnchor * extracted[j];
                Eigen::Vector3f normal;
                Eigen::Vector3f point;
                if (tree.estimateSurface(p, normal, point)) {
                    // Signed height over the local plane. With a unit normal and no limit, the
                    // factors 0.5 and 0.75 remove 0.375 of it: a vertex 8 units off ends 5 units
                    // off.
                    const float e = normal.dot(moved - point);
                    Eigen::Vector3f k = 0.5f * e * normal;
                    const float limit = 2.0f * (moved - p).norm();
                    if (k.squaredNorm() > limit * limit) {
                        // Scaling by the largest component first keeps the norm of a tiny vector
                        // from underflowing. That component is above zero, since k has just
                        // exceeded a limit that is at least zero.
                        const float largest = k.cwiseAbs().maxCoeff();
                        const Eigen::Vector3f scaled = k / largest;
                        k = scaled * (limit / scaled.norm());
                    }
                    moved -= kPlanePull * k;
                }
            }
            scratch[j] = moved;
        }
        current.swap(scratch);
    }
    for (std::size_t i = 0; i < n; ++i)
        surface.vertices[i] = {current[i].x(), current[i].y(), current[i].z()};
}

VertexAttributes computeVertexAttributes(const CellTree& tree,
                                         const odometry::ParametersSlam& parameters,
                                         const Eigen::Vector3f& v) {
    VertexAttributes a;
    Eigen::Vector3f normal;
    Eigen::Vector3f point;
    if (tree.estimateSurface(v, normal, point))
        a.normal = normal;
    const float detail = parameters.denseMinHalfCellSide;
    std::array<CellKey, 8> around;
    // Goes from the finest level to the coarsest and stops at the first that yields any weight.
    for (int level = tree.maxLevel(); level >= 0; --level) {
        const std::uint64_t corner = tree.nearestCorner(v, level);
        if (!tree.hasCornerAtLevel(corner, level))
            continue;
        const float side = tree.cellSide(level);
        const float half = 0.5f * side;
        const bool pointColours = detail > half;
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        double weight = 0.0;
        const int count = cellsAroundCorner(corner, level, around);
        for (int i = 0; i < count; ++i) {
            const Cell* cell = tree.findCell(around[i]);
            if (cell == nullptr)
                continue;
            if (pointColours) {
                for (std::uint32_t k = cell->begin; k < cell->end; ++k) {
                    const SurfacePoint& p = tree.points()[k];
                    if (p.colour.isZero())
                        continue;
                    // Falls linearly from 1 at the vertex to 0 at half a cell side along the worst
                    // axis; dividing by the distance favours points seen from close by.
                    float e = 1.0f - chebyshev(v, p.position) / half;
                    if (!(e > 0.0f))
                        continue;
                    e /= p.distance;
                    sum += static_cast<double>(e) * p.colour.cast<double>();
                    weight += e;
                }
            } else {
                if (cell->colour[0] == 0 && cell->colour[1] == 0 && cell->colour[2] == 0)
                    continue;
                float e = 1.0f - chebyshev(v, tree.cellCentre(around[i])) / side;
                if (!(e > 0.0f))
                    continue;
                e *= cell->weight;
                for (int c = 0; c < 3; ++c)
                    sum[c] += static_cast<double>(e) * cell->colour[c] / 255.0;
                weight += e;
            }
        }
        if (!(weight > 0.0))
            continue;
        const Eigen::Vector3d colour = sum / weight;
        for (int c = 0; c < 3; ++c) {
            const double byte = std::trunc(colour[c] * 255.0);
            a.colour[c] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, byte)));
        }
        // With a detail of 1, a side of 2 gives 1.25, capped to 1, a side of 4 gives 0.625 and a
        // side of 8 gives 0.3125.
        a.quality = std::min(1.0f, detail / side * 2.5f);
        break;
    }
    return a;
}

}  // namespace reconstruction
