// The triangulator: temporal points between two key frames through the
// epipolar search (precision and recall on a synthetic scene with noisy
// descriptors and look-alike distractors), the zero-baseline and one-match
// rules, and stereo points on a rendered room in optical-flow and depth modes,
// with and without the stereo overlap rectangle.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "map_points_fixture.hpp"
#include "rendered_stereo.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/map_points/epipolar_search.hpp"
#include "slam/map_points/triangulator.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/bitmap.hpp"

namespace {

using namespace map_points_test;

// Two key frames of one camera looking at a cloud of points, each point a key
// point in both with its own noisy copy of the point's descriptor; either view
// also has look-alikes: key points whose descriptor is close to some point's
// but which sit elsewhere.
struct TwoViewScene {
    // Key-frame poses here map body to world, and `motion` is composed on the right, so it is
    // expressed in key frame 1's body frame. The same arguments repeat the same scene within one
    // standard library, as the random draws depend on the seed alone.
    explicit TwoViewScene(std::uint32_t seed, int points = 300, int lookAlikes = 100,
                          const util::SE3& motion = pose({0.3, 0.05, 0.1}, 0.08)) {
        std::mt19937 random(seed);
        addPinholeCamera(*map, 0, pose({0.02, 0, 0}, 0.02));
        map->addKeyFrame(1).pose = pose({0, 0, 0});
        slam::KeyFrame& kf = map->addKeyFrame(2);
        kf.pose = util::SE3::compose(map->getKeyFrame(1, false).pose, motion);
        // Takes body coordinates of key frame 1 to those of key frame 2: out to the world by the
        // first pose, then in by the inverse of the second. It must agree with the poses stored in
        // the map, as the search and the triangulator are given both.
        relativePose =
            util::SE3::compose(util::SE3::inverse(kf.pose), map->getKeyFrame(1, false).pose);
        std::uniform_real_distribution<double> lateral(-3.0, 3.0), depth(1.0, 8.0);
        std::normal_distribution<float> pixelNoise(0.0f, 0.3f);
        const slam::Camera& camera = map->getCamera(0);
        const util::SE3 cameraInBody = util::SE3::inverse(camera.pose);
        // Points are drawn in key frame 2's camera frame and dropped unless both views see them,
        // so the loop counts accepted points, not draws. Past the `continue`, both key-point
        // sources, `bases` and `truth` gain one entry together, which keeps index i the same scene
        // point in the four of them.
        while (static_cast<int>(truth.size()) < points) {
            const Eigen::Vector3d inCamera(lateral(random), lateral(random) * 0.7, depth(random));
            const Eigen::Vector3d world =
                util::SE3::transformPoint(util::SE3::compose(kf.pose, cameraInBody), inCamera);
            Eigen::Vector2f a, b;
            if (!project(camera, kf.pose, world, a) ||
                !project(camera, map->getKeyFrame(1, false).pose, world, b))
                continue;
            const Descriptor base = randomDescriptor(random);
            // Written before the two key points are added, while the sizes still equal the indices
            // they are about to get.
            keyFrameTruth[static_cast<int>(keyFrameKeyPoints.size())] =
                static_cast<int>(otherKeyPoints.size());
            addKeyPoint(keyFrameKeyPoints, a.x() + pixelNoise(random), a.y() + pixelNoise(random),
                        noisy(base, 12, random));
            addKeyPoint(otherKeyPoints, b.x() + pixelNoise(random), b.y() + pixelNoise(random),
                        noisy(base, 12, random));
            bases.push_back(base);
            truth.push_back(world);
        }
        std::uniform_real_distribution<float> u(0.0f, kWidth), v(0.0f, kHeight);
        for (int i = 0; i < lookAlikes; ++i) {
            const Descriptor& near = bases[random() % bases.size()];
            // Odd i goes to the key frame, even i to the other view, so 100 look-alikes make 50 in
            // either. Added after the true points, they leave the indices in keyFrameTruth valid
            // and have no entry there themselves, so a match from one counts as wrong.
            addKeyPoint(i % 2 ? keyFrameKeyPoints : otherKeyPoints, u(random), v(random),
                        noisy(near, 30, random));
        }
    }

