// Dense reconstruction on the scenes of known geometry, for the benchmark
// script that sets a reference reconstruction beside ours.
//
//   tavirel_dense_eval scenes [--out FOLDER] [--cases NAME,...]
//       For every scene (sphere, box, room) clean and with 5 mm noise and 1 %
//       outliers: our mesh update with corners from cell planes and from
//       plane fits, its figures against the truth and its times. With --out,
//       each case's depth images (float32 z, metres), poses and intrinsics go
//       to FOLDER/<case>/ with case.json, for the reference.
//   tavirel_dense_eval score CASE MESH CELL
//       The figures of a mesh file (OBJ or ASCII PLY) against the case's
//       scene, with distances in cells of CELL metres.
//   tavirel_dense_eval recording FOLDER --out DIR [--every N] [--no-slam]
//       A simulated RGB-D recording (colour with aligned 16-bit depth and
//       truth_mesh.obj): SLAM through the replay gives the key frames of its
//       final map. Rows: those key frames with their own poses, with their
//       true poses, and every Nth frame (10) of the whole recording with true
//       poses. Each row's depth images, undistorted to the pinhole of the
//       colour camera, make our mesh (from the engine's depth-cloud sampling,
//       every 5th pixel) and go with the poses to DIR/<row>/ with case.json
//       and the seen true surface (seen.f64), for the reference.
//   tavirel_dense_eval score-recording ROW_FOLDER MESH
//       The figures of a mesh file against a recording row's truth.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <nlohmann/json.hpp>

#include "reconstruction/sync_reconstruction.hpp"
#include "replay/video/reader.hpp"
#include "tavirel/mapping.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tools/dense_eval/dense_key_frames.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace {

// One benchmark setting. `poses` is the number of camera poses requested for the scene, and
// `noise.seed` is the base from which runScenes derives a seed for each view.
struct Case {
    std::string name;
    denseEval::Scene scene;
    int poses;
    denseEval::Noise noise;
};

// Crosses three scenes with clean and noisy depth, giving six cases from `sphere-clean` to
// `room-noisy`. These names are what `--cases` and `score` match and what the output folders are
// called, so renaming one breaks the link to folders written earlier.
std::vector<Case> cases() {
    std::vector<Case> all;
    const struct {
        const char* name;
        denseEval::Scene (*scene)();
        int poses;
    } scenes[] = {{"sphere", denseEval::sphereScene, 40},
                  {"box", denseEval::boxOnPlaneScene, 40},
                  {"room", denseEval::roomScene, 60}};
    for (const auto& s : scenes) {
        for (const bool noisy : {false, true}) {
            Case c{std::string(s.name) + (noisy ? "-noisy" : "-clean"), s.scene(), s.poses, {}};
            if (noisy) {
                c.noise.depthSigma = 0.005;
                c.noise.outlierShare = 0.01;
            }
            all.push_back(c);
        }
    }
    return all;
}

