/*
 * Turns one configuration into a simulated sensor run and answers queries about its frames.
 * Creation checks the settings and makes the trajectory, the IMU samples along it, a flat scene,
 * the landmarks on that scene and the exposure and drop plans. After that a frame is known by its
 * index: the index gives the capture time, the time gives the pose, and pose and seeds give
 * features, boards and images, so frames can be asked for in any order. Only the textured scene
 * and the renderers are made later, when an image is first wanted.
 */
#include "tools/sim/sequence.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "tools/sim/random.hpp"
#include "util/error.hpp"

namespace sim {

namespace {

class SequenceImpl : public Sequence {
public:
    // Members are initialised in the order they are declared, so trajectoryPtr has to stay above
    // samples, which are simulated along it. A once_flag can be neither copied nor moved, so
    // rendererOnce gets its full size here and must not grow later.
    explicit SequenceImpl(const SequenceConfig& c)
        : configuration(c),
          trajectoryPtr(createTrajectory(c.trajectory)),
          samples(simulateImu(*trajectoryPtr, c.imu)),
          geometryScene(createScene(flatCopy(c.scene))),
          renderers(c.cameras.size()),
          rendererOnce(c.cameras.size()) {
        if (!(c.frameRate > 0.0))
            util::throwError("frame rate must be positive, got %g", c.frameRate);
        // addOutliers divides by the track length, so zero is refused even when no outlier tracks
        // are asked for.
        if (c.features.outlierTracks < 0 || c.features.outlierTrackLength < 1) {
            util::throwError("outlier tracks need a non-negative count and a positive length");
        }
        // Counts frames up to and including the end of the trajectory. With 4 s, a first frame at
        // 0.02 s and 15 Hz, 3.98 * 15 = 59.7 floors to 59, and frame 0 makes it 60. The 1e-9 keeps
        // a frame that falls exactly on the end when the product rounds to just below a whole
        // number.
        frames = c.firstFrameTime <= c.trajectory.duration
                     ? static_cast<int>(std::floor(
                           (c.trajectory.duration - c.firstFrameTime) * c.frameRate + 1e-9)) +
                           1
                     : 0;
        landmarkList =
            sampleLandmarks(*geometryScene, c.features.landmarkCount, deriveSeed(c.seed, 41));
        schedule = ExposureSchedule(c.effects.autoExposure, c.trajectory.duration, c.effects.seed);
        drops = sim::droppedFrames(c.effects.drops, frames, c.effects.seed);
        for (const BoardConfig& board : c.scene.boards)
            boardPatterns.emplace_back(board);
    }

    const SequenceConfig& config() const override { return configuration; }
    const Trajectory& trajectory() const override { return *trajectoryPtr; }
    const std::vector<ImuSample>& imuSamples() const override { return samples; }
    const std::vector<Landmark>& landmarks() const override { return landmarkList; }
    int frameCount() const override { return frames; }

    // Computed from the index rather than by adding up frame periods, so rounding errors do not
    // build up over a long sequence.
    double captureTime(int frame) const override {
        checkFrame(frame);
        return configuration.firstFrameTime + frame / configuration.frameRate;
    }

    FrameTruth frameTruth(int frame) const override {
        FrameTruth truth;
        truth.index = frame;
        truth.captureTime = captureTime(frame);
        truth.timestamp = truth.captureTime + configuration.timeOffset;
        truth.imu = trajectoryPtr->evaluate(truth.captureTime);
        for (std::size_t c = 0; c < configuration.cameras.size(); ++c) {
            const CameraConfig& camera = configuration.cameras[c];
            CameraFrameTruth cameraTruth;
            cameraTruth.worldFromCamera = truth.imu.worldFromImu() * camera.imuToCamera.inverse();
            // A fresh generator for each frame and camera keeps the noise independent of which
            // frames were asked for before.
            Random noise(
                deriveSeed(configuration.seed, 1000003ull * static_cast<std::uint64_t>(frame) + c));
            for (const LandmarkObservation& o :
                 observeLandmarks(*geometryScene, landmarkList, camera, *trajectoryPtr,
                                  truth.captureTime, configuration.features.border)) {
                // The ray tests of geometryScene pass through boards, so a landmark returned by
                // observeLandmarks can still be behind one.
                if (!boardPatterns.empty() &&
                    boardHides(boardPatterns, cameraTruth.worldFromCamera.translation(),
                               landmarkList[o.id].position))
                    continue;
                FeatureObservation f;
                f.id = o.id;
                f.pixel = o.pixel;
                f.depth = o.depth;
                f.measured = o.pixel;
                if (configuration.features.pixelNoiseStd > 0.0) {
                    f.measured += configuration.features.pixelNoiseStd *
                                  Eigen::Vector2d(noise.normal(), noise.normal());
                }
                cameraTruth.features.push_back(f);
            }
            // Outliers follow the true features and draw from their own seeds, so turning them on
            // leaves the feature noise unchanged.
            addOutliers(frame, static_cast<int>(c), cameraTruth.features);
            cameraTruth.boards =
                observeBoards(*geometryScene, boardPatterns, camera, *trajectoryPtr,
                              truth.captureTime, configuration.boardCornerBorder);
            truth.cameras.push_back(std::move(cameraTruth));
        }
        return truth;
    }

