/*
 * Collects copies of a SLAM map during a run and turns them at the end into one set of camera
 * poses, written to a JSON file. addSnapshot filters by time spacing and map quality and stores
 * what passes in a ring, where a new snapshot replaces the oldest once it is full. finish ranks
 * the stored snapshots by how well their camera orientations agree, keeps the best share and
 * combines it by copying, averaging or a fresh bundle adjustment. The builder, slice and count
 * members are scratch space shared by these steps, so calls must not overlap.
 */
#include "slam/calibration_validator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "parameters/json_helpers.hpp"
#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "util/error.hpp"

namespace slam {

OptimizedCalibrationValidator::~OptimizedCalibrationValidator() = default;

namespace {

using Counts = absl::flat_hash_map<int, std::int64_t>;

constexpr double kDegreesPerRadian = 57.29577951308232;

// Key-point references of multi-camera observations per camera, over every
// key frame of the map.
void countMultiCameraReferences(const Map& map, Counts& counts) {
    counts.clear();
    // An observation by cameras 0 and 1 adds one to each, a single-camera one adds nothing. A
    // camera without shared observations gets no entry at all, which goodEnough relies on when it
    // compares the number of entries with the number of cameras.
    for (const auto& entry : map.keyFrames())
        for (const MapPointObservation& o : map.keyFrameObservations(entry.first))
            if (o.keyPoints.size() > 1)
                for (const KeyPointReference& r : o.keyPoints)
                    ++counts[r.cameraId];
}

// Angle in radians of the rotation leading from a to b; translations are ignored. The quaternion
// is normalised because a product of rounded matrices need not be an exact rotation.
double rotationAngle(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
    const Eigen::Matrix3d r = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
    return Eigen::AngleAxisd(Eigen::Quaterniond(r).normalized()).angle();
}

// A first entry of -1 counts as an empty list, the same reading the bundle adjuster uses.
std::vector<int> fixedCameraIds(const odometry::ParametersSlam& slam) {
    if (slam.fixedCameraIds.empty() || slam.fixedCameraIds.front() == -1)
        return {};
    return slam.fixedCameraIds;
}

struct Ranked {
    std::size_t index;  // into the ring order, oldest first
    double difference;  // mean angle to the others, degrees
};

class OptimizedCalibrationValidatorImpl : public OptimizedCalibrationValidator {
public:
    explicit OptimizedCalibrationValidatorImpl(const odometry::Parameters& parameters)
        : parameters(parameters),
          capacity(parameters.slam.calibrationSnapshotCapacity),
          ring(capacity) {}

    void addSnapshot(const Map& map) override {
        if (map.keyFrameCount() == 0)
            return;
        const odometry::ParametersSlam& slam = parameters.slam;
        // The newest key frame's time stands for the time of the whole map.
        const double t = map.keyFramesReversed().begin()->second.time;
        // Negative times store no snapshot but still move the reference for the interval test.
        if (t < 0) {
            lastTime = t;
            return;
        }
        // With the initial lastTime of -1 and an interval of 5, a first map at time 3 is skipped
        // (4 elapsed) and one at time 4 goes on (5 elapsed).
        if (slam.calibrationSnapshotMinInterval > t - lastTime)
            return;
        // Set before the quality test, so a rejected map also has to wait a full interval before
        // the next try.
        lastTime = t;
        // Taken once, from the first map that passes the interval test, and kept for all later
        // snapshots.
        if (cameraCount < 0)
            cameraCount = static_cast<int>(map.cameraCount());
        if (!goodEnough(map, t))
            return;
        // Without a ring there is nowhere to keep a snapshot.
        if (capacity == 0)
            return;
        // Keeps next equal to (start + count) % capacity. With capacity 3 the first three
        // snapshots fill slots 0 to 2 and next returns to 0; the fourth moves start to 1 and
        // overwrites slot 0, so slot 1 is now the oldest.
        if (count == capacity)
            start = (start + 1) % capacity;
        else
            ++count;
        CalibrationSnapshot& slot = ring[next];
        next = (next + 1) % capacity;
        if (!slot.map)
            slot.map = createMap();
        // A reused slot still holds the map of the snapshot it replaces.
        slot.map->clear();
        // The builder only reads the map it is attached to.
        builder.reset(const_cast<Map&>(map))
            .addCamerasFixingIds(fixedCameraIds(slam))
            .addAllKeyFrames(true)
            .addMapPoints({})
            .build(slice);
        MapSlice::copySubMap(slice, map, *slot.map);
        // Reads the copy, so poses and counts describe exactly what the snapshot holds.
        fill(*slot.map, slot);
    }

