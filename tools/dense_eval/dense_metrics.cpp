/*
 * Measures a triangle mesh against a true surface, which is either a Scene or a TruthMesh, and
 * reads meshes from OBJ and PLY text. Both measureMesh overloads wrap their truth's distance
 * function in a lambda and share measureAgainst, which fills the figures. Nearest-triangle queries
 * go through TriangleGrid, a hash of cells searched outwards from the query point; it serves the
 * measured mesh and also the triangles of a TruthMesh. The grid keeps a reference to its mesh, so
 * that mesh must outlive it and stay unchanged. Distances are in metres until they are divided by
 * the cell size.
 */
#include "tools/dense_eval/dense_metrics.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <Eigen/Geometry>

namespace denseEval {

namespace {

// Closest point of triangle (a, b, c) to p, by the triangle's Voronoi regions.
Eigen::Vector3d closestOnTriangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                                  const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    const Eigen::Vector3d ab = b - a;
    const Eigen::Vector3d ac = c - a;
    const Eigen::Vector3d ap = p - a;
    const double d1 = ab.dot(ap);
    const double d2 = ac.dot(ap);
    // Corners are tested before the edges next to them, and the interior comes last, so each later
    // test can rely on the earlier regions being ruled out. Here p projects behind a along both
    // edges.
    if (d1 <= 0.0 && d2 <= 0.0)
        return a;
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp);
    const double d4 = ac.dot(bp);
    if (d3 >= 0.0 && d4 <= d3)
        return b;
    // vc, vb and va are the unnormalised barycentric weights of c, b and a. A weight that is not
    // positive puts p on the outer side of the opposite edge, and the two sign tests beside it
    // keep the projection between that edge's ends. For a = (0,0,0), b = (1,0,0), c = (0,1,0) and
    // p = (0.5,-1,0), vc is -1 and the fraction 0.5 / (0.5 + 0.5) gives (0.5,0,0).
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0)
        return a + d1 / (d1 - d3) * ab;
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp);
    const double d6 = ac.dot(cp);
    if (d6 >= 0.0 && d5 <= d6)
        return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0)
        return a + d2 / (d2 - d6) * ac;
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
        return b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b);
    // Only the interior is left, so the weights are scaled to sum to one. With the same triangle
    // and p = (0.25,0.25,1), va = 0.5 and vb = vc = 0.25, which gives (0.25,0.25,0).
    const double denominator = 1.0 / (va + vb + vc);
    return a + ab * (vb * denominator) + ac * (vc * denominator);
}

// Triangles filed by the grid cells their bounding boxes touch.
class TriangleGrid {
public:
    TriangleGrid(const TriangleMesh& mesh, double cell) : mesh_(mesh), cell_(cell) {
        for (std::uint32_t t = 0; t < mesh.faces.size(); ++t) {
            Eigen::Vector3d low = vertex(t, 0);
            Eigen::Vector3d high = low;
            for (int k = 1; k < 3; ++k) {
                low = low.cwiseMin(vertex(t, k));
                high = high.cwiseMax(vertex(t, k));
            }
            // The box of keys is inclusive at both ends, so a triangle is filed in each cell it
            // passes through and perhaps in some it misses. Extra entries cost time but cannot
            // change a distance.
            const Eigen::Vector3i a = key(low);
            const Eigen::Vector3i b = key(high);
            for (int x = a.x(); x <= b.x(); ++x)
                for (int y = a.y(); y <= b.y(); ++y)
                    for (int z = a.z(); z <= b.z(); ++z)
                        cells_[pack(x, y, z)].push_back(t);
            // The first triangle replaces the zero defaults; otherwise the key range would always
            // stretch to cell (0,0,0), however far away the mesh lies.
            if (t == 0) {
                lowKey_ = a;
                highKey_ = b;
            }
            lowKey_ = lowKey_.cwiseMin(a);
            highKey_ = highKey_.cwiseMax(b);
        }
    }

