// Fabricated engine objects for the Python tests: what the engine, the
// replay and the mapper would hand to Python, made without running them.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "configuration_yaml.hpp"
#include "interpreter_version.hpp"
#include "tavirel/bitmap.hpp"
#include "tavirel/camera.hpp"
#include "tavirel/frame.hpp"
#include "tavirel/mapping.hpp"
#include "tavirel/vio_output.hpp"
#include "util/error.hpp"

// Bound here as well, on its own, as another extension module might.
PYBIND11_MAKE_OPAQUE(std::vector<tavirel::FeaturePoint>)

namespace py = pybind11;
using namespace tavirel;

namespace {

// A bitmap of any format value, the engine's unnamed ones included; byte i
// of the pixels is i % 251.
class FixtureBitmap : public Bitmap {
public:
    // In the initialisers the constructor's parameters hide the members of the same name. The cast
    // comes first so that the product is computed in size_t and not in int: 64 x 48 x 1 gives 3072
    // bytes.
    FixtureBitmap(int width, int height, int format, int bytesPerPixel)
        : width(width),
          height(height),
          format(format),
          pixels(static_cast<std::size_t>(width) * height * bytesPerPixel) {
        // 251 is prime, so the pattern does not line up with the usual row widths: at 64 bytes per
        // row, row 1 starts with 64 and row 4 with 256 % 251 = 5. Swapped or shifted rows
        // therefore show.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(i % 251);
    }
    int getWidth() const override { return width; }
    int getHeight() const override { return height; }
    // The format is stored as the int it was given and cast only here, which lets a test pass
    // values the enum does not name.
    ColorFormat getColorFormat() const override { return static_cast<ColorFormat>(format); }
    const std::uint8_t* getConstData() const override { return pixels.data(); }
    std::uint8_t* getMutableData() override { return pixels.data(); }

private:
    int width;
    int height;
    int format;
    std::vector<std::uint8_t> pixels;
};

std::shared_ptr<Bitmap> makeBitmap(int width, int height, int format) {
    // Format 2 takes three bytes per pixel, 3 takes four, 7 takes two and every other value one.
    // An 8 by 6 bitmap of format 7 thus has 96 bytes.
    const int bytesPerPixel = format == 2 ? 3 : format == 3 ? 4 : format == 7 ? 2 : 1;
    return std::make_shared<FixtureBitmap>(width, height, format, bytesPerPixel);
}

// Each call builds its own camera. Two calls with equal arguments give cameras that differ by
// pointer, which getAlignedDepthFrame below relies on.
std::shared_ptr<const Camera> pinhole(double focal, int width, int height) {
    Matrix3x3 k{};
    // Dividing by 2.0 keeps the half for odd sizes: a width of 65 gives 32.5.
    k[0] = {focal, 0, width / 2.0};
    k[1] = {0, focal, height / 2.0};
    k[2] = {0, 0, 1};
    return Camera::buildPinhole(k, width, height);
}

// Counts up along the rows: numbered(11) has 11, 12, 13 in row 0 and 17, 18, 19 in row 2. A
// transposed matrix is visible at once, and starts that lie 10 apart keep the ranges of different
// matrices from overlapping.
Matrix3x3 numbered(double first) {
    Matrix3x3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m[i][j] = first + 3 * i + j;
    return m;
}

// The three coordinates differ for any non-zero x, so mixed-up axes show: x = 10 gives (10, 20,
// 30).
Pose poseAt(double time, double x) {
    Pose pose;
    pose.time = time;
    pose.position = {x, 2 * x, 3 * x};
    pose.orientation = {0, 0, 0, 1};
    return pose;
}

class FixtureGnssOutput : public GnssVioOutput {
public:
    // Only camera 0 has a pose here; any other id, negative ones included, throws. The reference
    // coordinates are ignored, so the pose is the same for every origin.
    CameraPose getEnuCameraPose(int cameraId, const WgsCoordinates&) const override {
        if (cameraId != 0)
            util::throwOutOfRange(util::kVectorSubscriptMessage);
        CameraPose pose;
        pose.pose = poseAt(1.5, 10);
        return pose;
    }
};

// Two cameras; camera 1 sits 0.1 m to the right of camera 0.
class FixtureOutput : public VioOutput {
public:
    CameraPose getCameraPose(int cameraId) const override {
        // The check has to come before the subscript below, which tests nothing itself. The size
        // is cast to int so that the comparison stays signed.
        if (cameraId < 0 || cameraId >= static_cast<int>(cameras.size())) {
            util::throwOutOfRange(util::kVectorSubscriptMessage);
        }
        CameraPose cameraPose;
        cameraPose.pose = pose;
        // With the pose from makeVioOutput, camera 0 is at x = 1 and camera 1 at x = 1.1.
        cameraPose.pose.position.x += 0.1 * cameraId;
        cameraPose.velocity = velocity;
        cameraPose.camera = cameras[cameraId];
        return cameraPose;
    }
    // Fixed text that repeats the time and tag set in makeVioOutput; change them together.
    std::string asJson() const override { return "{\"time\":1.5,\"tag\":7}"; }

