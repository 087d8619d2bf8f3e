/*
 * Turns vertex loops into triangles of least total area and writes them with mesh-wide indices.
 * triangulate handles three and four points directly; longer loops go to minimalArea, where
 * chainCost fills the cost and split tables by memoised recursion and emitChain reads the splits
 * back as triangles. These steps share the borrowed point and face pointers and the vertex count,
 * which triangulate has to set first. If the face masks rule out every triangulation, fan builds
 * triangles around an extra point, which triangulatePolygons then adds as a new vertex.
 */
#include "reconstruction/iso_octree/polygon_triangulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace isoOctree {

namespace {

// Twice the triangle's area.
float triangleCost(const Position& a, const Position& b, const Position& c) {
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const float x = u[1] * v[2] - u[2] * v[1];
    const float y = u[2] * v[0] - u[0] * v[2];
    const float z = u[0] * v[1] - u[1] * v[0];
    return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

std::vector<std::array<int, 3>> PolygonTriangulator::triangulate(
    const std::vector<Position>& points, const std::vector<std::uint8_t>& faces) {
    const int n = static_cast<int>(points.size());
    std::vector<std::array<int, 3>> triangles;
    if (n < 3)
        return triangles;
    if (n == 3) {
        triangles.push_back({0, 1, 2});
        return triangles;
    }
    points_ = &points;
    // Masks that do not match the points one to one are ignored, and every diagonal then counts as
    // admissible. The fan is out of reach in that case.
    faces_ = faces.size() == points.size() ? &faces : nullptr;
    n_ = n;
    if (n == 4) {
        const auto& P = points;
        const float a = triangleCost(P[0], P[1], P[2]) + triangleCost(P[2], P[3], P[0]);
        const float b = triangleCost(P[0], P[1], P[3]) + triangleCost(P[3], P[1], P[2]);
        const bool aAllowed = admissible(0, 2);
        const bool bAllowed = admissible(1, 3);
        // Area decides only when the masks treat both diagonals alike, and a tie keeps diagonal
        // 0-2. If just one is admissible it wins even when its area is larger.
        const bool takeB = aAllowed == bAllowed ? a > b : bAllowed;
        if (!aAllowed && !bAllowed) {
            fan(triangles);
        } else if (takeB) {
            triangles.push_back({0, 1, 3});
            triangles.push_back({3, 1, 2});
        } else {
            triangles.push_back({0, 1, 2});
            triangles.push_back({2, 3, 0});
        }
    } else if (!minimalArea(triangles) && faces_ != nullptr) {
        triangles.clear();
        fan(triangles);
    }
    points_ = nullptr;
    faces_ = nullptr;
    return triangles;
}

void PolygonTriangulator::fan(std::vector<std::array<int, 3>>& triangles) const {
    // Uses the polygon's own sides and spokes to index n, never a diagonal between two polygon
    // vertices. For n = 4 the last triangle is {3, 0, 4}.
    for (int i = 0; i < n_; ++i)
        triangles.push_back({i, (i + 1) % n_, n_});
}

bool PolygonTriangulator::admissible(int i, int j) const {
    if (faces_ == nullptr)
        return true;
    // Neighbours along the loop, including the wrap from n - 1 to 0, form a side that exists
    // anyway, so they pass even when they share a face.
    const int gap = (j - i + n_) % n_;
    if (gap == 1 || gap == n_ - 1)
        return true;
    return ((*faces_)[static_cast<std::size_t>(i)] & (*faces_)[static_cast<std::size_t>(j)]) == 0;
}

bool PolygonTriangulator::minimalArea(std::vector<std::array<int, 3>>& triangles) {
    const auto cells = static_cast<std::size_t>(n_) * static_cast<std::size_t>(n_);
    cost_.assign(cells, -1.0f);
    split_.assign(cells, -1);
    // Chain (0, 1) runs from 1 up and around to 0, so it covers the whole polygon. Its cell is 0 *
    // n + 1, hence split_[1] below.
    chainCost(0, 1);
    const std::int32_t m = split_[1];
    if (m < 0)
        return false;
    triangles.push_back({0, 1, m});
    emitChain(0, m, triangles);
    emitChain(m, 1, triangles);
    return true;
}

// Cheapest triangulation of the chain q, q + 1, ..., p (indices modulo n).
float PolygonTriangulator::chainCost(int p, int q) {
    if (chainLength(p, q) < 3)
        return 0.0f;
    const std::size_t cell =
        static_cast<std::size_t>(p) * static_cast<std::size_t>(n_) + static_cast<std::size_t>(q);
    // Stored also when no split was found, so that such chains are not
    // searched again.
    if (cost_[cell] >= 0.0f)
        return cost_[cell];
    const auto& P = *points_;
    float best = std::numeric_limits<float>::max();
    // The index stays unwrapped so that the loop can pass zero. With n = 5, p = 0 and q = 1, last
    // is 4 and m takes 2, 3, 4; choosing 3 leaves the chains 3, 4, 0 and 1, 2, 3.
    const int last = (p > q ? p : p + n_) - 1;
    for (int r = q + 1; r <= last; ++r) {
        const int m = r % n_;
        if (!admissible(p, m) || !admissible(m, q))
            continue;
        float total = triangleCost(P[static_cast<std::size_t>(m)], P[static_cast<std::size_t>(p)],
                                   P[static_cast<std::size_t>(q)]);
        // Costs are not negative, so a partial sum above the best cannot win and the recursion can
        // be skipped.
        if (total > best)
            continue;
        total += chainCost(p, m);
        if (total > best)
            continue;
        total += chainCost(m, q);
        if (total < best) {
            best = total;
            split_[cell] = m;
        }
    }
    cost_[cell] = best;
    return best;
}

void PolygonTriangulator::emitChain(int p, int q,
                                    std::vector<std::array<int, 3>>& triangles) const {
    if (chainLength(p, q) < 3)
        return;
    const std::int32_t s = split_[static_cast<std::size_t>(p) * static_cast<std::size_t>(n_) +
                                  static_cast<std::size_t>(q)];
    // Only non-finite positions leave a chain without a split.
    if (s < 0)
        return;
    triangles.push_back({p, q, s});
    emitChain(p, s, triangles);
    emitChain(s, q, triangles);
}

void triangulatePolygons(std::vector<Position>& vertices, const std::vector<IsoPolygon>& polygons,
                         IsoSurface& surface) {
    surface.triangles.clear();
    PolygonTriangulator triangulator;
    std::vector<Position> points;
    for (const IsoPolygon& polygon : polygons) {
        const auto& v = polygon.vertices;
        points.clear();
        for (std::int32_t i : v)
            points.push_back(vertices[static_cast<std::size_t>(i)]);
        const auto triangles = triangulator.triangulate(points, polygon.faces);
        std::uint64_t centroid = 0;
        // Only the fan uses index n, and it puts it in the third slot, so testing t[2] is enough.
        // Other polygons add no vertex.
        if (std::any_of(triangles.begin(), triangles.end(),
                        [&](const auto& t) { return t[2] == static_cast<int>(v.size()); })) {
            Position c{0.0f, 0.0f, 0.0f};
            for (const Position& p : points) {
                for (std::size_t a = 0; a < 3; ++a)
                    c[a] += p[a];
            }
            for (float& x : c)
                x /= static_cast<float>(points.size());
            centroid = vertices.size();
            vertices.push_back(c);
        }
        auto index = [&](int local) {
            return local == static_cast<int>(v.size())
                       ? centroid
                       : static_cast<std::uint64_t>(v[static_cast<std::size_t>(local)]);
        };
        for (const auto& t : triangles) {
            surface.triangles.push_back({index(t[0]), index(t[1]), index(t[2])});
        }
    }
}

}  // namespace isoOctree