    // Distance to the nearest triangle (its index in `nearest`); infinite
    // without triangles.
    double distance(const Eigen::Vector3d& p, std::uint32_t* nearest = nullptr) const {
        double best = std::numeric_limits<double>::infinity();
        if (mesh_.faces.empty())
            return best;
        const Eigen::Vector3i centre = key(p);
        // Enough rings to get from the centre cell to every filed cell, even when p is outside the
        // mesh's box. On an axis with keys 0 to 4 and centre 10, the bound is 10 + 6 + 1 = 17,
        // while the farthest cell is 10 away.
        const int reach = std::max((highKey_ - lowKey_).maxCoeff(),
                                   (centre - lowKey_).cwiseAbs().maxCoeff() +
                                       (highKey_ - centre).cwiseAbs().maxCoeff()) +
                          1;
        // p may lie anywhere in its own cell, so finished rings 0 to ring - 1 guarantee only (ring
        // - 1) cells of distance. With 0.05 m cells, the search stops before ring 3 if the best is
        // at most 0.10 m.
        for (int ring = 0; ring <= reach; ++ring) {
            // Everything within `ring` cells has been seen.
            if (best <= (ring - 1) * cell_)
                break;
            for (int x = -ring; x <= ring; ++x)
                for (int y = -ring; y <= ring; ++y)
                    for (int z = -ring; z <= ring; ++z) {
                        // Visits only the shell of the cube, because its inside was covered by
                        // earlier rings: ring 2 looks up 98 of its 125 cells.
                        if (std::max({std::abs(x), std::abs(y), std::abs(z)}) != ring)
                            continue;
                        const auto it =
                            cells_.find(pack(centre.x() + x, centre.y() + y, centre.z() + z));
                        if (it == cells_.end())
                            continue;
                        for (const std::uint32_t t : it->second) {
                            const Eigen::Vector3d q =
                                closestOnTriangle(p, vertex(t, 0), vertex(t, 1), vertex(t, 2));
                            const double d = (q - p).norm();
                            // A triangle filed in several cells may be tested again, which the
                            // strict comparison makes harmless. On a tie the first triangle found
                            // stays the nearest.
                            if (d < best) {
                                best = d;
                                if (nearest != nullptr)
                                    *nearest = t;
                            }
                        }
                    }
        }
        return best;
    }

    Eigen::Vector3d vertex(std::uint32_t t, int k) const {
        return mesh_.positions[mesh_.faces[t][k]].cast<double>();
    }
    Eigen::Vector3i key(const Eigen::Vector3d& p) const {
        // Floor rather than truncation keeps all cells the same width across zero: -0.2 goes to
        // cell -1 and 0.2 to cell 0, where a plain cast would put both in cell 0.
        return (p / cell_).array().floor().cast<int>();
    }

private:
    static std::uint64_t pack(int x, int y, int z) {
        // Shifts each key by 2^20 to make it non-negative and keeps 21 bits, so three keys fit in
        // 63 bits. Keys from -1048576 to 1048575 stay distinct; -1 becomes 1048575.
        const auto u = [](int v) { return static_cast<std::uint64_t>(v + (1 << 20)) & 0x1fffff; };
        return u(x) | (u(y) << 21) | (u(z) << 42);
    }

    const TriangleMesh& mesh_;
    double cell_;
    absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
    Eigen::Vector3i lowKey_ = Eigen::Vector3i::Zero();
    Eigen::Vector3i highKey_ = Eigen::Vector3i::Zero();
};

double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return 0.0;
    const std::size_t k =
        std::min(values.size() - 1, static_cast<std::size_t>(share * (values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[k];
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double v : values)
        sum += v;
    return values.empty() ? 0.0 : sum / values.size();
}

}  // namespace

