// The mesh update's rules: which points reach the cell tree, sample spacing,
// face quality, key frames without clouds, and texturing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include <opencv2/imgproc.hpp>

#include "reconstruction/sync_reconstruction.hpp"
#include "tools/dense_eval/dense_key_frames.hpp"

namespace {

using denseEval::CloudRecord;
using tavirel::mapping::KeyFrame;

// A key frame at the origin looking along +z whose cloud is `points`.
KeyFrame pointKeyFrame(std::int64_t id, const std::vector<Eigen::Vector3f>& points) {
    denseEval::View view;
    const denseEval::Intrinsics k;
    view.depth.assign(static_cast<std::size_t>(k.width) * k.height, 0.0f);
    view.rgb.assign(view.depth.size() * 3, 0);
    KeyFrame keyFrame = denseEval::makeKeyFrame(id, view, k, {false, false, false});
    auto cloud = std::make_shared<CloudRecord>();
    cloud->positions = points;
    keyFrame.pointCloud = cloud;
    return keyFrame;
}

std::vector<KeyFrame> sphereKeyFrames(int poses = 20,
                                      const denseEval::KeyFrameContent& content = {}) {
    const denseEval::Scene scene = denseEval::sphereScene();
    denseEval::Intrinsics k;
    k.width = 96;
    k.height = 72;
    k.fx = k.fy = 80.0;
    k.cx = 47.5;
    k.cy = 35.5;
    return denseEval::sceneKeyFrames(scene, denseEval::scenePoses(scene, poses), k,
                                     denseEval::Noise(), content);
}

bool sameMesh(const reconstruction::Mesh& a, const reconstruction::Mesh& b) {
    return a.positions == b.positions && a.faces == b.faces;
}

// Points at these distances from the camera along the axis: only those
// within the 0.5 ... 4.0 m limits become surface points.
TEST(SyncReconstruction, PointsOutsideTheDistanceLimitsAreLeftOut) {
    struct Case {
        float distance;
        bool kept;
    };
    const Case cases[] = {{0.49f, false}, {0.5f, true},   {1.0f, true},
                          {4.0f, true},   {4.01f, false}, {NAN, false}};
    const odometry::ParametersSlam parameters;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        auto update = reconstruction::SyncReconstruction::create(parameters);
        reconstruction::Mesh mesh;
        update->update({pointKeyFrame(1, {Eigen::Vector3f(0.0f, 0.0f, c.distance)})}, mesh);
        EXPECT_EQ(update->lastStageTimes().surfacePoints, c.kept ? 1u : 0u);
        EXPECT_TRUE(mesh.faces.empty());
    }
}

