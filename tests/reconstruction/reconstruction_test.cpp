// The reconstruction's worker thread and the SLAM side's hook: creation,
// pending input and dropped outputs, the pooled meshes, the key-frame image
// cache, the final mesh files and the errors on the worker.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/dense_eval/dense_key_frames.hpp"
#include "util/check_ids.hpp"
#include "util/file_utils.hpp"

namespace {

using tavirel::mapping::KeyFrame;
using tavirel::mapping::MapperOutput;

// The names of this process's threads.
std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return names;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(tasks);
    return names;
}

std::vector<KeyFrame> sphereKeyFrames(int poses) {
    const denseEval::Scene scene = denseEval::sphereScene();
    denseEval::Intrinsics k;
    k.width = 64;
    k.height = 48;
    k.fx = k.fy = 54.0;
    k.cx = 31.5;
    k.cy = 23.5;
    return denseEval::sceneKeyFrames(scene, denseEval::scenePoses(scene, poses), k,
                                     denseEval::Noise());
}

// A mapper output over copies of the first `count` key frames, each with a
// frame set of its own (the hook may replace their colour frames).
std::shared_ptr<MapperOutput> output(const std::vector<KeyFrame>& keyFrames, std::size_t count,
                                     bool finalMap = false) {
    auto out = std::make_shared<MapperOutput>();
    out->map = std::make_shared<tavirel::mapping::Map>();
    for (std::size_t i = 0; i < count && i < keyFrames.size(); ++i) {
        auto keyFrame = std::make_shared<KeyFrame>(keyFrames[i]);
        auto frameSet = std::make_shared<denseEval::PlainFrameSet>();
        frameSet->primaryFrame = keyFrames[i].frameSet->primaryFrame;
        frameSet->rgbFrame = keyFrames[i].frameSet->rgbFrame;
        keyFrame->frameSet = frameSet;
        out->map->keyFrames[keyFrame->id] = keyFrame;
    }
    out->finalMap = finalMap;
    return out;
}

// The mesh a synchronous update makes of the same key frames.
reconstruction::Mesh expectedMesh(const odometry::ParametersSlam& parameters,
                                  const std::vector<KeyFrame>& keyFrames, std::size_t count) {
    auto update = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    update->update(std::vector<KeyFrame>(keyFrames.begin(), keyFrames.begin() + count), mesh);
    return mesh;
}

std::size_t faceLines(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::size_t faces = 0;
    while (std::getline(in, line))
        faces += line.rfind("f ", 0) == 0 ? 1 : 0;
    return faces;
}

