/*
 * Checks the wrappers and frame sets that hand mapper results to a host: point clouds, meshes,
 * depth aligned to another camera and undistorted images. The frame set tests share a fixture
 * whose `wrap` builds a wrapper around a synthetic tracker frame set and exposes its depth image;
 * a test then writes single depth samples into that image, asks for an aligned frame and looks at
 * which pixels were filled. Small camera and bitmap doubles refuse chosen pixels, project rays
 * behind them or have no pixel data, to reach paths a plain pinhole does not. The order matters:
 * `wrap` first, then the depth samples, then the alignment call, because each `wrap` replaces the
 * exposed depth image. Helpers for alignment and undistortion live in a cache owned by the
 * fixture, so wrappers made in one test share them.
 */
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/types/camera_impl.hpp"
#include "parameters/json_helpers.hpp"
#include "slam/mapper/frame_set_wrapper.hpp"
#include "slam/mapper/mesh_wrapper.hpp"
#include "slam/mapper/point_cloud_wrapper.hpp"
#include "slam/mapper/undistorter.hpp"
#include "tests/slam/mapper_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/check_ids.hpp"

namespace {

using mapper_test::pinhole;
using tavirel::mapping::Frame;
using test_support::errorOf;

// The out-of-range checks compare the whole message, so a different wording in the wrappers fails
// them even when the exception type is right.
const char* const kRange = "invalid vector subscript";

// Expected text for a failed internal check: only the id tells one check from another, which is
// why the undistorter test lists ids and not messages.
std::string internalError(int id) {
    return "Tavirel error: x:" + std::to_string(id);
}

TEST(PointCloudWrapper, ReadsTheSharedCloud) {
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {{1, 2, 3}, {4, 5, 6}};
    slam::PointCloudWrapper plain(cloud);
    EXPECT_EQ(plain.size(), 2u);
    EXPECT_FALSE(plain.empty());
    EXPECT_FALSE(plain.hasNormals());
    EXPECT_FALSE(plain.hasColors());
    EXPECT_FLOAT_EQ(plain.getPosition(1).y, 5.0f);
    // Pointer equality, not equal values: the wrapper must expose the cloud's own storage, without
    // a copy.
    EXPECT_EQ(plain.getPositionData(), cloud->positions[0].data());
    EXPECT_EQ(plain.getNormalData(), nullptr);
    EXPECT_EQ(plain.getRGB24Data(), nullptr);
    // Index 2 is the first one past a cloud of two points. Normals are checked against their own
    // count, so index 0 already fails while there are none.
    EXPECT_EQ(errorOf<std::out_of_range>([&] { plain.getPosition(2); }), kRange);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { plain.getNormal(0); }), kRange);

    // Grey colours are replicated; the packed buffer is made once.
    cloud->normals = {{0, 0, 1}, {0, 1, 0}};
    // One grey value per point, so two pushes match the two positions.
    cloud->colors.pushGray(7);
    cloud->colors.pushGray(200);
    slam::PointCloudWrapper coloured(cloud);
    EXPECT_TRUE(coloured.hasNormals());
    EXPECT_FLOAT_EQ(coloured.getNormal(1).y, 1.0f);
    EXPECT_EQ(coloured.getRGB24(1), (std::array<std::uint8_t, 3>{200, 200, 200}));
    EXPECT_EQ(errorOf<std::out_of_range>([&] { coloured.getRGB24(2); }), kRange);
    // The raw pointer is null without colours, so it is asserted before the six bytes (2 points x
    // 3 channels) are read through it.
    const std::uint8_t* packed = coloured.getRGB24Data();
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(packed, packed + 6),
              (std::vector<std::uint8_t>{7, 7, 7, 200, 200, 200}));
    // A second call must return the same address; a host that kept the pointer from the first call
    // would otherwise be left with another buffer.
    EXPECT_EQ(coloured.getRGB24Data(), packed);

    // An empty cloud has no first element to point to, and the getter answers with null.
    slam::PointCloudWrapper empty(std::make_shared<util::PointCloud>());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
}

