/*
 * Presents a shared, const reconstruction mesh through the public mesh interface without copying
 * its arrays. Counts and raw pointers come straight from the record, so a pointer stays valid only
 * while this wrapper or another owner keeps the record alive. getTriangle() instead converts its
 * corners and returns them by value.
 */
#include "slam/mapper/mesh_wrapper.hpp"

namespace slam {

namespace {

tavirel::Vector3f toPublic(const Eigen::Vector3f& v) {
    return {v.x(), v.y(), v.z()};
}

}  // namespace

MeshWrapper::MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh)
    : mesh(std::move(mesh)) {}

bool MeshWrapper::empty() const {
    return mesh->empty();
}

bool MeshWrapper::hasNormals() const {
    return !mesh->normals.empty();
}

std::size_t MeshWrapper::vertexCount() const {
    return mesh->positions.size();
}

std::size_t MeshWrapper::normalCount() const {
    return mesh->normals.size();
}

std::size_t MeshWrapper::faceCount() const {
    return mesh->faces.size();
}

MeshWrapper::Triangle MeshWrapper::getTriangle(std::size_t face) const {
    const reconstruction::Mesh::Triangle resolved = mesh->getTriangle(face, true);
    Triangle triangle;
    for (std::size_t k = 0; k < 3; ++k) {
        triangle.positions[k] = toPublic(resolved.positions[k]);
        triangle.normals[k] = toPublic(resolved.normals[k]);
    }
    return triangle;
}

// Vertices lie back to back as x, y, z floats, so vertex i starts at float 3 * i. Emptiness is
// tested first because front() on an empty vector is undefined.
const float* MeshWrapper::getPositionData() const {
    return empty() ? nullptr : mesh->positions.front().data();
}

const float* MeshWrapper::getNormalData() const {
    return hasNormals() ? mesh->normals.front().data() : nullptr;
}

const std::uint32_t* MeshWrapper::getFaceVertices() const {
    return empty() || mesh->faces.empty() ? nullptr : mesh->faces.front().data();
}

const std::uint32_t* MeshWrapper::getFaceNormals() const {
    // Normal indices exist only beside normals; either missing means none.
    return !hasNormals() || mesh->normalIndices.empty() ? nullptr
                                                        : mesh->normalIndices.front().data();
}

void MeshWrapper::writeObj(const std::string& path) const {
    // An empty mesh writes nothing and reports nothing, so a file already at `path` stays as it
    // was.
    if (!empty())
        mesh->writeObj(path);
}

}  // namespace slam
