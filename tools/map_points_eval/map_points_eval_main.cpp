/*
 * tavirel_map_points_eval: the SLAM side's map points on the rendered
 * benchmark sequences.
 *
 *   build/tools/map_points_eval/tavirel_map_points_eval --render-cache DIR [--only A,B]
 *
 * Each sequence's frames are read from the render cache (rendered first when
 * missing, on two threads), run through the whole filter odometry with the
 * image tracker, and every key frame the odometry hands to SLAM goes to a
 * scripted SLAM runner that builds a map with the map-point components: the
 * VIO map-point creator on the key frame's tracks, then the map-point creator
 * (ORB key points, stereo or temporal triangulation, the VIO matcher and, on
 * stereo, the deduplication against the local map). Key frames are posed
 * where the odometry put them. A second map made the same way without the
 * deduplication step gives the "before" figures.
 *
 * The truth of a map point is the scene surface hit by the ray of its first
 * key point, from the true camera pose of its first key frame (the simulator
 * frame with the key frame's time stamp: frame numbers skip dropped frames):
 * the error is the distance between the point and that surface point in that
 * camera's coordinates (so it does not include the odometry's pose error for
 * stereo points); its signed part along the ray shows a bias. Figures are
 * given for all points, for those made from key points (stereo or temporal
 * triangulation) and for those of the odometry's tracks. Two map points are
 * duplicates of one landmark when their true surface points lie within the
 * cluster radius of each other; those with different first key frames were
 * made again by a later key frame, the others are key points of one image at
 * one place.
 */

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map.hpp"
#include "slam/map_points/map_point_creator.hpp"
#include "slam/map_points/triangulator.hpp"
#include "slam/map_points/vio_map_point_creator.hpp"
#include "slam/map_points/vio_map_point_matcher.hpp"
#include "tests/support/scripted_slam.hpp"
#include "tools/sim/sequence.hpp"
#include "tools/sim_tracks/simulated_run.hpp"
#include "tools/tool_arguments.hpp"
#include "tools/trajectory_bench/benchmark_sequences.hpp"
#include "tools/trajectory_bench/render_cache.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"

namespace {

const char* const kUsage =
    "usage: tavirel_map_points_eval [options]\n"
    "Map points of the SLAM side on the rendered benchmark sequences, against the scene.\n"
    "  --render-cache DIR  lossless renderings (rendered when missing) (build/bench-render-cache)\n"
    "  --only A,B          sequences (stereo-walk,mono-walk)\n"
    "  --seconds S         only the first S seconds\n"
    "  --vio-match PX      slam.vioMatchMaxPixelDistance (3)\n"
    "  --merge             new stereo points that duplicate old ones take them over\n"
    "  --descriptor-ratio R  slam.maxDescriptorDistanceRatio (the configuration's)\n";

constexpr double kOutlierShare = 0.05;  // relative error of a geometric outlier
constexpr double kNearDepth = 3.0;      // metres: the stereo accuracy target's range

struct Options {
    std::string renderCache = "build/bench-render-cache";
    std::vector<std::string> only{"stereo-walk", "mono-walk"};
    double seconds = -1.0;
    float vioMatch = 3.0f;
    bool merge = false;
    float descriptorRatio = -1.0f;  // negative: the configuration's
};

// One map built from the key frames, by one set of components.
struct Side {
    std::unique_ptr<slam::Map> map = slam::createMap();
    int counter = 1;
    std::unique_ptr<slam::VioMapPointCreator> vio;
    std::unique_ptr<slam::MapPointCreator> creator;
    // Without deduplication (stereo only): the creator's stereo steps by hand.
    std::unique_ptr<slam::Descriptors> descriptors;
    std::unique_ptr<slam::Descriptors::Detector> detector;
    std::unique_ptr<slam::Triangulator> triangulator;
    std::unique_ptr<slam::VioMapPointMatcher> matcher;
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
    std::vector<slam::TrackerFeatureRef> refs;
    std::vector<double> seconds;  // map-point creation per key frame
    std::vector<int> newPoints;
    // The ids the VIO map-point creator handed out (from the tracks), as
    // ranges [first, end).
    std::vector<std::pair<int, int>> trackIds;
    bool fromTracks(int id) const {
        for (const auto& r : trackIds)
            if (id >= r.first && id < r.second)
                return true;
        return false;
    }
};

class MapBuilder {
public:
    MapBuilder(const odometry::Parameters& parameters, bool stereo, bool merge)
        : parameters(parameters), stereo(stereo), merge(merge) {}

