// The geometry of mapper outputs: point clouds, meshes and visual markers.

#include <pybind11/numpy.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "bindings.hpp"
#include "opaque_types.hpp"
#include "tavirel/mapping.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {
namespace {

// A new (rows, 3) array holding a copy of the data. Missing data (a null
// pointer, whatever the row count says) gives an empty (0, 3) array.
template <class T>
py::array_t<T> rowsOfThree(const T* data, std::size_t rows) {
    // The row count is cleared before the array is made, because both the shape and the copy below
    // depend on it.
    if (data == nullptr)
        rows = 0;
    // The new array is in row-major order and its contents are not yet set. That layout matches
    // source data packed as three values per row with no padding, which is what lets a single
    // memcpy fill it.
    py::array_t<T> array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(3)});
    // With no rows the data pointer may be null, and memcpy must not be given a null pointer even
    // for zero bytes. As a size example, 4 rows of 4-byte floats copy 4 * 3 * 4 = 48 bytes.
    if (rows > 0)
        std::memcpy(array.mutable_data(), data, rows * 3 * sizeof(T));
    return array;
}

}  // namespace

// The three array getters return copies, so writing to an array does not change the cloud, and an
// array stays valid after the cloud is gone. The price is a full copy on each call, so a script
// that loops over points should fetch the array once. The single-point getters pass the index on
// without a range check of their own.
void definePointCloud(py::module_& m) {
    using mapping::PointCloud;
    py::class_<PointCloud, std::shared_ptr<PointCloud>>(
        m, "PointCloud", "Point cloud with position, and optional point normal and color data")
        .def(
            "size", [](const PointCloud& cloud) { return cloud.size(); }, "Number of points")
        .def(
            "empty", [](const PointCloud& cloud) { return cloud.empty(); },
            "True when point cloud has no points")
        .def(
            "hasNormals", [](const PointCloud& cloud) { return cloud.hasNormals(); },
            "True when point cloud has normal data")
        .def(
            "hasColors", [](const PointCloud& cloud) { return cloud.hasColors(); },
            "True when point cloud has color data")
        .def(
            "getPosition",
            [](const PointCloud& cloud, std::size_t index) { return cloud.getPosition(index); },
            "Get position of a single point")
        .def(
            "getNormal",
            [](const PointCloud& cloud, std::size_t index) { return cloud.getNormal(index); },
            "Get normal of a single point. Check first that normal data exists for this point "
            "cloud")
        .def(
            "getRGB24",
            [](const PointCloud& cloud, std::size_t index) {
                const std::array<std::uint8_t, 3> rgb = cloud.getRGB24(index);
                // Widens the three bytes to int, so Python receives a list of plain integers from
                // 0 to 255, such as [255, 128, 0].
                return std::array<int, 3>{rgb[0], rgb[1], rgb[2]};
            },
            "Get color of a single point. Check first that color data exists for this point cloud")
        .def(
            "getPositionData",
            [](const PointCloud& cloud) {
                // The element type of the array follows the pointer's type through template
                // deduction, so a change of the cloud's storage type would also change the dtype
                // Python sees.
                return rowsOfThree(cloud.getPositionData(), cloud.size());
            },
            "A numpy array of size Nx3 that contains all point positions")
        .def(
            "getNormalData",
            [](const PointCloud& cloud) {
                // The row count is the number of points, not of normals. When the cloud gives a
                // null pointer for its normals, the null check in rowsOfThree is what makes the
                // result (0, 3) rather than a read of size() rows.
                return rowsOfThree(cloud.getNormalData(), cloud.size());
            },
            "A numpy array of size Nx3 that contains all point normals if they exist")
        .def(
            "getRGB24Data",
            [](PointCloud& cloud) { return rowsOfThree(cloud.getRGB24Data(), cloud.size()); },
            "A numpy array of size Nx3 that contains all point colors if they exist");
}