TEST(Reconstruction, CreateStartsTheWorkerOnlyWhenSwitchedOn) {
    const std::string worker = "dense reconstru";  // the kernel keeps 15 characters
    const auto before = threadNames();
    odometry::ParametersSlam parameters;
    EXPECT_EQ(reconstruction::Reconstruction::create(parameters), nullptr);
    EXPECT_EQ(threadNames(), before);
    parameters.denseReconstruction = true;
    auto reconstruction = reconstruction::Reconstruction::create(parameters);
    ASSERT_NE(reconstruction, nullptr);
    // The worker names itself once it runs.
    for (int i = 0; i < 200 && threadNames().count(worker) == before.count(worker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(threadNames().count(worker), before.count(worker) + 1);
    EXPECT_EQ(reconstruction->getMesh(), nullptr);
    EXPECT_FALSE(reconstruction->hasPendingInput());
    reconstruction.reset();
    EXPECT_EQ(threadNames().count(worker), before.count(worker));
}

// One mesh object until the next update finishes; that update fills another
// pooled mesh, and the first stays as it was for whoever holds it.
TEST(Reconstruction, MeshesArePublishedFromThePool) {
    const auto keyFrames = sphereKeyFrames(12);
    odometry::ParametersSlam parameters;
    parameters.denseReconstruction = true;
    auto reconstruction = reconstruction::Reconstruction::create(parameters);
    reconstruction->update(output(keyFrames, 6));
    reconstruction->waitUntilIdle();
    const std::shared_ptr<const reconstruction::Mesh> first = reconstruction->getMesh();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reconstruction->getMesh(), first);
    const std::size_t firstFaces = first->faces.size();
    EXPECT_EQ(firstFaces, expectedMesh(parameters, keyFrames, 6).faces.size());
    reconstruction->update(output(keyFrames, 12));
    reconstruction->waitUntilIdle();
    const auto second = reconstruction->getMesh();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(first->faces.size(), firstFaces);
    EXPECT_EQ(second->faces.size(), expectedMesh(parameters, keyFrames, 12).faces.size());
    // A map without key frames is no input.
    reconstruction->update(output(keyFrames, 0));
    EXPECT_FALSE(reconstruction->hasPendingInput());
    EXPECT_EQ(reconstruction->getMesh(), second);
}

// While an update is pending or running, the hook drops outputs, except the
// final map with a mesh path, which waits for the worker; the destructor
// writes the final map's mesh.
TEST(Reconstruction, BusyOutputsAreDroppedExceptTheFinalMap) {
    const auto keyFrames = sphereKeyFrames(24);
    test_support::TempDir dir;
    for (const bool withPath : {false, true}) {
        SCOPED_TRACE(withPath);
        odometry::ParametersSlam parameters;
        parameters.denseReconstruction = true;
        const std::string path = dir.path() + "/out" + std::to_string(withPath) + "/mesh.obj";
        if (withPath)
            parameters.denseMeshPath = path;
        auto reconstruction = reconstruction::Reconstruction::create(parameters);
        EXPECT_TRUE(
            reconstruction::feedMapperOutput(*reconstruction, parameters, output(keyFrames, 24)));
        EXPECT_TRUE(reconstruction->hasPendingInput());
        EXPECT_FALSE(
            reconstruction::feedMapperOutput(*reconstruction, parameters, output(keyFrames, 20)));
        const bool finalTaken = reconstruction::feedMapperOutput(*reconstruction, parameters,
                                                                 output(keyFrames, 8, true));
        EXPECT_EQ(finalTaken, withPath);
        reconstruction.reset();
        EXPECT_EQ(util::fileExists(path), withPath);
        if (withPath) {
            EXPECT_EQ(faceLines(path), expectedMesh(parameters, keyFrames, 8).faces.size());
        }
    }
}

// A textured final mesh is written as OBJ, MTL and PNG; no file without a
// finished mesh; a write that fails is a warning, not an error.
TEST(Reconstruction, FinalMeshFilesAtDestruction) {
    const auto keyFrames = sphereKeyFrames(12);
    test_support::TempDir dir;
    odometry::ParametersSlam parameters;
    parameters.denseReconstruction = true;
    parameters.denseTexturing = true;
    parameters.denseMaxAtlasSize = 1024;
    parameters.denseMeshPath = dir.path() + "/textured/mesh.obj";
    {
        auto reconstruction = reconstruction::Reconstruction::create(parameters);
        for (std::size_t n = 1; n <= keyFrames.size(); ++n) {
            const auto out = output(keyFrames, n, n == keyFrames.size());
            // The mapper releases the images of the frame sets it delivered.
            for (auto& entry : out->map->keyFrames) {
                if (entry.first != static_cast<std::int64_t>(n))
                    entry.second->frameSet->rgbFrame = nullptr;
            }
            reconstruction::feedMapperOutput(*reconstruction, parameters, out);
        }
    }
    const std::string stem = dir.path() + "/textured/mesh";
    EXPECT_TRUE(util::fileExists(stem + ".obj"));
    EXPECT_TRUE(util::fileExists(stem + ".mtl"));
    EXPECT_TRUE(util::fileExists(stem + ".png"));
    std::ifstream obj(stem + ".obj");
    std::string first;
    std::getline(obj, first);
    EXPECT_EQ(first, "mtllib mesh.mtl");
    EXPECT_GT(faceLines(stem + ".obj"), 100u);

    parameters.denseMeshPath = dir.path() + "/never/mesh.obj";
    reconstruction::Reconstruction::create(parameters).reset();
    EXPECT_FALSE(util::isDirectory(dir.path() + "/never"));

    parameters.denseTexturing = false;
    parameters.denseMeshPath = "/proc/no/such/place/mesh.obj";
    auto failing = reconstruction::Reconstruction::create(parameters);
    failing->update(output(keyFrames, 4));
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(failing.reset());
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                  "Tavirel WARN: dense reconstruction: the final mesh was not written to "
                  "/proc/no/such/place/mesh.obj: Tavirel error: Could not create directory: ",
                  0),
              0u);
}