    RenderOptions renderOptions(int frame, int camera) const override {
        // Called for its range check alone: a bad camera index throws before the effects are
        // worked out.
        cameraAt(camera);
        return frameRenderOptions(configuration.effects, schedule, configuration.render, frame,
                                  camera, captureTime(frame));
    }

    RenderedImage render(int frame, int camera) const override {
        return render(frame, camera, renderOptions(frame, camera));
    }

    const std::vector<int>& droppedFrames() const override { return drops; }

    // A binary search, so drops has to stay in ascending order. The index is not range-checked,
    // unlike in captureTime.
    bool isDropped(int frame) const override {
        return std::binary_search(drops.begin(), drops.end(), frame);
    }

    const ExposureSchedule& exposureSchedule() const override { return schedule; }

    RenderedImage render(int frame, int camera, const RenderOptions& options) const override {
        return rendererFor(camera).render(*trajectoryPtr, captureTime(frame), options);
    }

    // Goes from the pixel to a point in the world and from there into the other camera. Depth runs
    // along the camera's z axis, not along the ray, hence the division: ray (0.25, 0, 0.5) with
    // depth 2 gives the point (1, 0, 2). Occlusion is not tested, so true does not mean the point
    // is visible there.
    bool transferPixel(int fromFrame, int fromCamera, const Eigen::Vector2d& pixel, double depth,
                       int toFrame, int toCamera, Eigen::Vector2d& result) const override {
        const CameraConfig& a = cameraAt(fromCamera);
        const CameraConfig& b = cameraAt(toCamera);
        Eigen::Vector3d ray;
        if (!a.model.unproject(pixel, ray))
            return false;
        const Eigen::Vector3d world =
            worldFromCamera(*trajectoryPtr, a, captureTime(fromFrame)) * (ray * (depth / ray.z()));
        const Eigen::Vector3d inB =
            worldFromCamera(*trajectoryPtr, b, captureTime(toFrame)).inverse() * world;
        return b.model.project(inB, result) && b.model.isInside(result);
    }

    const Scene& geometry() const override { return *geometryScene; }

private:
    // With flatTextures set, createScene loads no photographs, so creating a sequence and reading
    // its feature truth need no image files.
    static SceneConfig flatCopy(SceneConfig scene) {
        scene.flatTextures = true;
        scene.spots.clear();
        return scene;
    }

    void checkFrame(int frame) const {
        if (frame < 0 || frame >= frames)
            util::throwError("frame %d outside 0..%d", frame, frames - 1);
    }

    const CameraConfig& cameraAt(int camera) const {
        if (camera < 0 || camera >= static_cast<int>(configuration.cameras.size())) {
            util::throwError("camera %d outside 0..%zu", camera, configuration.cameras.size() - 1);
        }
        return configuration.cameras[camera];
    }

    // The textured scene is made once for all cameras and has to exist before the camera's
    // renderer, which is created from it. Concurrent callers wait in call_once until the object is
    // ready; if building it throws, the flag stays unset and the next call tries again.
    const Renderer& rendererFor(int camera) const {
        const CameraConfig& config = cameraAt(camera);
        std::call_once(sceneOnce, [&] {
            SceneConfig scene = configuration.scene;
            if (configuration.renderLandmarkSpots) {
                for (const Landmark& l : landmarkList)
                    scene.spots.push_back(l.position);
            }
            texturedScene = createScene(scene);
        });
        std::call_once(rendererOnce[camera],
                       [&] { renderers[camera] = createRenderer(*texturedScene, config); });
        return *renderers[camera];
    }