    std::vector<std::shared_ptr<const Camera>> cameras;
};

std::shared_ptr<VioOutput> makeVioOutput(bool withGlobalPose) {
    auto output = std::make_shared<FixtureOutput>();
    output->status = TrackingStatus::TRACKING;
    output->pose = poseAt(1.5, 1);
    output->velocity = {0.1, 0.2, 0.3};
    output->angularVelocity = {-1, -2, -3};
    output->positionCovariance = numbered(1);
    output->velocityCovariance = numbered(11);
    // Newest first: the times fall from 1.4 to 1.2, all before the current pose at 1.5.
    output->poseTrail = {poseAt(1.4, 0.9), poseAt(1.3, 0.8), poseAt(1.2, 0.7)};
    output->tag = 7;
    output->cameras = {pinhole(400, 640, 480), pinhole(400, 640, 480)};
    // Without the flag globalPose keeps its default. With it, the position and velocity
    // covariances start at 21 and 31, so they cannot be mistaken for the local ones, which start
    // at 1 and 11.
    if (withGlobalPose) {
        auto gnss = std::make_shared<FixtureGnssOutput>();
        gnss->coordinates = {60.1, 24.9, 12.5};
        gnss->orientation = {0, 0, 0, 1};
        gnss->velocity = {1, 0, 0};
        gnss->enuPositionCovariance = numbered(21);
        gnss->velocityCovariance = numbered(31);
        output->globalPose = gnss;
    }
    return output;
}

std::shared_ptr<Frame> makeFrame(int index, bool withImage) {
    auto frame = std::make_shared<Frame>();
    frame->index = index;
    // The index also sets the position, so frames can be told apart by pose: index 3 lies at (3,
    // 6, 9).
    frame->cameraPose.pose = poseAt(2.0, index);
    frame->cameraPose.camera = pinhole(300, 64, 48);
    if (withImage)
        frame->image = makeBitmap(64, 48, 1);
    return frame;
}

// positions decides the size. Normals and colours are optional and count as present once their
// vector is not empty, so whoever fills the cloud must supply them for each point.
class FixturePointCloud : public mapping::PointCloud {
public:
    std::size_t size() const override { return positions.size(); }
    bool empty() const override { return positions.empty(); }
    bool hasNormals() const override { return !normals.empty(); }
    bool hasColors() const override { return !colors.empty(); }
    Vector3f getPosition(std::size_t i) const override { return util::at(positions, i); }
    Vector3f getNormal(std::size_t i) const override { return util::at(normals, i); }
    std::array<std::uint8_t, 3> getRGB24(std::size_t i) const override {
        if (greyColors) {
            const std::uint8_t grey = util::at(colors, i);
            return {grey, grey, grey};
        }
        // Tests the last byte of the triple, which covers the two before it. With 9 colour bytes,
        // point 2 needs byte 8 and passes, while point 3 needs byte 11 and throws.
        if (3 * i + 2 >= colors.size())
            util::throwOutOfRange(util::kVectorSubscriptMessage);
        return {colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]};
    }
    const float* getPositionData() const override {
        // Callers read this as a flat run of x, y, z floats, so Vector3f must stay three floats
        // without padding. An empty cloud gives null, as there is no first element to point at.
        return positions.empty() ? nullptr : &positions[0].x;
    }
    const float* getNormalData() const override {
        return normals.empty() ? nullptr : &normals[0].x;
    }
    const std::uint8_t* getRGB24Data() override {
        if (colors.empty())
            return nullptr;
        // Packed once and then kept, so the pointer stays valid between calls. Colours and
        // positions must be complete before the first call, since later changes are not picked up.
        // Grey bytes 9 and 200 become 9, 9, 9, 200, 200, 200.
        if (packed.empty()) {
            for (std::size_t i = 0; i < positions.size(); ++i) {
                const auto rgb = getRGB24(i);
                packed.insert(packed.end(), rgb.begin(), rgb.end());
            }
        }
        return packed.data();
    }

