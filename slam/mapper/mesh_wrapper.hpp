#ifndef TAVIREL_SLAM_MAPPER_MESH_WRAPPER_HPP
#define TAVIREL_SLAM_MAPPER_MESH_WRAPPER_HPP

// The host's view of the dense mesh: the public mesh over the reconstruction's
// record, which is only read once published. Made by the mapper; read from
// any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "reconstruction/mesh.hpp"
#include "tavirel/mapping.hpp"

namespace slam {

class MeshWrapper : public tavirel::mapping::Mesh {
public:
    explicit MeshWrapper(std::shared_ptr<const reconstruction::Mesh> mesh);

    bool empty() const override;
    bool hasNormals() const override;
    std::size_t vertexCount() const override;
    std::size_t normalCount() const override;
    std::size_t faceCount() const override;
    Triangle getTriangle(std::size_t face) const override;
    const float* getPositionData() const override;
    const float* getNormalData() const override;
    const std::uint32_t* getFaceVertices() const override;
    const std::uint32_t* getFaceNormals() const override;
    void writeObj(const std::string& path) const override;

    const reconstruction::Mesh* wrapped() const { return mesh.get(); }

private:
    std::shared_ptr<const reconstruction::Mesh> mesh;
};

}  // namespace slam

#endif