namespace {

// `truthDistance` (point, normal or null) gives the distance to the true
// surface and its normal there.
template <typename TruthDistance>
MeshFigures measureAgainst(const TruthDistance& truthDistance, const TriangleMesh& mesh,
                           const std::vector<SurfaceSample>& seen, double cell) {
    MeshFigures f;
    f.vertices = mesh.positions.size();
    f.faces = mesh.faces.size();
    f.cell = cell;

    // Only vertices that some face uses are part of the surface.
    std::vector<bool> used(mesh.positions.size(), false);
    for (const auto& t : mesh.faces)
        for (const std::uint32_t i : t)
            used[i] = true;
    std::vector<double> toTruth;
    for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
        if (used[i])
            toTruth.push_back(truthDistance(mesh.positions[i].cast<double>(), nullptr));
    }
    // A scaled copy, since toTruth is needed in metres for the Chamfer figures below.
    std::vector<double> inCells(toTruth);
    for (double& d : inCells)
        d /= cell;
    f.meanCells = mean(inCells);
    f.p95Cells = percentile(inCells, 0.95);
    f.maxCells = inCells.empty() ? 0.0 : *std::max_element(inCells.begin(), inCells.end());

    const TriangleGrid grid(mesh, cell);
    std::vector<double> toMesh;
    toMesh.reserve(seen.size());
    std::size_t covered = 0;
    for (const SurfaceSample& s : seen) {
        // Without faces in the mesh this distance is infinite, so no sample counts as covered and
        // the Chamfer figures become infinite too.
        const double d = grid.distance(s.point);
        toMesh.push_back(d);
        covered += d <= 2.0 * cell ? 1 : 0;
    }
    f.completeness = seen.empty() ? 0.0 : static_cast<double>(covered) / seen.size();
    f.chamferMean = 0.5 * (mean(toTruth) + mean(toMesh));
    // Both directions are pooled without weights, so the one with more entries has more say in
    // this percentile, unlike in the mean above, where each direction counts half.
    std::vector<double> both(toTruth);
    both.insert(both.end(), toMesh.begin(), toMesh.end());
    f.chamferP95 = percentile(both, 0.95);

    absl::flat_hash_map<std::uint64_t, int> edges;
    std::vector<double> angles;
    std::size_t reversed = 0;
    const double zeroArea = 1e-10 * cell * cell;
    for (const auto& t : mesh.faces) {
        for (int k = 0; k < 3; ++k) {
            // Ordering the two indices gives an edge one key whichever way its faces are wound.
            // Edges match by index, not by position, so coincident vertices with different indices
            // make separate edges.
            const std::uint64_t a = std::min(t[k], t[(k + 1) % 3]);
            const std::uint64_t b = std::max(t[k], t[(k + 1) % 3]);
            ++edges[(a << 32) | b];
        }
        const Eigen::Vector3d p0 = mesh.positions[t[0]].cast<double>();
        const Eigen::Vector3d n = (mesh.positions[t[1]].cast<double>() - p0)
                                      .cross(mesh.positions[t[2]].cast<double>() - p0);
        const double area = 0.5 * n.norm();
        // The limit scales with the cell: 0.05 m cells give 2.5e-13 square metres. Such a face has
        // no usable normal, so it is left out of the angles and of the reversed share, but its
        // edges have already been counted.
        if (area <= zeroArea) {
            ++f.zeroAreaFaces;
            continue;
        }
        const Eigen::Vector3d centroid =
            (p0 + mesh.positions[t[1]].cast<double>() + mesh.positions[t[2]].cast<double>()) / 3.0;
        Eigen::Vector3d truth;
        truthDistance(centroid, &truth);
        const double c = n.normalized().dot(truth);
        reversed += c < 0.0 ? 1 : 0;
        // The absolute value keeps the angle within 0 to 90 degrees, so a face wound exactly
        // backwards has error 0 and shows up only in `reversed`. The cap at 1 stops rounding from
        // pushing acos out of its domain and yielding NaN.
        angles.push_back(std::acos(std::min(1.0, std::fabs(c))) * 180.0 / M_PI);
    }
    for (const auto& e : edges) {
        // An edge used by one face is a boundary and one used by more than two is non-manifold;
        // exactly two adds to neither count.
        f.boundaryEdges += e.second == 1 ? 1 : 0;
        f.nonManifoldEdges += e.second > 2 ? 1 : 0;
    }
    f.normalMeanDegrees = mean(angles);
    f.normalP95Degrees = percentile(angles, 0.95);
    f.reversedFaces = angles.empty() ? 0.0 : static_cast<double>(reversed) / angles.size();
    return f;
}

}  // namespace

