#ifndef TAVIREL_RECONSTRUCTION_MESH_HPP
#define TAVIREL_RECONSTRUCTION_MESH_HPP

// The dense triangle mesh: indexed positions, normals, colours and texture
// coordinates, per-face qualities and textured flags, and one texture image.
// The reconstruction worker fills a mesh while no one else holds it; once
// published it is only read (by the mapper's wrapper, the host and writeObj).
// No lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "util/color_buffer.hpp"

namespace reconstruction {

class Mesh {
public:
    using Face = std::array<std::uint32_t, 3>;

    // One face with its corners' attributes resolved.
    struct Triangle {
        std::array<Eigen::Vector3f, 3> positions;
        std::array<Eigen::Vector3f, 3> normals;
        std::array<Eigen::Vector3f, 3> colors;  // red, green, blue in [0, 1]
        std::array<Eigen::Vector2f, 3> textureCoordinates;
        float quality = 1.0f;
        std::int32_t textured = -1;  // -1: the mesh has no textured flags
    };

    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3f> normals;
    std::vector<Eigen::Vector2f> textureCoordinates;  // (u, v)
    util::ColorBuffer colors;
    std::vector<Face> faces;  // into positions
    // Each of these is empty or holds one triple per face.
    std::vector<Face> normalIndices;
    std::vector<Face> colorIndices;
    std::vector<Face> textureCoordinateIndices;
    std::vector<float> qualities;  // one per face, or empty
    std::vector<bool> textured;    // one per face, or empty
    // 8-bit blue, green, red pixels, or empty.
    cv::Mat texture;

    // Empties every array keeping its storage, resets the colours and drops
    // the texture.
    void clear();
    // No positions (faces may remain).
    bool empty() const;

    // Face i with its corners. With `faceNormal` and per-corner normals, all
    // three normals become the unit normal of the face's plane. Indices
    // outside their arrays are std::out_of_range "invalid vector subscript".
    Triangle getTriangle(std::size_t i, bool faceNormal) const;

    // Writes the Wavefront OBJ file at `path`; with a texture also the
    // material file and the PNG texture beside it, named after the OBJ's stem
    // (the name up to its last '.'). A path without '/' writes into the
    // working directory. A directory that cannot be created is the engine
    // error "Could not create directory: %s"; a file that cannot be opened is
    // a warning and is not written.
    void writeObj(const std::string& path) const;

    // Grey 8 and 16 bit (stored big-endian), blue-green-red and
    // blue-green-red-alpha 8-bit images; "unsupported image type" for any
    // other, "Failed to save image %s." when the encoder fails.
    static void savePng(const cv::Mat& image, const std::string& path);
};

}  // namespace reconstruction

#endif