    void add(const slam::Slam::Input& input) {
        const tracker::FrameSet& frameSet = *input.frameSet;
        frameSet.getTrackerFrames(frames);
        if (frames.empty() || frames[0] == nullptr || input.poseTrail.empty())
            return;
        if (keyFrameFrames.empty())
            start(frameSet);
        const int id = static_cast<int>(keyFrameFrames.size()) + 1;
        keyFrameFrames[id] = input.frameNumber;
        keyFrameTimes[id] = frameSet.time;
        const Eigen::Matrix4d cameraToWorld = input.poseTrail[0].cameraPose.inverse();
        const util::SE3 pose =
            util::SE3::compose(util::SE3::fromMatrix(cameraToWorld),
                               util::SE3::fromMatrix(frames[0]->getImuToCamera()));
        constFrames.assign(frames.begin(), frames.end());
        for (Side* side : {&after, &before}) {
            if (!side->vio)
                continue;
            slam::KeyFrame& keyFrame = side->map->addKeyFrame(id);
            keyFrame.pose = pose;
            keyFrame.frameNumber = input.frameNumber;
            keyFrame.time = frameSet.time;
            if (id > 1)
                side->map->setPreviousKeyFrame(id, id - 1);
            const int before0 = side->counter;
            const auto t0 = std::chrono::steady_clock::now();
            slam::VioFeatures features;
            features.tracks = &input.trackerOutput.tracks;
            features.descriptors = &input.trackerOutput.observations;
            side->vio->create(*side->map, keyFrame, side->trackToMapPoint, side->mapPointToTrack,
                              side->refs, constFrames, features);
            side->trackIds.emplace_back(before0, side->counter);
            const int previous = id - 1;
            const util::SE3 relative =
                id > 1 ? util::SE3::compose(util::SE3::inverse(keyFrame.pose),
                                            side->map->getKeyFrame(previous, false).pose)
                       : util::SE3();
            const slam::Camera& camera = side->map->getCamera(0);
            const float f = static_cast<float>(frames[0]->camera->getFocalLength());
            if (side->creator)
                side->creator->create(*side->map, keyFrame, id > 1 ? &previous : nullptr, frameSet,
                                      &input.trackerOutput.tracks, camera, f, 1,
                                      side->trackToMapPoint, side->mapPointToTrack, relative, merge,
                                      false);
            else
                withoutDeduplication(*side, keyFrame, frameSet, input, camera, f);
            side->seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            side->newPoints.push_back(side->counter - before0);
        }
    }