// The pointer refers into `all`, so the caller must keep that vector alive and unchanged while
// using it. An unknown name gives nullptr.
const Case* findCase(const std::vector<Case>& all, const std::string& name) {
    for (const Case& c : all) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

// Depth goes out as bare floats in the machine's byte order, without a header, so a reader needs
// width and height from case.json to shape it. The transforms are written as four rows of four
// numbers.
void writeCase(const Case& c, const std::vector<denseEval::View>& views,
               const denseEval::Intrinsics& k, double cell, const std::string& folder) {
    util::createDirectories(folder);
    nlohmann::json poses = nlohmann::json::array();
    for (std::size_t i = 0; i < views.size(); ++i) {
        char name[32];
        // Zero padding makes the names sort in view order: view 7 becomes depth_007.f32.
        std::snprintf(name, sizeof(name), "depth_%03zu.f32", i);
        std::ofstream out(folder + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(views[i].depth.data()),
                  static_cast<std::streamsize>(views[i].depth.size() * sizeof(float)));
        nlohmann::json m = nlohmann::json::array();
        for (int r = 0; r < 4; ++r)
            m.push_back({views[i].cameraToWorld(r, 0), views[i].cameraToWorld(r, 1),
                         views[i].cameraToWorld(r, 2), views[i].cameraToWorld(r, 3)});
        poses.push_back({{"depth", name}, {"cameraToWorld", m}});
    }
    // The truncation and distance limits are the engine's default parameters, the same ones
    // runScenes reconstructs with, so that a reference can work under equal settings.
    const nlohmann::json document = {
        {"case", c.name},
        {"width", k.width},
        {"height", k.height},
        {"fx", k.fx},
        {"fy", k.fy},
        {"cx", k.cx},
        {"cy", k.cy},
        {"cell", cell},
        {"truncationCells", odometry::ParametersSlam().denseTruncationFactor},
        {"minimumDistance", odometry::ParametersSlam().denseMinPointDistance},
        {"maximumDistance", odometry::ParametersSlam().denseMaxPointDistance},
        {"views", poses}};
    std::ofstream(folder + "/case.json") << document.dump(1) << '\n';
}

// Renders each selected case once and reconstructs it twice from the same key frames, so the two
// printed rows differ by the corner method and not by their input. The views are written only
// after both runs, because case.json needs the cell size that a run determines.
int runScenes(const std::string& out, const std::string& only) {
    const denseEval::Intrinsics k;
    for (const Case& c : cases()) {
        // Commas around both strings make only whole names match. With `box-clean,room-noisy` the
        // search for `,box-clean,` succeeds, while a bare `box` selects nothing.
        if (!only.empty() && ("," + only + ",").find("," + c.name + ",") == std::string::npos)
            continue;
        const auto poses = denseEval::scenePoses(c.scene, c.poses);
        // runScore calls this with the same arguments. They have to stay equal, or our figures and
        // those of a scored mesh would refer to different surface samples.
        const auto seen = denseEval::seenSurface(c.scene, poses, k, 0.02, 0.5, 4.0);
        std::vector<denseEval::View> views;
        std::vector<tavirel::mapping::KeyFrame> keyFrames;
        for (std::size_t i = 0; i < poses.size(); ++i) {
            denseEval::Noise n = c.noise;
            // Each view gets its own seed, so the same noise pattern is not repeated in every
            // image: view 3 uses the base seed plus 3.
            n.seed = c.noise.seed + static_cast<std::uint32_t>(i);
            views.push_back(denseEval::renderView(c.scene, poses[i], k, n));
            keyFrames.push_back(
                denseEval::makeKeyFrame(static_cast<std::int64_t>(i + 1), views.back(), k));
        }
        // Declared outside the loop because writeCase needs it afterwards. It ends up holding the
        // cell of the second run, the one with corners from fits.
        double cell = 0.0;
        for (const bool planes : {true, false}) {
            odometry::ParametersSlam parameters;
            parameters.denseCornersFromPlanes = planes;
            // A new reconstruction for each variant keeps state and timings of the first from
            // leaking into the second.
            auto update = reconstruction::SyncReconstruction::create(parameters);
            reconstruction::Mesh mesh;
            update->update(keyFrames, mesh);
            const auto& t = update->lastStageTimes();
            cell = t.finestSide;
            const auto f =
                denseEval::measureMesh(c.scene, denseEval::triangleMesh(mesh), seen, cell);
            // Stage times are scaled by 1e3 for display in milliseconds. The time per key frame is
            // the total divided by the number of key frames, and `faces` adds the view and
            // assembly stages.
            std::printf(
                "%s\n    %.1f ms per key frame, final mesh %.1f ms (points %.1f, cells "
                "%.1f, integration %.1f, extraction %.1f, smoothing %.1f, attributes "
                "%.1f, faces %.1f), %zu points\n",
                denseEval::formatFigures(
                    c.name + (planes ? " ours, corners from planes" : " ours, corners from fits"),
                    f)
                    .c_str(),
                1e3 * t.total / keyFrames.size(), 1e3 * t.total, 1e3 * t.points, 1e3 * t.cells,
                1e3 * t.integration, 1e3 * t.extraction, 1e3 * t.smoothing, 1e3 * t.attributes,
                1e3 * (t.views + t.assembly), t.surfacePoints);
            // Flushing shows each row as soon as it is ready, even when the output goes to a pipe
            // or a file.
            std::fflush(stdout);
        }
        if (!out.empty())
            writeCase(c, views, k, cell, out + "/" + c.name);
    }
    return 0;
}

// Rebuilds the scene, the poses and the seen surface from the case name alone, so no exported
// folder is needed. `cell` is the unit for the distances, so it should be the value in the case's
// case.json when the figures are set beside ours.
int runScore(const std::string& name, const std::string& path, double cell) {
    const std::vector<Case> all = cases();
    // `c` points into `all`, which is why the list is held in a local variable and not passed as a
    // temporary.
    const Case* c = findCase(all, name);
    denseEval::TriangleMesh mesh;
    if (c == nullptr || !denseEval::readMesh(path, mesh)) {
        std::fprintf(stderr, "unknown case %s or unreadable mesh %s\n", name.c_str(), path.c_str());
        return 2;
    }
    const denseEval::Intrinsics k;
    const auto poses = denseEval::scenePoses(c->scene, c->poses);
    const auto seen = denseEval::seenSurface(c->scene, poses, k, 0.02, 0.5, 4.0);
    const auto f = denseEval::measureMesh(c->scene, mesh, seen, cell);
    std::printf("%s\n", denseEval::formatFigures(name, f).c_str());
    return 0;
}

using denseEval::CloudRecord;
using denseEval::formatFigures;
using denseEval::Intrinsics;
using denseEval::measureMesh;
using denseEval::pinholeCamera;
using denseEval::PlainFrameSet;
using denseEval::readMesh;
using denseEval::SurfaceSample;
using denseEval::TriangleMesh;
using denseEval::triangleMesh;
using denseEval::TruthMesh;

// The colour camera of a recording: pinhole intrinsics and the radial
// coefficients k1 k2 k3 of the simulator's pinhole model.
struct RecordingCamera {
    Intrinsics intrinsics;
    double k1 = 0.0, k2 = 0.0, k3 = 0.0;
    // Takes IMU coordinates to camera coordinates. readFrames uses its inverse to turn IMU poses
    // into camera poses.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
};

// `time` is the time in data.jsonl, and the pose is filled in once all ground truth has been read.
// Other code refers to a frame by its index in the vector from readFrames, which is also its
// position in the depth video.
struct RecordedFrame {
    double time = 0.0;
    Eigen::Matrix4d trueCameraToWorld = Eigen::Matrix4d::Identity();
};

// Expects an array of at least four rows with at least four numbers each. at() throws on a shorter
// one instead of leaving elements unset.
Eigen::Matrix4d matrixOf(const nlohmann::json& rows) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m(r, c) = rows.at(r).at(c).get<double>();
    return m;
}