    // Outlier track slot j of a camera lives for trackLength frames, starting at
    // frames staggered by slot; each life is one track with its own id, start
    // pixel and drift, drawn from a seed of (camera, slot, life) alone, so any
    // frame can be produced without history.
    void addOutliers(int frame, int camera, std::vector<FeatureObservation>& features) const {
        const FeatureConfig& fc = configuration.features;
        const CameraModel& m = configuration.cameras[camera].model;
        const int cameras = static_cast<int>(configuration.cameras.size());
        for (int slot = 0; slot < fc.outlierTracks; ++slot) {
            // Spreads the starts of the slots over one track length. With 4 slots of 12 frames,
            // slot 1 has shift 3: at frame 10, life = 13 / 12 = 1 and start = 12 - 3 = 9, so its
            // second track is one drift step old.
            const int shift = (slot * fc.outlierTrackLength) / std::max(fc.outlierTracks, 1);
            const int life = (frame + shift) / fc.outlierTrackLength;
            const int start = life * fc.outlierTrackLength - shift;
            Random random(
                deriveSeed(configuration.seed ^ 0x5bd1e995ull,
                           (static_cast<std::uint64_t>(life) * cameras + camera) * 4096ull + slot));
            const Eigen::Vector2d origin(random.uniform(fc.border, m.width - 1 - fc.border),
                                         random.uniform(fc.border, m.height - 1 - fc.border));
            const Eigen::Vector2d drift(random.uniform(-3.0, 3.0), random.uniform(-3.0, 3.0));
            FeatureObservation f;
            // Life, camera and slot are packed like digits, which keeps ids of different tracks
            // apart. With 2 cameras and 4 slots, life 1 of slot 1 in camera 1 gets 1000000 + 3 * 4
            // + 1 = 1000013.
            f.id = kOutlierIdBase + (life * cameras + camera) * fc.outlierTracks + slot;
            f.pixel = origin + drift * (frame - start);
            f.measured = f.pixel;
            f.outlier = true;
            // A track that has drifted past the border is left out, so a frame can hold fewer
            // outliers than outlierTracks.
            if (m.isInside(f.pixel, fc.border))
                features.push_back(f);
        }
    }

    SequenceConfig configuration;
    std::unique_ptr<Trajectory> trajectoryPtr;
    std::vector<ImuSample> samples;
    std::unique_ptr<Scene> geometryScene;
    std::vector<Landmark> landmarkList;
    int frames = 0;
    ExposureSchedule schedule;
    std::vector<int> drops;
    std::vector<BoardPattern> boardPatterns;

    // Filled by rendererFor from const methods, hence mutable. The renderers are declared after
    // the scene they are made from, so they are destroyed before it.
    mutable std::once_flag sceneOnce;
    mutable std::unique_ptr<Scene> texturedScene;
    mutable std::vector<std::unique_ptr<Renderer>> renderers;
    mutable std::vector<std::once_flag> rendererOnce;
};

}  // namespace

std::unique_ptr<Sequence> createSequence(const SequenceConfig& config) {
    return std::make_unique<SequenceImpl>(config);
}

// The one seed goes to the trajectory, the IMU, the scene and the feature noise, so equal
// arguments describe the same sequence.
SequenceConfig fixtureConfig(TrajectoryKind kind, RigKind rig, CameraModelKind model,
                             std::uint64_t seed) {
    SequenceConfig c;
    c.trajectory.kind = kind;
    c.trajectory.duration = 4.0;
    c.trajectory.stationaryPeriods = {{0.0, 1.0}};
    c.trajectory.rampTime = 0.5;
    c.trajectory.seed = seed;
    c.imu.rate = 200.0;
    c.imu.seed = seed;
    const CameraModel camera = defaultCameraModel(model, 160, 120);
    c.cameras = rig == RigKind::Stereo ? stereoRig(camera) : monoRig(camera);
    c.frameRate = 15.0;
    c.features.landmarkCount = 600;
    c.scene.seed = seed;
    c.seed = seed;
    return c;
}

// With the default first frame at 0.02 s, a duration of 60 s gives floor(59.98 * 30) + 1 = 1800
// frames.
SequenceConfig benchmarkConfig(TrajectoryKind kind, double duration, CameraModelKind model,
                               std::uint64_t seed) {
    SequenceConfig c;
    c.trajectory.kind = kind;
    c.trajectory.duration = duration;
    c.trajectory.stationaryPeriods = standardStationaryPeriods(duration, 2.0);
    c.trajectory.seed = seed;
    c.imu.rate = 500.0;
    c.imu.seed = seed;
    c.cameras = stereoRig(defaultCameraModel(model, 640, 480));
    c.frameRate = 30.0;
    c.features.landmarkCount = 4000;
    c.scene.seed = seed;
    c.seed = seed;
    return c;
}

}  // namespace sim
