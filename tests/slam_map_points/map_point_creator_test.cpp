// The map-point creator on rendered instants of the textured room: a local
// map of true points seen by two key frames (their ORB key points at the
// rendered depth), then a third key frame through the monocular or the stereo
// path.

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "map_points_fixture.hpp"
#include "rendered_stereo.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map_points/map_point_construction.hpp"
#include "slam/map_points/map_point_creator.hpp"
#include "tracker/tracker_settings.hpp"

namespace {

using namespace map_points_test;

// Seeded points take ids from 1 upwards and the creator's counter starts here, so comparing an id
// with this value tells the two kinds apart.
constexpr int kFirstNewId = 100000;

// A test calls build first, adjusts the parameters or the map, then calls create on key frame 3.
// The parameters are read at both steps, so a change made between them reaches the creator but not
// the seeded map.
class MapPointCreatorTest : public ::testing::Test {
protected:
    // Frames 26 to 30 are at rest (the same view three times); from frame 50
    // on the rig walks (about 0.2 m from one frame to the next but one).
    void build(bool stereo, const std::vector<int>& frames = {26, 28, 30}) {
        sequence = sim::createSequence(roomRig(stereo));
        const auto settings = tracker::frameSetConfigSettings(parameters.tracker);
        for (int frame : frames)
            instants.push_back(renderInstant(*sequence, frame, settings));
        // Has to come before seedLocalMap, which takes camera 0 from the map.
        addTrackerCameras(*map, *instants[0].frameSet, parameters);
        // Key frame k gets the k-th instant: with the default frames, key frame 3 shows frame 30.
        for (int k = 1; k <= 3; ++k)
            map->addKeyFrame(k).pose = instants[static_cast<std::size_t>(k - 1)].worldFromImu;
        // Key frame 3 is left without a link here; the tests that need one set it themselves.
        map->setPreviousKeyFrame(2, 1);
        seedLocalMap();
    }

    // Key frame 1's ORB key points at their rendered depth, seen by key
    // frames 1 and 2, with key frame 1's descriptors.
    void seedLocalMap() {
        auto descriptors = slam::createDescriptors(parameters.slam);
        slam::SingleCameraDescriptorSource keyPoints;
        descriptors->createDetector(640, 480, 500, parameters)
            ->detect(instants[0].images[0], keyPoints);
        const slam::Camera& camera = map->getCamera(0);
        const float f = focalLength();
        int seedCounter = 1;
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const slam::DescriptorKeyPoint& k = keyPoints.keyPoint(i);
            // Adding 0.5 before the cast picks the nearest depth pixel: x = 12.6 reads column 13.
            const float z = instants[0].depth0.at<float>(static_cast<int>(k.y + 0.5f),
                                                         static_cast<int>(k.x + 0.5f));
            Eigen::Vector3d ray;
            Eigen::Vector2f pixel;
            // Written as a negated range so that a NaN depth is skipped as well.
            if (!(z > 0.3f && z < 8.0f) ||
                !camera.model->imagePixelToRay(Eigen::Vector2f(k.x, k.y), ray, &pixel))
                continue;
            // The rendered depth runs along the optical axis, not along the ray. A ray (0.3, 0,
            // 0.9) at depth 3 becomes (1, 0, 3), whose distance from the camera, about 3.16, is
            // what the observation stores as its depth.
            const Eigen::Vector3d point = ray / ray.z() * z;
            // Taken before the call because createMapPoint advances the counter.
            const int id = seedCounter;
            slam::MapPointObservation& o =
                slam::createMapPoint(*map, &seedCounter, parameters, map->getKeyFrame(1, false),
                                     camera, point, keyPoints, i, f);
            o.depth = static_cast<float>(point.norm());
            // Stores the model's pixel instead of the image position the detector reported;
            // pixelToImage leads back from it.
            o.keyPoints.assign(1, {camera.id, pixel.x(), pixel.y()});
            const slam::KeyFrame& second = map->getKeyFrame(2, false);
            // The position read from the map is in world coordinates, unlike the camera-frame
            // point passed in, so it goes through key frame 2's inverse pose and then the
            // camera's.
            const Eigen::Vector3d inSecond = util::SE3::transformPoint(
                util::SE3::compose(camera.pose, util::SE3::inverse(second.pose)),
                map->getMapPoint(id).position);
            Eigen::Vector2f seen;
            // A point that does not project keeps key frame 1 as its sole observer, so tests must
            // check before they read key frame 2's observation.
            if (camera.model->pointToPixel(inSecond, seen)) {
                slam::MapPointObservation& s = map->addObservation(2, id);
                s.depth = static_cast<float>(inSecond.norm());
                s.keyPoints.assign(1, {camera.id, seen.x(), seen.y()});
            }
        }
        seeded = seedCounter - 1;
    }