    const Side& withDeduplication() const { return after; }
    const Side* beforeDeduplication() const { return before.vio ? &before : nullptr; }
    // The sequence's frame of a key frame: the one whose time stamp is the
    // key frame's (frame numbers skip the dropped frames).
    int frameOf(int keyFrameId, const sim::Sequence& sequence) const {
        const auto known = matchedFrames.find(keyFrameId);
        if (known != matchedFrames.end())
            return known->second;
        const int number = keyFrameFrames.at(keyFrameId);
        const double time = keyFrameTimes.at(keyFrameId);
        int best = number;
        double bestGap = std::numeric_limits<double>::infinity();
        for (int f = std::max(0, number - 5); f < sequence.frameCount(); ++f) {
            const double gap = std::abs(sequence.frameTruth(f).timestamp - time);
            if (gap < bestGap) {
                bestGap = gap;
                best = f;
            } else if (f > number + 5) {
                break;
            }
        }
        matchedFrames[keyFrameId] = best;
        return best;
    }
    int frameNumberOf(int keyFrameId) const { return keyFrameFrames.at(keyFrameId); }
    int keyFrameCount() const { return static_cast<int>(keyFrameFrames.size()); }

private:
    void start(const tracker::FrameSet& frameSet) {
        for (Side* side : {&after, &before}) {
            if (side == &before && !stereo)
                continue;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                slam::Camera& camera = side->map->addCamera(static_cast<int>(i));
                camera.pose = util::SE3::fromMatrix(frames[i]->getImuToCamera());
                camera.model =
                    slam::Camera::Model::fromTrackerCamera(parameters.slam, frames[i]->camera);
            }
            side->vio = slam::createVioMapPointCreator(&side->counter, parameters);
            if (side == &after) {
                side->creator =
                    slam::createMapPointCreator(&side->counter, frameSet, parameters, nullptr);
            } else {
                side->descriptors = slam::createDescriptors(parameters.slam);
                const cv::Mat& image = frames[0]->image->getMat();
                side->detector = side->descriptors->createDetector(
                    image.cols, image.rows, static_cast<int>(parameters.slam.maxOrbFeatures),
                    parameters);
                side->triangulator = slam::createTriangulator(frameSet, &side->counter, parameters);
                side->matcher =
                    slam::createVioMapPointMatcher(parameters.tracker.useStereo, parameters.slam);
            }
        }
    }

    // The stereo steps of the map-point creator without the local-map
    // deduplication that ends them.
    void withoutDeduplication(Side& side, slam::KeyFrame& keyFrame,
                              const tracker::FrameSet& frameSet, const slam::Slam::Input& input,
                              const slam::Camera& camera, float f) {
        slam::SingleCameraDescriptorSource& source =
            side.map->addKeyFrameDescriptors(keyFrame.id).addCamera(camera.id);
        side.detector->detect(frames[0]->image->getMat(), source);
        side.triangulator->triangulateStereo(*side.map, frameSet, camera, side.map->getCamera(1), f,
                                             source, leftover, stereoIds, stereoKeyPoints,
                                             keyFrame);
        side.matcher->match(*side.map, frameSet, input.trackerOutput.tracks, source, stereoIds,
                            stereoKeyPoints, keyFrame, side.trackToMapPoint);
        source = leftover;
    }

    const odometry::Parameters& parameters;
    const bool stereo;
    const bool merge;
    Side after, before;
    std::map<int, int> keyFrameFrames;  // key frame id → frame number
    std::map<int, double> keyFrameTimes;
    mutable std::map<int, int> matchedFrames;  // key frame id → simulator frame
    tracker::FrameSet::FrameList frames;
    std::vector<const tracker::Frame*> constFrames;
    slam::SingleCameraDescriptorSource leftover;
    std::vector<int> stereoIds, stereoKeyPoints;
};

struct PointTruth {
    bool valid = false;
    double error = 0;  // metres
    double along = 0;  // signed error along the true ray, metres
    int firstObserver = -1;
    double depth = 0;  // true distance, metres
    Eigen::Vector3d world = Eigen::Vector3d::Zero();
};

