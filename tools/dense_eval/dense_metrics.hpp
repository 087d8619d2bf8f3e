#ifndef TAVIREL_TOOLS_DENSE_EVAL_DENSE_METRICS_HPP
#define TAVIREL_TOOLS_DENSE_EVAL_DENSE_METRICS_HPP

// Figures of a triangle mesh against a scene's true surface: distances of the
// mesh to the surface and of the seen surface to the mesh (completeness,
// Chamfer), the mesh's topology (non-manifold and boundary edges, zero-area
// faces) and its normals against the true ones.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tools/dense_eval/dense_scenes.hpp"

namespace denseEval {

struct TriangleMesh {
    std::vector<Eigen::Vector3f> positions;
    std::vector<std::array<std::uint32_t, 3>> faces;
};

struct MeshFigures {
    std::size_t vertices = 0;
    std::size_t faces = 0;
    double cell = 0.0;  // the unit of the distances in cells, metres
    // Mesh vertices to the true surface, in cells.
    double meanCells = 0.0;
    double p95Cells = 0.0;
    double maxCells = 0.0;
    // Share of the seen true surface within 2 cells of the mesh.
    double completeness = 0.0;
    // Symmetric Chamfer distance, metres: the mean of both directions' means,
    // and the 95th percentile of both directions together.
    double chamferMean = 0.0;
    double chamferP95 = 0.0;
    std::size_t nonManifoldEdges = 0;
    std::size_t boundaryEdges = 0;
    std::size_t zeroAreaFaces = 0;
    // Angle between each face's normal and the true normal nearest to its
    // centroid, whichever way the face is wound; and the share of faces wound
    // against the true normal (the side the cameras saw).
    double normalMeanDegrees = 0.0;
    double normalP95Degrees = 0.0;
    double reversedFaces = 0.0;
};

// `seen` are the true surface samples to be covered (seenSurface).
MeshFigures measureMesh(const Scene& scene, const TriangleMesh& mesh,
                        const std::vector<SurfaceSample>& seen, double cell);

// The true surface as triangles (the simulator's truth_mesh.obj), wound so
// that their normals face the side the cameras see.
class TruthMesh {
public:
    // `cell`: the grid spacing of the nearest-triangle search.
    TruthMesh(TriangleMesh mesh, double cell);
    ~TruthMesh();
    // Distance from p to the nearest triangle, and that triangle's normal.
    double distance(const Eigen::Vector3d& p, Eigen::Vector3d* normal = nullptr) const;
    // About one sample per `spacing` squared of every triangle.
    std::vector<SurfaceSample> sampleSurface(double spacing) const;

private:
    struct Grid;
    TriangleMesh mesh_;
    std::unique_ptr<Grid> grid_;
};

MeshFigures measureMesh(const TruthMesh& truth, const TriangleMesh& mesh,
                        const std::vector<SurfaceSample>& seen, double cell);

// One line of the figures, after `label`.
std::string formatFigures(const std::string& label, const MeshFigures& f);

// Reads the vertices and faces of an OBJ or ASCII/binary little-endian PLY
// file (polygons are fanned into triangles). False when unreadable.
bool readMesh(const std::string& path, TriangleMesh& mesh);

}  // namespace denseEval

#endif
