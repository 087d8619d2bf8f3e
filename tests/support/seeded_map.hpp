#ifndef TAVIREL_TESTS_SUPPORT_SEEDED_MAP_HPP
#define TAVIREL_TESTS_SUPPORT_SEEDED_MAP_HPP

// Random SLAM maps of a given size from a seed, for the map-file tests and
// benchmark: every record kind the file stores, with camera ids of 1000000
// and more (as a loaded map has them), kind-1 odometry links, loop-closure
// weights of 1.0 and key points whose scale factor is 0, so that a map read
// back from its file equals the map it was written from.
//
// A pose is stored as its matrix and read back through a quaternion, which
// reproduces the matrix bit for bit only for some rotations (about a quarter
// of random ones). With `gridRotations` every rotation is one of the twelve
// whose matrices and quaternions are exact (the identity, the half turns about
// the axes and the turns by a third about the cube diagonals), so that a map
// read back writes the very bytes it was read from.

#include <cstdint>
#include <memory>
#include <random>

#include "slam/map.hpp"

namespace test_support {

struct SeededMapSize {
    int keyFrames = 10;
    int mapPoints = 100;
    int observationsPerMapPoint = 2;
    int descriptorsPerMapPoint = 2;
    std::size_t descriptorSize = 32;
    // Every cloudEvery-th key frame holds a cloud of cloudPoints points.
    int cloudEvery = 3;
    int cloudPoints = 20;
    bool gridRotations = false;
};

inline util::SE3 randomPose(std::mt19937& random, bool gridRotations) {
    std::normal_distribution<double> normal;
    Eigen::Quaterniond q;
    if (gridRotations) {
        const unsigned pick = random() % 12;
        if (pick < 4) {
            q.coeffs().setZero();
            q.coeffs()[(pick + 3) % 4] = 1.0;  // w, then x, y, z
        } else {
            const unsigned signs = pick - 4;
            q = Eigen::Quaterniond(0.5, signs & 1 ? -0.5 : 0.5, signs & 2 ? -0.5 : 0.5,
                                   signs & 4 ? -0.5 : 0.5);
        }
    } else {
        q = Eigen::Quaterniond(normal(random), normal(random), normal(random), normal(random));
        q.normalize();
    }
    return util::SE3(Eigen::Vector3d(normal(random), normal(random), normal(random)) * 10.0, q);
}

inline std::unique_ptr<slam::Map> makeSeededMap(const SeededMapSize& size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    auto map = slam::createMap();

    const double pinhole[4] = {400.0 + unit(random), 400.0 + unit(random), 320.0, 240.0};
    const double bal[3] = {500.0 + unit(random), 0.01 * unit(random), 0.001 * unit(random)};
    slam::Camera& first = map->addCamera(1000000);
    first.pose = randomPose(random, size.gridRotations);
    first.model = slam::Camera::Model::create(slam::Camera::Model::kPinhole, pinhole, 4);
    slam::Camera& second = map->addCamera(1000001);
    second.pose = randomPose(random, size.gridRotations);
    second.model = slam::Camera::Model::create(slam::Camera::Model::kBal, bal, 3);

    std::vector<std::uint8_t> bytes(size.descriptorSize);
    for (int m = 1; m <= size.mapPoints; ++m) {
        map->addMapPoint(m).position =
            Eigen::Vector3d(unit(random), unit(random), unit(random)) * 20.0;
        for (int d = 0; d < size.descriptorsPerMapPoint; ++d) {
            slam::DescriptorObservationBase keyPoint;
            keyPoint.direction = Eigen::Vector3f(unit(random), unit(random), unit(random));
            keyPoint.logScale = unit(random);
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(byte(random));
            map->addMapPointDescriptor(m, keyPoint, bytes.data(), bytes.size());
        }
    }

    slam::LinkStatistics statistics;
    for (int k = 1; k <= size.keyFrames; ++k) {
        slam::KeyFrame& keyFrame = map->addKeyFrame(k);
        keyFrame.time = 0.1 * k + 0.01 * unit(random);
        keyFrame.pose = randomPose(random, size.gridRotations);
        keyFrame.vioPose = randomPose(random, size.gridRotations);
        if (k > 1 && k % 7 != 0) {
            map->setPreviousKeyFrame(k, k - 1);
            for (float& s : statistics)
                s = unit(random);
            if (k % 5 != 0)
                map->addOdometryLink(k - 1, k).setRelativePose(randomPose(random, size.gridRotations), statistics);
        }
        if (k % 4 == 0) {
            const int to = 1 + static_cast<int>(random() % static_cast<unsigned>(k));
            slam::LoopClosureLink& link = map->addLoopClosureLink(k, to);
            link.relativePose = randomPose(random, size.gridRotations);
            for (float& s : link.statistics)
                s = unit(random);
        }
        if (size.cloudEvery > 0 && k % size.cloudEvery == 0) {
            auto cloud = std::make_shared<util::PointCloud>();
            for (int i = 0; i < size.cloudPoints; ++i) {
                cloud->positions.emplace_back(unit(random), unit(random), unit(random));
                if (k % 2 == 0)
                    cloud->normals.emplace_back(unit(random), unit(random), unit(random));
                if (k % 3 == 0) {
                    const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(byte(random)),
                                                 static_cast<std::uint8_t>(byte(random)),
                                                 static_cast<std::uint8_t>(byte(random))};
                    cloud->colors.pushRgb(rgb);
                }
            }
            keyFrame.pointCloud = cloud;
        }
        if (k % 3 == 1) {
            slam::AbsolutePoseSample sample;
            sample.time = keyFrame.time;
            sample.position = Eigen::Vector3d(unit(random), unit(random), unit(random));
            sample.positionCovariance = Eigen::Matrix3d::Identity() * 0.5;
            sample.hasOrientation = k % 2 == 1;
            sample.orientation = Eigen::Vector4d(unit(random), unit(random), unit(random), 1.0);
            map->addKeyFramePoseSample(k) =
                slam::KeyFramePoseSample::fromAbsolutePoseSample(sample);
        }
        if (k % 2 == 0)
            map->addKeyFramePoseSample(k).initKind3();
        if (k % 5 == 0)
            map->addKeyFramePoseSample(k).initKind2();
        if (k % 3 == 0)
            map->addKeyFramePoseSample(k).initKind4();
    }

    // Every map point is observed, first by the key frame its id falls to.
    if (size.keyFrames > 0) {
        std::uniform_int_distribution<int> keyFrameOf(1, size.keyFrames);
        for (int m = 1; m <= size.mapPoints; ++m) {
            for (int o = 0; o < size.observationsPerMapPoint; ++o) {
                const int k = o == 0 ? 1 + (m - 1) % size.keyFrames : keyFrameOf(random);
                if (map->hasObservation(k, m))
                    continue;
                slam::MapPointObservation& observation = map->addObservation(k, m);
                observation.depth = o % 2 == 0 ? 1.0f + unit(random) : -1.0f;
                observation.useDepth = o % 2 == 0;
                const int references = 1 + (m + o) % 3;
                for (int r = 0; r < references; ++r)
                    observation.keyPoints.push_back({1000000 + r % 2,
                                                     320.0f + 300.0f * unit(random),
                                                     240.0f + 200.0f * unit(random)});
            }
        }
    }
    return map;
}

}  // namespace test_support

#endif
