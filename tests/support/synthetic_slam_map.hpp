#ifndef TAVIREL_TESTS_SUPPORT_SYNTHETIC_SLAM_MAP_HPP
#define TAVIREL_TESTS_SUPPORT_SYNTHETIC_SLAM_MAP_HPP

// Seeded synthetic SLAM maps with their ground truth, for the map optimiser's
// and bundle adjuster's tests, evaluation and benchmarks. Key frames move on
// an arc of radius 6 m looking at its centre; every map point is seen from a
// host key frame at 2-8 m and by the following key frames where it falls
// inside the 640 × 480 image. A stereo rig adds camera 1 (10 cm to the
// right) as a second key-point reference of each observation. Options add
// measured depths, velocity/bias states with one IMU reading per key-frame
// pair (exact at the truth), relative-pose odometry links, loop-closure links
// and absolute pose samples. The map starts off the truth: every key frame
// but the first (the gauge) by the given position and rotation error, the
// points by the point error; observations carry Gaussian pixel noise and a
// share of gross outliers, which are listed.
//
// Truth is kept in plain containers; the map is the caller's to optimise.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>

#include "slam/map.hpp"

namespace test_support {

struct SyntheticMapOptions {
    int keyFrames = 10;
    int mapPoints = 1000;
    int cameraModel = slam::Camera::Model::kPinhole;
    bool stereo = true;
    bool depth = false;
    bool imuStates = false;
    bool odometryLinks = false;
    bool loopLinks = false;
    bool absoluteSamples = false;
    // Key frames after the host that observe a point (at most).
    int observationWindow = 4;
    double positionError = 0.03;        // m, uniform direction
    double rotationErrorDegrees = 1.0;  // about a random axis
    double pointError = 0.07;           // m
    double pixelNoise = 0.5;            // σ per axis
    double outlierFraction = 0;         // share of key-point references
    double outlierMinPixels = 20;
    double outlierMaxPixels = 60;
    std::uint32_t seed = 1;
};

// (key frame, map point, camera).
using ObservationKey = std::tuple<int, int, int>;

struct SyntheticMap {
    std::unique_ptr<slam::Map> map;
    std::map<int, util::SE3> truePoses;
    std::map<int, Eigen::Vector3d> truePoints;
    std::map<int, Eigen::Matrix<double, 9, 1>> trueVelocityBias;
    std::set<ObservationKey> outliers;
    int references = 0;
};

inline constexpr int kSyntheticImageWidth = 640;
inline constexpr int kSyntheticImageHeight = 480;
inline constexpr double kSyntheticFocalLength = 400;
inline constexpr double kSyntheticKeyFrameInterval = 0.1;  // s

namespace synthetic_detail {

inline util::SE3 arcPose(int k, int count) {
    const double step = 2 * M_PI * 0.6 / std::max(count, 30);
    const double a = step * k;
    const Eigen::Vector3d p(6 * std::cos(a), 6 * std::sin(a), 1.5 + 0.3 * std::sin(2 * a));
    // Body z towards the centre, y down, x along the arc.
    Eigen::Matrix3d r;
    r.col(2) = -Eigen::Vector3d(std::cos(a), std::sin(a), 0);
    r.col(1) = Eigen::Vector3d(0, 0, -1);
    r.col(0) = r.col(1).cross(r.col(2));
    return util::SE3(p, Eigen::Quaterniond(r).normalized());
}

inline Eigen::Vector3d randomUnit(std::mt19937& random) {
    std::normal_distribution<double> normal;
    Eigen::Vector3d v(normal(random), normal(random), normal(random));
    return v.normalized();
}

inline util::SE3 perturbed(const util::SE3& pose, double position, double degrees,
                           std::mt19937& random) {
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(degrees * M_PI / 180, randomUnit(random)));
    return util::SE3(pose.translation + position * randomUnit(random),
                     (pose.rotation * turn).normalized());
}

// The point in camera coordinates.
inline Eigen::Vector3d toCamera(const slam::Camera& camera, const util::SE3& keyFramePose,
                                const Eigen::Vector3d& world) {
    const Eigen::Vector3d body = util::SE3::transformPoint(util::SE3::inverse(keyFramePose), world);
    return util::SE3::transformPoint(camera.pose, body);
}

inline bool project(const slam::Camera& camera, const util::SE3& keyFramePose,
                    const Eigen::Vector3d& world, Eigen::Vector2d& pixel) {
    const Eigen::Vector3d c = toCamera(camera, keyFramePose, world);
    if (c.z() < 0.5)
        return false;
    if (!camera.model->normalizedToPixel(Eigen::Vector2d(c.x() / c.z(), c.y() / c.z()), pixel))
        return false;
    // BAL pixels are centred on the optical axis.
    const Eigen::Vector2d image =
        camera.model->type() == slam::Camera::Model::kBal
            ? pixel + Eigen::Vector2d(kSyntheticImageWidth / 2.0, kSyntheticImageHeight / 2.0)
            : pixel;
    return image.x() >= 0 && image.y() >= 0 && image.x() < kSyntheticImageWidth &&
           image.y() < kSyntheticImageHeight;
}

inline std::unique_ptr<slam::Camera::Model> makeModel(int type) {
    if (type == slam::Camera::Model::kBal) {
        const double bal[3] = {kSyntheticFocalLength, -0.05, 0.01};
        return slam::Camera::Model::create(type, bal, 3);
    }
    const double pinhole[4] = {kSyntheticFocalLength, kSyntheticFocalLength,
                               kSyntheticImageWidth / 2.0, kSyntheticImageHeight / 2.0};
    return slam::Camera::Model::create(slam::Camera::Model::kPinhole, pinhole, 4);
}

}  // namespace synthetic_detail

