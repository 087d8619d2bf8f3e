// The mesh update on scenes of known geometry, ray-cast into key frames with
// depth clouds, normals and colours: the mesh against the true surface.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "reconstruction/sync_reconstruction.hpp"
#include "tools/dense_eval/dense_key_frames.hpp"

namespace {

using denseEval::Scene;

struct SceneCase {
    Scene (*scene)();
    int poses;
};

struct NoiseCase {
    const char* name;
    double sigma;
    double outliers;
};

// Clean and noisy depth (5 mm along the ray, 1 % of the pixels at a random
// depth) of a sphere, a box on a floor and a room with a column. The closed
// scenes, seen from every side, must give a surface within a quarter cell of
// the truth that covers what the cameras saw, without non-manifold edges.
// The room keeps a few small holes of a few faces each, on the column just
// above the floor and in the ceiling next to the column, so its boundary
// edges are bounded by a share of the faces rather than zero.
TEST(SceneReconstruction, MeshesLieOnTheTrueSurfaces) {
    const SceneCase scenes[] = {
        {denseEval::sphereScene, 40}, {denseEval::boxOnPlaneScene, 40}, {denseEval::roomScene, 60}};
    const NoiseCase noises[] = {{"clean", 0.0, 0.0}, {"5 mm noise, 1 % outliers", 0.005, 0.01}};
    const denseEval::Intrinsics intrinsics;
    for (const SceneCase& sc : scenes) {
        const Scene scene = sc.scene();
        const auto poses = denseEval::scenePoses(scene, sc.poses);
        const auto seen = denseEval::seenSurface(scene, poses, intrinsics, 0.02, 0.5, 4.0);
        for (const NoiseCase& nc : noises) {
            const std::string label = scene.name + ", " + nc.name;
            SCOPED_TRACE(label);
            denseEval::Noise noise;
            noise.depthSigma = nc.sigma;
            noise.outlierShare = nc.outliers;
            const auto keyFrames = denseEval::sceneKeyFrames(scene, poses, intrinsics, noise);
            const odometry::ParametersSlam parameters;
            auto update = reconstruction::SyncReconstruction::create(parameters);
            reconstruction::Mesh mesh;
            testing::internal::CaptureStderr();
            update->update(keyFrames, mesh);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            ASSERT_FALSE(mesh.faces.empty());
            const auto& stats = update->lastStageTimes();
            const auto f = denseEval::measureMesh(scene, denseEval::triangleMesh(mesh), seen,
                                                  stats.finestSide);
            std::printf("[ figures  ] %s\n", denseEval::formatFigures(label, f).c_str());
            EXPECT_EQ(f.zeroAreaFaces, 0u);
            EXPECT_LT(f.reversedFaces, 0.005);
            if (!scene.closed || nc.sigma > 0.0)
                continue;
            EXPECT_LT(f.meanCells, 0.25);
            EXPECT_GE(f.completeness, 0.98);
            EXPECT_EQ(f.nonManifoldEdges, 0u);
            if (scene.name == "sphere")
                EXPECT_EQ(f.boundaryEdges, 0u);
            else
                EXPECT_LT(static_cast<double>(f.boundaryEdges), 0.005 * f.faces);
        }
    }
}

}  // namespace