// Reads the first camera of calibration.json. A missing size, focal length, principal point or
// transform throws, whereas the distortion coefficients are optional.
RecordingCamera readCamera(const std::string& folder) {
    std::ifstream in(folder + "/calibration.json");
    const nlohmann::json camera = nlohmann::json::parse(in).at("cameras").at(0);
    RecordingCamera c;
    c.intrinsics.width = camera.at("imageWidth").get<int>();
    c.intrinsics.height = camera.at("imageHeight").get<int>();
    c.intrinsics.fx = camera.at("focalLengthX").get<double>();
    c.intrinsics.fy = camera.at("focalLengthY").get<double>();
    c.intrinsics.cx = camera.at("principalPointX").get<double>();
    c.intrinsics.cy = camera.at("principalPointY").get<double>();
    const std::vector<double> k = camera.value("distortionCoefficients", std::vector<double>());
    // Only a list of exactly three values is taken over. Otherwise the coefficients stay 0, which
    // makes the distortion factor in undistortedDepth equal to 1.
    if (k.size() == 3) {
        c.k1 = k[0];
        c.k2 = k[1];
        c.k3 = k[2];
    }
    c.imuToCamera = matrixOf(camera.at("imuToCamera"));
    return c;
}

// The recorded frames in order, with the true camera pose at each.
std::vector<RecordedFrame> readFrames(const std::string& folder, const RecordingCamera& camera) {
    std::ifstream in(folder + "/data.jsonl");
    std::vector<RecordedFrame> frames;
    // Keyed by time so that the poses are sorted and can be searched with lower_bound, whatever
    // order the lines come in.
    std::map<double, Eigen::Matrix4d> truth;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("frames")) {
            // The identity is a placeholder: the ground truth for this time may stand on a later
            // line, so poses are assigned after the loop.
            frames.push_back({j.at("time").get<double>(), Eigen::Matrix4d::Identity()});
        } else if (j.contains("groundTruth")) {
            const auto& p = j["groundTruth"]["position"];
            const auto& q = j["groundTruth"]["orientation"];
            Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
            imuToWorld.topLeftCorner<3, 3>() =
                Eigen::Quaterniond(q["w"].get<double>(), q["x"].get<double>(), q["y"].get<double>(),
                                   q["z"].get<double>())
                    .normalized()
                    .toRotationMatrix();
            imuToWorld.topRightCorner<3, 1>() =
                Eigen::Vector3d(p["x"].get<double>(), p["y"].get<double>(), p["z"].get<double>());
            // The truth describes the IMU. Going from camera to IMU by the inverse and then from
            // IMU to world gives the camera's pose.
            truth[j.at("time").get<double>()] = imuToWorld * camera.imuToCamera.inverse();
        }
    }
    for (RecordedFrame& f : frames) {
        // Picks the first truth at or after the frame, without interpolating. The small tolerance
        // lets a truth stamped a rounding error before the frame still count as the same moment
        // instead of being passed over for the next one. Frames after the last truth take the last
        // one.
        auto it = truth.lower_bound(f.time - 1e-6);
        if (it == truth.end())
            it = std::prev(truth.end());
        f.trueCameraToWorld = it->second;
    }
    return frames;
}

// Compares against every frame, so the times need not be sorted. The strict comparison keeps the
// earlier frame on a tie: with times 0, 1 and 2, a query of 1.5 gives index 1.
std::size_t nearestFrame(const std::vector<RecordedFrame>& frames, double time) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (std::abs(frames[i].time - time) < std::abs(frames[best].time - time))
            best = i;
    }
    return best;
}