    std::vector<Vector3f> positions;
    std::vector<Vector3f> normals;
    std::vector<std::uint8_t> colors;  // one grey byte or three per point
    bool greyColors = false;

private:
    std::vector<std::uint8_t> packed;
};

// Flat arrays throughout: three floats per vertex or normal and three indices per face, hence the
// divisions by 3. faceNormals indexes normals separately from faces, so the number of normals need
// not match the number of vertices.
class FixtureMesh : public mapping::Mesh {
public:
    bool empty() const override { return positions.empty(); }
    bool hasNormals() const override { return !normals.empty(); }
    std::size_t vertexCount() const override { return positions.size() / 3; }
    std::size_t normalCount() const override { return normals.size() / 3; }
    std::size_t faceCount() const override { return faces.size() / 3; }
    const float* getPositionData() const override {
        return positions.empty() ? nullptr : positions.data();
    }
    const float* getNormalData() const override {
        return normals.empty() ? nullptr : normals.data();
    }
    const std::uint32_t* getFaceVertices() const override {
        return faces.empty() ? nullptr : faces.data();
    }
    const std::uint32_t* getFaceNormals() const override {
        return faceNormals.empty() ? nullptr : faceNormals.data();
    }
    // The module binds neither; the fixture answers like an unindexed mesh.
    Triangle getTriangle(std::size_t face) const override {
        Triangle triangle;
        for (std::size_t k = 0; k < 3; ++k) {
            // faces holds vertex numbers, while positions is counted in floats. In the mesh of
            // makeMapperOutput, face 1 has vertices 1, 3 and 2; vertex 3 starts at float 9 and
            // gives (1, 1, 0).
            const std::uint32_t v = util::at(faces, 3 * face + k);
            triangle.positions[k] = {util::at(positions, 3 * v), util::at(positions, 3 * v + 1),
                                     util::at(positions, 3 * v + 2)};
        }
        return triangle;
    }
    void writeObj(const std::string&) const override {}

    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<std::uint32_t> faces;
    std::vector<std::uint32_t> faceNormals;
};

// The secondary camera counts as distorted: its undistorted frame is new.
class FixtureFrameSet : public mapping::FrameSet {
public:
    std::shared_ptr<const mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<const mapping::Frame>& target) override {
        if (!target)
            util::throwError("getAlignedDepthFrame called with null target");
        if (!depthFrame || !depthFrame->image) {
            util::throwError("getAlignedDepthFrame called with null depth frame");
        }
        // Compares the camera pointers and not the intrinsics. In key frame 3 the primary and
        // depth frames share one camera, so aligning to the primary returns the depth frame
        // itself; the secondary has equal numbers but its own camera, so it takes the copying
        // path.
        if (target->cameraPose.camera == depthFrame->cameraPose.camera)
            return depthFrame;
        // Copies the frame but not the pixels: the bitmap stays shared and nothing is reprojected.
        // Only pose and camera are taken from the target.
        auto aligned = std::make_shared<mapping::Frame>(*depthFrame);
        aligned->cameraPose = target->cameraPose;
        return aligned;
    }
    std::shared_ptr<const mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<const mapping::Frame>& frame) override {
        if (!frame || !frame->image) {
            util::throwError("getUndistortedFrame called with null distortedFrame");
        }
        // Also decided by pointer. A test can compare object identity to see whether it got its
        // own frame back or a new one.
        if (frame != secondaryFrame)
            return frame;
        return std::make_shared<mapping::Frame>(*frame);
    }
};

// Frames made here share the position (1, 2, 3) and the 8 by 6 size; time, camera, pixel format
// and depth scale tell them apart.
std::shared_ptr<mapping::Frame> mappingFrame(double time, std::shared_ptr<const Camera> camera,
                                             int format, double depthScale) {
    auto frame = std::make_shared<mapping::Frame>();
    frame->cameraPose.pose = poseAt(time, 1);
    frame->cameraPose.camera = std::move(camera);
    frame->image = makeBitmap(8, 6, format);
    frame->depthScale = depthScale;
    return frame;
}

