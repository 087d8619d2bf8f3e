// Dense reconstruction end to end on a simulated RGB-D recording, as a host
// runs it: the replay feeds colour and aligned depth to the odometry, SLAM
// keeps each key frame's depth cloud, the reconstruction's worker meshes the
// map, and the mapper outputs carry the mesh. At shut-down the textured mesh
// is written as OBJ, MTL and PNG; its vertices must lie on the scene's true
// surfaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "tavirel/mapping.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tests/replay/replay_run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/sequence.hpp"
#include "util/file_utils.hpp"

namespace {

using tavirel::mapping::MapperOutput;

// The finest cells are at most twice the minimum half cell side (0.05 m).
constexpr double kCellSide = 0.1;

// A short walk in the room: at rest for 2 s, then 1.6 s of walking, 320 x 240
// colour at 30 Hz with depth of 1.5 mm noise at 1 m and dropouts at grazing
// angles. The odometry tracks this walk throughout.
std::unique_ptr<sim::Sequence> roomWalk() {
    return sim::createSequence(replay_test::shortRoomWalk());
}

struct DenseRun {
    std::mutex mutex;
    std::vector<std::shared_ptr<const MapperOutput>> outputs;
    std::vector<std::size_t> faces;  // of each output's mesh, 0 without one
    int trackingOutputs = 0;
    int lostOutputs = 0;
    std::string errors;
    std::string thrown;
};

void play(const std::string& folder, const std::string& yaml, DenseRun& run) {
    tavirel::Vio::Builder vio =
        tavirel::Vio::builder().setConfigurationYAML(yaml).setMapperCallback(
            [&run](std::shared_ptr<const MapperOutput> o) {
                std::lock_guard<std::mutex> lock(run.mutex);
                run.faces.push_back(o->mesh != nullptr ? o->mesh->faceCount() : 0);
                run.outputs.push_back(std::move(o));
            });
    testing::internal::CaptureStderr();
    try {
        std::unique_ptr<tavirel::Replay> replay = tavirel::Replay::builder(folder, vio).build();
        replay->setOutputCallback([&run](std::shared_ptr<const tavirel::VioOutput> o) {
            std::lock_guard<std::mutex> lock(run.mutex);
            run.trackingOutputs += o->status == tavirel::TrackingStatus::TRACKING;
            run.lostOutputs += o->status == tavirel::TrackingStatus::LOST_TRACKING;
        });
        // At a quarter of the recorded rate, as a host streams a recording:
        // the worker meshes while SLAM runs, with room to spare on a loaded
        // machine, so that outputs find finished meshes.
        replay->setPlaybackSpeed(0.25);
        replay->runReplay();
        replay->close();
    } catch (const std::exception& e) {
        run.thrown = e.what();
    }
    run.errors = testing::internal::GetCapturedStderr();
}

Eigen::Matrix4d matrixOf(const tavirel::Matrix4x4& m) {
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            e(r, c) = m[r][c];
    return e;
}

// The true camera-to-world pose of the frame captured nearest to `time`.
Eigen::Matrix4d trueCameraPose(const sim::Sequence& sequence, double time) {
    int best = 0;
    for (int k = 1; k < sequence.frameCount(); ++k) {
        if (std::abs(sequence.captureTime(k) - time) < std::abs(sequence.captureTime(best) - time))
            best = k;
    }
    return sequence.frameTruth(best).cameras[0].worldFromCamera.matrix();
}

// Distance from p to the nearest face rectangle of the scene.
double distanceToScene(const std::vector<sim::SceneFace>& faces, const Eigen::Vector3d& p) {
    double best = std::numeric_limits<double>::infinity();
    for (const sim::SceneFace& f : faces) {
        const Eigen::Vector3d d = p - f.origin;
        const double u = std::clamp(d.dot(f.uAxis), 0.0, f.uLength);
        const double v = std::clamp(d.dot(f.vAxis), 0.0, f.vLength);
        best = std::min(best, (f.origin + u * f.uAxis + v * f.vAxis - p).norm());
    }
    return best;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

TEST(RgbdDenseReplay, TheMapperMeshGrowsAndLiesOnTheTrueSurfaces) {
    const auto sequence = roomWalk();
    test_support::TempDir dir;
    const std::string folder = dir.file("rgbd");
    sim::RecordingOptions options;
    options.rgbd = true;
    options.renderThreads = 2;
    options.depth.noiseAtOneMetre = 0.0015;
    options.depth.dropoutAngle = 80.0;
    options.depth.seed = 3;
    sim::writeRecording(*sequence, folder, options);

    const std::string meshPath = dir.file("mesh") + "/room.obj";
    // The colour and depth cameras of an RGB-D recording are the two cameras
    // of the input; the shut-down keeps every key frame so that the final
    // mesh covers the whole walk.
    const std::string yaml =
        "useStereo: true\nuseSlam: true\ndenseReconstruction: true\ndenseTexturing: true\n"
        "denseMaxAtlasSize: 2048\nshutdownRemovedKeyFrames: 0\ndenseMeshPath: \"" +
        meshPath + "\"\n";
    DenseRun run;
    play(folder, yaml, run);
    ASSERT_EQ(run.thrown, "");
    EXPECT_EQ(run.errors.find("Tavirel ERROR"), std::string::npos) << run.errors;
    EXPECT_GT(run.trackingOutputs, 30);
    EXPECT_EQ(run.lostOutputs, 0);

    // Meshes arrive while SLAM runs and grow with the map (how many updates
    // finish between two key frames depends on the machine; the final map's
    // mesh in the file is the last of them).
    ASSERT_GE(run.outputs.size(), 4u);
    const MapperOutput& last = *run.outputs.back();
    ASSERT_TRUE(last.finalMap);
    std::size_t firstMesh = 0, largest = 0;
    for (std::size_t i = 0; i + 1 < run.outputs.size(); ++i) {
        const std::size_t f = run.faces[i];
        if (f == 0)
            continue;
        if (firstMesh == 0)
            firstMesh = f;
        largest = std::max(largest, f);
    }
    ASSERT_GT(firstMesh, 0u) << "no mapper output before the final one carried a mesh";
    ASSERT_NE(last.mesh, nullptr);
    EXPECT_GE(last.mesh->faceCount(), firstMesh);

    // The final mesh written at shut-down: a textured OBJ with its material
    // and texture, every face with texture coordinates.
    const std::string stem = dir.file("mesh") + "/room";
    ASSERT_TRUE(util::fileExists(stem + ".obj"));
    EXPECT_TRUE(util::fileExists(stem + ".mtl"));
    EXPECT_TRUE(util::fileExists(stem + ".png"));
    std::ifstream obj(stem + ".obj");
    std::string line;
    std::getline(obj, line);
    EXPECT_EQ(line, "mtllib room.mtl");
    std::size_t faceLines = 0, texturedCorners = 0;
    std::vector<Eigen::Vector3d> vertices;
    std::vector<bool> used;
    while (std::getline(obj, line)) {
        if (line.rfind("v ", 0) == 0) {
            std::istringstream values(line.substr(2));
            Eigen::Vector3d v;
            values >> v.x() >> v.y() >> v.z();
            vertices.push_back(v);
            used.push_back(false);
        }
        if (line.rfind("f ", 0) != 0)
            continue;
        ++faceLines;
        texturedCorners += std::count(line.begin(), line.end(), '/') >= 3;
        std::istringstream corners(line.substr(2));
        for (std::string corner; corners >> corner;) {
            const std::size_t index = std::stoul(corner.substr(0, corner.find('/')));
            if (index >= 1 && index <= vertices.size())
                used[index - 1] = true;
        }
    }
    // The final output carries the mesh finished before the final map; the
    // file holds the final map's own, of all the key frames.
    EXPECT_GT(faceLines, largest);
    EXPECT_EQ(texturedCorners, faceLines);

    // The odometry's world is its own: the first key frame's pose against
    // its true pose places the mesh in the scene.
    const auto& keyFrames = last.map->keyFrames;
    ASSERT_GE(keyFrames.size(), 4u);
    const auto& first = keyFrames.begin()->second->frameSet->primaryFrame->cameraPose;
    const Eigen::Matrix4d toScene = trueCameraPose(*sequence, first.pose.time) *
                                    matrixOf(first.getCameraToWorldMatrix()).inverse();
    double worstKeyFrame = 0.0;
    for (const auto& entry : keyFrames) {
        const auto& pose = entry.second->frameSet->primaryFrame->cameraPose;
        const Eigen::Vector3d error =
            (toScene * matrixOf(pose.getCameraToWorldMatrix())).topRightCorner<3, 1>() -
            trueCameraPose(*sequence, pose.pose.time).topRightCorner<3, 1>();
        worstKeyFrame = std::max(worstKeyFrame, error.norm());
    }
    // Only the vertices of faces: those of faces the update dropped (no
    // texturing view, or the inward copy behind the surface) stay in the
    // vertex list unused.
    const std::vector<sim::SceneFace>& faces = sequence->geometry().faces();
    std::vector<double> distances;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (used[i])
            distances.push_back(
                distanceToScene(faces, (toScene * vertices[i].homogeneous()).head<3>()));
    }
    ASSERT_FALSE(distances.empty());
    double mean = 0.0;
    for (const double d : distances)
        mean += d / static_cast<double>(distances.size());
    const double p95 = percentile(distances, 0.95);
    const double worst = percentile(distances, 1.0);
    std::printf(
        "[ figures  ] %zu mapper outputs, mesh faces %zu first, %zu largest, %zu in the file; "
        "key-frame "
        "position error at most %.3f m; vertices to the true surfaces mean %.3f p95 %.3f max "
        "%.3f m\n",
        run.outputs.size(), firstMesh, largest, faceLines, worstKeyFrame, mean, p95, worst);
    // The zero crossing lies inside a finest cell along the sample band of
    // its points; the rim of the seen area, meshed from coarser cells of
    // fewer points, and the key-frame poses' centimetres add to it.
    EXPECT_LT(worstKeyFrame, 0.05);
    EXPECT_LT(mean, 0.5 * kCellSide);
    EXPECT_LT(p95, 2.0 * kCellSide);
    EXPECT_LT(worst, 4.0 * kCellSide);
}

}  // namespace
