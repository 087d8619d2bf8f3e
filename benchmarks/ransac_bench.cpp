// The track RANSAC on simulated rigs: a report of how well each model finds
// injected outliers (precision and recall of status 4, and whether the same
// seed gives the same statuses), and the time of one group verification.
//
//   build/benchmarks/ransac_bench --benchmark_filter=Report   the report
//   build/benchmarks/ransac_bench --benchmark_filter=Group    microseconds per group
//
// Scene, landmarks, trajectory and stereo rig come from the simulator (a
// room with boxes, a hand-held walking loop, two forward cameras 7.5 cm
// apart, 640×480 pinhole with mild distortion). Consecutive frame sets are
// 1/30 s apart; every observation gets 0.1 or 0.3 px of Gaussian noise; 10 % of the
// tracks become outliers in their current first observation: half of them
// local jumps of 8 to 80 px (off the epipolar line by at least 4 px), half
// random mismatches anywhere in the image.

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "parameters/parameters.hpp"
#include "tests/tracker/ransac_rig.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/landmarks.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/trajectory.hpp"
#include "tracker/consensus/ransac_pipeline.hpp"

namespace {

using test_support::RansacRig;

// Two fixed poses as a trajectory: the reference before t = 0.5, the current after.
class TwoPoses : public sim::Trajectory {
public:
    TwoPoses(const sim::TrajectorySample& reference, const sim::TrajectorySample& current)
        : reference(reference), current(current) {}
    sim::TrajectorySample evaluate(double time) const override {
        // The comparison is strict, so t = 0.5 already yields the current pose. framePair samples
        // at 0.0 and 1.0, one on each side.
        return time < 0.5 ? reference : current;
    }
    double duration() const override { return 1.0; }
    bool isStationary(double) const override { return false; }

private:
    sim::TrajectorySample reference, current;
};

// Simulated surroundings shared by all benchmarks here. rig and cameras run in parallel: entry c
// of each describes the same physical camera, once for the simulator and once for the tracker.
struct World {
    std::unique_ptr<sim::Scene> scene;
    std::vector<sim::Landmark> landmarks;
    std::unique_ptr<sim::Trajectory> walk;
    std::vector<sim::CameraConfig> rig;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
};

const World& world() {
    // Built on the first call and then kept for the whole run, so later frame pairs pay nothing
    // for it. It is const, and sampling uses a fixed seed, so every model is measured against the
    // same landmarks.
    static const World w = [] {
        World w;
        sim::SceneConfig scene;
        scene.flatTextures = true;
        w.scene = sim::createScene(scene);
        w.landmarks = sim::sampleLandmarks(*w.scene, 12000, 5);
        sim::TrajectoryConfig trajectory;
        // Has to cover the latest pose asked for: evaluate reaches 2.0 + 0.9 * 29 = 28.1 s, plus
        // 1/30 s for the current frame.
        trajectory.duration = 30.0;
        w.walk = sim::createTrajectory(trajectory);
        w.rig = sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 640, 480));
        // The tracker cameras take over the simulator's intrinsics and distortion, so both sides
        // describe the same projection.
        for (const sim::CameraConfig& c : w.rig) {
            tracker::CameraDefinition d;
            d.focalLengthX = c.model.fx;
            d.focalLengthY = c.model.fy;
            d.principalPointX = c.model.cx;
            d.principalPointY = c.model.cy;
            d.model = tracker::kPinholeCameraModel;
            d.distortionCoefficients = c.model.coefficients;
            w.cameras.push_back(tracker::buildCamera(d, c.model.width, c.model.height));
        }
        return w;
    }();
    return w;
}

// kWalking takes both poses from the walk as they are. kPureTurn keeps the walk's rotation but
// removes the translation of camera 0.
enum class Motion { kWalking, kPureTurn };

// Settings of one frame pair. noise has to be positive, because it is the standard deviation of a
// normal distribution. maxTracks limits the tracks before outliers are drawn, so outliers are part
// of that number.
struct PairOptions {
    double time = 2.0;
    Motion motion = Motion::kWalking;
    bool stereo = false;  // tracks seen by both cameras (else camera 0 only)
    int maxTracks = 100000;
    double outlierShare = 0.1;
    float noise = 0.3f;  // pixels, standard deviation
    std::uint32_t seed = 1;
};