PointTruth truthOf(const slam::Map& map, const MapBuilder& builder, const sim::Sequence& sequence,
                   int mapPointId) {
    PointTruth t;
    const auto observers = map.getObservingKeyFrameIds(mapPointId);
    if (observers.empty())
        return t;
    const int keyFrameId = *observers.begin();
    const slam::MapPointObservation& o = map.getObservation(keyFrameId, mapPointId);
    if (o.keyPoints.empty())
        return t;
    const slam::KeyPointReference& ref = o.keyPoints[0];
    const slam::Camera& camera = map.getCamera(ref.cameraId);
    Eigen::Vector3d ray;
    if (!camera.model->pixelToRay(Eigen::Vector2f(ref.x, ref.y), ray))
        return t;
    const sim::FrameTruth frame = sequence.frameTruth(builder.frameOf(keyFrameId, sequence));
    const Eigen::Isometry3d& worldFromCamera =
        frame.cameras[static_cast<std::size_t>(ref.cameraId)].worldFromCamera;
    sim::SurfaceHit hit;
    if (!sequence.geometry().intersect(worldFromCamera.translation(),
                                       (worldFromCamera.linear() * ray).normalized(), hit))
        return t;
    const slam::KeyFrame& keyFrame = map.getKeyFrame(keyFrameId, false);
    const util::SE3 worldToCamera =
        util::SE3::compose(camera.pose, util::SE3::inverse(keyFrame.pose));
    const Eigen::Vector3d estimate =
        util::SE3::transformPoint(worldToCamera, map.getMapPoint(mapPointId).position);
    t.valid = true;
    t.depth = hit.distance;
    t.error = (estimate - ray * hit.distance).norm();
    t.along = estimate.dot(ray) - hit.distance;
    t.world = hit.point;
    t.firstObserver = keyFrameId;
    return t;
}

struct Duplicates {
    double all = 0;              // (points − landmarks) / landmarks
    double acrossKeyFrames = 0;  // (Σ first observers per landmark − landmarks) / landmarks
};

// Landmarks are clusters of true points closer than `radius`. Points of one
// landmark with the same first observer are key points of one key frame at
// the same place (one corner at two pyramid levels, say); those with
// different first observers were made again by a later key frame.
Duplicates duplicatesPerLandmark(const std::vector<Eigen::Vector3d>& points,
                                 const std::vector<int>& firstObservers, double radius) {
    if (points.empty())
        return {};
    std::vector<int> parent(points.size());
    std::iota(parent.begin(), parent.end(), 0);
    const auto find = [&](int i) {
        while (parent[static_cast<std::size_t>(i)] != i)
            i = parent[static_cast<std::size_t>(i)] =
                parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
        return i;
    };
    struct Key {
        long x, y, z;
        bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return static_cast<std::size_t>(k.x * 73856093L ^ k.y * 19349663L ^ k.z * 83492791L);
        }
    };
    std::unordered_map<Key, std::vector<int>, KeyHash> cells;
    const auto keyOf = [&](const Eigen::Vector3d& p) {
        return Key{static_cast<long>(std::floor(p.x() / radius)),
                   static_cast<long>(std::floor(p.y() / radius)),
                   static_cast<long>(std::floor(p.z() / radius))};
    };
    for (std::size_t i = 0; i < points.size(); ++i)
        cells[keyOf(points[i])].push_back(static_cast<int>(i));
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Key k = keyOf(points[i]);
        for (long dx = -1; dx <= 1; ++dx)
            for (long dy = -1; dy <= 1; ++dy)
                for (long dz = -1; dz <= 1; ++dz) {
                    const auto cell = cells.find(Key{k.x + dx, k.y + dy, k.z + dz});
                    if (cell == cells.end())
                        continue;
                    for (int j : cell->second)
                        if (j > static_cast<int>(i) &&
                            (points[i] - points[static_cast<std::size_t>(j)]).norm() < radius)
                            parent[static_cast<std::size_t>(find(j))] = find(static_cast<int>(i));
                }
    }
    std::size_t clusters = 0;
    std::set<std::pair<int, int>> landmarkObservers;
    for (std::size_t i = 0; i < points.size(); ++i) {
        clusters += find(static_cast<int>(i)) == static_cast<int>(i);
        landmarkObservers.emplace(find(static_cast<int>(i)), firstObservers[i]);
    }
    Duplicates d;
    d.all = static_cast<double>(points.size() - clusters) / static_cast<double>(clusters);
    d.acrossKeyFrames =
        static_cast<double>(landmarkObservers.size() - clusters) / static_cast<double>(clusters);
    return d;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0.0;
    const std::size_t at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