    bool finish() override {
        const odometry::ParametersSlam& slam = parameters.slam;
        if (count == 0 || cameraCount < 0)
            return writeFailed("No data for calibration");
        const std::size_t n = count;
        if (n < slam.calibrationMinSnapshots)
            return writeFailed("Not enough good data for calibration");
        // With a single snapshot there is nothing to compare, so both error figures are 0.
        // References are halved because a two-camera match counts once for each camera: 400 + 400
        // references are 400 matches.
        if (n == 1) {
            const CalibrationSnapshot& only = snapshot(0);
            return writeSuccess(only.cameraPoses, sumCounts(only) / 2, 0, 0);
        }
        std::vector<Ranked> ranked = rank(n);
        // Rounds down: 7 snapshots with a fraction of 0.5 keep 3, and 1 of 3 would need a fraction
        // of at least a third. A result of zero is reported as inconsistent data.
        std::size_t keep = static_cast<std::size_t>(
            std::floor(static_cast<double>(n) * slam.calibrationKeptFraction));
        keep = std::min(keep, n);
        if (keep == 0)
            return writeFailed("No consistent data for calibration");
        // The ranking is ascending, so cutting the tail drops the snapshots that agree least with
        // the others.
        ranked.resize(keep);
        kept.clear();
        std::uint64_t references = 0;
        double sum = 0, sumSquares = 0;
        for (const Ranked& r : ranked) {
            kept.push_back(snapshot(r.index));
            references += sumCounts(kept.back());
            sum += r.difference;
            sumSquares += r.difference * r.difference;
        }
        // Both figures are spreads of camera orientation in degrees, not reprojection errors.
        // Differences of 1 and 2 give a mean of 1.5 and a root mean square of about 1.58.
        const double mae = sum / static_cast<double>(keep);
        const double rmse = std::sqrt(sumSquares / static_cast<double>(keep));
        std::vector<Eigen::Matrix4d> poses;
        if (!combine(poses))
            return false;
        return writeSuccess(poses, references / 2, rmse, mae);
    }

private:
    bool goodEnough(const Map& map, double t) {
        countMultiCameraReferences(map, counts);
        double pathLength = 0;
        const KeyFrame* previous = nullptr;
        for (const auto& entry : map.keyFrames()) {
            // Sums the steps between neighbouring key frames, so a walk that returns to its start
            // still has length.
            if (previous != nullptr)
                pathLength += (entry.second.pose.translation - previous->pose.translation).norm();
            previous = &entry.second;
        }
        // Fewer entries than cameras means that some camera shares no observation with another
        // one, which leaves its pose relative to them without support.
        if (static_cast<int>(counts.size()) < cameraCount)
            return false;
        const double oldest = map.keyFrames().begin()->second.time;
        // One key frame's time is no span to measure a speed over.
        if (!(t > oldest))
            return false;
        // Mean speed along the path: 12 m in 8 s is 1.5 m/s. The test above keeps the divisor
        // positive.
        if (parameters.slam.calibrationMinSpeed > pathLength / (t - oldest))
            return false;
        const std::int64_t keyFrames = static_cast<std::int64_t>(map.keyFrameCount());
        for (auto& entry : counts) {
            // Integer division, so 59 references over 20 key frames count as 2. This turns the
            // scratch totals into averages; the snapshot's own counts are made separately in fill
            // and stay totals.
            entry.second /= keyFrames;
            if (entry.second < parameters.slam.calibrationMinObservationsPerKeyFrame)
                return false;
        }
        return true;
    }