// A key frame of SLAM's final map: its recorded frame and its own pose.
struct SlamKeyFrame {
    // `frame` is an index into the recorded frames. The pose is in the odometry's own world, which
    // runRecording later places in the scene.
    std::size_t frame = 0;
    Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
};

// SLAM through the replay, on links to the recording's files in a folder of
// its own (the recording's configuration treats it as mono; the colour and
// depth cameras are the input's two cameras for RGB-D).
std::vector<SlamKeyFrame> slamKeyFrames(const std::string& folder, const std::string& scratch,
                                        const std::vector<RecordedFrame>& frames,
                                        double& replaySeconds) {
    // create_symlink throws when a link already exists, so `scratch` has to be a folder without
    // these names.
    std::filesystem::create_directories(scratch);
    // The link targets must be absolute, since a relative target would be resolved from the
    // scratch folder. vio_config.yaml is not linked because its text is passed to the builder
    // below.
    for (const char* name : {"data.jsonl", "calibration.json", "data.mkv", "data2.mkv"})
        std::filesystem::create_symlink(std::filesystem::absolute(folder + "/" + name),
                                        scratch + "/" + name);
    std::string yaml;
    {
        std::ifstream in(folder + "/vio_config.yaml");
        // rfind with position 0 tests whether the line starts with the key. Dropping that line
        // keeps `useStereo` from appearing twice once the tool's own value is appended.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("useStereo:", 0) != 0)
                yaml += line + "\n";
    }
    yaml += "useStereo: true\nuseSlam: true\nshutdownRemovedKeyFrames: 0\n";
    std::mutex mutex;
    std::shared_ptr<const tavirel::mapping::MapperOutput> last;
    tavirel::Vio::Builder vio =
        tavirel::Vio::builder().setConfigurationYAML(yaml).setMapperCallback(
            [&](std::shared_ptr<const tavirel::mapping::MapperOutput> o) {
                std::lock_guard<std::mutex> lock(mutex);
                last = std::move(o);
            });
    // The measured time covers building, running and closing the replay.
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<tavirel::Replay> replay = tavirel::Replay::builder(scratch, vio).build();
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();
    // The code below reads `last` without taking the mutex, so the replay has to be closed first.
    replay->close();
    replaySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<SlamKeyFrame> keyFrames;
    // A run that delivered no map gives an empty list, which runRecording reports as zero key
    // frames and adds no SLAM rows for.
    if (last == nullptr || last->map == nullptr)
        return keyFrames;
    for (const auto& entry : last->map->keyFrames) {
        const auto& pose = entry.second->frameSet->primaryFrame->cameraPose;
        const tavirel::Matrix4x4 m = pose.getCameraToWorldMatrix();
        SlamKeyFrame k;
        // The recorded frame is found by time, which links the key frame to its depth image and
        // its true pose.
        k.frame = nearestFrame(frames, pose.pose.time);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                k.cameraToWorld(r, c) = m[r][c];
        keyFrames.push_back(k);
    }
    return keyFrames;
}

// Depth z in metres on the undistorted pinhole grid of the colour camera,
// sampled at the nearest distorted pixel; 0 where there is none.
std::vector<float> undistortedDepth(const cv::Mat& depth, double scale, const RecordingCamera& c) {
    // Works backwards from the output: for each pixel of the ideal pinhole image it computes where
    // the lens put that ray and copies the depth found there. Going this way leaves no holes in
    // the result. The nearest pixel is taken because blending depths across an edge would invent
    // points between two surfaces.
    const Intrinsics& k = c.intrinsics;
    std::vector<float> out(static_cast<std::size_t>(k.width) * k.height, 0.0f);
    for (int v = 0; v < k.height; ++v) {
        for (int u = 0; u < k.width; ++u) {
            const double x = (u - k.cx) / k.fx, y = (v - k.cy) / k.fy;
            const double r2 = x * x + y * y;
            // The nested form equals 1 + k1 r2 + k2 r2² + k3 r2³. With fx = 500, cx = 320, u = 570
            // and v = cy, x is 0.5 and r2 is 0.25; k1 = 0.1 alone gives f = 1.025, so the sample
            // comes from column round(250 · 1.025 + 320) = 576.
            const double f = 1.0 + r2 * (c.k1 + r2 * (c.k2 + r2 * c.k3));
            const int su = static_cast<int>(std::lround(k.fx * x * f + k.cx));
            const int sv = static_cast<int>(std::lround(k.fy * y * f + k.cy));
            // The distorted position can fall outside the image near the borders. Such pixels keep
            // the 0 they were initialised with, which later code treats as no depth.
            if (su < 0 || sv < 0 || su >= depth.cols || sv >= depth.rows)
                continue;
            // The image must hold 16-bit values, as at<> reinterprets the memory without
            // converting. With the scale 0.001 a stored 1500 becomes 1.5 m.
            out[static_cast<std::size_t>(v) * k.width + u] =
                static_cast<float>(depth.at<std::uint16_t>(sv, su) * scale);
        }
    }
    return out;
}

