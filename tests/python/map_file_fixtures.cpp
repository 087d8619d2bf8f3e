// Files written by the map exports and the mesh writer, for the Python tests
// that read them back with independent readers (numpy, Open3D), together with
// the values they were made from.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "reconstruction/mesh.hpp"
#include "slam/map.hpp"
#include "slam/map_export.hpp"

namespace py = pybind11;

namespace {

util::SE3 randomPose(std::mt19937& random) {
    std::normal_distribution<double> normal;
    Eigen::Quaterniond q(normal(random), normal(random), normal(random), normal(random));
    q.normalize();
    return util::SE3(Eigen::Vector3d(normal(random), normal(random), normal(random)) * 5.0, q);
}

py::list rows(const std::vector<Eigen::Vector3f>& points) {
    py::list list;
    for (const Eigen::Vector3f& p : points)
        list.append(py::make_tuple(p.x(), p.y(), p.z()));
    return list;
}

// Key frame 1: a cloud with colours and normals; 2: none; 3: normals but no
// colours (written as 0 0 0 where the file has colour columns). Map points 1-20.
std::unique_ptr<slam::Map> exportMap(std::uint32_t seed, bool withClouds) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    auto map = slam::createMap();
    for (int m = 1; m <= 20; ++m)
        map->addMapPoint(m).position =
            Eigen::Vector3d(unit(random), unit(random), unit(random)) * 30.0;
    for (int k = 1; k <= 3; ++k) {
        slam::KeyFrame& keyFrame = map->addKeyFrame(k);
        keyFrame.time = k;
        keyFrame.pose = randomPose(random);
        if (!withClouds || k == 2)
            continue;
        auto cloud = std::make_shared<util::PointCloud>();
        for (int i = 0; i < (k == 1 ? 50 : 30); ++i) {
            cloud->positions.emplace_back(
                Eigen::Vector3f(unit(random), unit(random), unit(random)) * 8.0f);
            cloud->normals.push_back(
                Eigen::Vector3f(unit(random), unit(random), unit(random)).normalized());
            if (k == 1) {
                const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(i * 5),
                                             static_cast<std::uint8_t>(255 - i),
                                             static_cast<std::uint8_t>(i % 2 ? 255 : 0)};
                cloud->colors.pushRgb(rgb);
            }
        }
        keyFrame.pointCloud = cloud;
    }
    return map;
}

// Saves the map under each name in `names` inside `folder` and returns what
// the files were made from: per key frame its pose and cloud, and the map points.
py::dict writeMapExports(const std::string& folder, const std::vector<std::string>& names,
                         bool withClouds) {
    const auto map = exportMap(7, withClouds);
    for (const std::string& name : names)
        slam::saveMap(*map, folder + "/" + name);
    py::list keyFrames;
    for (const auto& entry : map->keyFrames()) {
        const slam::KeyFrame& keyFrame = entry.second;
        py::dict frame;
        frame["id"] = keyFrame.id;
        const Eigen::Quaterniond& q = keyFrame.pose.rotation;
        frame["quaternion_xyzw"] = py::make_tuple(q.x(), q.y(), q.z(), q.w());
        frame["translation"] =
            py::make_tuple(keyFrame.pose.translation.x(), keyFrame.pose.translation.y(),
                           keyFrame.pose.translation.z());
        if (keyFrame.pointCloud) {
            frame["positions"] = rows(keyFrame.pointCloud->positions);
            frame["normals"] = rows(keyFrame.pointCloud->normals);
            frame["colors"] =
                py::bytes(reinterpret_cast<const char*>(keyFrame.pointCloud->colors.bytes.data()),
                          keyFrame.pointCloud->colors.bytes.size());
        }
        keyFrames.append(frame);
    }
    py::list mapPoints;
    for (const auto& entry : map->mapPoints())
        mapPoints.append(py::make_tuple(entry.second.position.x(), entry.second.position.y(),
                                        entry.second.position.z()));
    py::dict result;
    result["keyFrames"] = keyFrames;
    result["mapPoints"] = mapPoints;
    return result;
}