inline SyntheticMap makeSyntheticMap(const SyntheticMapOptions& o) {
    using namespace synthetic_detail;
    std::mt19937 random(o.seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::normal_distribution<double> normal;
    SyntheticMap out;
    out.map = slam::createMap();
    slam::Map& map = *out.map;

    slam::Camera& left = map.addCamera(0);
    left.model = makeModel(o.cameraModel);
    if (o.stereo) {
        slam::Camera& right = map.addCamera(1);
        right.pose.translation = Eigen::Vector3d(-0.1, 0, 0);
        right.model = makeModel(o.cameraModel);
    }

    const int n = o.keyFrames;
    for (int k = 0; k < n; ++k) {
        const int id = k + 1;
        out.truePoses[id] = arcPose(k, n);
        slam::KeyFrame& keyFrame = map.addKeyFrame(id);
        keyFrame.time = k * kSyntheticKeyFrameInterval;
        keyFrame.frameNumber = k;
        keyFrame.vioPose = out.truePoses[id];
        keyFrame.pose =
            k == 0 ? out.truePoses[id]
                   : perturbed(out.truePoses[id], o.positionError, o.rotationErrorDegrees, random);
        if (k > 0)
            map.setPreviousKeyFrame(id, id - 1);
    }

    if (o.imuStates) {
        const double h = kSyntheticKeyFrameInterval;
        // Velocities that make every IMU reading exact at the truth.
        for (int id = 1; id <= n; ++id) {
            const int next = std::min(id + 1, n), from = next - 1;
            Eigen::Matrix<double, 9, 1> state = Eigen::Matrix<double, 9, 1>::Zero();
            if (from >= 1)
                state.head<3>() =
                    (out.truePoses[next].translation - out.truePoses[from].translation) / h;
            out.trueVelocityBias[id] = state;
            slam::VelocityBias& vb = map.addVelocityBias(id);
            vb.values = state;
            vb.values.head<3>() += 0.01 * randomUnit(random);
        }
        const double g = 9.819;
        for (int id = 2; id <= n; ++id) {
            const util::SE3& a = out.truePoses[id - 1];
            const util::SE3& b = out.truePoses[id];
            const Eigen::Vector3d dv =
                (out.trueVelocityBias[id].head<3>() - out.trueVelocityBias[id - 1].head<3>()) / h;
            aft::ImuSample sample;
            sample.acceleration =
                (b.rotation.conjugate() * (dv + Eigen::Vector3d(0, 0, g))).cast<float>();
            const Eigen::AngleAxisd turn(a.rotation.conjugate() * b.rotation);
            sample.angularVelocity = (turn.angle() * turn.axis() / h).cast<float>();
            map.addOdometryLink(id - 1, id).setImuSample(sample);
        }
    } else if (o.odometryLinks) {
        slam::LinkStatistics statistics{};
        for (int i = 0; i < 3; ++i) {
            statistics[std::size_t(i * 4)] = 400.0f;      // rotation block
            statistics[std::size_t(9 + i * 4)] = 400.0f;  // position block
        }
        for (int id = 2; id <= n; ++id) {
            const util::SE3 relative =
                util::SE3::compose(util::SE3::inverse(out.truePoses[id]), out.truePoses[id - 1]);
            map.addOdometryLink(id - 1, id).setRelativePose(relative, statistics);
        }
    }

    if (o.loopLinks && n >= 6) {
        // Links from the newest key frames back to the oldest ones.
        for (int i = 0; i < 3; ++i) {
            const int from = n - i, to = 1 + i;
            slam::LoopClosureLink& link = map.addLoopClosureLink(from, to);
            link.relativePose =
                util::SE3::compose(util::SE3::inverse(out.truePoses[to]), out.truePoses[from]);
            for (int j = 0; j < 3; ++j) {
                link.statistics[std::size_t(j * 4)] = 100.0f;
                link.statistics[std::size_t(9 + j * 4)] = 100.0f;
            }
            link.weight = 1.0;
        }
    }

    if (o.absoluteSamples) {
        for (int id = 1; id <= n; id += 3) {
            slam::AbsolutePoseSample sample;
            sample.time = map.getKeyFrame(id, false).time;
            sample.position = out.truePoses[id].translation;
            sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.05 * 0.05;
            sample.hasOrientation = true;
            sample.orientation = out.truePoses[id].rotation.coeffs();
            sample.orientationCovariance = Eigen::Matrix3d::Identity() * 0.02 * 0.02;
            map.addKeyFramePoseSample(id) =
                slam::KeyFramePoseSample::fromAbsolutePoseSample(sample);
        }
    }

    // Points, each from a host key frame and seen by the following ones.
    std::uniform_int_distribution<int> hostPick(1, n);
    int pointId = 1;
    int attempts = 0;
    while (pointId <= o.mapPoints && attempts < 100 * o.mapPoints) {
        ++attempts;
        const int host = hostPick(random);
        const Eigen::Vector2d pixel(uniform(random) * kSyntheticImageWidth,
                                    uniform(random) * kSyntheticImageHeight);
        const double depth = 2 + 6 * uniform(random);
        const Eigen::Vector3d camera(
            (pixel.x() - kSyntheticImageWidth / 2.0) / kSyntheticFocalLength * depth,
            (pixel.y() - kSyntheticImageHeight / 2.0) / kSyntheticFocalLength * depth, depth);
        const Eigen::Vector3d world = util::SE3::transformPoint(out.truePoses[host], camera);
        std::vector<int> observers;
        for (int id = host; id <= std::min(n, host + o.observationWindow); ++id) {
            Eigen::Vector2d p;
            bool all = project(left, out.truePoses[id], world, p);
            if (o.stereo)
                all = all && project(map.getCamera(1), out.truePoses[id], world, p);
            if (all)
                observers.push_back(id);
        }
        if (observers.size() < 2)
            continue;
        const int id = pointId++;
        out.truePoints[id] = world;
        map.addMapPoint(id).position = world + o.pointError * randomUnit(random);
        for (const int keyFrameId : observers) {
            slam::MapPointObservation& observation = map.addObservation(keyFrameId, id);
            const util::SE3& pose = out.truePoses[keyFrameId];
            for (const auto& entry : map.cameras()) {
                const slam::Camera& c = entry.second;
                Eigen::Vector2d p;
                project(c, pose, world, p);
                Eigen::Vector2d noisy =
                    p + o.pixelNoise * Eigen::Vector2d(normal(random), normal(random));
                ++out.references;
                if (uniform(random) < o.outlierFraction) {
                    const double angle = 2 * M_PI * uniform(random);
                    const double length =
                        o.outlierMinPixels +
                        (o.outlierMaxPixels - o.outlierMinPixels) * uniform(random);
                    noisy = p + length * Eigen::Vector2d(std::cos(angle), std::sin(angle));
                    out.outliers.insert({keyFrameId, id, c.id});
                }
                observation.keyPoints.push_back({c.id, float(noisy.x()), float(noisy.y())});
            }
            if (o.depth) {
                observation.useDepth = true;
                const double d = toCamera(left, pose, world).norm();
                observation.depth = float(d * (1 + 0.005 * normal(random)));
            }
        }
    }
    return out;
}

// Position and rotation errors (m, degrees) of the map's key frames, and the
// map points' position errors, against the truth.
struct MapErrors {
    double positionRms = 0, positionMax = 0;
    double rotationRmsDegrees = 0, rotationMaxDegrees = 0;
    double pointRms = 0, pointMedian = 0;
    int keyFrames = 0, points = 0;
};

inline MapErrors mapErrors(const slam::Map& map, const SyntheticMap& truth) {
    MapErrors e;
    for (const auto& entry : map.keyFrames()) {
        const auto t = truth.truePoses.find(entry.first);
        if (t == truth.truePoses.end())
            continue;
        const double dp = (entry.second.pose.translation - t->second.translation).norm();
        const double dr =
            entry.second.pose.rotation.angularDistance(t->second.rotation) * 180 / M_PI;
        e.positionRms += dp * dp;
        e.rotationRmsDegrees += dr * dr;
        e.positionMax = std::max(e.positionMax, dp);
        e.rotationMaxDegrees = std::max(e.rotationMaxDegrees, dr);
        ++e.keyFrames;
    }
    std::vector<double> pointErrors;
    for (const auto& entry : map.mapPoints()) {
        const auto t = truth.truePoints.find(entry.first);
        if (t == truth.truePoints.end())
            continue;
        const double d = (entry.second.position - t->second).norm();
        e.pointRms += d * d;
        pointErrors.push_back(d);
    }
    e.points = int(pointErrors.size());
    if (e.keyFrames > 0) {
        e.positionRms = std::sqrt(e.positionRms / e.keyFrames);
        e.rotationRmsDegrees = std::sqrt(e.rotationRmsDegrees / e.keyFrames);
    }
    if (e.points > 0) {
        e.pointRms = std::sqrt(e.pointRms / e.points);
        std::nth_element(pointErrors.begin(), pointErrors.begin() + e.points / 2,
                         pointErrors.end());
        e.pointMedian = pointErrors[std::size_t(e.points / 2)];
    }
    return e;
}

// The RMS per image axis (pixels) of the map's reprojection errors over the
// key-point references that are not injected outliers.
inline double inlierPixelRms(const slam::Map& map, const SyntheticMap& truth) {
    double sum = 0;
    int count = 0;
    for (const auto& entry : map.keyFrames()) {
        const int k = entry.first;
        for (const slam::MapPointObservation& o : map.keyFrameObservations(k)) {
            const Eigen::Vector3d& point = map.getMapPoint(o.mapPointId).position;
            for (const slam::KeyPointReference& r : o.keyPoints) {
                if (truth.outliers.count({k, o.mapPointId, r.cameraId}))
                    continue;
                const slam::Camera& camera = map.getCamera(r.cameraId);
                const Eigen::Vector3d c =
                    synthetic_detail::toCamera(camera, entry.second.pose, point);
                Eigen::Vector2d pixel;
                if (c.z() <= 0 || !camera.model->normalizedToPixel(
                                      Eigen::Vector2d(c.x() / c.z(), c.y() / c.z()), pixel))
                    continue;
                sum += (pixel - Eigen::Vector2d(r.x, r.y)).squaredNorm();
                count += 2;
            }
        }
    }
    return count > 0 ? std::sqrt(sum / count) : 0;
}

}  // namespace test_support

#endif