    std::unique_ptr<slam::Map> map = slam::createMap();
    util::SE3 relativePose;
    slam::SingleCameraDescriptorSource keyFrameKeyPoints, otherKeyPoints;
    std::vector<Descriptor> bases;
    std::vector<Eigen::Vector3d> truth;
    std::map<int, int> keyFrameTruth;  // key-frame key point → other key point of the same point
};

struct PrecisionRecall {
    int found = 0, correct = 0;
    // Nothing found gives 0, which fails a lower bound, instead of a division by zero. Recall is
    // left to the caller, who holds the number of true pairs.
    double precision() const { return found ? static_cast<double>(correct) / found : 0.0; }
};

// The simulated sets are built on the first call and reused, while the frame set is made anew per
// call. It gets no images; the tests need it just to create a triangulator.
std::shared_ptr<tracker::FrameSet> monoFrameSet() {
    static const sim_tracks::SimulatedFrameSets sets(roomRig(false).cameras);
    return sets.make(0, 0.0);
}

// Counts are pooled over five scenes of 300 pairs, so the bounds at the end apply to the 1500
// together and not to a single seed. The search is judged first by itself, then through the
// triangulator on the same key points.
TEST(EpipolarSearch, RecoversTheTruePairsOfATwoViewScene) {
    odometry::Parameters parameters;
    PrecisionRecall search, triangulated;
    int pairs = 0;
    double worstError = 0;
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        TwoViewScene s(seed);
        pairs += static_cast<int>(s.keyFrameTruth.size());
        auto epipolar = slam::createMonoEpipolarReprojectionErrorSearch(parameters);
        // In the matches, queryIdx refers to key frame 2's key points and trainIdx to key frame
        // 1's, the reverse of the order in which the two sources are passed.
        const std::vector<cv::DMatch>& matches =
            epipolar->computeMatches(*s.map, 2, s.otherKeyPoints, s.keyFrameKeyPoints,
                                     s.map->getCamera(0), kFocalLength, s.relativePose);
        // As the triangulator takes them: the best pair of each key point.
        std::set<int> usedQuery, usedTrain;
        // Greedy, so it relies on the matches coming best first. Given (5,7), (6,7), (6,8), the
        // first is taken and the second refused because 7 is used; the third is refused as well,
        // since the second has already marked 6.
        for (const cv::DMatch& m : matches) {
            EXPECT_EQ(m.imgIdx, -1);
            if (!usedQuery.insert(m.queryIdx).second || !usedTrain.insert(m.trainIdx).second)
                continue;
            ++search.found;
            const auto t = s.keyFrameTruth.find(m.queryIdx);
            search.correct += t != s.keyFrameTruth.end() && t->second == m.trainIdx;
        }

        int counter = 100;
        auto triangulator = slam::createTriangulator(*monoFrameSet(), &counter, parameters);
        const int made = triangulator->triangulateWithKeyFrame(*s.map, s.map->getCamera(0),
                                                               kFocalLength, 1, 2, s.otherKeyPoints,
                                                               s.keyFrameKeyPoints, s.relativePose);
        // Ids are consecutive from the counter's start: 250 points would take 100 to 349 and leave
        // it at 350. The loop below depends on this to visit the new points.
        EXPECT_EQ(counter, 100 + made);
        triangulated.found += made;
        for (int id = 100; id < counter; ++id) {
            ASSERT_TRUE(s.map->hasObservation(2, id));
            ASSERT_TRUE(s.map->hasObservation(1, id));
            // The truth of the point is the scene point nearest to it.
            double best = 1e9;
            // The error is relative to the scene point's distance from the world origin: with the
            // 0.05 limit, a point 4 m out must be met within 0.2 m.
            for (const Eigen::Vector3d& p : s.truth)
                best = std::min(best, (p - s.map->getMapPoint(id).position).norm() / p.norm());
            if (best < 0.05) {
                ++triangulated.correct;
                worstError = std::max(worstError, best);
            }
        }
    }
    std::printf(
        "epipolar search over %d true pairs: precision %.4f recall %.4f; triangulated "
        "%d points, precision %.4f recall %.4f, worst relative error of the correct "
        "ones %.4f\n",
        pairs, search.precision(), static_cast<double>(search.correct) / pairs, triangulated.found,
        triangulated.precision(), static_cast<double>(triangulated.correct) / pairs, worstError);
    EXPECT_GE(search.precision(), 0.99);
    // Of the 1500 pairs this asks for 1350 correct matches; the last bound asks for 1200 correct
    // points, leaving room for pairs that match but give no accepted point.
    EXPECT_GE(static_cast<double>(search.correct) / pairs, 0.9);
    EXPECT_GE(triangulated.precision(), 0.99);
    EXPECT_GE(static_cast<double>(triangulated.correct) / pairs, 0.8);
}

