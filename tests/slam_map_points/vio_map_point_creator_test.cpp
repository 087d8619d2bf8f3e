// The VIO map-point creator on hand-made tracks of a simulated rig: placing
// by measured depth, by the stereo pair and by the largest baseline of the
// pending views, the caller's maps, descriptors and descriptor references,
// and the bounded pending store over long runs.

#include <cmath>
#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "map_points_fixture.hpp"
#include "rendered_stereo.hpp"
#include "slam/map_points/vio_map_point_creator.hpp"

namespace {

using namespace map_points_test;

class VioCreatorTest : public ::testing::Test {
protected:
    explicit VioCreatorTest(bool stereo = true) : sets(roomRig(stereo).cameras) {
        frameSet = sets.make(0, 0.0);
        addTrackerCameras(*map, *frameSet, parameters);
        for (const auto& frame : frameSet->frames)
            frames.push_back(frame.get());
    }

    slam::KeyFrame& addKeyFrame(int id, const util::SE3& p) {
        slam::KeyFrame& k = map->addKeyFrame(id);
        k.pose = p;
        return k;
    }

    // Track `id` seeing world point `w` from key frame `k`: in camera 0, and
    // in camera 1 when `stereo`; with the measured distance when `depth`.
    tracker::Feature track(int id, const slam::KeyFrame& k, const Eigen::Vector3d& w, bool stereo,
                           bool depth) const {
        tracker::Feature f;
        f.id = id;
        for (int j = 0; j < (stereo ? 2 : 1); ++j) {
            const slam::Camera& camera = map->getCamera(j);
            const Eigen::Vector3d c = util::SE3::transformPoint(
                util::SE3::compose(camera.pose, util::SE3::inverse(k.pose)), w);
            Eigen::Vector2d pixel;
            EXPECT_TRUE(frames[static_cast<std::size_t>(j)]->camera->rayToPixel(c, pixel));
            f.cameraIndex[static_cast<std::size_t>(j)] = j;
            f.status[static_cast<std::size_t>(j)] = tracker::kStatusTracked;
            f.point[static_cast<std::size_t>(j)] = {static_cast<float>(pixel.x()),
                                                    static_cast<float>(pixel.y())};
            f.featureIndex[static_cast<std::size_t>(j)] = 10 * id + j;
            if (j == 0 && depth)
                f.stereoDistance = static_cast<float>(c.norm());
        }
        return f;
    }

    void create(slam::KeyFrame& k, const std::vector<tracker::Feature>& tracks,
                const slam::DescriptorStore* descriptors = nullptr) {
        slam::VioFeatures input;
        input.tracks = &tracks;
        input.descriptors = descriptors;
        creator->create(*map, k, trackToMapPoint, mapPointToTrack, refs, frames, input);
    }