// A lone point makes a tree of the root alone: its only sample is its own
// zero, and no surface comes of it.
TEST(SyncReconstruction, ALevelZeroPointGivesNoSurface) {
    const odometry::ParametersSlam parameters;
    auto update = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    testing::internal::CaptureStderr();
    update->update({pointKeyFrame(1, {Eigen::Vector3f(0.1f, 0.2f, 2.0f)})}, mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(update->lastStageTimes().surfacePoints, 1u);
    EXPECT_TRUE(mesh.faces.empty());
}

// Fixed spacing repeats exactly, in the same object and in a new one; random
// spacing draws anew at every update. An empty list empties the mesh and
// changes nothing else: the draws continue as if it had not come.
TEST(SyncReconstruction, SampleSpacingAndEmptyLists) {
    const std::vector<KeyFrame> keyFrames = sphereKeyFrames();
    odometry::ParametersSlam fixed;
    auto a = reconstruction::SyncReconstruction::create(fixed);
    auto b = reconstruction::SyncReconstruction::create(fixed);
    reconstruction::Mesh first, second, third;
    a->update(keyFrames, first);
    a->update(keyFrames, second);
    b->update(keyFrames, third);
    ASSERT_FALSE(first.faces.empty());
    EXPECT_TRUE(sameMesh(first, second));
    EXPECT_TRUE(sameMesh(first, third));

    odometry::ParametersSlam random;
    random.denseRandomSampleSpacing = true;
    auto c = reconstruction::SyncReconstruction::create(random);
    auto d = reconstruction::SyncReconstruction::create(random);
    reconstruction::Mesh c1, c2, d1, d2;
    c->update(keyFrames, c1);
    c->update({}, c2);
    EXPECT_TRUE(c2.positions.empty() && c2.faces.empty());
    c->update(keyFrames, c2);
    d->update(keyFrames, d1);
    d->update(keyFrames, d2);
    EXPECT_FALSE(sameMesh(c1, c2));
    EXPECT_TRUE(sameMesh(c1, d1));
    EXPECT_TRUE(sameMesh(c2, d2));
}

// Quality is the agreement of the face with the surface estimate times the
// colour quality of its vertices: without colours every face has quality 0.
TEST(SyncReconstruction, FaceQualityThreshold) {
    struct Case {
        const char* name;
        bool colours;
        float threshold;
        bool facesKept;
    };
    const Case cases[] = {{"default, no colours", false, -1.0f, true},
                          {"0, no colours", false, 0.0f, false},
                          {"0, colours", true, 0.0f, true},
                          {"above any quality", true, 1.0f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::ParametersSlam parameters;
        parameters.denseFaceQualityThreshold = c.threshold;
        const auto keyFrames = sphereKeyFrames(20, {false, true, c.colours});
        auto update = reconstruction::SyncReconstruction::create(parameters);
        reconstruction::Mesh mesh;
        update->update(keyFrames, mesh);
        EXPECT_EQ(!mesh.faces.empty(), c.facesKept);
        ASSERT_EQ(mesh.qualities.size(), mesh.faces.size());
        for (const float q : mesh.qualities) {
            EXPECT_GT(q, c.threshold);
            EXPECT_LE(q, 1.0f);
        }
        EXPECT_TRUE(mesh.textured.empty());
        EXPECT_TRUE(mesh.textureCoordinateIndices.empty());
        EXPECT_TRUE(mesh.texture.empty());
        EXPECT_EQ(mesh.normalIndices.size(), mesh.faces.size());
        EXPECT_EQ(mesh.colorIndices.size(), mesh.faces.size());
        EXPECT_EQ(mesh.colors.size(), mesh.positions.size());
    }
}

// A key frame still without its cloud is left out with one warning, however
// many updates it appears in; the others make the mesh.
TEST(SyncReconstruction, KeyFramesWithoutACloudAreSkipped) {
    std::vector<KeyFrame> keyFrames = sphereKeyFrames();
    const odometry::ParametersSlam parameters;
    auto reference = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh expected;
    reference->update(keyFrames, expected);
    KeyFrame lonely = keyFrames.front();
    lonely.id = 99;
    lonely.pointCloud = nullptr;
    keyFrames.push_back(lonely);
    auto update = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    testing::internal::CaptureStderr();
    update->update(keyFrames, mesh);
    update->update(keyFrames, mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: dense reconstruction: key frame 99 has no point cloud; skipped\n");
    EXPECT_TRUE(sameMesh(mesh, expected));
}

// The atlas colour at (u, v), bilinear, red first in [0, 1].
Eigen::Vector3d atlasColour(const cv::Mat& texture, const Eigen::Vector2f& uv) {
    const float x = uv.x() * texture.cols - 0.5f;
    const float y = (1.0f - uv.y()) * texture.rows - 0.5f;
    cv::Mat patch;
    cv::getRectSubPix(texture, cv::Size(1, 1), cv::Point2f(x, y), patch, CV_32F);
    const cv::Vec3f bgr = patch.at<cv::Vec3f>(0, 0);
    return Eigen::Vector3d(bgr[2], bgr[1], bgr[0]) / 255.0;
}

struct TextureFigures {
    double psnr = 0.0;
    // Mean absolute colour difference (grey levels) across edges where the
    // two faces take their texture from different places.
    double seamJump = 0.0;
    std::size_t seams = 0;
};

TextureFigures textureFigures(const reconstruction::Mesh& mesh) {
    TextureFigures f;
    const auto uvOf = [&](std::size_t face, std::uint32_t vertex) {
        for (int k = 0; k < 3; ++k) {
            if (mesh.faces[face][k] == vertex)
                return mesh.textureCoordinates[mesh.textureCoordinateIndices[face][k]];
        }
        return Eigen::Vector2f(-1.0f, -1.0f);
    };
    double squared = 0.0;
    std::size_t samples = 0;
    const double weights[4][3] = {
        {1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.6, 0.2, 0.2}, {0.2, 0.6, 0.2}, {0.2, 0.2, 0.6}};
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::size_t>> edges;
    for (std::size_t i = 0; i < mesh.faces.size(); ++i) {
        const auto& face = mesh.faces[i];
        const auto& uvs = mesh.textureCoordinateIndices[i];
        for (const auto& w : weights) {
            Eigen::Vector3d p = Eigen::Vector3d::Zero();
            Eigen::Vector2f uv = Eigen::Vector2f::Zero();
            for (int k = 0; k < 3; ++k) {
                p += w[k] * mesh.positions[face[k]].cast<double>();
                uv += static_cast<float>(w[k]) * mesh.textureCoordinates[uvs[k]];
            }
            const Eigen::Vector3d e = atlasColour(mesh.texture, uv) - denseEval::textureColour(p);
            squared += e.squaredNorm() / 3.0;
            ++samples;
        }
        for (int k = 0; k < 3; ++k)
            edges[{std::min(face[k], face[(k + 1) % 3]), std::max(face[k], face[(k + 1) % 3])}]
                .push_back(i);
    }
    f.psnr = 10.0 * std::log10(1.0 / (squared / samples));
    double jumps = 0.0;
    for (const auto& e : edges) {
        if (e.second.size() != 2)
            continue;
        const std::size_t a = e.second[0];
        const std::size_t b = e.second[1];
        const Eigen::Vector2f a0 = uvOf(a, e.first.first), a1 = uvOf(a, e.first.second);
        const Eigen::Vector2f b0 = uvOf(b, e.first.first), b1 = uvOf(b, e.first.second);
        if ((a0 - b0).norm() < 1e-6f && (a1 - b1).norm() < 1e-6f)
            continue;
        const Eigen::Vector3d ca = atlasColour(mesh.texture, 0.5f * (a0 + a1));
        const Eigen::Vector3d cb = atlasColour(mesh.texture, 0.5f * (b0 + b1));
        jumps += (ca - cb).cwiseAbs().mean() * 255.0;
        ++f.seams;
    }
    f.seamJump = f.seams == 0 ? 0.0 : jumps / f.seams;
    return f;
}

// Scales key frame i's colour image by a gain between 0.85 and 1.15, as
// exposures that differ from view to view.
void varyGains(std::vector<KeyFrame>& keyFrames) {
    for (std::size_t i = 0; i < keyFrames.size(); ++i) {
        tavirel::Bitmap& image = *keyFrames[i].frameSet->rgbFrame->image;
        const double gain = 1.0 + 0.15 * std::sin(2.4 * static_cast<double>(i));
        std::uint8_t* p = image.getMutableData();
        for (int k = 0; k < image.getWidth() * image.getHeight() * 3; ++k)
            p[k] = static_cast<std::uint8_t>(std::min(255.0, std::round(p[k] * gain)));
    }
}

TextureFigures texturedFigures(const std::vector<KeyFrame>& keyFrames, bool blending) {
    odometry::ParametersSlam parameters;
    parameters.denseTexturing = true;
    parameters.denseViewBlending = blending;
    parameters.denseMaxAtlasSize = 2048;
    auto update = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    update->update(keyFrames, mesh);
    EXPECT_FALSE(mesh.faces.empty());
    EXPECT_FALSE(mesh.texture.empty());
    EXPECT_EQ(mesh.textured.size(), mesh.faces.size());
    EXPECT_EQ(mesh.textureCoordinateIndices.size(), mesh.faces.size());
    for (const bool t : mesh.textured)
        EXPECT_TRUE(t);
    if (mesh.faces.empty() || mesh.texture.empty() ||
        mesh.textureCoordinateIndices.size() != mesh.faces.size())
        return {};
    const TextureFigures f = textureFigures(mesh);
    std::printf(
        "[ figures  ] view blending %s: %zu faces, atlas %d x %d, PSNR %.2f dB, mean seam "
        "jump %.2f grey levels over %zu seam edges\n",
        blending ? "on" : "off", mesh.faces.size(), mesh.texture.cols, mesh.texture.rows, f.psnr,
        f.seamJump, f.seams);
    return f;
}

// The sphere's smooth procedural texture, seen by every key frame's colour
// image: every face is textured, and the atlas read through the texture
// coordinates gives back the true colour of the surface.
TEST(SyncReconstruction, TexturingAProceduralTexture) {
    const std::vector<KeyFrame> keyFrames = sphereKeyFrames(30);
    for (const bool blending : {true, false}) {
        SCOPED_TRACE(blending);
        EXPECT_GT(texturedFigures(keyFrames, blending).psnr, 30.0);
    }
}

// Where neighbouring faces take their texture from differently exposed
// images, blending the views evens out the jump at their common edge.
TEST(SyncReconstruction, BlendingSmoothsSeams) {
    std::vector<KeyFrame> keyFrames = sphereKeyFrames(30);
    varyGains(keyFrames);
    const TextureFigures blended = texturedFigures(keyFrames, true);
    const TextureFigures single = texturedFigures(keyFrames, false);
    EXPECT_GT(single.seams, 0u);
    EXPECT_LT(blended.seamJump, single.seamJump);
}

// Depth frames give clouds without colours; their key frames' colour images
// still texture the mesh, like those of coloured clouds: the same faces, all
// textured, the atlas giving back the surface's colours.
TEST(SyncReconstruction, CloudsWithoutColoursAreTexturedFromTheirImages) {
    const std::vector<KeyFrame> coloured = sphereKeyFrames(30);
    const std::vector<KeyFrame> plain = sphereKeyFrames(30, {true, true, false});
    ASSERT_FALSE(plain.front().pointCloud->hasColors());
    odometry::ParametersSlam parameters;
    parameters.denseTexturing = true;
    parameters.denseMaxAtlasSize = 2048;
    reconstruction::Mesh reference;
    reconstruction::SyncReconstruction::create(parameters)->update(coloured, reference);
    const TextureFigures f = texturedFigures(plain, true);
    EXPECT_GT(f.psnr, 30.0);
    reconstruction::Mesh mesh;
    reconstruction::SyncReconstruction::create(parameters)->update(plain, mesh);
    EXPECT_EQ(mesh.faces.size(), reference.faces.size());
}

// With texturing and no colour image among the key frames, nothing can be
// textured: the update warns and leaves the mesh empty.
TEST(SyncReconstruction, NoColourDataForTexturing) {
    odometry::ParametersSlam parameters;
    parameters.denseTexturing = true;
    auto update = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    testing::internal::CaptureStderr();
    update->update(sphereKeyFrames(20, {false, true, true}), mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: no color data for texturization\n");
    EXPECT_TRUE(mesh.positions.empty());
    EXPECT_TRUE(mesh.faces.empty());
}

}  // namespace