// One reference/current pair of frame sets with its tracks.
RansacRig framePair(const PairOptions& options) {
    const World& w = world();
    const sim::TrajectorySample reference = w.walk->evaluate(options.time);
    sim::TrajectorySample current = w.walk->evaluate(options.time + 1.0 / 30.0);
    if (options.motion == Motion::kPureTurn) {
        // Turn about the centre of camera 0.
        const Eigen::Vector3d centre = w.rig[0].imuToCamera.inverse().translation();
        // The camera centre in the world is position + orientation * centre; this solves for the
        // position that keeps it fixed. With centre (0.1, 0, 0), the reference at the origin
        // unrotated and a current turn of 90 degrees about z, the position becomes (0.1, -0.1, 0).
        // Adding the turned offset (0, 0.1, 0) gives (0.1, 0, 0) again, so camera 0 sees rotation
        // without parallax.
        current.position =
            reference.position + (reference.orientation * centre) - (current.orientation * centre);
    }
    const TwoPoses poses(reference, current);

    RansacRig rig;
    // Both cameras are added in rig order, even for single-camera pairs, so the indices 0 and 1
    // given to addTrack below match them.
    for (std::size_t c = 0; c < w.rig.size(); ++c)
        rig.addCamera(w.cameras[c], w.rig[c].imuToCamera.matrix());
    rig.setMotion(reference.worldFromImu().matrix(), current.worldFromImu().matrix());

    // Landmarks every needed camera sees, unoccluded, at both times.
    std::vector<int> seen(w.landmarks.size(), 0);
    // Single-camera pairs test visibility in camera 0 only, which leaves them more landmarks to
    // choose from.
    const int cameras = options.stereo ? 2 : 1;
    for (int c = 0; c < cameras; ++c) {
        // TwoPoses answers 0.0 with the reference pose and 1.0 with the current one.
        for (double time : {0.0, 1.0}) {
            for (const sim::LandmarkObservation& o :
                 sim::observeLandmarks(*w.scene, w.landmarks, w.rig[c], poses, time, 2.0))
                ++seen[static_cast<std::size_t>(o.id)];
        }
    }
    for (std::size_t i = 0; i < w.landmarks.size(); ++i) {
        // A landmark must be counted once per camera and time: 2 sightings for one camera, 4 for
        // stereo. One seen in three of the four stereo views is dropped. Landmarks are taken in
        // index order until maxTracks is reached, so a smaller limit gives a prefix of the larger
        // set.
        if (seen[i] == 2 * cameras &&
            static_cast<int>(rig.referenceTracks.size()) < options.maxTracks)
            rig.addTrack(w.landmarks[i].position, 0, options.stereo ? 1 : -1);
    }

    // This one engine drives the noise, the choice of outliers and their displacement. The order
    // of draws is thus part of the result: an extra draw anywhere changes everything after it for
    // the same seed.
    std::mt19937 engine(options.seed);
    std::normal_distribution<float> noise(0.0f, options.noise);
    // Reference and current points get independent noise, so the error between the two frames is
    // larger than that of either one.
    for (std::vector<tracker::Feature>* tracks : {&rig.referenceTracks, &rig.currentTracks}) {
        for (tracker::Feature& f : *tracks) {
            for (int s = 0; s < cameras; ++s) {
                f.point[s].x += noise(engine);
                f.point[s].y += noise(engine);
            }
        }
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 0; i < rig.currentTracks.size(); ++i) {
        // Each track is drawn on its own, so the share holds on average and not exactly for each
        // pair. With 0.1, a draw of 0.07 makes an outlier and 0.35 leaves the track alone.
        if (unit(engine) >= options.outlierShare)
            continue;
        // A second draw splits the outliers evenly on average. The magnitude given to corrupt is 8
        // + 32u, so u = 0.25 gives 16.
        if (unit(engine) < 0.5)
            rig.corrupt(i, 8.0 + 32.0 * unit(engine), &engine);
        else
            rig.scramble(i, engine);
    }
    return rig;
}