// The engine's depth cloud of a depth image: every 5th pixel in both
// directions, camera frame, no normals or colours.
constexpr int kCloudStride = 5;

// The camera-frame point of pixel (u, v), false without depth.
bool depthPoint(const std::vector<float>& depth, const Intrinsics& k, int u, int v,
                Eigen::Vector3f& p) {
    // The bounds test lets depthKeyFrame ask for neighbours of border pixels without checks of its
    // own.
    if (u < 0 || v < 0 || u >= k.width || v >= k.height)
        return false;
    const float z = depth[static_cast<std::size_t>(v) * k.width + u];
    // Inverts the pinhole projection: a pixel 100 columns right of cx with fx = 500 and z = 2 lies
    // at x = 0.4. `p` is written even when the depth is 0, so it may be used only after a true
    // result.
    p = {static_cast<float>((u - k.cx) / k.fx) * z, static_cast<float>((v - k.cy) / k.fy) * z, z};
    return z > 0.0f;
}

// With `normals`, each point's normal from its four neighbouring pixels
// (as the engine's depth clouds with point-cloud normals switched on),
// turned towards the camera; points without them are left out.
tavirel::mapping::KeyFrame depthKeyFrame(std::int64_t id, const std::vector<float>& depth,
                                         const Eigen::Matrix4d& cameraToWorld, const Intrinsics& k,
                                         bool normals) {
    // Packs one depth image into the key frame form that the reconstruction takes, holding a pose,
    // a pinhole camera and a point cloud in camera coordinates. The image is expected to be
    // undistorted already, as the camera is built from the intrinsics alone.
    auto frame = std::make_shared<tavirel::mapping::Frame>();
    tavirel::Matrix4x4 m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[r][c] = cameraToWorld(r, c);
    frame->cameraPose.pose = tavirel::Pose::fromMatrix(0.0, m);
    frame->cameraPose.camera = pinholeCamera(k);
    auto frameSet = std::make_shared<PlainFrameSet>();
    frameSet->primaryFrame = frame;
    auto cloud = std::make_shared<CloudRecord>();
    for (int v = 0; v < k.height; v += kCloudStride) {
        for (int u = 0; u < k.width; u += kCloudStride) {
            Eigen::Vector3f p;
            if (!depthPoint(depth, k, u, v, p))
                continue;
            // Without normals a point needs only its own depth, so this path keeps more points
            // than the other one.
            if (!normals) {
                cloud->positions.push_back(p);
                continue;
            }
            Eigen::Vector3f left, right, up, down;
            // Neighbours are one pixel away, not one stride, which keeps the tangents local. Row 0
            // and column 0 have no upper or left neighbour, so their points are dropped when
            // normals are wanted.
            if (!depthPoint(depth, k, u - 1, v, left) || !depthPoint(depth, k, u + 1, v, right) ||
                !depthPoint(depth, k, u, v - 1, up) || !depthPoint(depth, k, u, v + 1, down))
                continue;
            // Across a depth edge the neighbours are no surface.
            if ((right - left).norm() > 0.1f || (down - up).norm() > 0.1f)
                continue;
            // The differences run along the surface in the image's two directions, so their cross
            // product is perpendicular to it.
            Eigen::Vector3f n = (right - left).cross(down - up);
            // Written as a negation so that a NaN length is rejected along with zero. Both would
            // spoil the division in normalize().
            if (!(n.norm() > 0.0f))
                continue;
            n.normalize();
            // The camera is at the origin, so p points away from it. A normal with a positive dot
            // product faces away as well and is flipped.
            if (n.dot(p) > 0.0f)
                n = -n;
            // Both vectors are extended together, after the last test that can skip a point, so
            // index i means the same point in each.
            cloud->positions.push_back(p);
            cloud->normals.push_back(n);
        }
    }
    tavirel::mapping::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.frameSet = frameSet;
    keyFrame.pointCloud = cloud;
    return keyFrame;
}