TEST(Triangulator, TemporalPointsTakeDescriptorsDepthsAndBothObservations) {
    odometry::Parameters parameters;
    TwoViewScene s(7, 40, 0);
    int counter = 1;
    auto triangulator = slam::createTriangulator(*monoFrameSet(), &counter, parameters);
    const int made = triangulator->triangulateWithKeyFrame(*s.map, s.map->getCamera(0),
                                                           kFocalLength, 1, 2, s.otherKeyPoints,
                                                           s.keyFrameKeyPoints, s.relativePose);
    ASSERT_GT(made, 30);
    const slam::Camera& camera = s.map->getCamera(0);
    for (int id = 1; id < counter; ++id) {
        const Eigen::Vector3d p = s.map->getMapPoint(id).position;
        for (int kf : {1, 2}) {
            const slam::MapPointObservation& o = s.map->getObservation(kf, id);
            const util::SE3 toWorld = util::SE3::compose(s.map->getKeyFrame(kf, false).pose,
                                                         util::SE3::inverse(camera.pose));
            // toWorld maps camera to world, so its translation is the camera centre. The stored
            // depth is the length of the ray from there, not z: a point at (3, 0, 4) in camera
            // coordinates has depth 5.
            EXPECT_NEAR(o.depth, (p - toWorld.translation).norm(), 1e-4);
            EXPECT_FALSE(o.useDepth);
            ASSERT_EQ(o.keyPoints.size(), 1u);
            EXPECT_EQ(o.keyPoints[0].cameraId, 0);
        }
        // The key-frame key point's descriptor with the scale of its distance.
        ASSERT_EQ(s.map->mapPointDescriptors(id).size(), 1u);
        const slam::DescriptorObservationView view = s.map->mapPointDescriptors(id)[0];
        const slam::DescriptorObservationBase r = view.keyPoint();
        // Using key frame 2's depth shows which view the descriptor record was made from; key
        // frame 1's distance to the point is generally different.
        EXPECT_NEAR(r.logScale, std::log(s.map->getObservation(2, id).depth / kFocalLength), 1e-4);
        EXPECT_NEAR(r.direction.norm(), 1.0f, 1e-5);
    }
}

// One triangulator and one counter serve both scenes. The first must leave the counter at 1, and
// the single point of the second is then read back as `counter - 1`.
TEST(Triangulator, NothingFromTheSamePositionAndOnePointPerKeyPoint) {
    odometry::Parameters parameters;
    int counter = 1;
    auto triangulator = slam::createTriangulator(*monoFrameSet(), &counter, parameters);
    {
        // The camera turned about its own centre: no baseline.
        const util::SE3 camera = pose({0.02, 0, 0}, 0.02);
        // Conjugating the turn by the camera pose cancels the lever arm: key frame 2's
        // camera-to-world becomes key frame 1's times a pure rotation, so the centre stays put.
        // Turning the body alone would move the offset camera and create a small baseline.
        // `camera` must equal the camera pose set in TwoViewScene.
        TwoViewScene s(3, 40, 0,
                       util::SE3::compose(util::SE3::inverse(camera),
                                          util::SE3::compose(pose({0, 0, 0}, 0.1), camera)));
        EXPECT_EQ(triangulator->triangulateWithKeyFrame(*s.map, s.map->getCamera(0), kFocalLength,
                                                        1, 2, s.otherKeyPoints, s.keyFrameKeyPoints,
                                                        s.relativePose),
                  0);
        EXPECT_EQ(s.map->mapPointCount(), 0u);
        EXPECT_EQ(counter, 1);
    }
    // One key-frame key point, two candidates in the other view at the same
    // place: the closer descriptor wins and the point is made once.
    TwoViewScene s(4, 1, 0);
    const Descriptor base = s.bases[0];
    std::mt19937 random(9);
    slam::SingleCameraDescriptorSource other;
    const slam::DescriptorKeyPoint& o = s.otherKeyPoints.keyPoint(0);
    // The worse candidate comes first, so taking candidates in index order would pick the wrong
    // one. Its half-pixel shift is what lets the check on x below tell the two apart.
    addKeyPoint(other, o.x + 0.5f, o.y, noisy(base, 20, random));
    addKeyPoint(other, o.x, o.y, noisy(base, 4, random));
    ASSERT_EQ(triangulator->triangulateWithKeyFrame(*s.map, s.map->getCamera(0), kFocalLength, 1, 2,
                                                    other, s.keyFrameKeyPoints, s.relativePose),
              1);
    EXPECT_EQ(s.map->getObservation(1, counter - 1).keyPoints[0].x, o.x);
    EXPECT_LT((s.map->getMapPoint(counter - 1).position - s.truth[0]).norm(),
              0.05 * s.truth[0].norm());
}