    void fill(const Map& map, CalibrationSnapshot& slot) const {
        slot.cameraPoses.clear();
        // Cameras are asked for by index, so their ids must run from 0 to cameraCount - 1. The
        // position in cameraPoses is therefore the camera id.
        for (int k = 0; k < cameraCount; ++k)
            slot.cameraPoses.push_back(util::SE3::matrix(map.getCamera(k).pose));
        countMultiCameraReferences(map, slot.observationCounts);
    }

    // Snapshot i of the ring, oldest first.
    const CalibrationSnapshot& snapshot(std::size_t i) const {
        // `i` must be below count; larger values wrap round to a wrong snapshot or an unused slot.
        return ring[(start + i) % capacity];
    }

    static std::uint64_t sumCounts(const CalibrationSnapshot& s) {
        std::uint64_t total = 0;
        for (const auto& entry : s.observationCounts)
            total += static_cast<std::uint64_t>(entry.second);
        return total;
    }

    // Each snapshot's mean orientation difference to the newer ones; the
    // newest, having none, is measured against all the others.
    std::vector<Ranked> rank(std::size_t n) const {
        std::vector<Ranked> ranked;
        for (std::size_t j = 0; j < n; ++j) {
            const CalibrationSnapshot& a = snapshot(j);
            double sum = 0;
            std::size_t terms = 0;
            const bool newest = j + 1 == n;
            // With three snapshots, 0 is compared with 1 and 2, 1 only with 2, and the newest, 2,
            // with 0 and 1. The test for i == j matters only for the newest, whose loop starts at
            // 0.
            for (std::size_t i = newest ? 0 : j + 1; i < n; ++i) {
                if (i == j)
                    continue;
                const CalibrationSnapshot& b = snapshot(i);
                for (std::size_t k = 0; k < a.cameraPoses.size() && k < b.cameraPoses.size(); ++k) {
                    sum += rotationAngle(a.cameraPoses[k], b.cameraPoses[k]);
                    ++terms;
                }
            }
            ranked.push_back(
                {j, terms == 0 ? 0.0 : sum / static_cast<double>(terms) * kDegreesPerRadian});
        }
        // Stable, so snapshots with equal differences stay in order of age, the older one first.
        std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
            return a.difference < b.difference;
        });
        return ranked;
    }

    bool combine(std::vector<Eigen::Matrix4d>& poses) {
        // Mode 0 takes the best-ranked snapshot unchanged and 1 averages. Mode 3 adjusts over
        // whole maps, and any other value over the multi-camera observations alone.
        switch (parameters.slam.calibrationCombineMode) {
            case 0:
                poses = kept.front().cameraPoses;
                return true;
            case 1:
                return weightedAverage(poses);
            case 3:
                return bundleAdjust(true, poses);
            default:
                return bundleAdjust(false, poses);
        }
    }

    bool weightedAverage(std::vector<Eigen::Matrix4d>& poses) const {
        poses.clear();
        for (std::size_t k = 0; k < kept.front().cameraPoses.size(); ++k) {
            Eigen::Vector4d q = Eigen::Vector4d::Zero();
            Eigen::Vector3d t = Eigen::Vector3d::Zero();
            double weights = 0;
            for (const CalibrationSnapshot& s : kept) {
                const double w = static_cast<double>(
                    util::unorderedMapAt(s.observationCounts, static_cast<int>(k)));
                Eigen::Quaterniond r(Eigen::Matrix3d(s.cameraPoses.at(k).topLeftCorner<3, 3>()));
                // q and -q are the same rotation but would cancel in a sum, so all are brought to
                // a non-negative w first.
                if (r.w() < 0)
                    r.coeffs() = -r.coeffs();
                // Rotations are weighted by the squared count, translations by the count itself.
                // Counts of 10 and 30 weigh rotations 100 to 900; translations of 0.10 and 0.14
                // average to 0.13.
                q += w * w * r.coeffs();
                t += w * s.cameraPoses.at(k).topRightCorner<3, 1>();
                weights += w;
            }
            // Nothing to weigh a translation by.
            if (!(weights > 0))
                return false;
            // Eigen stores coefficients as x, y, z, w but its constructor takes w first, hence
            // q(3) in front. Normalising removes the scale of the summed weights, so no division
            // is needed for the rotation.
            Eigen::Quaterniond rotation(q(3), q(0), q(1), q(2));
            if (q.norm() > 0)
                rotation.normalize();
            Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
            m.topLeftCorner<3, 3>() = rotation.toRotationMatrix();
            m.topRightCorner<3, 1>() = t / weights;
            poses.push_back(m);
        }
        return true;
    }