// One configuration under test. motion and stereo shape the frame pairs, configure adjusts default
// tracker parameters, and hints decides whether the rig's hints reach the pipeline. configure is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct Model {
    const char* name;
    Motion motion;
    bool stereo;
    void (*configure)(odometry::ParametersTracker&);
    bool hints;
};

// Shared by the single-camera rows that force one kind of model, so each of them only has to set
// what differs.
void pairModelsOff(odometry::ParametersTracker& p) {
    p.useAbsolutePoseRansac = false;
    p.usePosePrediction = false;
}

// The position in this list is the first argument of BM_Group, so reordering rows changes what a
// given benchmark argument means. The report and groupArguments walk the list itself and pick up
// new rows without further edits.
const std::vector<Model>& models() {
    static const std::vector<Model> all = {
        {"rotation (pure turn)", Motion::kPureTurn, false,
         [](odometry::ParametersTracker& p) {
             pairModelsOff(p);
             p.rotationDominanceRatio = 0.0;  // rotation without two-view
         },
         false},
        {"two-view, own five-point", Motion::kWalking, false,
         [](odometry::ParametersTracker& p) {
             pairModelsOff(p);
             p.rotationDominanceRatio = 1.0;   // never dominant
             p.rotationPreferenceRatio = 1e9;  // never preferred
         },
         false},
        {"two-view, OpenCV", Motion::kWalking, false,
         [](odometry::ParametersTracker& p) {
             pairModelsOff(p);
             p.rotationDominanceRatio = 1.0;
             p.rotationPreferenceRatio = 1e9;
             // The only difference from the previous row, so a gap between the two comes from the
             // estimator alone.
             p.useKitTwoViewEstimator = false;
         },
         false},
        {"absolute pose (stereo)", Motion::kWalking, true,
         [](odometry::ParametersTracker& p) { p.useAbsolutePoseRansac = true; }, false},
        {"upright two-point (stereo)", Motion::kWalking, true,
         [](odometry::ParametersTracker& p) {
             // This row goes with hints = true below, the one entry that passes the rig's hints
             // on.
             p.useAbsolutePoseRansac = false;
             p.usePosePrediction = true;
         },
         true},
        {"default choice, one camera", Motion::kWalking, false, [](odometry::ParametersTracker&) {},
         false},
    };
    return all;
}

// The verdicts are written into rig.currentTracks, so a caller that runs the same rig again has to
// restore them first.
void run(tracker::RansacPipeline& pipeline, RansacRig& rig, bool hints) {
    pipeline.run(rig.referenceTracks, rig.currentTracks, rig.referenceToCurrent,
                 rig.referenceFrames, rig.currentFrames, rig.pairs, hints ? &rig.hints : nullptr);
}

// hits are tracks both rejected and truly outliers, so they never exceed either count. With 100
// outliers, 95 rejected and 90 hits, precision is 90 / 95 = 0.947 and recall 90 / 100 = 0.9.
struct Counts {
    long tracks = 0, outliers = 0, rejected = 0, hits = 0;
    bool same = true;  // a second pipeline with the same seed gave the same statuses
};

Counts evaluate(const Model& m, float noise) {
    odometry::Parameters parameters;
    m.configure(parameters.tracker);
    auto pipeline = tracker::RansacPipeline::create(parameters);
    // Both pipelines live through all 30 pairs and receive the same inputs in the same order.
    // State carried between runs should thus match too, and any difference in status counts as a
    // failure to reproduce.
    auto twin = tracker::RansacPipeline::create(parameters);
    Counts counts;
    for (int k = 0; k < 30; ++k) {
        PairOptions options;
        options.time = 2.0 + 0.9 * k;
        options.motion = m.motion;
        options.stereo = m.stereo;
        options.noise = noise;
        // Seeds depend only on k, so rows with the same motion and camera count are judged on the
        // same frame pairs, and the two noise levels scale the same underlying draws.
        options.seed = 100 + static_cast<std::uint32_t>(k);
        RansacRig rig = framePair(options);
        const std::vector<tracker::Feature> original = rig.currentTracks;
        run(*twin, rig, m.hints);
        const std::vector<tracker::Feature> twinResult = rig.currentTracks;
        // Undoes the twin's verdicts so that the second pipeline starts from the same tracks.
        rig.currentTracks = original;
        run(*pipeline, rig, m.hints);
        for (std::size_t i = 0; i < rig.currentTracks.size(); ++i) {
            // Only the first camera's status is checked, since that is the observation the
            // injected outliers disturb. The comparison with the twin covers the statuses of all
            // cameras.
            const bool marked = rig.currentTracks[i].status[0] == tracker::kStatusRansacOutlier;
            counts.same = counts.same && rig.currentTracks[i].status == twinResult[i].status;
            ++counts.tracks;
            counts.outliers += rig.outlier[i];
            counts.rejected += marked;
            counts.hits += marked && rig.outlier[i];
        }
    }
    return counts;
}