// The true surface samples some key frame sees: in its image, within the
// distance limits of its centre, and at the depth its image holds there
// (not hidden, not a dropout).
std::vector<SurfaceSample> seenByDepth(const TruthMesh& truth,
                                       const std::vector<const std::vector<float>*>& depths,
                                       const std::vector<Eigen::Matrix4d>& trueCameraToWorld,
                                       const Intrinsics& k, double minimum, double maximum) {
    // Selects the part of the truth that a mesh can fairly be measured against. Samples are
    // projected into the images by the true poses, and `depths` and `trueCameraToWorld` must run
    // in parallel.
    std::vector<SurfaceSample> seen;
    std::vector<Eigen::Matrix4d> worldToCamera;
    // Inverted once here because every transform is reused for many surface samples.
    for (const Eigen::Matrix4d& m : trueCameraToWorld)
        worldToCamera.push_back(m.inverse());
    for (const SurfaceSample& s : truth.sampleSurface(0.02)) {
        for (std::size_t i = 0; i < depths.size(); ++i) {
            const Eigen::Vector3d c = (worldToCamera[i] * s.point.homogeneous()).head<3>();
            const double distance = c.norm();
            // The limits apply to the straight-line distance from the camera centre, not to z.
            // Points behind the camera must leave here, since the projection below divides by z.
            if (c.z() <= 0.0 || distance < minimum || distance > maximum)
                continue;
            const int u = static_cast<int>(std::lround(k.fx * c.x() / c.z() + k.cx));
            const int v = static_cast<int>(std::lround(k.fy * c.y() / c.z() + k.cy));
            if (u < 0 || v < 0 || u >= k.width || v >= k.height)
                continue;
            const float z = (*depths[i])[static_cast<std::size_t>(v) * k.width + u];
            // The tolerance grows with depth: at 2 m it is 0.03 + 0.02 = 0.05 m. A hidden sample
            // lies deeper than the recorded surface by more than this and fails, as does a pixel
            // with depth 0.
            if (z > 0.0f && std::abs(z - c.z()) < 0.03 + 0.01 * c.z()) {
                seen.push_back(s);
                // One view is enough, and stopping here keeps a sample from being listed once per
                // view.
                break;
            }
        }
    }
    return seen;
}

// Each sample takes six doubles, 48 bytes, in the machine's byte order: the point, then the
// normal. readSeen depends on exactly this layout.
void writeSeen(const std::vector<SurfaceSample>& seen, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    for (const SurfaceSample& s : seen) {
        const double values[6] = {s.point.x(),  s.point.y(),  s.point.z(),
                                  s.normal.x(), s.normal.y(), s.normal.z()};
        out.write(reinterpret_cast<const char*>(values), sizeof(values));
    }
}

std::vector<SurfaceSample> readSeen(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<SurfaceSample> seen;
    double values[6];
    // The loop ends at the first read that does not fill all six values, so an incomplete record
    // at the end is not added.
    while (in.read(reinterpret_cast<char*>(values), sizeof(values)))
        seen.push_back({{values[0], values[1], values[2]}, {values[3], values[4], values[5]}});
    return seen;
}

// A mesh that reads well but has no faces is refused too, because there would be no surface to
// measure against.
TriangleMesh readTruth(const std::string& path) {
    TriangleMesh truth;
    if (!readMesh(path, truth) || truth.faces.empty())
        util::throwError("no true surfaces in %s", path.c_str());
    return truth;
}

// `frames` and `poses` run in parallel: poses[i] is the pose given to the reconstruction for
// recorded frame frames[i], and it may differ from the true one.
struct RecordingRow {
    std::string name;
    std::vector<std::size_t> frames;
    std::vector<Eigen::Matrix4d> poses;  // camera to scene world
    // Also our mesh of clouds with normals (the reference's inputs are the
    // same either way).
    bool withNormals = false;
};

