/*
 * Supplies fixed map content whose values are known exactly, for comparison with a stored file.
 * The descriptors of map points 5 and 7 come from one function, used both to fill the built map
 * and to back the forwarding view, so the two give equal descriptors and differ only in where
 * these are stored. The view passes its other calls to the map it wraps, so that map has to
 * outlive it.
 */
#ifndef TAVIREL_TESTS_SLAM_GOLDEN_MAP_HPP
#define TAVIREL_TESTS_SLAM_GOLDEN_MAP_HPP

// The tiny map of tests/slam/data/golden_map.bin, built through the map's own
// operations, and a view of it in which map points 5 and 7 share one
// descriptor storage (which the map's operations never produce).

#include <memory>
#include <string>

#include "slam/map.hpp"
#include "tests/support/forwarding_map.hpp"
#include "tests/support/temp_dir.hpp"

namespace golden {

// Built from the source directory, so the result does not depend on where the tests are run.
inline std::string goldenPath() {
    return test_support::sourceDir() + "/tests/slam/data/golden_map.bin";
}

inline slam::DescriptorObservationBase keyPoint(float x, float y, float z, float scale,
                                                float logScale) {
    slam::DescriptorObservationBase k;
    k.direction = Eigen::Vector3f(x, y, z);
    k.scaleFactor = scale;
    k.logScale = logScale;
    return k;
}

// These numbers are sums of powers of two and so exact in float, which allows comparison without a
// tolerance. The direction of kA is not of unit length and has to be kept as given.
inline const slam::DescriptorObservationBase kA = keyPoint(0.5f, -0.25f, 1.0f, 2.0f, 0.75f);
inline const slam::DescriptorObservationBase kB = keyPoint(0.0f, 1.0f, 0.0f, 3.0f, -1.5f);
inline const slam::DescriptorObservationBase kC = keyPoint(1.0f, 0.0f, 0.0f, 4.0f, 0.125f);

// Quaternions (w, x, y, z) of the file's rotations.
inline const Eigen::Quaterniond kIdentity(1, 0, 0, 0);
// Eigen's constructor takes w first although it stores the coefficients as x, y, z, w. A half turn
// has w = cos(90°) = 0 and the axis in the other three.
inline const Eigen::Quaterniond kHalfTurnX(0, 1, 0, 0);
inline const Eigen::Quaterniond kHalfTurnZ(0, 0, 0, 1);

// Gives all 18 entries their own value unless the step is 0: statistics(0, 0.5) runs 0, 0.5, 1 and
// so on up to 8.5, so swapped entries show up.
inline slam::LinkStatistics statistics(float first, float step) {
    slam::LinkStatistics s;
    for (int k = 0; k < 18; ++k)
        s[k] = first + step * k;
    return s;
}

// The stored descriptors of map points 5 and 7.
inline slam::MapPointDescriptorStore sharedStore() {
    // The bytes hold one block of descriptorSize for each key point: 1 to 4 belong to kA and 5 to
    // 8 to kB. Adding a key point means adding four bytes and an entry in order as well.
    slam::MapPointDescriptorStore store;
    store.descriptorSize = 4;
    store.keyPoints = {kA, kB};
    store.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    store.order = {0, 1};
    return store;
}

// Each reference returned by the map is last used before the next object of its kind is added, so
// the building does not depend on references outliving later additions.
inline std::unique_ptr<slam::Map> buildMap() {
    auto map = slam::createMap();
    const std::uint8_t ownBytes[4] = {9, 10, 11, 12};
    const slam::MapPointDescriptorStore shared = sharedStore();
    map->addMapPoint(5).position = Eigen::Vector3d(1.0, 2.0, 3.0);
    map->addMapPoint(7).position = Eigen::Vector3d(-1.0, 0.5, 4.0);
    map->addMapPoint(9).position = Eigen::Vector3d(0.25, -2.0, 8.0);
    for (int id : {5, 7}) {
        map->addMapPointDescriptor(id, kA, shared.bytes.data(), 4);
        map->addMapPointDescriptor(id, kB, shared.bytes.data() + 4, 4);
    }
    map->addMapPointDescriptor(9, kC, ownBytes, 4);

    const double pinhole[4] = {400.0, 410.0, 320.0, 240.0};
    const double bal[3] = {500.0, 0.01, -0.002};
    slam::Camera& camera0 = map->addCamera(0);
    camera0.model = slam::Camera::Model::create(slam::Camera::Model::kPinhole, pinhole, 4);
    slam::Camera& camera1 = map->addCamera(1);
    camera1.pose = util::SE3(Eigen::Vector3d(0.125, 0, 0), kHalfTurnZ);
    camera1.model = slam::Camera::Model::create(slam::Camera::Model::kBal, bal, 3);

    // Only vioPose is set here, so the pose of key frame 1 keeps its default, unlike those of key
    // frames 2 and 3.
    slam::KeyFrame& k1 = map->addKeyFrame(1);
    k1.time = 0.5;
    k1.vioPose = util::SE3(Eigen::Vector3d(1, 2, 3), kHalfTurnX);
    slam::MapPointObservation& o15 = map->addObservation(1, 5);
    o15.depth = 2.5f;
    o15.useDepth = true;
    o15.keyPoints = {{0, 10.5f, 20.25f}, {1, 11.0f, 21.0f}};
    map->addObservation(1, 7).keyPoints = {{0, 30.0f, 40.0f}};
    // Key frame 3 does not exist yet when this link to it is added; it follows at the end.
    slam::LoopClosureLink& loop13 = map->addLoopClosureLink(1, 3);
    loop13.relativePose = util::SE3(Eigen::Vector3d(0.5, 0, 0), kIdentity);
    loop13.statistics = statistics(0.0f, 0.5f);
    loop13.weight = 0.25;
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {Eigen::Vector3f(0.5f, 1.0f, 2.0f), Eigen::Vector3f(-1.0f, 0.0f, 4.0f)};
    // Positions, normals and colours run in parallel, two of each. The cloud of key frame 3 has
    // positions only.
    cloud->normals = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(1, 0, 0)};
    const std::uint8_t red[3] = {255, 0, 0};
    const std::uint8_t other[3] = {10, 20, 30};
    cloud->colors.pushRgb(red);
    cloud->colors.pushRgb(other);
    k1.pointCloud = cloud;
    slam::AbsolutePoseSample sample;
    sample.time = 0.75;
    sample.position = Eigen::Vector3d(1, 2, 3);
    sample.positionCovariance = Eigen::Vector3d(0.5, 0.5, 0.25).asDiagonal();
    sample.hasOrientation = true;
    sample.orientation = Eigen::Vector4d(0, 0, 0, 1);
    sample.orientationCovariance = Eigen::Vector3d(0.125, 0.125, 0.0625).asDiagonal();
    map->addKeyFramePoseSample(1) = slam::KeyFramePoseSample::fromAbsolutePoseSample(sample);
    map->addKeyFramePoseSample(1).initKind3();