// Key frames 7, 3 and 5 (inserted in that order); map points 9, 2 and 4.
// Key frame 3 has every camera, a cloud with normals and grey colours;
// key frame 5 only a primary frame without image and no cloud; key frame 7 an
// empty cloud.
std::shared_ptr<mapping::MapperOutput> makeMapperOutput(bool withMesh, bool meshNormals) {
    auto map = std::make_shared<mapping::Map>();
    // Shared by all primary frames and by the depth frame, because alignment recognises a matching
    // camera by its pointer.
    const auto primaryCamera = pinhole(300, 8, 6);
    for (std::int64_t id : {7, 3, 5}) {
        auto keyFrame = std::make_shared<mapping::KeyFrame>();
        keyFrame->id = id;
        // The last component repeats the id, which ties the value read in Python to its key frame.
        keyFrame->angularVelocity = {0.5, 0.25, static_cast<double>(id)};
        auto frameSet = std::make_shared<FixtureFrameSet>();
        auto primary = mappingFrame(id, primaryCamera, 1, -1.0);
        if (id == 3) {
            FeaturePoint feature;
            feature.id = 42;
            feature.pixelCoordinates = {1.5f, 2.5f};
            feature.position = {1, 2, 3};
            // Two copies of one feature that differ only in id, 42 and 43.
            primary->sparseFeatures = {feature, feature};
            primary->sparseFeatures[1].id = 43;
            VisualMarker marker;
            marker.id = 11;
            marker.size = 0.2f;
            marker.center = {4, 3};
            // A square of 2 by 2 pixels around the centre (4, 3), listed corner by corner along
            // its edge.
            marker.corners = {{{3, 2}, {5, 2}, {5, 4}, {3, 4}}};
            marker.hasPose = true;
            marker.pose = poseAt(0, 1);
            primary->visualMarkers = {marker};
            frameSet->secondaryFrame = mappingFrame(id, pinhole(300, 8, 6), 1, -1.0);
            frameSet->rgbFrame = mappingFrame(id, pinhole(250, 8, 6), 2, -1.0);
            frameSet->depthFrame = mappingFrame(id, primaryCamera, 7, 0.001);
            auto cloud = std::make_shared<FixturePointCloud>();
            cloud->positions = {{1, 2, 3}, {4, 5, 6}};
            cloud->normals = {{0, 0, 1}, {0, 1, 0}};
            // One byte per point, which is valid only together with greyColors; otherwise point 0
            // would need three bytes and getRGB24 would throw.
            cloud->colors = {9, 200};
            cloud->greyColors = true;
            keyFrame->pointCloud = cloud;
        } else if (id == 5) {
            // The frame itself remains and only its bitmap goes, so getUndistortedFrame throws for
            // it. This key frame has no depth frame either, so getAlignedDepthFrame throws too.
            primary->image.reset();
        } else {
            // Present but empty, unlike key frame 5 where no cloud is set: size is 0 and the data
            // getters return null.
            keyFrame->pointCloud = std::make_shared<FixturePointCloud>();
        }
        frameSet->primaryFrame = primary;
        keyFrame->frameSet = frameSet;
        map->keyFrames[id] = keyFrame;
    }
    map->mapPoints[9] = {9, 0, 0};
    map->mapPoints[2] = {2, 0, 0};
    map->mapPoints[4] = {4, 0, 0};

    auto output = std::make_shared<mapping::MapperOutput>();
    output->map = map;
    // Key frame 7 is in the map but not listed as updated, and neither list is sorted, so a
    // reordering on the way to Python shows.
    output->updatedKeyFrames = {5, 3};
    output->updatedMapPoints = {4, 9, 2};
    output->finalMap = true;
    if (withMesh) {
        auto mesh = std::make_shared<FixtureMesh>();
        // The unit square in the plane z = 0, cut into the triangles 0, 1, 2 and 1, 3, 2. Both run
        // counter-clockwise seen from +z, which agrees with the normal below.
        mesh->positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
        mesh->faces = {0, 1, 2, 1, 3, 2};
        if (meshNormals) {
            // One normal for the whole mesh: each of the six triangle corners refers to index 0,
            // so normalCount is 1 while vertexCount is 4.
            mesh->normals = {0, 0, 1};
            mesh->faceNormals = {0, 0, 0, 0, 0, 0};
        }
        output->mesh = mesh;
    }
    return output;
}

// A point cloud with RGB colours and no normals.
std::shared_ptr<mapping::PointCloud> makeColoredCloud() {
    auto cloud = std::make_shared<FixturePointCloud>();
    cloud->positions = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    // greyColors stays false, so these are three bytes per point: pure red, green and blue.
    cloud->colors = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    return cloud;
}

// A camera that can project nothing: every conversion reports failure.
class FailingCamera : public Camera {
public:
    bool pixelToRay(const PixelCoordinates&, Vector3d& ray) const override {
        // Written although the call fails, so that a caller who ignores the return value passes on
        // a conspicuous 7 instead of leftover data.
        ray = {7, 7, 7};
        return false;
    }
    bool rayToPixel(const Vector3d&, PixelCoordinates& pixel) const override {
        pixel = {7, 7};
        return false;
    }
    Matrix3x3 getIntrinsicMatrix() const override { return numbered(1); }
    Matrix4x4 getProjectionMatrixOpenGL(double nearClip, double farClip) const override {
        Matrix4x4 m{};
        // Puts each clip distance in its own cell, so a test can see that both arguments arrive
        // and in which order.
        m[0][0] = nearClip;
        m[1][1] = farClip;
        return m;
    }
};