// Stereo points of a rendered room: the median depth error against the
// rendered depth, and which key points are set aside.
struct StereoRun {
    int made = 0;
    std::size_t keyPoints = 0, leftover = 0;
    // Starts at 100 %, so a run in which no point could be measured fails the error bounds.
    double medianRelativeError = 1.0;
    int leftOfCentreSetAside = 0, leftOfCentreTriangulated = 0;
};

class StereoTriangulation : public ::testing::Test {
protected:
    // The sequence is created once for the suite and held by a raw static pointer, so
    // TearDownTestSuite has to delete it. Runs share it and only read from it; map, key frame and
    // triangulator are new in each run.
    static void SetUpTestSuite() { sequence = sim::createSequence(roomRig(true)).release(); }
    static void TearDownTestSuite() {
        delete sequence;
        sequence = nullptr;
    }

    // Renders one instant, detects key points in the first image, triangulates them and measures
    // the points against the rendered depth. `parameters` is a copy, so the overlap mode set here
    // does not leak into the caller's next run.
    StereoRun run(odometry::Parameters parameters, int overlapMode) {
        parameters.tracker.cameraOverlapMode = overlapMode;
        tracker::FrameSetConfig::Settings settings =
            tracker::frameSetConfigSettings(parameters.tracker);
        // Half of the 640-pixel width, which is why column 320 separates the left-of-centre counts
        // below.
        settings.overlapFraction = 0.5f;
        RenderedInstant r = renderInstant(*sequence, 30, settings);
        auto map = slam::createMap();
        addTrackerCameras(*map, *r.frameSet, parameters);
        slam::KeyFrame& keyFrame = map->addKeyFrame(1);
        // The key frame takes the true pose, and the same pose brings the points back into the
        // camera for comparison, so the errors measure the stereo depth and not the odometry.
        keyFrame.pose = r.worldFromImu;
        slam::SingleCameraDescriptorSource keyPoints, leftover;
        auto descriptors = slam::createDescriptors(parameters.slam);
        descriptors->createDetector(640, 480, 500, parameters)->detect(r.images[0], keyPoints);
        int counter = 1;
        auto triangulator = slam::createTriangulator(*r.frameSet, &counter, parameters);
        std::vector<int> ids, fromKeyPoints;
        StereoRun out;
        const float f = static_cast<float>(r.frameSet->frames[0]->camera->getFocalLength());
        // ids and fromKeyPoints run in parallel: entry i holds a new map point's id and the index
        // in keyPoints of the key point it came from. The checks below pair them by position.
        out.made =
            triangulator->triangulateStereo(*map, *r.frameSet, map->getCamera(0), map->getCamera(1),
                                            f, keyPoints, leftover, ids, fromKeyPoints, keyFrame);
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(out.made));
        EXPECT_EQ(fromKeyPoints.size(), ids.size());
        out.keyPoints = keyPoints.size();
        out.leftover = leftover.size();
        for (std::size_t i = 0; i < leftover.size(); ++i)
            out.leftOfCentreSetAside += leftover.keyPoint(i).x < 320.0f;
        std::vector<double> errors;
        const util::SE3 worldToCamera =
            util::SE3::compose(map->getCamera(0).pose, util::SE3::inverse(keyFrame.pose));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const slam::DescriptorKeyPoint& k =
                keyPoints.keyPoint(static_cast<std::size_t>(fromKeyPoints[i]));
            out.leftOfCentreTriangulated += k.x < 320.0f;
            const slam::MapPointObservation& o = map->getObservation(1, ids[i]);
            // Two forms of the same stereo constraint: either the second camera's key point is
            // stored as well, or one key point is stored with its depth marked for use.
            EXPECT_EQ(o.keyPoints.size(), parameters.slam.useSecondViewObservations ? 2u : 1u);
            EXPECT_EQ(o.useDepth, !parameters.slam.useSecondViewObservations);
            const Eigen::Vector3d p =
                util::SE3::transformPoint(worldToCamera, map->getMapPoint(ids[i]).position);
            EXPECT_NEAR(o.depth, p.norm(), 1e-3 * p.norm());
            const float z = r.depth0.at<float>(static_cast<int>(std::lround(k.y)),
                                               static_cast<int>(std::lround(k.x)));
            // Pixels without a surface hold 0 and would divide by zero. Points beyond 3 m are left
            // out of the median, as stereo depth error grows with the square of the distance for
            // the rig's 0.1 m baseline. An estimate of 2.02 m for a true 2 m counts as 0.01.
            if (z > 0.0f && z <= 3.0f)
                errors.push_back(std::abs(p.z() - z) / z);
        }
        if (!errors.empty()) {
            // Only the middle element needs to be in place, not a full sort. For an even count
            // this is the upper median: of four errors, the third smallest.
            std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
            out.medianRelativeError = errors[errors.size() / 2];
        }
        return out;
    }

    static sim::Sequence* sequence;
};