    // A merged map of the kept snapshots around one fixed reference key frame
    // (id 1): with `wholeMaps` every key frame and map point of each snapshot
    // (its oldest key frame becomes the reference, the snapshot expressed in
    // its coordinates), otherwise only the multi-camera observations, each as
    // a new point seen by the reference in the observing key frame's
    // coordinates.
    bool bundleAdjust(bool wholeMaps, std::vector<Eigen::Matrix4d>& poses) {
        const odometry::ParametersSlam& slam = parameters.slam;
        auto merged = createMap();
        // No key frames or points are selected here, so only the cameras of the best-ranked
        // snapshot are copied as starting values.
        builder.reset(*kept.front().map).addCamerasFixingIds(fixedCameraIds(slam)).build(slice);
        MapSlice::copySubMap(slice, *kept.front().map, *merged);
        merged->addKeyFrame(1);
        // Ids are handed out anew across all snapshots, since separate copies can use the same ids
        // for different points and key frames. Key frame 1 is the reference, so the others start
        // at 2.
        int nextMapPoint = 1, nextKeyFrame = 2;
        for (const CalibrationSnapshot& s : kept) {
            const Map& source = *s.map;
            if (wholeMaps) {
                // The oldest key frame becomes the reference at the identity,
                // so the snapshot is moved into its coordinates with it.
                const int oldest =
                    source.keyFrameCount() > 0 ? source.keyFrames().begin()->first : -1;
                const util::SE3 toOldest =
                    oldest < 0 ? util::SE3()
                               : util::SE3::inverse(source.keyFrames().begin()->second.pose);
                std::map<int, int> pointIds;
                for (const auto& entry : source.mapPoints()) {
                    pointIds[entry.first] = nextMapPoint;
                    merged->addMapPoint(nextMapPoint++).position =
                        util::SE3::transformPoint(toOldest, entry.second.position);
                }
                for (const auto& entry : source.keyFrames()) {
                    int id = 1;
                    // The oldest key frame adds no new one; its observations go to key frame 1,
                    // which all the snapshots share.
                    if (entry.first != oldest) {
                        id = nextKeyFrame++;
                        KeyFrame& k = merged->addKeyFrame(id);
                        k.pose = k.vioPose = util::SE3::compose(toOldest, entry.second.pose);
                        k.time = 0;
                    }
                    for (const MapPointObservation& o : source.keyFrameObservations(entry.first)) {
                        MapPointObservation& copy =
                            merged->addObservation(id, util::mapAt(pointIds, o.mapPointId));
                        copy.keyPoints = o.keyPoints;
                    }
                }
            } else {
                for (const auto& entry : source.keyFrames()) {
                    const util::SE3 toBody = util::SE3::inverse(entry.second.pose);
                    for (const MapPointObservation& o : source.keyFrameObservations(entry.first)) {
                        // A single-camera observation says nothing about how the cameras sit
                        // relative to each other.
                        if (o.keyPoints.size() <= 1)
                            continue;
                        MapPoint& p = merged->addMapPoint(nextMapPoint++);
                        // In the observing body's coordinates the motion of the body drops out, so
                        // every such point can be attached to the one reference key frame.
                        p.position = util::SE3::transformPoint(
                            toBody, source.getMapPoint(o.mapPointId).position);
                        merged->addObservation(1, p.id).keyPoints = o.keyPoints;
                    }
                }
            }
        }
        odometry::Parameters copy = parameters;
        // Key frames added from the snapshots carry time 0, which leaves inertial terms no time
        // span to work on.
        copy.slam.disableImuPreIntegration = true;
        copy.slam.optimizerMaxIterations = 50;
        copy.slam.useAftOptimizer = false;
        // In the mode without whole maps each point has a single observation, by key frame 1, so a
        // higher minimum would exclude them all.
        copy.slam.bundleAdjustmentMinObservations = 1;
        auto optimizer = createMapOptimizer(copy, 0);
        builder.reset(*merged)
            .addCamerasFixingIds(fixedCameraIds(slam))
            .addAllKeyFrames(false)
            .addMapPoints({})
            .build(slice);
        // Holds the reference still; otherwise the whole merged map could shift and turn without
        // changing any reprojection error. Added after build, to the finished slice.
        slice.fixed.insert({VariableId::kKeyFrame, 1});
        if (optimizer->optimize(*merged, &slice) != MapOptimizer::kDecreased)
            return false;
        CalibrationSnapshot result;
        // The optimiser has written to the merged map directly, so the refined camera poses are
        // read back from it.
        fill(*merged, result);
        poses = result.cameraPoses;
        return true;
    }