    odometry::Parameters parameters;
    sim_tracks::SimulatedFrameSets sets;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::vector<const tracker::Frame*> frames;
    std::unique_ptr<slam::Map> map = slam::createMap();
    int counter = 1;
    std::unique_ptr<slam::VioMapPointCreator> creator =
        slam::createVioMapPointCreator(&counter, parameters);
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
    std::vector<slam::TrackerFeatureRef> refs;
    const Eigen::Vector3d a{0.4, 0.3, 4.0}, b{-0.5, 0.2, 3.0};
};

class MonoVioCreatorTest : public VioCreatorTest {
protected:
    MonoVioCreatorTest() : VioCreatorTest(false) {}
};

// The rig looks along the IMU's x axis: points ahead of it lie along +x.
Eigen::Vector3d ahead(const Eigen::Vector3d& p) {
    return {p.z(), -p.x(), -p.y()};
}

TEST_F(VioCreatorTest, MeasuredDepthAndTheStereoPairPlaceNewPoints) {
    slam::KeyFrame& k = addKeyFrame(1, pose({1, 0, 0}, 0.2, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector3d wa = util::SE3::transformPoint(k.pose, ahead(a));
    const Eigen::Vector3d wb = util::SE3::transformPoint(k.pose, ahead(b));
    std::vector<tracker::Feature> tracks{track(5, k, wa, false, true),
                                         track(6, k, wb, true, false)};
    create(k, tracks);
    ASSERT_EQ(map->mapPointCount(), 2u);
    const int pa = trackToMapPoint.at(5), pb = trackToMapPoint.at(6);
    EXPECT_LT((map->getMapPoint(pa).position - wa).norm(), 1e-4);
    EXPECT_LT((map->getMapPoint(pb).position - wb).norm(), 1e-3);
    EXPECT_EQ(mapPointToTrack.at(pa), 5);
    const slam::MapPointObservation& o = map->getObservation(1, pa);
    EXPECT_FLOAT_EQ(o.depth, tracks[0].stereoDistance);
    EXPECT_FALSE(o.useDepth);
    EXPECT_EQ(map->getObservation(1, pb).keyPoints.size(), 2u);
    EXPECT_TRUE(refs.empty());  // references are off by default
    EXPECT_EQ(creator->pendingTrackCount(), 0u);
}

TEST_F(VioCreatorTest, TracksOfOnePointObserveOnceAndTheCallerMapsFollowTheFrame) {
    parameters.slam.storeVioDescriptorRefs = true;
    creator = slam::createVioMapPointCreator(&counter, parameters);
    slam::KeyFrame& k1 = addKeyFrame(1, pose({0, 0, 0}));
    const Eigen::Vector3d wa = ahead(a);
    create(k1, {track(5, k1, wa, false, true), track(6, k1, ahead(b), false, true)});
    const int pa = trackToMapPoint.at(5);
    // Track 9 is said to follow the same point as track 5.
    trackToMapPoint[9] = pa;
    slam::DescriptorStore store;
    std::mt19937 random(2);
    const Descriptor d5 = randomDescriptor(random), d9 = randomDescriptor(random);
    for (const Descriptor* d : {&d5, &d9}) {
        std::array<slam::DescriptorStore::Entry, 2> e;
        e[0].present = true;
        e[0].descriptor = d->data();
        store.appendObservation(e, 32);
    }
    slam::KeyFrame& k2 = addKeyFrame(2, pose({0.1, 0, 0}));
    refs.clear();
    create(k2, {track(5, k2, wa, false, true), track(9, k2, wa, false, true)}, &store);
    const tracker::Feature::Point seen = track(5, k2, wa, false, true).point[0];
    Eigen::Vector2f modelPixel;
    ASSERT_TRUE(map->getCamera(0).model->imageToPixel({seen.x, seen.y}, modelPixel));
    EXPECT_EQ(map->getObservation(2, pa).keyPoints[0].x, modelPixel.x());
    ASSERT_EQ(map->mapPointDescriptors(pa).size(), 1u);
    EXPECT_EQ(descriptorOf(*map, pa), d5);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].descriptorIndex, 50);
    EXPECT_EQ(refs[0].mapPointId, pa);
    // Track 6 is gone from the frame: the caller's maps forget it.
    EXPECT_EQ(trackToMapPoint.count(6), 0u);
    EXPECT_EQ(trackToMapPoint.size(), 2u);
    EXPECT_EQ(mapPointToTrack.size(), 1u);

    // Descriptor entries that are not one per track are not used.
    slam::KeyFrame& k3 = addKeyFrame(3, pose({0.2, 0, 0}));
    const int before = static_cast<int>(map->mapPointDescriptors(pa).size());
    create(k3,
           {track(5, k3, wa, false, true), track(6, k3, ahead(b), false, true),
            track(7, k3, ahead(b) * 1.5, false, true)},
           &store);
    EXPECT_EQ(static_cast<int>(map->mapPointDescriptors(pa).size()), before);
}

TEST_F(MonoVioCreatorTest, APendingTrackIsPlacedByTheLargestBaselineAndKeepsItsEarlierView) {
    slam::KeyFrame& k1 = addKeyFrame(1, pose({0, 0, 0}));
    slam::KeyFrame& k2 = addKeyFrame(2, pose({0, 0.05, 0}));
    const Eigen::Vector3d w = ahead(a);
    create(k1, {track(5, k1, w, false, false)});
    create(k2, {track(5, k2, w, false, false)});
    // Without depth the first view cannot place it; the second one can.
    ASSERT_EQ(map->mapPointCount(), 1u);
    const int id = trackToMapPoint.at(5);
    EXPECT_LT((map->getMapPoint(id).position - w).norm(), 1e-3);
    for (int k : {1, 2})
        EXPECT_TRUE(map->hasObservation(k, id));
    const util::SE3 camera1 =
        util::SE3::compose(k1.pose, util::SE3::inverse(map->getCamera(0).pose));
    EXPECT_NEAR(map->getObservation(1, id).depth, (w - camera1.translation).norm(), 1e-3);
    EXPECT_EQ(creator->pendingTrackCount(), 0u);

    // With three views the farther one is used; a view whose key frame is gone
    // is dropped.
    slam::KeyFrame& k3 = addKeyFrame(3, pose({0, 0.4, 0}));
    slam::KeyFrame& k4 = addKeyFrame(4, pose({0, 0.1, 0}));
    slam::KeyFrame& k5 = addKeyFrame(5, pose({0, 0.15, 0}));
    const Eigen::Vector3d v = ahead(b);
    create(k3, {track(8, k3, v, false, false)});
    create(k4, {track(8, k4, v, false, false)});
    ASSERT_EQ(trackToMapPoint.count(8), 1u);
    const int placed = trackToMapPoint.at(8);
    EXPECT_TRUE(map->hasObservation(3, placed));
    map->removeMapPoint(placed);
    trackToMapPoint.clear();
    create(k5, {track(11, k5, v, false, false)});
    map->removeKeyFrame(5, false);
    slam::KeyFrame& k6 = addKeyFrame(6, pose({0, 0.6, 0}));
    create(k6, {track(11, k6, v, false, false)});
    EXPECT_EQ(trackToMapPoint.count(11), 0u);  // its only earlier view is gone
    EXPECT_EQ(creator->pendingObservationCount(), 1u);
}

TEST_F(MonoVioCreatorTest, EndedTracksLeaveNothingPendingForAReusedId) {
    slam::KeyFrame& k1 = addKeyFrame(1, pose({0, 0, 0}));
    create(k1, {track(5, k1, ahead(a), false, false)});
    EXPECT_EQ(creator->pendingTrackCount(), 1u);
    slam::KeyFrame& k2 = addKeyFrame(2, pose({0, 0.2, 0}));
    create(k2, {track(6, k2, ahead(b), false, false)});
    EXPECT_EQ(creator->pendingTrackCount(), 1u);
    // Id 5 comes back on another point: it must not be placed against the
    // first track's view (which would put it between two unrelated rays).
    slam::KeyFrame& k3 = addKeyFrame(3, pose({0, 0.4, 0}));
    create(k3, {track(5, k3, ahead(b), false, false), track(6, k3, ahead(b), false, false)});
    EXPECT_EQ(trackToMapPoint.count(5), 0u);
    ASSERT_EQ(trackToMapPoint.count(6), 1u);
    EXPECT_FALSE(map->hasObservation(1, trackToMapPoint.at(6)));
}

TEST_F(MonoVioCreatorTest, PendingStoreStaysFlatOverATenMinuteMonocularRun) {
    // 30 Hz key frames for 10 minutes with 150 tracks alive at a time, each
    // living 10 to 40 frames, the camera standing still for the first half
    // (nothing can be placed) and walking for the second; old key frames
    // leave the map as a sliding window of 20.
    std::mt19937 random(3);
    std::uniform_int_distribution<int> life(10, 40);
    std::uniform_real_distribution<double> u(-1.0, 1.0), depth(1.0, 6.0);
    struct Live {
        int id, end;
        Eigen::Vector3d point;
    };
    std::vector<Live> live;
    int nextTrack = 1;
    std::size_t largest = 0;
    const int frameCount = 30 * 600;
    for (int frame = 0; frame < frameCount; ++frame) {
        const double x = frame < frameCount / 2 ? 0.0 : 0.01 * (frame - frameCount / 2);
        slam::KeyFrame& k = addKeyFrame(frame + 1, pose({x, 0, 0}));
        live.erase(
            std::remove_if(live.begin(), live.end(), [&](const Live& l) { return l.end <= frame; }),
            live.end());
        while (live.size() < 150) {
            const double z = depth(random);
            live.push_back({nextTrack++ % 5000, frame + life(random),
                            util::SE3::transformPoint(
                                k.pose, ahead({u(random) * z * 0.5, u(random) * z * 0.4, z}))});
        }
        std::vector<tracker::Feature> tracks;
        for (const Live& l : live)
            tracks.push_back(track(l.id, k, l.point, false, false));
        create(k, tracks);
        if (frame >= 20)
            map->removeKeyFrame(frame - 19, false);
        largest = std::max(largest, creator->pendingObservationCount());
        if ((frame + 1) % (30 * 60) == 0)
            std::printf("minute %2d: %zu pending tracks, %zu pending views, %zu map points\n",
                        (frame + 1) / 1800, creator->pendingTrackCount(),
                        creator->pendingObservationCount(), map->mapPointCount());
    }
    // At most one view per live track and key frame of the window.
    EXPECT_LE(largest, 150u * 20u);
    EXPECT_LE(creator->pendingTrackCount(), 150u);
}

TEST_F(VioCreatorTest, SwitchedOffItTouchesNothing) {
    parameters.slam.createVioMapPoints = false;
    creator = slam::createVioMapPointCreator(&counter, parameters);
    slam::KeyFrame& k = addKeyFrame(1, pose({0, 0, 0}));
    trackToMapPoint[3] = 4;
    create(k, {track(5, k, ahead(a), false, true)});
    EXPECT_EQ(map->mapPointCount(), 0u);
    EXPECT_EQ(trackToMapPoint.size(), 1u);
    EXPECT_EQ(counter, 1);
}

}  // namespace