sim::Sequence* StereoTriangulation::sequence = nullptr;

constexpr int kOverlapNone = 1;
constexpr int kOverlapSplitWidth = 3;

TEST_F(StereoTriangulation, OpticalFlowPointsLieOnTheRenderedSurfaces) {
    odometry::Parameters parameters;
    const StereoRun plain = run(parameters, kOverlapSplitWidth);
    std::printf("stereo optical flow: %d points of %zu key points, median depth error %.4f %%\n",
                plain.made, plain.keyPoints, 100.0 * plain.medianRelativeError);
    // Integer division: 500 key points give 166, so at least 167 points are needed.
    EXPECT_GT(plain.made, static_cast<int>(plain.keyPoints / 3));
    EXPECT_LT(plain.medianRelativeError, 0.01);
    // Without local-map search or temporal triangulation nothing is set aside,
    // rectangle or not.
    EXPECT_EQ(plain.leftover, 0u);
    EXPECT_GT(plain.leftOfCentreTriangulated, 0);

    // These settings add to the defaults of the first run, and they also switch which observation
    // form run() expects.
    parameters.slam.useSecondViewObservations = true;
    parameters.slam.stereoInitialGuess = true;
    const StereoRun second = run(parameters, kOverlapSplitWidth);
    EXPECT_GT(second.made, static_cast<int>(second.keyPoints / 3));
    EXPECT_LT(second.medianRelativeError, 0.01);
}

TEST_F(StereoTriangulation, TheOverlapRectangleSetsAsideKeyPointsOnlyWhenTheyAreWanted) {
    odometry::Parameters parameters;
    parameters.slam.stereoLocalMapSearch = true;
    // The first image's right half is what the second camera sees.
    const StereoRun split = run(parameters, kOverlapSplitWidth);
    EXPECT_GT(split.leftover, 0u);
    // Together with the next check this ties the rectangle to position: what is set aside lies
    // left of centre, and no point comes from there. A right-half key point that yields no point
    // must not appear in leftover either.
    EXPECT_EQ(split.leftOfCentreSetAside, static_cast<int>(split.leftover));
    EXPECT_EQ(split.leftOfCentreTriangulated, 0);
    EXPECT_GT(split.made, 0);
    // Without a rectangle no key point is excluded by its position.
    const StereoRun none = run(parameters, kOverlapNone);
    EXPECT_EQ(none.leftover, 0u);
    EXPECT_GT(none.leftOfCentreTriangulated, 0);
}

