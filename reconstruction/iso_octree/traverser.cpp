/*
 * Extracts the zero level of the field as a triangle mesh: refines an octree from the root cell,
 * takes vertices and polygons from it, triangulates them and maps the unit-cube positions to world
 * space.
 */
#include "reconstruction/iso_octree/cube_tables.hpp"
#include "reconstruction/iso_octree/messages.hpp"
#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/iso_octree/polygon_triangulator.hpp"

namespace isoOctree {

template <class Real>
void Octree<Real>::Traverser::extract(IsoSurface& surface) {
    cubeTables();
    const RootCell* cell = rootCell();
    if (cell == nullptr) {
        report("IsoOctree ERROR: No root cell\n");
        surface.triangles.clear();
        surface.vertices.clear();
        return;
    }
    // A copy, because rootCell is asked again after refinement and this serves as the fallback if
    // it then returns null.
    const RootCell first = *cell;

    std::vector<Position> vertices;
    std::vector<IsoPolygon> polygons;
    {
        // The tree lives only in this block, so it is destroyed before triangulation.
        Octree<Real> tree(first.maxDepth);
        tree.refineNode(tree.root(), NodeKey{}, *this);
        tree.extractSurface(Real(0), vertices, polygons, true);
    }
    triangulatePolygons(vertices, polygons, surface);

    cell = rootCell();
    const RootCell& root = cell != nullptr ? *cell : first;
    surface.vertices.clear();
    surface.vertices.reserve(vertices.size());
    for (const Position& p : vertices) {
        Position world;
        for (std::size_t a = 0; a < 3; ++a) {
            // A coordinate of 0.75 with edge length 4 and centre 10 becomes 11.
            world[a] = static_cast<float>((static_cast<double>(p[a]) - 0.5) *
                                              static_cast<double>(root.edgeLength) +
                                          static_cast<double>(root.centre[a]));
        }
        surface.vertices.push_back(world);
    }
}

template class Octree<float>::Traverser;

}  // namespace isoOctree