MeshFigures measureMesh(const Scene& scene, const TriangleMesh& mesh,
                        const std::vector<SurfaceSample>& seen, double cell) {
    return measureAgainst([&scene](const Eigen::Vector3d& p,
                                   Eigen::Vector3d* normal) { return scene.distance(p, normal); },
                          mesh, seen, cell);
}

// Wraps the file-local TriangleGrid so that the header needs only a forward declaration.
struct TruthMesh::Grid {
    Grid(const TriangleMesh& mesh, double cell) : grid(mesh, cell) {}
    TriangleGrid grid;
};

TruthMesh::TruthMesh(TriangleMesh mesh, double cell) : mesh_(std::move(mesh)) {
    // Built from the member and not from the parameter, which has been moved from; the grid's
    // reference therefore lasts as long as this object.
    grid_ = std::make_unique<Grid>(mesh_, cell);
}

// Defined here because unique_ptr needs the complete Grid type to delete it.
TruthMesh::~TruthMesh() = default;

double TruthMesh::distance(const Eigen::Vector3d& p, Eigen::Vector3d* normal) const {
    std::uint32_t nearest = 0;
    const double d = grid_->grid.distance(p, &nearest);
    // `nearest` is 0 when nothing was found, so without faces there is no triangle to take a
    // normal from and `normal` is left untouched. The normal's direction follows the winding of
    // the face.
    if (normal != nullptr && !mesh_.faces.empty()) {
        const Eigen::Vector3d a = grid_->grid.vertex(nearest, 0);
        *normal = (grid_->grid.vertex(nearest, 1) - a)
                      .cross(grid_->grid.vertex(nearest, 2) - a)
                      .normalized();
    }
    return d;
}

std::vector<SurfaceSample> TruthMesh::sampleSurface(double spacing) const {
    std::vector<SurfaceSample> samples;
    for (std::uint32_t t = 0; t < mesh_.faces.size(); ++t) {
        const Eigen::Vector3d a = grid_->grid.vertex(t, 0);
        const Eigen::Vector3d u = grid_->grid.vertex(t, 1) - a;
        const Eigen::Vector3d v = grid_->grid.vertex(t, 2) - a;
        const Eigen::Vector3d normal = u.cross(v).normalized();
        // A grid over the parallelogram of the two edges, kept inside the
        // triangle: about one sample per spacing squared.
        const int nu = std::max(1, static_cast<int>(std::ceil(u.norm() / spacing)));
        const int nv = std::max(1, static_cast<int>(std::ceil(v.norm() / spacing)));
        for (int i = 0; i < nu; ++i) {
            for (int j = 0; j < nv; ++j) {
                const double s = (i + 0.5) / nu;
                const double r = (j + 0.5) / nv;
                // Drops the half of the parallelogram beyond the third edge. With nu = nv = 2, s
                // and r are 0.25 or 0.75, and only the pair (0.75, 0.75) is skipped. A triangle
                // smaller than the spacing still yields one sample, at s = r = 0.5, the middle of
                // that edge.
                if (s + r > 1.0)
                    continue;
                samples.push_back({a + s * u + r * v, normal});
            }
        }
    }
    return samples;
}

MeshFigures measureMesh(const TruthMesh& truth, const TriangleMesh& mesh,
                        const std::vector<SurfaceSample>& seen, double cell) {
    return measureAgainst([&truth](const Eigen::Vector3d& p,
                                   Eigen::Vector3d* normal) { return truth.distance(p, normal); },
                          mesh, seen, cell);
}