// A depth frame registered to the first image whose depth is `depthAt`.
std::shared_ptr<tracker::DepthFrame> depthFrame(const tracker::Frame& frame,
                                                const odometry::Parameters& parameters,
                                                const std::function<float(int, int)>& depthAt,
                                                std::shared_ptr<util::Bitmap>& bitmap) {
    bitmap = util::Bitmap::create(640, 480, 1, util::DataType::FLOAT32);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            bitmap->getMat().at<float>(y, x) = depthAt(x, y);
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
    // Both cameras and both poses are the colour frame's own, so pixel (x, y) of the depth map
    // belongs to the same ray as pixel (x, y) of the image.
    depth->setup(640, 480, 1.0, true, frame.camera, frame.camera, frame.getImuToCamera(),
                 frame.getImuToCamera());
    depth->setDepthBitmap(bitmap, nullptr);
    return depth;
}

TEST(DepthTriangulation, DepthFramesPlaceKeyPointsAtTheirMeasuredDistance) {
    odometry::Parameters parameters;
    const sim_tracks::SimulatedFrameSets sets(roomRig(true).cameras);
    std::shared_ptr<tracker::FrameSet> frameSet = sets.make(0, 0.0);
    std::shared_ptr<util::Bitmap> bitmap;
    // Columns of z: none, nearer than the nearest distance, 2 m, far away.
    const float column[4] = {0.0f, 0.2f, 2.0f, 5e5f};
    frameSet->frames[0]->depthFrame = depthFrame(
        *frameSet->frames[0], parameters, [&](int x, int) { return column[x / 160]; }, bitmap);
    auto map = slam::createMap();
    addTrackerCameras(*map, *frameSet, parameters);
    slam::KeyFrame& keyFrame = map->addKeyFrame(1);
    slam::SingleCameraDescriptorSource keyPoints;
    std::mt19937 random(1);
    for (int c = 0; c < 4; ++c)
        addKeyPoint(keyPoints, 160.0f * c + 80.0f, 240.0f, randomDescriptor(random));

    struct Setting {
        bool localMapSearch;
        // Two key points get no point in either setting; with local-map search on, exactly one of
        // them is set aside.
        std::size_t leftover;
    } settings[] = {{false, 0}, {true, 1}};
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.localMapSearch);
        parameters.slam.stereoLocalMapSearch = s.localMapSearch;
        int counter = 1;
        // Created inside the loop so that it is built from the setting just written to
        // `parameters`.
        auto triangulator = slam::createTriangulator(*frameSet, &counter, parameters);
        slam::SingleCameraDescriptorSource leftover;
        std::vector<int> ids, from;
        EXPECT_EQ(
            triangulator->triangulateStereo(*map, *frameSet, map->getCamera(0), map->getCamera(1),
                                            400.0f, keyPoints, leftover, ids, from, keyFrame),
            2);
        EXPECT_EQ(from, (std::vector<int>{2, 3}));
        EXPECT_EQ(leftover.size(), s.leftover);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const slam::MapPointObservation& o = map->getObservation(1, ids[i]);
            EXPECT_TRUE(o.useDepth);
            const slam::DescriptorKeyPoint& k =
                keyPoints.keyPoint(static_cast<std::size_t>(from[i]));
            Eigen::Vector3d ray;
            ASSERT_TRUE(frameSet->frames[0]->camera->pixelToRay(Eigen::Vector2d(k.x, k.y), ray));
            // The bitmap holds z, the observation the distance along the ray. A unit ray with z
            // component 0.8 turns 2 m of z into 2.5 m.
            const double distance = column[from[i]] / ray.normalized().z();
            EXPECT_NEAR(o.depth, distance, 1e-5 * distance);
        }
        // The map and key frame outlive the iteration while the counter restarts at 1, so the next
        // round would meet the same ids again if these points stayed.
        for (int id : ids)
            map->removeMapPoint(id);
    }
}

}  // namespace