struct ErrorFigures {
    std::vector<double> relative, relativeNear, alongRay, alongRayNear;
    int outliers = 0;

    void add(double r, double along, double depth) {
        relative.push_back(r);
        alongRay.push_back(along);
        if (depth <= kNearDepth) {
            relativeNear.push_back(r);
            alongRayNear.push_back(along);
        }
        outliers += r > kOutlierShare;
    }
    void print(const char* what) const;
};

void ErrorFigures::print(const char* what) const {
    std::printf(
        "    %s, %zu: error / true distance median %.3f %% (p90 %.2f %%); up to %.0f m: median "
        "%.3f %% over %zu points; geometric outliers (> %.0f %%): %.2f %%\n",
        what, relative.size(), 100 * quantile(relative, 0.5), 100 * quantile(relative, 0.9),
        kNearDepth, 100 * quantile(relativeNear, 0.5), relativeNear.size(), 100 * kOutlierShare,
        relative.empty() ? 0.0 : 100.0 * outliers / static_cast<double>(relative.size()));
    std::printf(
        "      signed error along the true ray: median %.3f %%, up to %.0f m median %.3f %%\n",
        100 * quantile(alongRay, 0.5), kNearDepth, 100 * quantile(alongRayNear, 0.5));
}

void report(const char* label, const Side& side, const MapBuilder& builder,
            const sim::Sequence& sequence) {
    const slam::Map& map = *side.map;
    std::vector<double> observationsPerKeyFrame;
    std::vector<Eigen::Vector3d> truePoints;
    std::vector<int> firstObservers;
    ErrorFigures all, tracks, keyPoints;
    int withTruth = 0;
    for (const auto& entry : map.mapPoints()) {
        const PointTruth t = truthOf(map, builder, sequence, entry.first);
        if (!t.valid || t.depth <= 0)
            continue;
        ++withTruth;
        const double r = t.error / t.depth;
        all.add(r, t.along / t.depth, t.depth);
        (side.fromTracks(entry.first) ? tracks : keyPoints).add(r, t.along / t.depth, t.depth);
        truePoints.push_back(t.world);
        firstObservers.push_back(t.firstObserver);
    }
    for (const auto& entry : map.keyFrames())
        observationsPerKeyFrame.push_back(
            static_cast<double>(map.keyFrameObservations(entry.first).size()));
    std::vector<double> newPoints(side.newPoints.begin(), side.newPoints.end());
    std::printf(
        "  %s: %zu key frames, %zu map points (%d with truth); points per key frame: observed "
        "median %.0f mean %.1f, new median %.0f mean %.1f\n",
        label, map.keyFrameCount(), map.mapPointCount(), withTruth,
        quantile(observationsPerKeyFrame, 0.5),
        std::accumulate(observationsPerKeyFrame.begin(), observationsPerKeyFrame.end(), 0.0) /
            std::max<std::size_t>(1, observationsPerKeyFrame.size()),
        quantile(newPoints, 0.5),
        std::accumulate(newPoints.begin(), newPoints.end(), 0.0) /
            std::max<std::size_t>(1, newPoints.size()));
    all.print("all points");
    keyPoints.print("points of key points (stereo or temporal)");
    tracks.print("points of the odometry's tracks");
    const Duplicates near = duplicatesPerLandmark(truePoints, firstObservers, 0.01);
    const Duplicates nearer = duplicatesPerLandmark(truePoints, firstObservers, 0.005);
    std::printf(
        "    duplicates per landmark: %.2f %% (within 1 cm), %.2f %% (within 0.5 cm); made again "
        "by a later key frame: %.2f %% (1 cm), %.2f %% (0.5 cm)\n",
        100 * near.all, 100 * nearer.all, 100 * near.acrossKeyFrames, 100 * nearer.acrossKeyFrames);
    std::printf(
        "    map-point creation per key frame (wall, unpinned): median %.2f ms, p95 %.2f "
        "ms\n",
        1e3 * quantile(side.seconds, 0.5), 1e3 * quantile(side.seconds, 0.95));
}