// The output is the printed table; the time reported covers building the pairs and running both
// pipelines. It is registered with a single iteration so that the table is printed once per run.
void BM_Report(benchmark::State& state) {
    for (auto _ : state) {
        std::printf(
            "\nOutlier rejection of the track RANSAC: 30 frame pairs per row, 10 %% outliers.\n"
            "precision = rejected outliers / rejected tracks, recall = rejected outliers / "
            "outliers\n%-28s %6s %8s %9s %9s %10s %8s  %s\n",
            "model", "noise", "tracks", "outliers", "rejected", "precision", "recall", "same seed");
        for (float noise : {0.1f, 0.3f}) {
            for (const Model& m : models()) {
                const Counts c = evaluate(m, noise);
                // A ratio with a zero denominator is printed as 0, so a model that rejects nothing
                // shows precision 0.000.
                std::printf("%-28s %4.1fpx %8ld %9ld %9ld %10.3f %8.3f  %s\n", m.name, noise,
                            c.tracks, c.outliers, c.rejected,
                            c.rejected ? static_cast<double>(c.hits) / c.rejected : 0.0,
                            c.outliers ? static_cast<double>(c.hits) / c.outliers : 0.0,
                            c.same ? "identical" : "DIFFERENT");
            }
        }
        std::printf("\n");
    }
}
BENCHMARK(BM_Report)->Iterations(1)->Unit(benchmark::kSecond);

// One group of n candidates, verified again and again (statuses restored
// before each run, inside the timing).
void BM_Group(benchmark::State& state) {
    const Model& m = models()[static_cast<std::size_t>(state.range(0))];
    const int n = static_cast<int>(state.range(1));
    PairOptions options;
    options.time = 7.3;
    options.motion = m.motion;
    options.stereo = m.stereo;
    options.maxTracks = n;
    RansacRig rig = framePair(options);
    // framePair stops at n tracks but may find fewer. Such a group is reported as an error instead
    // of being timed under a size it does not have.
    if (static_cast<int>(rig.currentTracks.size()) < n) {
        state.SkipWithError("too few visible landmarks");
        return;
    }
    odometry::Parameters parameters;
    m.configure(parameters.tracker);
    auto pipeline = tracker::RansacPipeline::create(parameters);
    const std::vector<tracker::Feature> pristine = rig.currentTracks;
    for (auto _ : state) {
        // Copies back only the statuses, which costs less inside the timed loop than copying whole
        // features.
        for (std::size_t i = 0; i < pristine.size(); ++i)
            rig.currentTracks[i].status = pristine[i].status;
        run(*pipeline, rig, m.hints);
        benchmark::DoNotOptimize(rig.currentTracks.data());
    }
    state.SetLabel(m.name);
}

// Registers every model with every group size: six models times three sizes make 18 runs. This
// happens during static initialisation, which works because models() builds its list on first use.
void groupArguments(benchmark::internal::Benchmark* b) {
    for (int model = 0; model < static_cast<int>(models().size()); ++model) {
        for (int n : {20, 100, 400})
            b->Args({model, n});
    }
}
BENCHMARK(BM_Group)->Apply(groupArguments)->Unit(benchmark::kMicrosecond);

}  // namespace
