#ifndef TAVIREL_RECONSTRUCTION_ISO_OCTREE_POLYGON_TRIANGULATOR_HPP
#define TAVIREL_RECONSTRUCTION_ISO_OCTREE_POLYGON_TRIANGULATOR_HPP

// Minimal-area triangulation of the closed iso-polygons. Every triangle keeps
// the polygon's vertex order, so the mesh keeps the polygons' orientation.
// Used by one extraction at a time; its tables are reused across polygons.

#include "reconstruction/iso_octree/octree.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace isoOctree {

class PolygonTriangulator {
public:
    // Triangles as local indices 0..n-1 of `points`, the polygon's vertices in
    // order. Fewer than three points give none.
    //
    // With `faces` (bit f: the vertex lies on face f of the polygon's cell),
    // no diagonal joins two vertices of one face: such a diagonal lies in the
    // face, where the neighbouring cell's triangles may use it too. When no
    // triangulation avoids them, the polygon is fanned around its centroid,
    // which the local index n stands for.
    std::vector<std::array<int, 3>> triangulate(const std::vector<Position>& points,
                                                const std::vector<std::uint8_t>& faces = {});

private:
    bool admissible(int i, int j) const;
    bool minimalArea(std::vector<std::array<int, 3>>& triangles);
    void fan(std::vector<std::array<int, 3>>& triangles) const;
    float chainCost(int p, int q);
    void emitChain(int p, int q, std::vector<std::array<int, 3>>& triangles) const;
    int chainLength(int p, int q) const { return (p - q + n_) % n_ + 1; }

    const std::vector<Position>* points_ = nullptr;
    const std::vector<std::uint8_t>* faces_ = nullptr;
    int n_ = 0;
    std::vector<float> cost_;
    std::vector<std::int32_t> split_;
};

// Replaces the surface's triangles with those of every polygon in order,
// indices into `vertices` (unit-cube positions).
// Centroids of fanned polygons are appended to `vertices`.
void triangulatePolygons(std::vector<Position>& vertices, const std::vector<IsoPolygon>& polygons,
                         IsoSurface& surface);

}  // namespace isoOctree

#endif
