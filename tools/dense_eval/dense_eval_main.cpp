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

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reconstruction/sync_reconstruction.hpp"
#include "tools/dense_eval/dense_key_frames.hpp"
#include "util/file_utils.hpp"

namespace {

struct Case {
    std::string name;
    denseEval::Scene scene;
    int poses;
    denseEval::Noise noise;
};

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

const Case* findCase(const std::vector<Case>& all, const std::string& name) {
    for (const Case& c : all) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

void writeCase(const Case& c, const std::vector<denseEval::View>& views,
               const denseEval::Intrinsics& k, double cell, const std::string& folder) {
    util::createDirectories(folder);
    nlohmann::json poses = nlohmann::json::array();
    for (std::size_t i = 0; i < views.size(); ++i) {
        char name[32];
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

int runScenes(const std::string& out, const std::string& only) {
    const denseEval::Intrinsics k;
    for (const Case& c : cases()) {
        if (!only.empty() && ("," + only + ",").find("," + c.name + ",") == std::string::npos)
            continue;
        const auto poses = denseEval::scenePoses(c.scene, c.poses);
        const auto seen = denseEval::seenSurface(c.scene, poses, k, 0.02, 0.5, 4.0);
        std::vector<denseEval::View> views;
        std::vector<tavirel::mapping::KeyFrame> keyFrames;
        for (std::size_t i = 0; i < poses.size(); ++i) {
            denseEval::Noise n = c.noise;
            n.seed = c.noise.seed + static_cast<std::uint32_t>(i);
            views.push_back(denseEval::renderView(c.scene, poses[i], k, n));
            keyFrames.push_back(
                denseEval::makeKeyFrame(static_cast<std::int64_t>(i + 1), views.back(), k));
        }
        double cell = 0.0;
        for (const bool planes : {true, false}) {
            odometry::ParametersSlam parameters;
            parameters.denseCornersFromPlanes = planes;
            auto update = reconstruction::SyncReconstruction::create(parameters);
            reconstruction::Mesh mesh;
            update->update(keyFrames, mesh);
            const auto& t = update->lastStageTimes();
            cell = t.finestSide;
            const auto f =
                denseEval::measureMesh(c.scene, denseEval::triangleMesh(mesh), seen, cell);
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
            std::fflush(stdout);
        }
        if (!out.empty())
            writeCase(c, views, k, cell, out + "/" + c.name);
    }
    return 0;
}

int runScore(const std::string& name, const std::string& path, double cell) {
    const std::vector<Case> all = cases();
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "scenes") {
        std::string out;
        std::string only;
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
    std::fprintf(stderr,
                 "usage: tavirel_dense_eval scenes [--out FOLDER] [--cases NAME,...]\n"
                 "       tavirel_dense_eval score CASE MESH CELL\n");
    return 2;
}
