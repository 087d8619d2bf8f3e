#ifndef TAVIREL_RECONSTRUCTION_SURFACE_FINISHING_HPP
#define TAVIREL_RECONSTRUCTION_SURFACE_FINISHING_HPP

// What the mesh update does to the extracted iso-surface before it becomes a
// mesh: the vertices are smoothed towards their neighbours and pulled onto
// the local surface estimate, and every vertex gets a normal, a colour and a
// quality from the cell tree. Used by the mesh update on its worker thread.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "reconstruction/cell_tree.hpp"
#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/view_selection.hpp"

namespace reconstruction {

// Each vertex's distinct neighbours in ascending index order, as one list
// with a range per vertex. Kept by the caller so that its storage is reused.
struct VertexAdjacency {
    std::vector<std::uint64_t> neighbours;
    std::vector<std::uint64_t> first;                            // one more entry than vertices
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // scratch

    void build(const isoOctree::IsoSurface& surface);
};

// Five rounds of Laplacian smoothing with a falling step; in the first four
// each vertex keeps a little of its extracted position and is pulled towards
// the local plane (by at most twice its own move).
void smoothVertices(const CellTree& tree, isoOctree::IsoSurface& surface,
                    VertexAdjacency& adjacency, std::vector<Eigen::Vector3f>& scratch);

// The vertex's normal from the local surface estimate (zero without one),
// its colour from the coloured points (fine cells) or cells (coarse cells) of
// the finest level that has any near it, and a quality from that level's
// cell size (0 when no colour reaches the vertex).
VertexAttributes computeVertexAttributes(const CellTree& tree,
                                         const odometry::ParametersSlam& parameters,
                                         const Eigen::Vector3f& v);

}  // namespace reconstruction

#endif