    slam::KeyFrame& k2 = map->addKeyFrame(2);
    k2.time = 1.0;
    k2.pose = util::SE3(Eigen::Vector3d(0.5, 0, 0), kIdentity);
    k2.vioPose = util::SE3(Eigen::Vector3d(1.5, 2, 3), kIdentity);
    map->setPreviousKeyFrame(2, 1);
    slam::OdometryLink& link = map->addOdometryLink(1, 2);
    link.setRelativePose(util::SE3(Eigen::Vector3d(-0.5, 0, 0), kHalfTurnZ),
                         statistics(0.25f, 0.25f));
    link.setImuSample(aft::ImuSample());  // of another kind: stored by its pose all the same
    slam::MapPointObservation& o29 = map->addObservation(2, 9);
    o29.depth = 1.25f;
    o29.useDepth = true;
    o29.keyPoints = {{1, 5.5f, 6.5f}};
    map->addObservation(2, 5).keyPoints = {{0, 12.0f, 22.0f}, {1, 13.0f, 23.0f}, {0, 14.0f, 24.0f}};
    map->addKeyFramePoseSample(2).initKind2();
    map->addKeyFramePoseSample(2).initKind4();

    slam::KeyFrame& k3 = map->addKeyFrame(3);
    k3.time = 1.5;
    k3.pose = util::SE3(Eigen::Vector3d(1, 0, 0), kHalfTurnZ);
    k3.vioPose = util::SE3(Eigen::Vector3d(2, 2, 3), kIdentity);
    map->setPreviousKeyFrame(3, 2);
    slam::MapPointObservation& o39 = map->addObservation(3, 9);
    // The depth is set but useDepth keeps its default, unlike in the two other observations with a
    // depth.
    o39.depth = 3.0f;
    o39.keyPoints = {{0, 7.0f, 8.0f}};
    slam::LoopClosureLink& loop31 = map->addLoopClosureLink(3, 1);
    loop31.relativePose = util::SE3(Eigen::Vector3d(-0.5, 0, 0), kIdentity);
    loop31.statistics = statistics(1.0f, 0.0f);
    loop31.weight = 0.5;
    auto positionsOnly = std::make_shared<util::PointCloud>();
    positionsOnly->positions = {Eigen::Vector3f(0.0f, 0.5f, 1.0f)};
    k3.pointCloud = positionsOnly;
    return map;
}

// Serves the descriptors of map points 5 and 7 from one store.
class SharedDescriptorMap : public slam::test_support::ForwardingMap {
public:
    explicit SharedDescriptorMap(slam::Map& inner) : ForwardingMap(inner), store(sharedStore()) {}
    // Both ids get a view on the same member, so the view may be used only while this object
    // lives.
    slam::MapPointDescriptorView mapPointDescriptors(int mapPointId) const override {
        if (mapPointId == 5 || mapPointId == 7)
            return slam::MapPointDescriptorView(store);
        return constInner().mapPointDescriptors(mapPointId);
    }

private:
    slam::MapPointDescriptorStore store;
};

}  // namespace golden

#endif