void runSequence(const bench::BenchmarkSequence& definition, const Options& options) {
    std::printf("%s: %s\n", definition.name.c_str(), definition.description.c_str());
    const auto sequence = sim::createSequence(definition.config);
    const std::string folder = bench::ensureRenderedSequence(definition, options.renderCache, 2);
    std::unique_ptr<bench::CachedImages> cached = bench::openRenderCache(*sequence, folder);

    odometry::Parameters parameters;
    std::istringstream yaml(bench::engineConfiguration(definition.config));
    odometry::parseParametersYaml(parameters, yaml);
    parameters.odometry.vioThread = false;
    parameters.slam.useSlam = true;
    parameters.slam.vioMatchMaxPixelDistance = options.vioMatch;
    if (options.descriptorRatio >= 0)
        parameters.slam.maxDescriptorDistanceRatio = options.descriptorRatio;
    std::printf("  descriptor distance ratio %.2f\n", parameters.slam.maxDescriptorDistanceRatio);
    const bool stereo = definition.config.cameras.size() > 1;

    MapBuilder builder(parameters, stereo, options.merge);
    int inputs = 0;
    auto record = std::make_shared<scripted::SlamRecord>();
    sim_tracks::RunHooks hooks;
    hooks.dropFrame = [&](int frame) { return sequence->isDropped(frame); };
    hooks.frameImages = [&cached](int frame) { return cached->images(frame); };
    if (options.seconds > 0)
        hooks.endTime = options.seconds;
    hooks.session.slamFactory = scripted::scriptedSlamFactory(
        record, scripted::Delivery::kInline, [&](const slam::Slam::Input& input) {
            builder.add(input);
            ++inputs;
            return std::make_shared<const slam::Slam::Result>();
        });
    const sim_tracks::RunResult run = sim_tracks::runImageSequence(*sequence, parameters, hooks);
    std::printf("  %zu outputs, %d key frames handed to SLAM\n", run.outputs.size(), inputs);
    int shifted = 0;
    for (int id = 1; id <= builder.keyFrameCount(); ++id)
        shifted += builder.frameOf(id, *sequence) != builder.frameNumberOf(id);
    std::printf("  %d key frames lie on a later simulator frame than their frame number\n",
                shifted);
    report("after deduplication", builder.withDeduplication(), builder, *sequence);
    if (const Side* before = builder.beforeDeduplication())
        report("before deduplication", *before, builder, *sequence);
    else
        std::printf("  (the monocular path has no deduplication step)\n");
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

Options parse(int argc, char** argv, bool& help) {
    Options options;
    tools::ArgumentReader arguments(argc, argv);
    while (arguments.next()) {
        const std::string& option = arguments.option();
        if (option == "--help")
            help = true;
        else if (option == "--render-cache")
            options.renderCache = arguments.value();
        else if (option == "--only")
            options.only = splitList(arguments.value());
        else if (option == "--seconds")
            options.seconds = arguments.number();
        else if (option == "--vio-match")
            options.vioMatch = static_cast<float>(arguments.number());
        else if (option == "--descriptor-ratio")
            options.descriptorRatio = static_cast<float>(arguments.number());
        else if (option == "--merge")
            options.merge = true;
        else
            throw tools::UsageError("unknown option " + option);
    }
    return options;
}

int run(const Options& options) {
    for (const std::string& name : options.only) {
        bool found = false;
        for (const bench::BenchmarkSequence& s : bench::benchmarkSequences()) {
            if (s.name != name)
                continue;
            runSequence(s, options);
            found = true;
        }
        if (!found)
            throw tools::UsageError("unknown benchmark sequence " + name);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::runTool("tavirel_map_points_eval", kUsage, argc, argv, parse, run);
}