TEST(MeshWrapper, TrianglesAndTheObjFile) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->positions = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 1}};
    // The faces share the edge from vertex 0 to vertex 1 and differ in the third corner, so a
    // mixed-up face index shows in the result.
    mesh->faces = {{0, 1, 2}, {0, 1, 3}};
    const slam::MeshWrapper unindexed(mesh);
    EXPECT_FALSE(unindexed.hasNormals());
    EXPECT_EQ(unindexed.vertexCount(), 4u);
    EXPECT_EQ(unindexed.normalCount(), 0u);
    EXPECT_EQ(unindexed.faceCount(), 2u);
    EXPECT_EQ(unindexed.getNormalData(), nullptr);
    EXPECT_EQ(unindexed.getFaceNormals(), nullptr);
    // The indices are read as one flat run of three per face: entry 5 is the last corner of face
    // 1, which is vertex 3.
    EXPECT_EQ(unindexed.getFaceVertices()[5], 3u);
    // Corner 2 of face 1 is vertex 3 at (0, 0, 1), hence z = 1. Without normal indices the
    // triangle's normals are zero vectors, not computed ones.
    const auto plain = unindexed.getTriangle(1);
    EXPECT_FLOAT_EQ(plain.positions[2].z, 1.0f);
    for (const tavirel::Vector3f& n : plain.normals)
        EXPECT_EQ(std::abs(n.x) + std::abs(n.y) + std::abs(n.z), 0.0f);
    EXPECT_EQ(errorOf<std::out_of_range>([&] { unindexed.getTriangle(2); }), kRange);

    // With normal indices: the face's unit normal three times, whatever the
    // stored per-corner normals say.
    mesh->normals = {{1, 0, 0}, {0, 1, 0}};
    // Three normal indices per face, parallel to the faces. Flattened, entry 3 is the first index
    // of face 1, which is 1.
    mesh->normalIndices = {{0, 1, 0}, {1, 1, 0}};
    const slam::MeshWrapper indexed(mesh);
    EXPECT_TRUE(indexed.hasNormals());
    EXPECT_EQ(indexed.normalCount(), 2u);
    EXPECT_EQ(indexed.getFaceNormals()[3], 1u);
    // Face 1 has the edges (2, 0, 0) and (0, 0, 1) from vertex 0. Their cross product is (0, -2,
    // 0), or (0, -1, 0) at unit length. The stored normals for this face point along +y and +x, so
    // -1 can only come from the geometry.
    const auto faceNormals = indexed.getTriangle(1);
    for (const tavirel::Vector3f& n : faceNormals.normals) {
        EXPECT_FLOAT_EQ(n.x, 0.0f);
        EXPECT_FLOAT_EQ(n.y, -1.0f);
        EXPECT_FLOAT_EQ(n.z, 0.0f);
    }

    test_support::TempDir dir;
    const std::string written = dir.path() + "/mesh.obj";
    indexed.writeObj(written);
    EXPECT_TRUE(std::filesystem::exists(written));
    const slam::MeshWrapper empty(std::make_shared<reconstruction::Mesh>());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
    EXPECT_EQ(empty.getFaceVertices(), nullptr);
    // Writing an empty mesh is neither an error nor an empty file: nothing appears on disk.
    empty.writeObj(dir.path() + "/empty.obj");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/empty.obj"));
}

// A camera over an engine model that refuses the pixels `refused` names.
class RefusingCamera : public api::CameraImpl {
public:
    RefusingCamera(std::shared_ptr<const tracker::Camera> model,
                   std::function<bool(const tavirel::PixelCoordinates&)> refused)
        : CameraImpl(std::move(model)), refused(std::move(refused)) {}
    // The base class converts first, so `ray` may already be written when the predicate turns the
    // pixel down; callers must go by the return value. Only this direction is restricted:
    // `rayToPixel` still works for refused pixels.
    bool pixelToRay(const tavirel::PixelCoordinates& pixel, tavirel::Vector3d& ray) const override {
        return CameraImpl::pixelToRay(pixel, ray) && !refused(pixel);
    }

private:
    std::function<bool(const tavirel::PixelCoordinates&)> refused;
};

// Projects any ray, behind the camera too (as a wide fisheye may).
class PermissiveCamera : public tavirel::Camera {
public:
    // One focal length and one centre coordinate serve both axes, so the principal point is the
    // image centre only for a square image, such as 64 x 64 with c = 32.
    explicit PermissiveCamera(double f, double c) : f(f), c(c) {}
    bool pixelToRay(const tavirel::PixelCoordinates& p, tavirel::Vector3d& ray) const override {
        ray = {(p.x - c) / f, (p.y - c) / f, 1.0};
        return true;
    }
    bool rayToPixel(const tavirel::Vector3d& ray, tavirel::PixelCoordinates& pixel) const override {
        // Dropping the sign of z lets a ray with z = -1 land on the same pixel as one with z = 1.
        // Code that relies on a failed projection to discard points behind the camera would keep
        // them here.
        const double z = std::abs(ray.z);
        pixel = {static_cast<float>(f * ray.x / z + c), static_cast<float>(f * ray.y / z + c)};
        return true;
    }
    tavirel::Matrix3x3 getIntrinsicMatrix() const override {
        return {{{f, 0, c}, {0, f, c}, {0, 0, 1}}};
    }
    tavirel::Matrix4x4 getProjectionMatrixOpenGL(double, double) const override { return {}; }

private:
    double f;
    double c;
};