// Reconstructs and measures one row, then exports its inputs if a folder is given. The mesh is
// built from the row's poses but the seen surface from the true ones, so pose errors show up in
// the figures instead of shifting what is measured. `depth` must hold an image for each frame of
// the row.
void runRecordingRow(const RecordingRow& row,
                     const std::map<std::size_t, std::vector<float>>& depth,
                     const std::vector<RecordedFrame>& frames, const RecordingCamera& camera,
                     const TruthMesh& truth, const std::string& truthPath, const std::string& out) {
    const Intrinsics& k = camera.intrinsics;
    const odometry::ParametersSlam parameters;
    std::vector<tavirel::mapping::KeyFrame> keyFrames;
    std::vector<const std::vector<float>*> images;
    std::vector<Eigen::Matrix4d> truePoses;
    for (std::size_t i = 0; i < row.frames.size(); ++i) {
        // The reference and the pointers kept in `images` stay valid because the map is const here
        // and outlives the call.
        const std::vector<float>& image = depth.at(row.frames[i]);
        keyFrames.push_back(
            depthKeyFrame(static_cast<std::int64_t>(i + 1), image, row.poses[i], k, false));
        images.push_back(&image);
        truePoses.push_back(frames[row.frames[i]].trueCameraToWorld);
    }
    const auto seen = seenByDepth(truth, images, truePoses, k, parameters.denseMinPointDistance,
                                  parameters.denseMaxPointDistance);
    double cell = 0.0;
    // The plain clouds come first, and a row without `withNormals` stops after them. The second
    // pass replaces the key frames in place from the same images and poses.
    for (const bool normals : {false, true}) {
        if (normals && !row.withNormals)
            break;
        if (normals) {
            for (std::size_t i = 0; i < keyFrames.size(); ++i)
                keyFrames[i] = depthKeyFrame(static_cast<std::int64_t>(i + 1), *images[i],
                                             row.poses[i], k, true);
        }
        auto update = reconstruction::SyncReconstruction::create(parameters);
        reconstruction::Mesh mesh;
        update->update(keyFrames, mesh);
        const auto& t = update->lastStageTimes();
        // The exported cell is that of the plain run, while each printed row is measured with the
        // cell of its own run.
        if (!normals)
            cell = t.finestSide;
        const auto f = measureMesh(truth, triangleMesh(mesh), seen, t.finestSide);
        std::printf(
            "%s\n    %zu key frames, %.1f ms per key frame, final mesh %.1f ms (points %.1f, "
            "cells %.1f, integration %.1f, extraction %.1f, smoothing %.1f, attributes %.1f, "
            "faces %.1f), %zu points\n",
            formatFigures(row.name + (normals ? " ours, clouds with normals" : " ours"), f).c_str(),
            keyFrames.size(), 1e3 * t.total / keyFrames.size(), 1e3 * t.total, 1e3 * t.points,
            1e3 * t.cells, 1e3 * t.integration, 1e3 * t.extraction, 1e3 * t.smoothing,
            1e3 * t.attributes, 1e3 * (t.views + t.assembly), t.surfacePoints);
        std::fflush(stdout);
    }
    // Without an output folder the row is only measured and printed.
    if (out.empty())
        return;
    const std::string folder = out + "/" + row.name;
    util::createDirectories(folder);
    nlohmann::json views = nlohmann::json::array();
    for (std::size_t i = 0; i < row.frames.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "depth_%03zu.f32", i);
        std::ofstream file(folder + "/" + name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(images[i]->data()),
                   static_cast<std::streamsize>(images[i]->size() * sizeof(float)));
        nlohmann::json m = nlohmann::json::array();
        for (int r = 0; r < 4; ++r)
            m.push_back(
                {row.poses[i](r, 0), row.poses[i](r, 1), row.poses[i](r, 2), row.poses[i](r, 3)});
        views.push_back({{"depth", name}, {"cameraToWorld", m}});
    }
    // The truth's path is made absolute so that score-recording finds it from another working
    // directory.
    const nlohmann::json document = {{"case", row.name},
                                     {"width", k.width},
                                     {"height", k.height},
                                     {"fx", k.fx},
                                     {"fy", k.fy},
                                     {"cx", k.cx},
                                     {"cy", k.cy},
                                     {"cell", cell},
                                     {"truncationCells", parameters.denseTruncationFactor},
                                     {"minimumDistance", parameters.denseMinPointDistance},
                                     {"maximumDistance", parameters.denseMaxPointDistance},
                                     {"truth", std::filesystem::absolute(truthPath).string()},
                                     {"views", views}};
    std::ofstream(folder + "/case.json") << document.dump(1) << '\n';
    // Storing the samples lets score-recording measure a reference against the very same surface
    // without the true poses or a second projection.
    writeSeen(seen, folder + "/seen.f64");
}