// A mesh of two quads (four faces) with the arrays the corner form asks for:
// "i", "i/t", "i//n" or "i/t/n"; textured meshes get a 4 x 3 BGR texture and
// faces 0 and 2 are textured.
reconstruction::Mesh fixtureMesh(bool withTextureCoordinates, bool withNormals, bool withTexture) {
    reconstruction::Mesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.25f, 0.5f, 1.123456789f}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}, {1, 2, 4}, {2, 3, 4}};
    if (withNormals) {
        mesh.normals = {{0, 0, 1}, {0, 0.6f, 0.8f}, {0.123456789f, 0, 0.99237f}};
        mesh.normalIndices = {{0, 0, 0}, {0, 0, 0}, {1, 1, 2}, {1, 2, 2}};
    }
    if (withTextureCoordinates) {
        mesh.textureCoordinates = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5f, 0.333333333f}};
        mesh.textureCoordinateIndices = {{0, 1, 2}, {0, 2, 3}, {1, 2, 4}, {2, 3, 4}};
    }
    if (withTexture) {
        mesh.texture = cv::Mat(3, 4, CV_8UC3);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                mesh.texture.at<cv::Vec3b>(r, c) =
                    cv::Vec3b(static_cast<std::uint8_t>(10 * c), static_cast<std::uint8_t>(50 + r),
                              static_cast<std::uint8_t>(200 + c));
        mesh.textured = {true, false, true, false};
    }
    return mesh;
}

py::dict writeMesh(const std::string& path, bool withTextureCoordinates, bool withNormals,
                   bool withTexture) {
    const reconstruction::Mesh mesh = fixtureMesh(withTextureCoordinates, withNormals, withTexture);
    mesh.writeObj(path);
    py::dict result;
    result["positions"] = rows(mesh.positions);
    result["normals"] = rows(mesh.normals);
    py::list uv;
    for (const Eigen::Vector2f& t : mesh.textureCoordinates)
        uv.append(py::make_tuple(t.x(), t.y()));
    result["textureCoordinates"] = uv;
    auto triples = [](const std::vector<reconstruction::Mesh::Face>& list) {
        py::list out;
        for (const auto& f : list)
            out.append(py::make_tuple(f[0], f[1], f[2]));
        return out;
    };
    result["faces"] = triples(mesh.faces);
    result["normalIndices"] = triples(mesh.normalIndices);
    result["textureCoordinateIndices"] = triples(mesh.textureCoordinateIndices);
    if (withTexture)
        result["textureBgr"] = py::bytes(reinterpret_cast<const char*>(mesh.texture.data),
                                         mesh.texture.total() * mesh.texture.elemSize());
    return result;
}

// Writes a 3 x 2 PNG of the given OpenCV type whose sample i is
// (i * 37 + 1) % 256, with the low byte (i * 11 + 3) % 256 below it for 16-bit
// samples (so that the encoder cannot store them in 8 bits).
void savePng(const std::string& path, int type) {
    cv::Mat image(2, 3, type);
    const std::size_t samples = image.total() * image.channels();
    for (std::size_t i = 0; i < samples; ++i) {
        const unsigned value = static_cast<unsigned>((i * 37 + 1) % 256);
        if (image.depth() == CV_16U)
            image.ptr<std::uint16_t>()[i] =
                static_cast<std::uint16_t>(value * 256 + (i * 11 + 3) % 256);
        else if (image.depth() == CV_8U)
            image.data[i] = static_cast<std::uint8_t>(value);
    }
    reconstruction::Mesh::savePng(image, path);
}

}  // namespace

void defineMapFileFixtures(py::module_& m) {
    m.def("writeMapExports", &writeMapExports, py::arg("folder"), py::arg("names"),
          py::arg("withClouds") = true);
    m.def("writeMesh", &writeMesh, py::arg("path"), py::arg("withTextureCoordinates"),
          py::arg("withNormals"), py::arg("withTexture"));
    m.def("saveMeshPng", &savePng, py::arg("path"), py::arg("type"));
}