std::string formatFigures(const std::string& label, const MeshFigures& f) {
    char line[640];
    // Shares are printed as percentages and Chamfer distances in millimetres, hence the factors
    // 100 and 1e3. snprintf cuts the text to fit the buffer, so a very long label loses the end of
    // the line.
    std::snprintf(line, sizeof(line),
                  "%s: %zu faces, cell %.4f m; to the truth mean %.3f p95 %.3f max %.3f cells; "
                  "completeness %.2f %%; Chamfer mean %.2f mm p95 %.2f mm; non-manifold edges "
                  "%zu, boundary edges %zu, zero-area faces %zu; normal error mean %.2f p95 "
                  "%.2f deg, %.2f %% faces reversed",
                  label.c_str(), f.faces, f.cell, f.meanCells, f.p95Cells, f.maxCells,
                  100.0 * f.completeness, 1e3 * f.chamferMean, 1e3 * f.chamferP95,
                  f.nonManifoldEdges, f.boundaryEdges, f.zeroAreaFaces, f.normalMeanDegrees,
                  f.normalP95Degrees, 100.0 * f.reversedFaces);
    return line;
}

namespace {

bool readObj(std::istream& in, TriangleMesh& mesh) {
    std::string line;
    std::vector<std::uint32_t> polygon;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        // The whole tag must match, so lines such as vn and vt are skipped.
        if (tag == "v") {
            Eigen::Vector3f p;
            s >> p.x() >> p.y() >> p.z();
            mesh.positions.push_back(p);
        } else if (tag == "f") {
            polygon.clear();
            std::string corner;
            while (s >> corner) {
                // Only the number before the first slash is used. Positive indices count from 1,
                // and negative ones count back from the vertices read so far: "7/2/3" gives 6, and
                // -1 after eight vertices gives 7.
                const long index = std::stol(corner.substr(0, corner.find('/')));
                polygon.push_back(static_cast<std::uint32_t>(
                    index > 0 ? index - 1 : static_cast<long>(mesh.positions.size()) + index));
            }
            // Fans the polygon around its first corner and keeps its winding: corners 0 1 2 3
            // become (0,1,2) and (0,2,3). Fewer than three corners add no face.
            for (std::size_t k = 2; k < polygon.size(); ++k)
                mesh.faces.push_back({polygon[0], polygon[k - 1], polygon[k]});
        }
    }
    return true;
}

bool readAsciiPly(std::istream& in, TriangleMesh& mesh) {
    std::string line;
    std::size_t vertices = 0;
    std::size_t faces = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string word;
        s >> word;
        if (word == "format") {
            s >> word;
            if (word != "ascii")
                return false;
        } else if (word == "element") {
            std::size_t count = 0;
            s >> word >> count;
            (word == "vertex" ? vertices : faces) = count;
        } else if (word == "end_header") {
            break;
        }
    }
    // The body is read in a fixed order, one line per vertex and then one per face. Only the first
    // three columns of a vertex line are used, as x, y and z.
    for (std::size_t i = 0; i < vertices && std::getline(in, line); ++i) {
        std::istringstream s(line);
        Eigen::Vector3f p;
        s >> p.x() >> p.y() >> p.z();
        mesh.positions.push_back(p);
    }
    for (std::size_t i = 0; i < faces && std::getline(in, line); ++i) {
        std::istringstream s(line);
        std::size_t n = 0;
        s >> n;
        std::vector<std::uint32_t> polygon(n);
        for (std::uint32_t& v : polygon)
            s >> v;
        for (std::size_t k = 2; k < n; ++k)
            mesh.faces.push_back({polygon[0], polygon[k - 1], polygon[k]});
    }
    return true;
}

}  // namespace

bool readMesh(const std::string& path, TriangleMesh& mesh) {
    std::ifstream in(path);
    if (!in)
        return false;
    // Cleared only once the file is open, so a failed open leaves the caller's mesh as it was,
    // while a later failure can leave it partly filled.
    mesh = TriangleMesh();
    // The length test comes first because size() - 4 would wrap on a shorter path and make compare
    // throw. The match is case-sensitive, and any other ending is read as OBJ.
    const bool ply = path.size() >= 4 && path.compare(path.size() - 4, 4, ".ply") == 0;
    if (!(ply ? readAsciiPly(in, mesh) : readObj(in, mesh)))
        return false;
    // The measuring code subscripts positions with these indices without a check, so a face that
    // points past the last vertex rejects the mesh here.
    for (const auto& t : mesh.faces)
        for (const std::uint32_t i : t)
            if (i >= mesh.positions.size())
                return false;
    return true;
}

}  // namespace denseEval