CameraPose failingCameraPose() {
    CameraPose pose;
    pose.pose = poseAt(1, 1);
    pose.camera = std::make_shared<FailingCamera>();
    return pose;
}

// A YAML text as the engine's own parser reads it: maps become dicts, sequences
// lists, and each scalar a (text, plain) pair, so that the test resolves the
// types and sees which scalars were quoted.
py::object yamlNode(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            py::dict out;
            // Keys are converted like values, so a plain key a becomes the tuple ("a", True), and
            // the test must look it up that way. A map or sequence used as a key fails, because a
            // dict or list cannot be hashed.
            for (const auto& entry : node)
                out[yamlNode(entry.first)] = yamlNode(entry.second);
            return std::move(out);
        }
        case YAML::NodeType::Sequence: {
            py::list out;
            for (const auto& item : node)
                out.append(yamlNode(item));
            return std::move(out);
        }
        case YAML::NodeType::Scalar:
            // yaml-cpp tags a quoted scalar "!" and a plain one "?". So '1' in quotes gives ("1",
            // False) and a bare 1 gives ("1", True).
            return py::make_tuple(node.Scalar(), node.Tag() != "!");
        default:
            // Null nodes end up here, such as the value after a bare "a:"; they read as an empty
            // plain scalar.
            return py::make_tuple(std::string(), true);
    }
}

}  // namespace

void defineDaiFixtures(py::module_& m);         // dai_fixtures.cpp
void defineDaiSequenceFixture(py::module_& m);  // dai_sequence_fixture.cpp
void defineMapFileFixtures(py::module_& m);     // map_file_fixtures.cpp

PYBIND11_MODULE(_tavirel_fixtures, m) {
    defineDaiFixtures(m);
    defineDaiSequenceFixture(m);
    defineMapFileFixtures(m);
    // The classes are tavirel_native's; it must be loaded first.
    py::module_::import("tavirel_native");
    // Module-local keeps this registration from clashing with one for the same vector type in
    // another extension. The opaque declaration above makes the vector cross as this bound class
    // and not as a copied Python list.
    py::bind_vector<std::vector<FeaturePoint>>(m, "FeaturePointVector", py::module_local(true));
    m.def("featurePoints", [](int count) { return std::vector<FeaturePoint>(count); });
    m.def("interpreterVersionMatches", &python::interpreterVersionMatches);
    m.def("compiledPythonVersion", &python::compiledPythonVersion);
    m.def("configurationToYaml", &python::configurationToYaml);
    m.def("yamlNodes", [](const std::string& text) { return yamlNode(YAML::Load(text)); });
    m.def("bitmap", &makeBitmap, py::arg("width"), py::arg("height"), py::arg("format"));
    // The engine's own bitmap, pixels set to byte i % 251 like the others.
    m.def("engineBitmap", [](int width, int height, int format) -> std::shared_ptr<Bitmap> {
        std::shared_ptr<Bitmap> bitmap =
            Bitmap::create(width, height, static_cast<ColorFormat>(format));
        // Pixel count times bytes per pixel, both taken from the matrix view, so no table of
        // formats is needed. The flat fill relies on the rows lying next to each other without
        // padding.
        const std::size_t bytes = bitmap->asOpenCV().total() * bitmap->asOpenCV().elemSize();
        for (std::size_t i = 0; i < bytes; ++i)
            bitmap->getMutableData()[i] = static_cast<std::uint8_t>(i % 251);
        return bitmap;
    });
    m.def("vioOutput", &makeVioOutput, py::arg("withGlobalPose") = false);
    m.def("frame", &makeFrame, py::arg("index") = 0, py::arg("withImage") = true);
    // A mesh is included by default but without normals, so both normal arrays stay empty unless a
    // test asks for them.
    m.def("mapperOutput", &makeMapperOutput, py::arg("withMesh") = true,
          py::arg("meshNormals") = false);
    m.def("coloredCloud", &makeColoredCloud);
    // Returned through the base type, since FailingCamera itself is not registered with pybind11
    // here.
    m.def("failingCamera",
          []() -> std::shared_ptr<Camera> { return std::make_shared<FailingCamera>(); });
    m.def("failingCameraPose", &failingCameraPose);
}