// Three separate counts set the array shapes: positions use the vertex count, normals the normal
// count, and both face arrays the face count. A square made of two triangles has 4 vertices and 2
// faces, giving positions of shape (4, 3) and face vertices of shape (2, 3). Pairing an array with
// the wrong count would read past its data or cut it short.
void defineMesh(py::module_& m) {
    using mapping::Mesh;
    py::class_<Mesh, std::shared_ptr<Mesh>>(
        m, "Mesh", "A generic 3D mesh with a few optional properties (e.g., normals).")
        .def(
            "empty", [](const Mesh& mesh) { return mesh.empty(); },
            "True when mesh has no vertices")
        .def(
            "vertexCount", [](const Mesh& mesh) { return mesh.vertexCount(); },
            "Number of vertices (N)")
        .def(
            "normalCount", [](const Mesh& mesh) { return mesh.normalCount(); },
            "Number of normals (M)")
        .def(
            "faceCount", [](const Mesh& mesh) { return mesh.faceCount(); }, "Number of faces (L)")
        .def(
            "hasNormals", [](const Mesh& mesh) { return mesh.hasNormals(); },
            "True when mesh has normal data")
        .def(
            "getPositionData",
            [](const Mesh& mesh) {
                // As with the point cloud, the result is a copy that no longer depends on the
                // mesh.
                return rowsOfThree(mesh.getPositionData(), mesh.vertexCount());
            },
            "A numpy array of size Nx3 that contains all vertex positions")
        .def(
            "getNormalData",
            [](const Mesh& mesh) { return rowsOfThree(mesh.getNormalData(), mesh.normalCount()); },
            "A numpy array of size Mx3 that contains all vertex normals if they exist")
        .def(
            "getFaceVertices",
            [](const Mesh& mesh) { return rowsOfThree(mesh.getFaceVertices(), mesh.faceCount()); },
            "A numpy array of size Lx3 that contains all face vertex indices.")
        .def(
            "getFaceNormals",
            [](const Mesh& mesh) { return rowsOfThree(mesh.getFaceNormals(), mesh.faceCount()); },
            "A numpy array of size Lx3 that contains all face normals indices if they exist");
}

// Markers are read-only and cannot be constructed from Python. The center, corners and pose
// getters return by value, so each read gives a new copy and editing it leaves the marker
// unchanged. Test hasPose before using pose, because the getter returns the stored pose without
// looking at the flag.
void defineVisualMarker(py::module_& m) {
    py::class_<VisualMarker>(
        m, "VisualMarker",
        "A visual marker observation in a frame. Only April Tags are supported currently. To "
        "enable April Tag detection in the SDK, see "
        "README.md#python-module")
        .def_readonly("id", &VisualMarker::id, "``int`` Visual marker ID")
        .def_readonly("size", &VisualMarker::size,
                      "``float`` Visual marker size in meters (note: 0 if not available)")
        .def_property_readonly(
            "center", [](const VisualMarker& marker) { return marker.center; },
            ":class:`.PixelCoordinates` Center of the visual marker in image pixel coordinates")
        .def_property_readonly(
            "corners", [](const VisualMarker& marker) { return marker.corners; },
            "List of :class:`.PixelCoordinates`. Corners of the visual marker in image pixel "
            "coordinates. In visual marker coordinate frame: index 0=bottom-left, "
            "1=bottom-right, 2=top-right, 3=top-left")
        .def_readonly("hasPose", &VisualMarker::hasPose,
                      "``bool`` Flag that indicates if marker has pose information. Currently "
                      "markers with unknown size don't have pose estimate.")
        .def_property_readonly(
            "pose", [](const VisualMarker& marker) { return marker.pose; },
            ":class:`.Pose` Camera to visual marker transformation (note: identity if size is not "
            "available). The visual marker's coordinate frame is centered at the center of the "
            "marker, with x-axis to the right, y-axis down, and z-axis into the tag.");
}

}  // namespace python
}  // namespace tavirel