// Camera and image may be null, which the error tests use. The default depth scale of -1 lets a
// test see that an aligned frame takes its scale from elsewhere than the target.
std::shared_ptr<Frame> frameOf(std::shared_ptr<const tavirel::Camera> camera,
                               std::shared_ptr<tavirel::Bitmap> image, double depthScale = -1.0) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

std::shared_ptr<util::Bitmap> greyImage(int width, int height) {
    return util::Bitmap::createZeros(width, height, 1, util::DataType::UINT8);
}

// Takes x before y, while OpenCV's `at` wants the row first. The reference points into the bitmap,
// so assigning to it changes what the frame set reads; the image must hold 16-bit pixels.
std::uint16_t& depthAt(const std::shared_ptr<util::Bitmap>& image, int x, int y) {
    return image->getMat().at<std::uint16_t>(y, x);
}

// The nonzero pixels of a 16-bit image.
std::vector<std::pair<cv::Point, std::uint16_t>> nonzero(const tavirel::mapping::Frame& frame) {
    // The scan goes row by row, so the first entry is the leftmost filled pixel of the topmost
    // filled row.
    const cv::Mat m = frame.image->asOpenCV();
    std::vector<std::pair<cv::Point, std::uint16_t>> out;
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x)
            if (m.at<std::uint16_t>(y, x) != 0)
                out.push_back({cv::Point(x, y), m.at<std::uint16_t>(y, x)});
    return out;
}

// A frame set over a one-camera tracker frame set whose depth image is
// `depth` (and whose depth camera and flags are given), with a target frame of
// its own.
class FrameSetWrapperTest : public ::testing::Test {
protected:
    // `width` and `height` size the tracker image, `depthWidth` and `depthHeight` the depth image.
    // `aligned` states whether the depth is already registered to the primary camera, whatever the
    // cameras passed in.
    std::shared_ptr<slam::FrameSetWrapper> wrap(std::shared_ptr<const tavirel::Camera> primary,
                                                std::shared_ptr<const tavirel::Camera> depthCamera,
                                                bool aligned, int depthWidth, int depthHeight,
                                                int width = 64, int height = 48) {
        mapper_test::RigOptions options;
        options.cameras = 1;
        options.width = width;
        options.height = height;
        options.depth = mapper_test::DepthKind::kRegistered;
        options.depthWidth = depthWidth;
        options.depthHeight = depthHeight;
        // The rig ends with this function while the wrapper is returned, so the wrapper has to
        // keep the images it needs alive by itself.
        mapper_test::TestRig rig(options);
        const auto set = rig.frameSet(1);
        slam::FrameSetCameras cameras{primary, nullptr, depthCamera};
        auto wrapper = std::make_shared<slam::FrameSetWrapper>(*set, cameras, aligned, helpers,
                                                               slam::FrameSetMotion());
        // The same bitmap the wrapper holds, not a copy, so samples written later through `depth`
        // are seen by the next alignment. Tests that count filled pixels rely on the rest of this
        // image being zero.
        depth = std::static_pointer_cast<util::Bitmap>(wrapper->depth()->image);
        return wrapper;
    }

    // A new fixture object is made per test, so the cache starts empty in each one and the helper
    // counts are exact.
    std::shared_ptr<slam::FrameHelperCache> helpers = std::make_shared<slam::FrameHelperCache>();
    std::shared_ptr<util::Bitmap> depth;
};