// Collects the rows first, then decodes the depth images they need, and only then reconstructs.
// This order lets all rows share a single pass over the video, at the price of holding the needed
// images in memory together.
int runRecording(const std::string& folder, const std::string& out, int every, bool slam) {
    const RecordingCamera camera = readCamera(folder);
    const std::vector<RecordedFrame> frames = readFrames(folder, camera);
    const std::string truthPath = folder + "/truth_mesh.obj";
    const TruthMesh truth(readTruth(truthPath), 0.1);

    std::vector<RecordingRow> rows;
    if (slam) {
        // mkdtemp replaces the Xs in place, so this has to be a writable array and not a pointer
        // to a literal.
        char scratch[] = "/tmp/tavirel_dense_eval_XXXXXX";
        if (mkdtemp(scratch) == nullptr)
            util::throwError("no scratch folder");
        double seconds = 0.0;
        const std::vector<SlamKeyFrame> keyFrames =
            slamKeyFrames(folder, std::string(scratch) + "/recording", frames, seconds);
        // remove_all deletes the symbolic links themselves and does not follow them, so the
        // recording stays intact.
        std::filesystem::remove_all(scratch);
        std::printf("SLAM through the replay: %zu key frames in %.1f s", keyFrames.size(), seconds);
        if (!keyFrames.empty()) {
            std::printf(", from %.2f s to %.2f s of the recording\n",
                        frames[keyFrames.front().frame].time, frames[keyFrames.back().frame].time);
            // The odometry's world placed in the scene by the first key frame.
            const Eigen::Matrix4d toScene = frames[keyFrames.front().frame].trueCameraToWorld *
                                            keyFrames.front().cameraToWorld.inverse();
            // Both rows use the same frames and differ only in their poses, so the gap between
            // their figures shows what the pose errors cost.
            RecordingRow own{"rgbd-key-frame-poses", {}, {}};
            RecordingRow same{"rgbd-true-poses-same-key-frames", {}, {}};
            double worst = 0.0;
            for (const SlamKeyFrame& k : keyFrames) {
                own.frames.push_back(k.frame);
                own.poses.push_back(toScene * k.cameraToWorld);
                same.frames.push_back(k.frame);
                same.poses.push_back(frames[k.frame].trueCameraToWorld);
                // Compares camera positions and ignores rotation. The first key frame contributes
                // about 0, because it was used to align the two worlds.
                worst = std::max(worst, (own.poses.back().topRightCorner<3, 1>() -
                                         same.poses.back().topRightCorner<3, 1>())
                                            .norm());
            }
            std::printf("    key-frame position error at most %.3f m\n", worst);
            rows.push_back(own);
            rows.push_back(same);
        } else {
            std::printf("\n");
        }
    }
    // The only row with `withNormals` set. It does not depend on SLAM, so it is also there with
    // `--no-slam` or when no key frames came out.
    RecordingRow all{"rgbd-true-poses-every-" + std::to_string(every), {}, {}, true};
    // `every` must be at least 1 or the loop would not advance, and main ensures that.
    for (std::size_t i = 0; i < frames.size(); i += static_cast<std::size_t>(every)) {
        all.frames.push_back(i);
        all.poses.push_back(frames[i].trueCameraToWorld);
    }
    rows.push_back(all);

    // The depth images the rows need, decoded in one pass.
    std::map<std::size_t, std::vector<float>> depth;
    // Indexing creates an empty entry that marks the frame as needed. Frames shared by several
    // rows collapse into one entry and are converted once.
    for (const RecordingRow& row : rows)
        for (const std::size_t f : row.frames)
            depth[f];
    replay::VideoInputConfig input;
    input.path = folder + "/data2.mkv";
    auto reader = replay::Reader::create(input);
    cv::Mat image;
    // The video is read in sequence, so frames no row needs are still decoded to keep f in step
    // with the frame index, but they skip the conversion.
    for (std::size_t f = 0; f < frames.size() && reader->read(image); ++f) {
        auto it = depth.find(f);
        if (it != depth.end())
            it->second = undistortedDepth(image, 0.001, camera);
    }
    for (const RecordingRow& row : rows)
        runRecordingRow(row, depth, frames, camera, truth, truthPath, out);
    return 0;
}

// Scores against the files runRecordingRow left in the row's folder, so that run must have had
// `--out`. Cell, truth and seen samples all come from there, which makes the figures comparable
// with our own row.
int runScoreRecording(const std::string& folder, const std::string& path) {
    std::ifstream in(folder + "/case.json");
    const nlohmann::json c = nlohmann::json::parse(in);
    const double cell = c.at("cell").get<double>();
    // The second argument matches the one in runRecording and should be changed in both places
    // together.
    const TruthMesh truth(readTruth(c.at("truth").get<std::string>()), 0.1);
    TriangleMesh mesh;
    if (!readMesh(path, mesh)) {
        std::fprintf(stderr, "unreadable mesh %s\n", path.c_str());
        return 2;
    }
    const auto f = measureMesh(truth, mesh, readSeen(folder + "/seen.f64"), cell);
    std::printf("%s\n", formatFigures(c.at("case").get<std::string>(), f).c_str());
    return 0;
}
}  // namespace

// Picks the mode by its first word and argument count. A call that fits no mode falls through to
// the usage text and exit code 2.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "scenes") {
        std::string out;
        std::string only;
        // Options here come as name and value, hence the step of 2 and the test that a value
        // follows.
        for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
            if (args[i] == "--out")
                out = args[i + 1];
            else if (args[i] == "--cases")
                only = args[i + 1];
        }
        return runScenes(out, only);
    }
    if (args.size() == 4 && args[0] == "score")
        return runScore(args[1], args[2], std::stod(args[3]));
    if (args.size() >= 2 && args[0] == "recording") {
        std::string out;
        int every = 10;
        bool slam = true;
        // `--no-slam` has no value, so this loop moves by one, and the options with a value
        // consume it through ++i.
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--out" && i + 1 < args.size())
                out = args[++i];
            else if (args[i] == "--every" && i + 1 < args.size())
                every = std::max(1, std::stoi(args[++i]));
            else if (args[i] == "--no-slam")
                slam = false;
        }
        return runRecording(args[1], out, every, slam);
    }
    if (args.size() == 3 && args[0] == "score-recording")
        return runScoreRecording(args[1], args[2]);
    std::fprintf(stderr,
                 "usage: tavirel_dense_eval scenes [--out FOLDER] [--cases NAME,...]\n"
                 "       tavirel_dense_eval score CASE MESH CELL\n"
                 "       tavirel_dense_eval recording FOLDER --out DIR [--every N] [--no-slam]\n"
                 "       tavirel_dense_eval score-recording ROW_FOLDER MESH\n");
    return 2;
}