    float focalLength() const {
        return static_cast<float>(instants[0].frameSet->frames[0]->camera->getFocalLength());
    }

    // Runs the creator on key frame 3. A null `previous` stands for no previous key frame. The
    // relative pose is always taken from key frame 2, so a test with another previous key frame
    // has to call the creator itself.
    std::size_t create(const int* previous, bool merge = false) {
        creator = slam::createMapPointCreator(&counter, *instants[2].frameSet, parameters, nullptr);
        slam::KeyFrame& keyFrame = map->getKeyFrame(3, false);
        // Maps key frame 2's body coordinates into key frame 3's.
        const util::SE3 relative =
            util::SE3::compose(util::SE3::inverse(keyFrame.pose), map->getKeyFrame(2, false).pose);
        return creator->create(*map, keyFrame, previous, *instants[2].frameSet, nullptr,
                               map->getCamera(0), focalLength(), 1, trackToMapPoint,
                               mapPointToTrack, relative, merge, false);
    }

    // The number of key points that key frame 3 still holds for camera 0 after a run.
    std::size_t sourceSize() const { return map->getKeyFrameDescriptors(3).getCamera(0).size(); }

    odometry::Parameters parameters;
    std::unique_ptr<sim::Sequence> sequence;
    std::vector<RenderedInstant> instants;
    std::unique_ptr<slam::Map> map = slam::createMap();
    // Shared with the creator by pointer; its distance from kFirstNewId is the number of ids
    // handed out.
    int counter = kFirstNewId;
    // The seeded points have the ids 1 to `seeded`.
    int seeded = 0;
    std::unique_ptr<slam::MapPointCreator> creator;
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
};

TEST_F(MapPointCreatorTest, WithoutKeyPointsItTouchesNothing) {
    build(true);
    // Set after build, since the seeding needs its key points.
    parameters.slam.maxOrbFeatures = 0;
    const std::size_t points = map->mapPointCount();
    const int previous = 2;
    EXPECT_EQ(create(&previous), 0u);
    EXPECT_EQ(map->mapPointCount(), points);
    EXPECT_FALSE(map->hasKeyFrameDescriptors(3));
    EXPECT_EQ(counter, kFirstNewId);
    EXPECT_FALSE(creator->isDebugEnabled());
}

TEST_F(MapPointCreatorTest, MonocularKeyFrameMatchesTheLocalMapAndKeepsTheRestAsKeyPoints) {
    build(false);
    ASSERT_GT(seeded, 200);
    // Without a previous key frame the search runs around the key frame
    // itself: it shares a few points with the local map, whose other points
    // are the candidates; its own points are not searched again.
    std::set<int> own;
    // The first ids are lent to key frame 3 with key frame 2's records, which fit because the rig
    // is at rest and both see the same view. Ids without a second observer are passed over.
    for (int id = 1; id <= 10; ++id) {
        if (!map->hasObservation(2, id))
            continue;
        map->addObservation(3, id) = map->getObservation(2, id);
        own.insert(id);
    }
    ASSERT_FALSE(own.empty());
    const std::size_t matched = create(nullptr);
    std::printf("monocular key frame: %zu local-map matches\n", matched);
    EXPECT_GT(matched, 50u);
    EXPECT_EQ(counter, kFirstNewId);  // no previous key frame: nothing triangulated
    // The sum holds only if the matches add no second record for a point the key frame already
    // had.
    EXPECT_EQ(map->keyFrameObservations(3).size(), own.size() + matched);
    // What is left are exactly the key points that matched nothing.
    auto descriptors = slam::createDescriptors(parameters.slam);
    slam::SingleCameraDescriptorSource all;
    // The same detection repeated outside the creator gives the full set: with 500 key points and
    // 120 matches, 380 must be left.
    descriptors->createDetector(640, 480, 500, parameters)->detect(instants[2].images[0], all);
    EXPECT_EQ(sourceSize(), all.size() - matched);
    std::set<std::pair<float, float>> matchedPixels;
    for (const slam::MapPointObservation& o : map->keyFrameObservations(3)) {
        if (own.count(o.mapPointId) != 0)
            continue;
        Eigen::Vector2f image;
        // Observations hold model pixels while the descriptor source holds image positions, so
        // they are converted before the comparison.
        ASSERT_TRUE(
            map->getCamera(0).model->pixelToImage({o.keyPoints[0].x, o.keyPoints[0].y}, image));
        matchedPixels.insert({image.x(), image.y()});
    }
    const slam::SingleCameraDescriptorSource& left = map->getKeyFrameDescriptors(3).getCamera(0);
    int leftAmongMatched = 0;
    for (std::size_t i = 0; i < left.size(); ++i)
        for (const auto& p : matchedPixels)
            leftAmongMatched += std::abs(p.first - left.keyPoint(i).x) < 1e-3f &&
                                std::abs(p.second - left.keyPoint(i).y) < 1e-3f;
    EXPECT_EQ(leftAmongMatched, 0);
}