TEST_F(FrameSetWrapperTest, FramesShareTheTrackerImagesAndCloneCopiesFrames) {
    mapper_test::RigOptions options;
    options.colourImage = true;
    mapper_test::TestRig rig(options);
    const auto set = rig.frameSet(1);
    const auto camera = std::make_shared<api::CameraImpl>(rig.cameras[0]);
    const auto second = std::make_shared<api::CameraImpl>(rig.cameras[1]);
    // The third camera is the depth camera; with null there, the set has no depth frame.
    slam::FrameSetWrapper frames(*set, {camera, second, nullptr}, false, helpers, {});
    EXPECT_EQ(frames.primaryFrame->image, set->frames[0]->image);
    EXPECT_EQ(frames.rgbFrame->image, set->frames[0]->colourImage);
    EXPECT_EQ(frames.secondaryFrame->image, set->frames[1]->image);
    EXPECT_EQ(frames.secondaryFrame->cameraPose.camera, second);
    EXPECT_EQ(frames.depthFrame, nullptr);

    // Added before cloning, so that the copy can be shown to carry the frame's contents as well as
    // its image pointer.
    frames.primary()->sparseFeatures.push_back({});
    const std::shared_ptr<slam::FrameSetWrapper> copy = frames.clone();
    EXPECT_NE(copy->primaryFrame, frames.primaryFrame);
    EXPECT_EQ(copy->primaryFrame->image, frames.primaryFrame->image);
    EXPECT_EQ(copy->primaryFrame->sparseFeatures.size(), 1u);
    // Releasing drops this set's references only. The clone has frame objects of its own that
    // share the images, so its image must survive.
    frames.releaseImages();
    EXPECT_EQ(frames.primaryFrame->image, nullptr);
    EXPECT_EQ(frames.rgbFrame->image, nullptr);
    EXPECT_NE(copy->primaryFrame->image, nullptr);

    // Without a colour image the RGB frame shows the primary frame's image;
    // a second frame showing the same image is no secondary frame.
    set->frames[0]->colourImage = nullptr;
    // Both tracker frames now hold the same bitmap; this identity, not a missing second camera, is
    // what removes the secondary frame.
    set->frames[1]->image = set->frames[0]->image;
    slam::FrameSetWrapper mono(*set, {camera, second, nullptr}, false, helpers, {});
    EXPECT_NE(mono.rgbFrame, mono.primaryFrame);
    EXPECT_EQ(mono.rgbFrame->image, mono.primaryFrame->image);
    EXPECT_EQ(mono.secondaryFrame, nullptr);
}