    // Returns false on every path, so callers can return its result directly. The file then holds
    // only the failed status and the error text, without any camera data.
    bool writeFailed(const std::string& error) const {
        nlohmann::json document;
        document["calibrationResult"] = {{"status", "FAILED"}, {"error", error}};
        std::ofstream file(parameters.slam.optimizedCalibrationPath);
        if (!file) {
            std::fprintf(stderr, "Tavirel ERROR: Failed to save failed calibration result to %s\n",
                         parameters.slam.optimizedCalibrationPath.c_str());
            return false;
        }
        file << document.dump();
        return false;
    }

    bool writeSuccess(const std::vector<Eigen::Matrix4d>& poses, std::uint64_t stereoMatches,
                      double rmse, double mae) const {
        nlohmann::json document;
        try {
            // Starts from the calibration passed in, so fields other than the camera poses and the
            // result block are carried over.
            document = nlohmann::json::parse(parameters.calibrationJson);
        } catch (const nlohmann::json::exception& e) {
            // A calibration that cannot be read cannot be rewritten either.
            return writeFailed(std::string("Calibration JSON could not be read: ") + e.what());
        }
        if (!document.is_object())
            return writeFailed("Calibration JSON could not be read: not an object");
        // Looking up a missing key inserts null, which the next test turns into an empty array.
        nlohmann::json& cameras = document["cameras"];
        if (!cameras.is_array())
            cameras = nlohmann::json::array();
        for (std::size_t k = 0; k < poses.size(); ++k) {
            // Poses beyond the listed cameras get new entries: with one camera in the file and two
            // poses, a second entry is added that holds only imuToCamera.
            while (cameras.size() <= k)
                cameras.push_back(nlohmann::json::object());
            if (!cameras[k].is_object())
                cameras[k] = nlohmann::json::object();
            cameras[k]["imuToCamera"] = util::matrix4x4ToJson(poses[k]);
        }
        document["calibrationResult"] = {
            {"status", "SUCCESS"}, {"stereoMatches", stereoMatches}, {"rmse", rmse}, {"mae", mae}};
        std::ofstream file(parameters.slam.optimizedCalibrationPath);
        if (!file) {
            std::fprintf(stderr, "Tavirel ERROR: Failed to save optimized calibration to %s\n",
                         parameters.slam.optimizedCalibrationPath.c_str());
            return false;
        }
        file << document.dump();
        return static_cast<bool>(file);
    }

    const odometry::Parameters parameters;
    Counts counts;
    MapSlice slice;
    MapSlice::Builder builder;
    std::vector<CalibrationSnapshot> kept;
    std::size_t start = 0, next = 0, count = 0;
    // Must stay declared before the ring, because members are initialised in declaration order and
    // the ring takes its size from it.
    const std::size_t capacity;
    std::vector<CalibrationSnapshot> ring;
    double lastTime = -1.0;
    // Stays negative until a map passes the interval test; finish takes that as having no data.
    int cameraCount = -1;
};

}  // namespace

std::unique_ptr<OptimizedCalibrationValidator> createOptimizedCalibrationValidator(
    const odometry::Parameters& parameters) {
    return std::make_unique<OptimizedCalibrationValidatorImpl>(parameters);
}

}  // namespace slam