TEST_F(MapPointCreatorTest, MonocularKeyFrameTriangulatesTheRestAgainstThePreviousOne) {
    build(false, {50, 52, 54});
    // No local map to match: every key point is left for the triangulation.
    for (int id = 1; id <= seeded; ++id)
        map->removeMapPoint(id);
    // The previous key frame keeps key points of its own: key frame 1's.
    auto descriptors = slam::createDescriptors(parameters.slam);
    // Triangulation needs descriptors on both sides, and the seeding stored none as key points of
    // key frame 1.
    descriptors->createDetector(640, 480, 500, parameters)
        ->detect(instants[0].images[0], map->addKeyFrameDescriptors(1).addCamera(0));
    // Skipping key frame 2 doubles the baseline: frames 50 to 54 are about 0.4 m apart.
    map->setPreviousKeyFrame(3, 1);
    const int previous = 1;
    creator = nullptr;
    slam::KeyFrame& keyFrame = map->getKeyFrame(3, false);
    // Taken from key frame 1 to agree with `previous`, which create would not do.
    const util::SE3 relative =
        util::SE3::compose(util::SE3::inverse(keyFrame.pose), map->getKeyFrame(1, false).pose);
    creator = slam::createMapPointCreator(&counter, *instants[2].frameSet, parameters, nullptr);
    const std::size_t count = creator->create(
        *map, keyFrame, &previous, *instants[2].frameSet, nullptr, map->getCamera(0), focalLength(),
        1, trackToMapPoint, mapPointToTrack, relative, false, false);
    const int made = counter - kFirstNewId;
    std::printf("monocular key frame: %zu points, %d of them triangulated\n", count, made);
    EXPECT_GT(made, 100);
    // With the local map emptied there is nothing to match, so the whole count must come from new
    // ids.
    EXPECT_EQ(count, static_cast<std::size_t>(made));
    for (int id = kFirstNewId; id < counter; ++id) {
        // An id that was handed out need not still be in the map; each one that is must have both
        // observers.
        if (!map->hasMapPoint(id))
            continue;
        EXPECT_TRUE(map->hasObservation(1, id));
        EXPECT_TRUE(map->hasObservation(3, id));
    }
}

TEST_F(MapPointCreatorTest, StereoKeyFrameLeavesNoKeyPointsByDefault) {
    build(true);
    const int previous = 2;
    const std::size_t count = create(&previous);
    EXPECT_GT(count, 200u);
    // The source for camera 0 still exists but is empty, whereas a monocular key frame keeps its
    // unmatched key points there.
    EXPECT_EQ(sourceSize(), 0u);
}

TEST_F(MapPointCreatorTest, NewStereoPointsThatTheLocalMapHasAreMergedEitherWay) {
    struct Case {
        bool merge;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.merge);
        // build appends to the instants and fills the map, so each round needs fresh ones.
        // Resetting the counter makes its distance from kFirstNewId count this round alone.
        map = slam::createMap();
        instants.clear();
        counter = kFirstNewId;
        build(true);
        map->setPreviousKeyFrame(3, 2);
        const int previous = 2;
        const std::size_t count = create(&previous, c.merge);
        int oldSeenByNew = 0, newWithOldObservers = 0, newPoints = 0;
        for (const auto& entry : map->mapPoints()) {
            const int id = entry.first;
            if (id < kFirstNewId) {
                oldSeenByNew += map->hasObservation(3, id);
            } else {
                ++newPoints;
                // Key frame 3 accounts for one observer; a second one must have come over from an
                // old point.
                newWithOldObservers += map->mapPointObservationCount(id) > 1;
            }
        }
        std::printf(
            "merge %d: %zu points, %d old points now seen by the new key frame, %d new "
            "points with old observers, %d old points left of %d\n",
            c.merge, count, oldSeenByNew, newWithOldObservers,
            static_cast<int>(map->mapPointCount()) - newPoints, seeded);
        if (c.merge) {
            // The new points survive with the old observers; the old ids go.
            EXPECT_GT(newWithOldObservers, 20);
            EXPECT_EQ(oldSeenByNew, 0);
            // Each merge removes exactly one old point: 300 seeded and 40 merged leave 260.
            EXPECT_EQ(static_cast<int>(map->mapPointCount()) - newPoints,
                      seeded - newWithOldObservers);
        } else {
            // The key frame's observation moves to the old point; the new one goes.
            EXPECT_GT(oldSeenByNew, 20);
            EXPECT_EQ(newWithOldObservers, 0);
            // Here each merge costs a new point instead: 250 ids handed out and 40 moved leave
            // 210.
            EXPECT_EQ(newPoints, counter - kFirstNewId - oldSeenByNew);
        }
    }
}

}  // namespace
