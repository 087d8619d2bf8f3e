/*
 * These tests run the VIO map-point matcher on one small hand-built scene and check which tracks
 * find a key point nearby, and what that does to the map. Each test builds its own scene, adjusts
 * parameters or tracks, creates a matcher in stereo or monocular mode, and calls match once per
 * scene. The returned count is checked first, then the map that the call changed in place. In
 * stereo mode a matched track's point takes over the descriptors of the stereo point made from the
 * same key point; in monocular mode the point gets a descriptor observation directly.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "map_points_fixture.hpp"
#include "rendered_stereo.hpp"
#include "slam/map_points/vio_map_point_matcher.hpp"

namespace {

using namespace map_points_test;

// A key frame with VIO map points 1 and 2 (tracks 7 and 8, measured depth, in
// camera 0), stereo points 20 and 21 made from key points 0 and 2, and key
// points 0 (near track 7), 1 (level 1, nearest to track 8) and 2 (near track 8).
struct Scene {
    Scene() {
        addTrackerCameras(*map, *frameSet, parameters);
        keyFrame = &map->addKeyFrame(1);
        keyFrame->pose = pose({1, 2, 3}, 0.3);
        for (int id : {1, 2, 20, 21}) {
            map->addMapPoint(id).position = Eigen::Vector3d(id, 1, 5);
            map->addObservation(1, id).keyPoints.push_back({0, 0.f, 0.f});
        }
        // Only the stereo points start with descriptors, so any found later on point 1 or 2 must
        // have come from the matcher. The bytes are kept because a merge removes the stereo point.
        for (int id : {20, 21}) {
            const Descriptor d = randomDescriptor(random);
            map->addMapPointDescriptor(id, {}, d.data(), d.size());
            stereoBytes[id] = d;
        }
        addKeyPoint(keyPoints, 100, 100, randomDescriptor(random));
        // Half a pixel from track 8 at x = 300, against 2 pixels for key point 2, so choosing by
        // distance alone would pick this one.
        addKeyPoint(keyPoints, 300.5f, 200, randomDescriptor(random), 1);
        addKeyPoint(keyPoints, 302, 200, randomDescriptor(random));
        features.resize(2);
        for (int i = 0; i < 2; ++i) {
            tracker::Feature& f = features[static_cast<std::size_t>(i)];
            f.id = 7 + i;
            // The second slot is empty: both tracks are seen by camera 0 alone.
            f.cameraIndex = {0, -1};
            f.status = {tracker::kStatusTracked, tracker::kStatusNone};
            f.stereoDistance = 2.0f;
        }
        features[0].point[0] = {101, 101};
        features[1].point[0] = {300, 200};
        trackToMapPoint = {{7, 1}, {8, 2}};
    }

    odometry::Parameters parameters;
    // Must stay declared before frameSet, whose initializer calls make on it; members are
    // initialized in declaration order.
    sim_tracks::SimulatedFrameSets sets{roomRig(true).cameras};
    std::shared_ptr<tracker::FrameSet> frameSet = sets.make(0, 0.0);
    std::unique_ptr<slam::Map> map = slam::createMap();
    slam::KeyFrame* keyFrame = nullptr;
    std::mt19937 random{5};
    std::map<int, Descriptor> stereoBytes;
    slam::SingleCameraDescriptorSource keyPoints;
    std::vector<tracker::Feature> features;
    absl::flat_hash_map<int, int> trackToMapPoint;
    // Parallel lists: entry i says which key point stereo point i was made from, here 20 from key
    // point 0 and 21 from key point 2.
    std::vector<int> stereoIds{20, 21}, stereoKeyPoints{0, 2};
};

TEST(VioMapPointMatcher, DoesNothingWithoutADistanceLimit) {
    Scene s;
    auto matcher = slam::createVioMapPointMatcher(true, s.parameters.slam);
    EXPECT_EQ(matcher->match(*s.map, *s.frameSet, s.features, s.keyPoints, s.stereoIds,
                             s.stereoKeyPoints, *s.keyFrame, s.trackToMapPoint),
              0u);
    EXPECT_EQ(s.map->mapPointCount(), 4u);
    EXPECT_FALSE(s.map->hasMapPointDescriptors(1));
}

TEST(VioMapPointMatcher, StereoMergesThePointOfTheSameKeyPointOnly) {
    Scene s;
    s.parameters.slam.vioMatchMaxPixelDistance = 5.0f;
    auto matcher = slam::createVioMapPointMatcher(true, s.parameters.slam);
    // Track 7 takes key point 0 (stereo point 20); track 8 skips level-1 key
    // point 1 and takes key point 2 (stereo point 21).
    EXPECT_EQ(matcher->match(*s.map, *s.frameSet, s.features, s.keyPoints, s.stereoIds,
                             s.stereoKeyPoints, *s.keyFrame, s.trackToMapPoint),
              2u);
    EXPECT_FALSE(s.map->hasMapPoint(20));
    EXPECT_FALSE(s.map->hasMapPoint(21));
    // The key points' own descriptors are separate random draws, so equality shows that the bytes
    // came from the merged stereo point.
    EXPECT_EQ(descriptorOf(*s.map, 1), s.stereoBytes[20]);
    EXPECT_EQ(descriptorOf(*s.map, 2), s.stereoBytes[21]);

    // A key point that made no stereo point merges nothing, even though other
    // stereo points exist.
    Scene t;
    t.parameters.slam.vioMatchMaxPixelDistance = 5.0f;
    // Key point 0, the one within reach of track 7, is now missing from the lists. The track still
    // counts as matched, but point 1 gains no descriptor.
    t.stereoIds = {21};
    t.stereoKeyPoints = {2};
    t.features.resize(1);
    matcher = slam::createVioMapPointMatcher(true, t.parameters.slam);
    EXPECT_EQ(matcher->match(*t.map, *t.frameSet, t.features, t.keyPoints, t.stereoIds,
                             t.stereoKeyPoints, *t.keyFrame, t.trackToMapPoint),
              1u);
    EXPECT_TRUE(t.map->hasMapPoint(20));
    EXPECT_TRUE(t.map->hasMapPoint(21));
    EXPECT_FALSE(t.map->hasMapPointDescriptors(1));
}

TEST(VioMapPointMatcher, MonocularAttachesTheKeyPointDescriptorsWithTheTrackPointScale) {
    Scene s;
    s.parameters.slam.vioMatchMaxPixelDistance = 5.0f;
    // Not matched: a track without depth, one first seen in camera 1, one
    // without map point, one whose point the key frame does not observe.
    s.features.resize(5, s.features[0]);
    // Each copy of track 7 breaks one condition only, so a wrongly accepted one would raise the
    // count above 1.
    s.features[2].stereoDistance = -1.0f;
    s.features[3].cameraIndex[0] = 1;
    s.features[4].id = 99;
    s.map->removeObservation(1, 2);
    s.map->addMapPoint(2).position = Eigen::Vector3d(2, 1, 5);
    s.map->addObservation(1, 20);
    auto matcher = slam::createVioMapPointMatcher(false, s.parameters.slam);
    EXPECT_EQ(matcher->match(*s.map, *s.frameSet, s.features, s.keyPoints, {}, {}, *s.keyFrame,
                             s.trackToMapPoint),
              1u);
    ASSERT_TRUE(s.map->hasMapPointDescriptors(1));
    EXPECT_FALSE(s.map->hasMapPointDescriptors(2));
    const double f = s.frameSet->frames[0]->camera->getFocalLength();
    // With point 1 at (1, 1, 5) and the key frame at (1, 2, 3) this is (0, -1, 2), of length about
    // 2.236.
    const Eigen::Vector3d diff = s.map->getMapPoint(1).position - s.keyFrame->pose.translation;
    const slam::DescriptorObservationView view = s.map->mapPointDescriptors(1)[0];
    const slam::DescriptorObservationBase r = view.keyPoint();
    EXPECT_NEAR(r.logScale, std::log(diff.norm() / f), 1e-5);
    EXPECT_TRUE(r.direction.isApprox(diff.normalized().cast<float>(), 1e-5f));
    // The observation's depth is the distance from key frame to map point, about 2.236, and not
    // the track's measured 2.0.
    EXPECT_FLOAT_EQ(s.map->getObservation(1, 1).depth, static_cast<float>(diff.norm()));
}

}  // namespace