// The first image given for a key frame is kept, as a copy of its own, until
// a map holding the key frame arrives and takes it; images of key frames
// newer than the map stay, all others go.
TEST(Reconstruction, KeyFrameImageCache) {
    const auto keyFrames = sphereKeyFrames(6);
    odometry::ParametersSlam parameters;
    parameters.denseReconstruction = true;
    auto reconstruction = reconstruction::Reconstruction::create(parameters);

    const auto withoutColour = output(keyFrames, 1);
    KeyFrame bare = *withoutColour->map->keyFrames.at(1);
    bare.frameSet->rgbFrame = nullptr;
    try {
        reconstruction->addKeyFrameImage(bare);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Tavirel error: x:" + std::to_string(util::kCheckReconstructionKeyFrameColour));
    }
    auto imageless = std::make_shared<tavirel::mapping::Frame>(*keyFrames[0].frameSet->rgbFrame);
    imageless->image = nullptr;
    bare.frameSet->rgbFrame = imageless;
    reconstruction->addKeyFrameImage(bare);  // nothing to keep

    // Images for key frames 2, 3 and 5; key frame 2 twice, the second time
    // with key frame 4's image.
    const auto images = output(keyFrames, 6);
    reconstruction->addKeyFrameImage(*images->map->keyFrames.at(2));
    KeyFrame second = *images->map->keyFrames.at(2);
    second.frameSet = std::make_shared<denseEval::PlainFrameSet>();
    second.frameSet->rgbFrame = keyFrames[3].frameSet->rgbFrame;
    reconstruction->addKeyFrameImage(second);
    reconstruction->addKeyFrameImage(*images->map->keyFrames.at(3));
    reconstruction->addKeyFrameImage(*images->map->keyFrames.at(5));

    // A map of key frames 1, 3 and 4 (largest 4), none with a colour frame.
    auto map = output(keyFrames, 4);
    map->map->keyFrames.erase(2);
    for (auto& entry : map->map->keyFrames)
        entry.second->frameSet->rgbFrame = nullptr;
    reconstruction->update(map);
    const auto& taken = map->map->keyFrames;
    EXPECT_EQ(taken.at(1)->frameSet->rgbFrame, nullptr);
    EXPECT_EQ(taken.at(4)->frameSet->rgbFrame, nullptr);
    const auto three = taken.at(3)->frameSet->rgbFrame;
    ASSERT_NE(three, nullptr);
    ASSERT_NE(three->image, nullptr);
    const auto& original = keyFrames[2].frameSet->rgbFrame;
    EXPECT_NE(three->image, original->image);
    EXPECT_EQ(0, std::memcmp(three->image->getConstData(), original->image->getConstData(),
                             static_cast<std::size_t>(64 * 48 * 3)));
    reconstruction->waitUntilIdle();

    // Key frame 2's image went with the map whose largest id passed it; key
    // frame 5's is still there, and the first image given.
    auto later = output(keyFrames, 6);
    for (auto& entry : later->map->keyFrames)
        entry.second->frameSet->rgbFrame = nullptr;
    reconstruction->update(later);
    EXPECT_EQ(later->map->keyFrames.at(2)->frameSet->rgbFrame, nullptr);
    EXPECT_EQ(later->map->keyFrames.at(3)->frameSet->rgbFrame, nullptr);
    ASSERT_NE(later->map->keyFrames.at(5)->frameSet->rgbFrame, nullptr);
    EXPECT_EQ(0, std::memcmp(later->map->keyFrames.at(5)->frameSet->rgbFrame->image->getConstData(),
                             keyFrames[4].frameSet->rgbFrame->image->getConstData(),
                             static_cast<std::size_t>(64 * 48 * 3)));
    reconstruction->waitUntilIdle();
}

// A cloud that fails while it is read: the worker reports the error, gives
// the input up and keeps the mesh it had; the next output is taken again.
class FailingCloud final : public tavirel::mapping::PointCloud {
public:
    std::size_t size() const override { return 10; }
    bool empty() const override { return false; }
    bool hasNormals() const override { return false; }
    bool hasColors() const override { return false; }
    tavirel::Vector3f getPosition(std::size_t) const override {
        throw std::runtime_error("cloud read failed");
    }
    tavirel::Vector3f getNormal(std::size_t) const override { return {}; }
    std::array<std::uint8_t, 3> getRGB24(std::size_t) const override { return {}; }
    const float* getPositionData() const override { return nullptr; }
    const float* getNormalData() const override { return nullptr; }
    const std::uint8_t* getRGB24Data() override { return nullptr; }
};

TEST(Reconstruction, AnErrorOnTheWorkerKeepsThePreviousMesh) {
    const auto keyFrames = sphereKeyFrames(8);
    odometry::ParametersSlam parameters;
    parameters.denseReconstruction = true;
    auto reconstruction = reconstruction::Reconstruction::create(parameters);
    reconstruction->update(output(keyFrames, 8));
    reconstruction->waitUntilIdle();
    const auto mesh = reconstruction->getMesh();
    ASSERT_NE(mesh, nullptr);

    auto broken = output(keyFrames, 8);
    broken->map->keyFrames.at(3)->pointCloud = std::make_shared<FailingCloud>();
    testing::internal::CaptureStderr();
    reconstruction->update(broken);
    reconstruction->waitUntilIdle();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: dense reconstruction: the mesh update failed: cloud read failed\n");
    EXPECT_FALSE(reconstruction->hasPendingInput());
    EXPECT_EQ(reconstruction->getMesh(), mesh);

    reconstruction->update(output(keyFrames, 6));
    reconstruction->waitUntilIdle();
    EXPECT_NE(reconstruction->getMesh(), mesh);
    EXPECT_NE(reconstruction->getMesh(), nullptr);
}

}  // namespace
