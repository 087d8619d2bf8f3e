/*
 * Implements an indexed triangle mesh with optional attributes and its export as OBJ text with a
 * material file and a PNG texture. An empty attribute list means the attribute is absent;
 * otherwise the index, quality and textured lists run parallel to the faces. getTriangle gathers
 * one face's data from these lists, while writeObj sends the faces through writeFace and the
 * texture through savePng. Trouble writing the text files gives a warning, but a failed directory
 * or PNG goes to util::throwError.
 */
#include "reconstruction/mesh.hpp"

#include <fstream>

#include <lodepng.h>
#include <Eigen/Geometry>

#include "util/error.hpp"
#include "util/file_utils.hpp"
#include "util/warning.hpp"

namespace reconstruction {
namespace {

template <class T>
void emptyKeepingStorage(std::vector<T>& list) {
    // Drops the elements but leaves the vector's capacity, so refilling the mesh up to its former
    // size need not allocate.
    list.clear();
}

// "f" then per corner the 1-based position index, "/" and the texture index
// when there are texture indices, "/" and the normal index when there are
// normal indices ("i", "i/t", "i//n", "i/t/n").
void writeFace(std::ostream& out, const Mesh& mesh, std::size_t i) {
    const bool withTexture = !mesh.textureCoordinateIndices.empty();
    const bool withNormals = !mesh.normalIndices.empty();
    out << "f";
    for (int k = 0; k < 3; ++k) {
        out << ' ' << util::at(mesh.faces, i)[k] + 1u;
        // Without texture indices this slash and the one before the normal index end up side by
        // side: stored position 4 and normal 6 give 5//7.
        if (withTexture || withNormals)
            out << '/';
        if (withTexture)
            out << util::at(mesh.textureCoordinateIndices, i)[k] + 1u;
        if (withNormals)
            out << '/' << util::at(mesh.normalIndices, i)[k] + 1u;
    }
    out << '\n';
}

}  // namespace

void Mesh::clear() {
    emptyKeepingStorage(positions);
    emptyKeepingStorage(normals);
    emptyKeepingStorage(textureCoordinates);
    colors.clear();
    emptyKeepingStorage(faces);
    emptyKeepingStorage(normalIndices);
    emptyKeepingStorage(colorIndices);
    emptyKeepingStorage(textureCoordinateIndices);
    emptyKeepingStorage(qualities);
    emptyKeepingStorage(textured);
    // Releases this mesh's reference; another cv::Mat sharing the pixels keeps them.
    texture = cv::Mat();
}

bool Mesh::empty() const {
    // Positions alone decide, so vertices without faces still count as content.
    return positions.empty();
}

// Missing attributes get defaults: zero normals, colours and texture coordinates, quality 1, and
// -1 for textured, which is otherwise 0 or 1. faceNormal replaces the vertex normals only when the
// mesh has normal indices; without them the normals stay zero.
Mesh::Triangle Mesh::getTriangle(std::size_t i, bool faceNormal) const {
    const Face& face = util::at(faces, i);
    Triangle triangle;
    for (int k = 0; k < 3; ++k) {
        triangle.positions[k] = util::at(positions, face[k]);
        triangle.normals[k] = normalIndices.empty()
                                  ? Eigen::Vector3f::Zero()
                                  : util::at(normals, util::at(normalIndices, i)[k]);
        if (colorIndices.empty()) {
            triangle.colors[k].setZero();
        } else {
            const std::array<float, 3> rgb = colors.getRgbFloat(util::at(colorIndices, i)[k]);
            triangle.colors[k] = Eigen::Vector3f(rgb[0], rgb[1], rgb[2]);
        }
        triangle.textureCoordinates[k] =
            textureCoordinateIndices.empty()
                ? Eigen::Vector2f::Zero()
                : util::at(textureCoordinates, util::at(textureCoordinateIndices, i)[k]);
    }
    if (faceNormal && !normalIndices.empty()) {
        Eigen::Vector3f n = (triangle.positions[1] - triangle.positions[0])
                                .cross(triangle.positions[2] - triangle.positions[0]);
        const float length = n.norm();
        // A degenerate triangle has length 0; skipping the division leaves a zero normal instead
        // of NaN.
        if (length > 0)
            n /= length;
        triangle.normals.fill(n);
    }
    triangle.quality = qualities.empty() ? 1.0f : util::at(qualities, i);
    triangle.textured = textured.empty() ? -1 : (util::at(textured, i) ? 1 : 0);
    return triangle;
}

void Mesh::writeObj(const std::string& path) const {
    // For out/scan.v2.obj the directory is out/ and the stem scan.v2, so the companions are
    // scan.v2.mtl and scan.v2.png beside it. The dot is sought in the name alone, so one in a
    // directory cannot cut the path.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string materialName = stem + ".mtl";
    const std::string texturePath = directory + stem + ".png";

    // No directory part: the working directory, which exists.
    if (!directory.empty() && !util::isDirectory(directory) && !util::createDirectories(directory))
        util::throwError("Could not create directory: %s", directory.c_str());

    std::ofstream obj(path, std::ios::out | std::ios::trunc);
    if (!obj.is_open()) {
        util::warn("Could not open %s for writing the mesh", path.c_str());
        return;
    }
    const bool withTexture = !texture.empty();
    if (withTexture) {
        const std::string materialPath = directory + materialName;
        std::ofstream mtl(materialPath, std::ios::out | std::ios::trunc);
        if (!mtl.is_open())
            util::warn("Could not open %s for writing the mesh material", materialPath.c_str());
        // Named without its directory, since the material file sits beside the OBJ file.
        obj << "mtllib " << materialName << '\n';
        mtl << "newmtl texture 1\n"
            << "Ka 1.000 1.000 1.000\n"
            << "Kd 1.000000 1.000000 1.000000\n"
            << "Tr 1.000000\n"
            << "illum 1\n"
            << "Ns 0.000000\n"
            << "map_Kd " << stem << ".png\n";
        obj.precision(8);
        savePng(texture, texturePath);
        mtl.close();
        if (mtl.fail())
            util::warn("Could not write %s", materialPath.c_str());
    }
    for (const Eigen::Vector3f& p : positions)
        obj << "v " << p.x() << ' ' << p.y() << ' ' << p.z() << '\n';
    for (const Eigen::Vector2f& t : textureCoordinates)
        obj << "vt " << t.x() << ' ' << t.y() << '\n';
    for (const Eigen::Vector3f& n : normals)
        obj << "vn " << n.x() << ' ' << n.y() << ' ' << n.z() << '\n';
    if (withTexture) {
        // usemtl applies to the faces after it, so untextured faces go first and stay without the
        // material. With a texture present, textured needs an entry for each face.
        for (std::size_t i = 0; i < faces.size(); ++i)
            if (!util::at(textured, i))
                writeFace(obj, *this, i);
        obj << "usemtl texture 1\n";
        for (std::size_t i = 0; i < faces.size(); ++i)
            if (util::at(textured, i))
                writeFace(obj, *this, i);
    } else {
        for (std::size_t i = 0; i < faces.size(); ++i)
            writeFace(obj, *this, i);
    }
    // Closing flushes the buffer, so a late write error still shows up in the check that follows.
    obj.close();
    if (obj.fail())
        util::warn("Could not write %s", path.c_str());
}

void Mesh::savePng(const cv::Mat& image, const std::string& path) {
    const unsigned width = static_cast<unsigned>(image.cols);
    const unsigned height = static_cast<unsigned>(image.rows);
    // The copies below index the pixels as one block, so a view with gaps between its rows is
    // first cloned into a continuous image.
    const cv::Mat pixels = image.isContinuous() ? image : image.clone();
    const std::size_t samples = pixels.total() * static_cast<std::size_t>(pixels.channels());
    // samples counts channel values and the buffer is sized in bytes: 4 by 2 pixels take 24 bytes
    // as CV_8UC3 and 16 as CV_16UC1.
    std::vector<unsigned char> out(samples * pixels.elemSize1());
    LodePNGColorType colorType;
    unsigned bitDepth = 8;
    switch (pixels.type()) {
        case CV_8UC1:
            colorType = LCT_GREY;
            std::copy(pixels.data, pixels.data + samples, out.begin());
            break;
        case CV_16UC1: {
            colorType = LCT_GREY;
            bitDepth = 16;
            const std::uint16_t* values = pixels.ptr<std::uint16_t>();
            for (std::size_t i = 0; i < samples; ++i) {
                // PNG stores 16-bit samples high byte first: 0x1234 becomes 0x12, 0x34.
                out[2 * i] = static_cast<unsigned char>(values[i] >> 8);
                out[2 * i + 1] = static_cast<unsigned char>(values[i] & 0xff);
            }
            break;
        }
        case CV_8UC3:
        case CV_8UC4: {
            const int channels = pixels.channels();
            colorType = channels == 3 ? LCT_RGB : LCT_RGBA;
            for (std::size_t i = 0; i < samples; i += static_cast<std::size_t>(channels)) {
                // OpenCV's usual order is blue, green, red while PNG wants red first, so the outer
                // two swap: 10, 20, 30 becomes 30, 20, 10. Alpha stays in place.
                out[i] = pixels.data[i + 2];
                out[i + 1] = pixels.data[i + 1];
                out[i + 2] = pixels.data[i];
                if (channels == 4)
                    out[i + 3] = pixels.data[i + 3];
            }
            break;
        }
        default:
            util::throwError("unsupported image type");
    }
    const unsigned error =
        lodepng_encode_file(path.c_str(), out.data(), width, height, colorType, bitDepth);
    if (error != 0)
        util::throwError("Failed to save image %s.", path.c_str());
}

}  // namespace reconstruction