TEST_F(FrameSetWrapperTest, TheNullArgumentErrors) {
    const auto camera = std::make_shared<api::CameraImpl>(pinhole(50, 64, 48));
    const auto frames = wrap(camera, camera, true, 64, 48);
    const std::shared_ptr<const Frame> none;
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // A null frame and a frame without an image give the same undistortion message, while a
    // missing camera has its own. For the aligned depth, a null target and a target without an
    // image are told apart.
    const Case cases[] = {
        {"null target", [&] { frames->getAlignedDepthFrame(none); },
         "Tavirel error: getAlignedDepthFrame called with null target"},
        {"null undistortion frame", [&] { frames->getUndistortedFrame(none); },
         "Tavirel error: getUndistortedFrame called with null distortedFrame"},
        {"undistortion frame without image",
         [&] { frames->getUndistortedFrame(frameOf(camera, nullptr)); },
         "Tavirel error: getUndistortedFrame called with null distortedFrame"},
        {"undistortion frame without camera",
         [&] { frames->getUndistortedFrame(frameOf(nullptr, greyImage(4, 4))); },
         "Tavirel error: getUndistortedFrame called with a frame without camera"},
        {"target without image", [&] { frames->getAlignedDepthFrame(frameOf(camera, nullptr)); },
         "Tavirel error: getAlignedDepthFrame called with a target without image"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf<std::runtime_error>(c.call), c.message) << c.what;

    // This takes the primary frame's image as well as the depth image, yet the expected message is
    // about the depth: the depth frame has to be checked before the target's image.
    frames->releaseImages();
    EXPECT_EQ(
        errorOf<std::runtime_error>([&] { frames->getAlignedDepthFrame(frames->primaryFrame); }),
        "Tavirel error: getAlignedDepthFrame called with null depth frame");
    // The other way to lack depth: no depth camera at all, where the case above has a depth frame
    // without an image. Both end in the same message.
    const auto noDepth = std::make_shared<slam::FrameSetWrapper>(
        *mapper_test::TestRig().frameSet(1), slam::FrameSetCameras{camera, nullptr, nullptr}, false,
        helpers, slam::FrameSetMotion());
    EXPECT_EQ(
        errorOf<std::runtime_error>([&] { noDepth->getAlignedDepthFrame(noDepth->primaryFrame); }),
        "Tavirel error: getAlignedDepthFrame called with null depth frame");
}

TEST_F(FrameSetWrapperTest, RegisteredDepthOfTheTargetsSizeIsTheDepthFrameItself) {
    const auto camera = std::make_shared<api::CameraImpl>(pinhole(50, 64, 48));
    const auto frames = wrap(camera, camera, true, 64, 48);
    // Compares frame pointers: no new frame may be made when depth is registered and the sizes
    // agree.
    EXPECT_EQ(frames->getAlignedDepthFrame(frames->primaryFrame), frames->depthFrame);
    EXPECT_EQ(frames->getAlignedDepthFrame(frames->rgbFrame), frames->depthFrame);
    // Same camera, another size: reprojected.
    const auto larger = frameOf(camera, greyImage(128, 96));
    EXPECT_NE(frames->getAlignedDepthFrame(larger), frames->depthFrame);
}

TEST_F(FrameSetWrapperTest, EachDepthSampleFillsItsBlockOfTheTarget) {
    struct Case {
        const char* name;
        int depthWidth, depthHeight, targetWidth, targetHeight;
        int blockWidth, blockHeight;
    };
    // The expected block side is twice the size ratio minus one, per axis: ratio 2 gives 3, ratio
    // 3 gives 5 and ratio 1 gives 1. With a ratio of 3, blocks centred 3 pixels apart and 5 wide
    // overlap by 2, so neighbouring samples leave no gap between them.
    const Case cases[] = {
        {"twice the size: 3 x 3 blocks", 640, 400, 1280, 800, 3, 3},
        {"equal sizes: single pixels", 64, 48, 64, 48, 1, 1},
        {"three times as wide: 5 x 1 blocks", 40, 30, 120, 30, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Target and depth camera use one lens model, the latter scaled to the depth image's size,
        // so a sample moves by the size ratio alone.
        const std::shared_ptr<const tracker::Camera> model =
            pinhole(0.8 * c.targetWidth, c.targetWidth, c.targetHeight);
        const auto target = std::make_shared<api::CameraImpl>(model);
        const auto depthCamera =
            std::make_shared<api::ScaledCamera>(model, c.depthWidth, c.depthHeight);
        const auto frames = wrap(target, depthCamera, true, c.depthWidth, c.depthHeight,
                                 c.targetWidth, c.targetHeight);
        // A single sample, inside even the smallest depth image of 40 x 30, so every filled pixel
        // must stem from it.
        depthAt(depth, 30, 20) = 1500;
        const auto targetFrame = frameOf(target, greyImage(c.targetWidth, c.targetHeight));
        const auto aligned = frames->getAlignedDepthFrame(targetFrame);
        EXPECT_EQ(aligned->image->getColorFormat(), tavirel::ColorFormat::GRAY16);
        EXPECT_EQ(aligned->image->getWidth(), c.targetWidth);
        EXPECT_DOUBLE_EQ(aligned->depthScale, 0.001);
        EXPECT_EQ(aligned->cameraPose.camera, target);
        const auto filled = nonzero(*aligned);
        // Has to stop the test on a mismatch, since `front()` below needs at least one pixel.
        ASSERT_EQ(filled.size(), static_cast<std::size_t>(c.blockWidth * c.blockHeight));
        // OpenCV rectangles exclude their right and bottom edges, so the offset of (1, 1) makes a
        // box of one pixel, which the loop then widens. A box of the expected size together with
        // the expected pixel count means the block has no holes.
        cv::Rect box(filled.front().first, filled.front().first + cv::Point(1, 1));
        for (const auto& [pixel, value] : filled) {
            EXPECT_EQ(value, 1500);
            box |= cv::Rect(pixel, pixel + cv::Point(1, 1));
        }
        EXPECT_EQ(box.width, c.blockWidth);
        EXPECT_EQ(box.height, c.blockHeight);
        // Centred on the sample's pixel in the target.
        const double sx = static_cast<double>(c.targetWidth) / c.depthWidth;
        const double sy = static_cast<double>(c.targetHeight) / c.depthHeight;
        // The integer division picks the middle pixel of an odd block: a width of 3 adds 1, a
        // width of 5 adds 2. For the doubled size the centre is expected within one pixel of (60,
        // 40).
        EXPECT_NEAR(box.x + box.width / 2, 30 * sx, 1.0);
        EXPECT_NEAR(box.y + box.height / 2, 20 * sy, 1.0);
    }
}

TEST_F(FrameSetWrapperTest, TheNearestSampleWinsAndGapsStayEmpty) {
    // Depth at twice the target size: neighbouring depth pixels meet in one
    // target pixel.
    const std::shared_ptr<const tracker::Camera> model = pinhole(50, 64, 48);
    const auto target = std::make_shared<api::CameraImpl>(model);
    // The depth camera has no ray left of column 8.
    const auto depthCamera = std::make_shared<RefusingCamera>(
        pinhole(100, 128, 96), [](const tavirel::PixelCoordinates& p) { return p.x < 8.0f; });
    // Both orders are tried so that neither keeping the first sample nor letting the last one
    // overwrite can pass.
    for (const bool nearFirst : {true, false}) {
        SCOPED_TRACE(nearFirst ? "near sample first" : "far sample first");
        const auto frames = wrap(target, depthCamera, false, 128, 96);
        // At half the size, column 40 maps to 20 and column 41 to 20.5, which also falls in pixel
        // 20; row 20 maps to 10. Both samples therefore compete for (20, 10).
        depthAt(depth, 40, 20) = nearFirst ? 2000 : 3000;
        depthAt(depth, 41, 20) = nearFirst ? 3000 : 2000;
        // With a ray it would fill a second pixel, around (2, 15). The count of one below shows
        // that the sample is skipped.
        depthAt(depth, 4, 30) = 2500;  // no ray
        const auto aligned = frames->getAlignedDepthFrame(frameOf(target, greyImage(64, 48)));
        const auto filled = nonzero(*aligned);
        ASSERT_EQ(filled.size(), 1u);
        EXPECT_EQ(filled[0].second, 2000);
        EXPECT_EQ(filled[0].first, cv::Point(20, 10));
    }
}

TEST_F(FrameSetWrapperTest, DepthBehindTheTargetOrBeyondSixteenBitsIsLeftOut) {
    // With c = 32 the sample at (32, 32) lies on the optical axis, and this camera projects it to
    // the centre even from behind. The half-turn case can therefore come out empty only through a
    // test of the depth's sign, not through a failed projection.
    const auto camera = std::make_shared<PermissiveCamera>(50.0, 32.0);
    struct Case {
        const char* name;
        tavirel::Pose targetPose;
        std::uint16_t value;
        std::size_t filled;
    };
    tavirel::Pose turned;  // half a turn about y: the sample is behind it
    turned.orientation = {0.0, 1.0, 0.0, 0.0};
    tavirel::Pose behind;  // 10 m behind the depth camera: 70 m away
    behind.position = {0.0, 0.0, -10.0};
    behind.orientation = {0.0, 0.0, 0.0, 1.0};
    tavirel::Pose same;
    same.orientation = {0.0, 0.0, 0.0, 1.0};
    // At 0.001 m per unit, 60000 is 60 m and still fits. From 10 m further back it is 70 m, or
    // 70000 units, which would wrap to 4464 in 16 bits and pass for a near surface if it were
    // stored.
    const Case cases[] = {
        {"same pose", same, 60000, 1},
        {"behind the target", turned, 1000, 0},
        {"beyond 65535 units", behind, 60000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = wrap(camera, camera, false, 64, 64, 64, 64);
        // Fixes the depth camera's pose explicitly, so each case depends only on the target pose
        // set below.
        frames->depth()->cameraPose.pose = same;
        depthAt(depth, 32, 32) = c.value;
        const auto target = frameOf(camera, greyImage(64, 64));
        target->cameraPose.pose = c.targetPose;
        EXPECT_EQ(nonzero(*frames->getAlignedDepthFrame(target)).size(), c.filled);
    }
}

TEST_F(FrameSetWrapperTest, UndistortionReturnsUndistortedCamerasFramesThemselves) {
    const auto camera = std::make_shared<api::CameraImpl>(pinhole(50, 64, 48));
    const auto frames = wrap(camera, camera, true, 64, 48);
    // A pinhole without coefficients needs no work, so the very same frame object comes back.
    EXPECT_EQ(frames->getUndistortedFrame(frames->primaryFrame), frames->primaryFrame);
    // A pinhole with coefficients is distorted.
    const auto radial = std::make_shared<api::CameraImpl>(pinhole(50, 64, 48));
    // A copy of the parameters, so adding coefficients leaves the first camera as it was; the lens
    // is the same apart from the distortion.
    tracker::CameraDefinition d = radial->getModel()->getParameters();
    d.distortionCoefficients = {-0.1, 0.01, 0.0};
    const auto distorted = std::make_shared<api::CameraImpl>(tracker::buildCamera(d, 64, 48));
    const auto frame = frameOf(distorted, greyImage(64, 48));
    const auto undistorted = frames->getUndistortedFrame(frame);
    EXPECT_NE(undistorted, frame);
    EXPECT_NE(undistorted->cameraPose.camera, distorted);
    // One undistorter per camera: the same pinhole for the next frame.
    EXPECT_EQ(frames->getUndistortedFrame(frameOf(distorted, greyImage(64, 48)))->cameraPose.camera,
              undistorted->cameraPose.camera);
}

// The focal length follows the width on both axes, 38.4 for a width of 64; the height only moves
// the principal point.
tracker::CameraDefinition brownConrady(int width, int height) {
    tracker::CameraDefinition d;
    d.focalLengthX = 0.6 * width;
    d.focalLengthY = 0.6 * width;
    d.principalPointX = width / 2.0;
    d.principalPointY = height / 2.0;
    d.model = tracker::kBrownConradyCameraModel;
    d.distortionCoefficients = {-0.2, 0.04, 0.001, -0.001, 0.0, 0.0, 0.0, 0.0};
    return d;
}

TEST_F(FrameSetWrapperTest, FeaturesAndMarkersThatDoNotConvertAreDropped) {
    const auto camera = std::make_shared<api::CameraImpl>(pinhole(50, 64, 48));
    const auto frames = wrap(camera, camera, true, 64, 48);
    // The distorted camera has no ray for pixels right of column 60.
    const auto distorted = std::make_shared<RefusingCamera>(
        tracker::buildCamera(brownConrady(64, 48), 64, 48),
        [](const tavirel::PixelCoordinates& p) { return p.x > 60.0f && p.y > 10.0f; });
    auto frame = frameOf(distorted, greyImage(64, 48));
    frame->cameraPose.pose.position = {1, 2, 3};
    frame->cameraPose.velocity = {4, 5, 6};
    // Feature 1 at (10, 12) converts; feature 2 at (62, 20) lies in the refused region.
    frame->sparseFeatures = {{1, {10, 12}, {0, 0, 1}, 0}, {2, {62, 20}, {0, 0, 1}, 0}};
    tavirel::VisualMarker kept;
    kept.id = 5;
    kept.center = {30, 20};
    kept.corners = {{{25, 15}, {35, 15}, {35, 25}, {25, 25}}};
    tavirel::VisualMarker dropped = kept;
    dropped.id = 6;
    // Only this corner is refused; the centre and the other three corners still convert. One
    // failing corner must drop the whole marker, not leave it with a stale point.
    dropped.corners[2] = {62, 25};
    frame->visualMarkers = {kept, dropped};
    const auto undistorted = frames->getUndistortedFrame(frame);
    ASSERT_EQ(undistorted->sparseFeatures.size(), 1u);
    EXPECT_EQ(undistorted->sparseFeatures[0].id, 1);
    ASSERT_EQ(undistorted->visualMarkers.size(), 1u);
    EXPECT_EQ(undistorted->visualMarkers[0].id, 5);
    // Pose and velocity describe the camera's motion, not its lens, and are carried over
    // unchanged.
    EXPECT_DOUBLE_EQ(undistorted->cameraPose.pose.position.y, 2.0);
    EXPECT_DOUBLE_EQ(undistorted->cameraPose.velocity.z, 6.0);
    // The kept ones moved to where the pinhole sees the same rays.
    tavirel::Vector3d ray;
    // Goes back the other way: the moved pixel through the pinhole to a ray, then through the
    // distorted lens, which must return the original (10, 12).
    ASSERT_TRUE(undistorted->cameraPose.camera->pixelToRay(
        undistorted->sparseFeatures[0].pixelCoordinates, ray));
    tavirel::PixelCoordinates back;
    ASSERT_TRUE(distorted->rayToPixel(ray, back));
    EXPECT_NEAR(back.x, 10.0f, 1e-3);
    EXPECT_NEAR(back.y, 12.0f, 1e-3);
}

// Hosts may ask the frame sets of one mapper for aligned and undistorted
// frames from several threads: the shared helper cache serialises itself, the
// helpers are immutable, and every thread gets the same images.
TEST_F(FrameSetWrapperTest, HelpersAreSharedSafelyAcrossThreads) {
    const std::shared_ptr<const tracker::Camera> model = pinhole(50, 64, 48);
    const auto target = std::make_shared<api::CameraImpl>(model);
    const auto depthCamera = std::make_shared<api::CameraImpl>(pinhole(40, 32, 24));
    const auto frames = wrap(target, depthCamera, false, 32, 24);
    // A ramp from 1000 to 1333 in which adjacent samples differ, so a sample that lands in the
    // wrong place changes the image.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x)
            depthAt(depth, x, y) = static_cast<std::uint16_t>(1000 + 10 * x + y);
    const auto distorted =
        std::make_shared<api::CameraImpl>(tracker::buildCamera(brownConrady(64, 48), 64, 48));
    const auto image = greyImage(64, 48);
    // Random content, since on a uniform image wrong remapping could go unnoticed.
    cv::randu(image->getMat(), 0, 255);
    const auto distortedFrame = frameOf(distorted, image);

    constexpr int kThreads = 4;
    // Sized before the threads start: each one writes only its own element, so the vectors need no
    // lock but must not be resized meanwhile.
    std::vector<cv::Mat> aligned(kThreads), undistorted(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            // Each thread through a frame set of its own, as hosts get clones.
            const std::shared_ptr<slam::FrameSetWrapper> mine = frames->clone();
            // Every thread makes its own target frame but uses the same camera object, so the
            // requests meet at one aligner in the cache.
            const auto targetFrame = frameOf(target, greyImage(64, 48));
            aligned[t] = mine->getAlignedDepthFrame(targetFrame)->image->asOpenCV();
            undistorted[t] = mine->getUndistortedFrame(distortedFrame)->image->asOpenCV();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Without this, images that are empty in every thread would compare equal and pass.
    EXPECT_GT(cv::countNonZero(aligned[0]), 100);
    for (int t = 1; t < kThreads; ++t) {
        // The maximum norm of the difference is zero only if no pixel differs.
        EXPECT_EQ(cv::norm(aligned[t], aligned[0], cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(undistorted[t], undistorted[0], cv::NORM_INF), 0.0);
    }
    // One helper of each kind for four threads: the clones use the fixture's cache, and
    // simultaneous first requests do not add duplicates.
    EXPECT_EQ(helpers->aligners.size(), 1u);
    EXPECT_EQ(helpers->undistorters.size(), 1u);
}

// An image of a fixed size and no pixels.
class SizedBitmap : public tavirel::Bitmap {
public:
    // Allows sizes such as 0 x 48. The data pointers are null, so the checks under test have to
    // fire before any pixel is read.
    SizedBitmap(int width, int height) : width(width), height(height) {}
    int getWidth() const override { return width; }
    int getHeight() const override { return height; }
    tavirel::ColorFormat getColorFormat() const override { return tavirel::ColorFormat::GRAY; }
    const std::uint8_t* getConstData() const override { return nullptr; }
    std::uint8_t* getMutableData() override { return nullptr; }

private:
    int width;
    int height;
};

TEST_F(FrameSetWrapperTest, TheUndistortersInternalChecks) {
    const std::shared_ptr<const tracker::Camera> model =
        tracker::buildCamera(brownConrady(64, 48), 64, 48);
    struct Case {
        const char* name;
        std::shared_ptr<const tavirel::Camera> camera;
        int width, height;
        int check;
    };
    // Every pixel's ray is the optical axis: each edge lands on the centre,
    // which makes the fitted scale negative.
    class AxisCamera : public api::CameraImpl {
    public:
        using CameraImpl::CameraImpl;
        bool pixelToRay(const tavirel::PixelCoordinates&, tavirel::Vector3d& ray) const override {
            ray = {0, 0, 1};
            return true;
        }
    };
    // The first two cases differ from a valid frame only in size, the last two only in their rays.
    // A fit without any usable pixel and a fit with a negative scale end in the same check.
    const Case cases[] = {
        {"width 0", std::make_shared<api::CameraImpl>(model), 0, 48, util::kCheckUndistorterWidth},
        {"height 0", std::make_shared<api::CameraImpl>(model), 64, 0,
         util::kCheckUndistorterHeight},
        {"no pixel converts",
         std::make_shared<RefusingCamera>(model,
                                          [](const tavirel::PixelCoordinates&) { return true; }),
         64, 48, util::kCheckUndistorterFocalScale},
        {"negative scale", std::make_shared<AxisCamera>(model), 64, 48,
         util::kCheckUndistorterFocalScale},
    };
    const auto camera = std::make_shared<api::CameraImpl>(pinhole(50, 64, 48));
    const auto frames = wrap(camera, camera, true, 64, 48);
    // Each case has a camera object of its own, so an undistorter cached for one cannot answer for
    // another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = frameOf(c.camera, std::make_shared<SizedBitmap>(c.width, c.height));
        EXPECT_EQ(errorOf<std::runtime_error>([&] { frames->getUndistortedFrame(frame); }),
                  internalError(c.check));
    }
}

}  // namespace
