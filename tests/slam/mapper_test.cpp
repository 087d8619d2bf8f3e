/*
 * Drives a mapper from slam::createMapper through its public calls and checks the MapperOutput
 * snapshots it emits. A test edits a slam::Map, registers key frames with the mapper together with
 * a frame set from the rig, then calls update, setMesh and triggerCallback, and reads what reached
 * the sink. The fixture owns the rig, map, sink and mapper, and tests that cover several
 * configurations replace these members and build a new mapper. Most tests use a RecordingSink on
 * the test thread, while the threaded one delivers through api::OutputProcessor.
 */
#include "slam/mapper/mapper.hpp"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "parameters/json_helpers.hpp"
#include "tests/slam/mapper_fixtures.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using mapper_test::addKeyFrame;
using mapper_test::addMapCameras;
using mapper_test::DepthKind;
using mapper_test::poseOf;
using mapper_test::RecordingSink;
using mapper_test::RigOptions;
using mapper_test::TestRig;
using tavirel::mapping::Frame;
using tavirel::mapping::MapperOutput;

// Keeps the container's own iteration order, so comparing the result with a literal list checks
// the order of the snapshot as well as its content.
std::vector<std::int64_t> keyFrameIds(const MapperOutput& output) {
    std::vector<std::int64_t> ids;
    for (const auto& entry : output.map->keyFrames)
        ids.push_back(entry.first);
    return ids;
}

std::vector<std::int64_t> mapPointIds(const MapperOutput& output) {
    std::vector<std::int64_t> ids;
    for (const auto& entry : output.map->mapPoints)
        ids.push_back(entry.first);
    return ids;
}

// The reference points into the output, so the output has to stay alive while it is used. An id
// that is not in the snapshot makes at() throw, which fails the test.
const tavirel::mapping::FrameSet& frameSetOf(const MapperOutput& output, std::int64_t id) {
    return *output.map->keyFrames.at(id)->frameSet;
}

// A map, a rig and a mapper over a sink, with one step of the SLAM step's
// calling order.
class MapperTest : public ::testing::Test {
protected:
    explicit MapperTest(RigOptions options = RigOptions()) : rig(options) {}

    // Runs once per test, so a test that replaces the map has to call addMapCameras again on the
    // new one.
    void SetUp() override { addMapCameras(*map); }

    // The mode is set before the mapper exists. Frame set 0 serves only to create the mapper: the
    // tests number their key frames from 1, so it never belongs to one of them.
    void makeMapper(RecordingSink::Mode mode = RecordingSink::Mode::kDeliver) {
        sink.mode = mode;
        mapper = slam::createMapper(sink, nullptr, *rig.frameSet(0));
    }

    // Adds key frame `id` to the map and the mapper.
    void commit(int id, const util::SE3& pose, const std::vector<int>& points) {
        // The map's record has to come first, because the mapper is given a reference to it along
        // with the map.
        const slam::KeyFrame& keyFrame = addKeyFrame(*map, id, pose, points);
        mapper->addKeyFrame(*map, keyFrame, *rig.frameSet(id));
    }

    // Passing a null mesh brings no new mesh and leaves an earlier one in place. Callers may keep
    // the returned reference across later steps only while the sink keeps its outputs.
    const MapperOutput& step(bool final = false) {
        mapper->update(*map);
        mapper->setMesh(nullptr);
        mapper->triggerCallback(final);
        return sink.last();
    }

    TestRig rig;
    std::unique_ptr<slam::Map> map = slam::createMap();
    RecordingSink sink;
    // Declared last and therefore destroyed first, while the sink, map and rig it was used with
    // still exist.
    std::unique_ptr<slam::Mapper> mapper;
};

TEST_F(MapperTest, EveryStepEmitsTheWholeMapAlsoWithoutChanges) {
    makeMapper();
    commit(1, poseOf(0.0, 0.0), {10, 11});
    commit(2, poseOf(1.0, 0.1), {11, 12});
    const MapperOutput& first = step();
    EXPECT_EQ(keyFrameIds(first), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(first.updatedKeyFrames, (std::vector<std::int64_t>{1, 2}));
    // Point 11 is observed by both key frames but is listed once. Map point ids come out in
    // descending order, unlike key frame ids.
    EXPECT_EQ(first.updatedMapPoints, (std::vector<std::int64_t>{12, 11, 10}));
    EXPECT_FALSE(first.finalMap);

    const MapperOutput& second = step();
    ASSERT_EQ(sink.outputs.size(), 2u);
    EXPECT_EQ(keyFrameIds(second), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(mapPointIds(second), (std::vector<std::int64_t>{10, 11, 12}));
    EXPECT_TRUE(second.updatedKeyFrames.empty());
    EXPECT_TRUE(second.updatedMapPoints.empty());
    // A snapshot of its own: new records and frames, the same point clouds.
    EXPECT_NE(second.map, first.map);
    // Comparing addresses is meaningful here because the sink still holds the first output, so a
    // new record cannot reuse the memory of an old one.
    EXPECT_NE(second.map->keyFrames.at(1), first.map->keyFrames.at(1));
    EXPECT_NE(frameSetOf(second, 1).primaryFrame, frameSetOf(first, 1).primaryFrame);
    const auto& position = second.map->mapPoints.at(12);
    EXPECT_DOUBLE_EQ(position.x, 1.2);
    EXPECT_DOUBLE_EQ(position.y, -2.4);
    EXPECT_TRUE(step(true).finalMap);
}

TEST_F(MapperTest, RemovalsAreListedOnceAndLeaveTheSnapshot) {
    makeMapper();
    commit(1, poseOf(0.0, 0.0), {10, 11});
    commit(2, poseOf(1.0, 0.1), {11, 12});
    commit(3, poseOf(2.0, 0.2), {12, 13});
    step();

    // Points 11 and 12 lose one observation each but are still seen by key frames 1 and 3, so they
    // stay in the snapshot and are not listed as updated. In the same way, key frame 3 is not
    // listed although it loses point 13.
    map->removeKeyFrame(2, false);
    map->removeMapPoint(13);
    const MapperOutput& removal = step();
    EXPECT_EQ(keyFrameIds(removal), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(removal.updatedKeyFrames, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(mapPointIds(removal), (std::vector<std::int64_t>{10, 11, 12}));
    EXPECT_EQ(removal.updatedMapPoints, (std::vector<std::int64_t>{13}));

    // With nothing changed since, the removals are not reported again, and the removed entries
    // stay out of the snapshot.
    const MapperOutput& after = step();
    EXPECT_TRUE(after.updatedKeyFrames.empty());
    EXPECT_TRUE(after.updatedMapPoints.empty());
    EXPECT_EQ(keyFrameIds(after), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(MapperTest, AnyPoseChangeIsListedWithTheNewCameraPoses) {
    makeMapper();
    commit(1, poseOf(0.0, 0.0), {10});
    commit(2, poseOf(1.0, 0.1), {11});
    step();

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(util::SE3&)> change;
    };
    // The cases run in this order on the same key frame, each starting from the pose the previous
    // one left. The rotation case sets w to 0, so the next case moves w to the smallest positive
    // double, a change that any tolerance would hide. "still NaN" edits nothing and depends on the
    // case before it.
    const Case cases[] = {
        {"translation by one ulp",
         [](util::SE3& p) { p.translation.x() = std::nextafter(p.translation.x(), 10.0); }},
        {"rotation", [](util::SE3& p) { p.rotation = Eigen::Quaterniond(0.0, 1.0, 0.0, 0.0); }},
        {"quaternion w by one ulp",
         [](util::SE3& p) { p.rotation.w() = std::nextafter(p.rotation.w(), 2.0); }},
        {"NaN translation", [nan](util::SE3& p) { p.translation.z() = nan; }},
        {"still NaN", [](util::SE3&) {}},
        {"back from NaN", [](util::SE3& p) { p = poseOf(3.0, 0.3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This is the live pose inside the map. It is edited without telling the mapper, so update
        // has to find the change by comparing poses itself.
        util::SE3& pose = map->getKeyFrame(2, false).pose;
        c.change(pose);
        const MapperOutput& output = step();
        // A NaN pose differs from itself, so it is listed at every step.
        EXPECT_EQ(output.updatedKeyFrames, (std::vector<std::int64_t>{2}));
        // Point 11 is listed because the key frame observing it moved, although no case edits the
        // point itself.
        EXPECT_EQ(output.updatedMapPoints, (std::vector<std::int64_t>{11}));
        // The primary camera has the same pose as the key frame, so its matrix can be compared
        // directly with the map's pose.
        const tavirel::Pose shown = frameSetOf(output, 2).primaryFrame->cameraPose.pose;
        const Eigen::Matrix4d expected = util::SE3::matrix(pose);
        const Eigen::Matrix4d got = api::fromArray4x4(shown.asMatrix());
        // A difference that involves NaN cannot pass a less-than check, so this case only tests
        // that the NaN reaches the published pose.
        if (std::isnan(pose.translation.z())) {
            EXPECT_TRUE(std::isnan(shown.position.z));
        } else {
            EXPECT_LT((got - expected).cwiseAbs().maxCoeff(), 1e-12);
        }
    }
    // Key frame 1 never moved.
    EXPECT_EQ(sink.last().updatedKeyFrames, (std::vector<std::int64_t>{2}));
}

TEST_F(MapperTest, UpdatedIdsAreListedInTheirOrders) {
    makeMapper();
    // The commit order 3, 7, 5 is neither ascending nor descending, so the expected lists can't
    // come from insertion order or its reverse.
    for (int id : {3, 7, 5})
        commit(id, poseOf(id, 0.0), {id});
    const MapperOutput& output = step();
    EXPECT_EQ(output.updatedKeyFrames, (std::vector<std::int64_t>{3, 5, 7}));
    EXPECT_EQ(output.updatedMapPoints, (std::vector<std::int64_t>{7, 5, 3}));
    EXPECT_EQ(keyFrameIds(output), (std::vector<std::int64_t>{3, 5, 7}));
}

TEST_F(MapperTest, KeyFramesOfALoadedMapNeverAppear) {
    // These key frames go into the map before the mapper exists and are never passed to its
    // addKeyFrame, which is what makes them loaded ones here.
    for (int id = 1; id <= 100; ++id)
        addKeyFrame(*map, id, poseOf(0.01 * id, 0.0), {1000 + id});
    makeMapper();
    // Point 1100 was created with loaded key frame 100 and is now observed by 101 too, so it has
    // to appear in the output. Points 1001 to 1099 have only loaded observers and must stay out.
    commit(101, poseOf(2.0, 0.0), {1100, 2000});
    for (int i = 0; i < 3; ++i) {
        // Loaded key frames move too (a loop closure), without being listed.
        map->getKeyFrame(50, false).pose = poseOf(0.5 + i, 0.1);
        const MapperOutput& output = step();
        EXPECT_EQ(keyFrameIds(output), (std::vector<std::int64_t>{101}));
        // Key frame 101 is new in the first step only. In the later steps just key frame 50 moves,
        // so the list has to be empty.
        EXPECT_EQ(output.updatedKeyFrames,
                  i == 0 ? std::vector<std::int64_t>{101} : std::vector<std::int64_t>{});
        EXPECT_EQ(mapPointIds(output), (std::vector<std::int64_t>{1100, 2000}));
    }
}

TEST_F(MapperTest, SetMeshKeepsItsWrapperUntilAnotherMeshArrives) {
    makeMapper();
    commit(1, poseOf(0.0, 0.0), {10});
    // No update call is needed for a mesh to travel: triggerCallback attaches whatever setMesh
    // last left, which is null before the first mesh.
    mapper->triggerCallback(false);
    EXPECT_EQ(sink.last().mesh, nullptr);

    auto mesh = std::make_shared<reconstruction::Mesh>();
    mesh->positions = {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(1, 0, 0),
                       Eigen::Vector3f(0, 1, 0)};
    mesh->faces = {{0, 1, 2}};
    mapper->setMesh(mesh);
    mapper->triggerCallback(false);
    // Holding the wrapper in a local pointer keeps its address occupied, so the inequality at the
    // end can't be confused by a new wrapper placed in the same memory.
    const std::shared_ptr<tavirel::mapping::Mesh> wrapper = sink.last().mesh;
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->faceCount(), 1u);

    // Null means that there is no new mesh and does not clear the current one. Passing the same
    // mesh pointer again also keeps the wrapper, so a consumer can detect a new mesh by comparing
    // pointers.
    mapper->setMesh(nullptr);
    mapper->triggerCallback(false);
    EXPECT_EQ(sink.last().mesh, wrapper);
    mapper->setMesh(mesh);
    mapper->triggerCallback(false);
    EXPECT_EQ(sink.last().mesh, wrapper);

    // The copy has equal content but is another object, and that alone yields a new wrapper:
    // meshes are told apart by identity, not by their data.
    mapper->setMesh(std::make_shared<reconstruction::Mesh>(*mesh));
    mapper->triggerCallback(false);
    EXPECT_NE(sink.last().mesh, wrapper);
}

TEST_F(MapperTest, WaitForOutputReturnsOnceTheFinalTaskIsGone) {
    using namespace std::chrono_literals;
    // Delivered (the task let go after the callback) or discarded (let go
    // without delivery) are the same to the mapper: the task is destroyed.
    for (const bool delivered : {true, false}) {
        SCOPED_TRACE(delivered ? "delivered" : "discarded");
        sink = RecordingSink();
        map = slam::createMap();
        addMapCameras(*map);
        makeMapper(RecordingSink::Mode::kHold);
        commit(1, poseOf(0.0, 0.0), {10});
        mapper->triggerCallback(false);
        // The held tasks are in calling order, so front() is the ordinary output and back() the
        // final one.
        mapper->triggerCallback(true);
        ASSERT_EQ(sink.held.size(), 2u);
        // The wait blocks until the final task is destroyed, so it needs its own thread while this
        // one lets go of the tasks.
        std::future<void> waiting =
            std::async(std::launch::async, [&] { mapper->waitForOutput(); });
        // Neither the earlier output nor a wait releases it.
        sink.held.front().reset();
        // A slow start of the waiting thread also counts as a timeout here, so this check may miss
        // an early return but cannot fail by chance.
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        // In the delivered case the sink keeps the output alive after its task is gone, which
        // shows that the wait depends on the task and not on the lifetime of the output.
        if (delivered)
            sink.outputs.push_back(sink.held.back()->output);
        sink.held.back().reset();
        EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
        // Joins the waiting thread before the next round replaces the mapper it is using.
        waiting.get();
        // The flag stays: later waits return at once.
        mapper->waitForOutput();
    }

    // With no callback there is no task whose destruction could end the wait, so waitForOutput
    // must return even though nothing was delivered. The map still holds key frame 1 from the last
    // round, hence id 2.
    sink = RecordingSink();
    makeMapper(RecordingSink::Mode::kNoCallback);
    commit(2, poseOf(0.0, 0.0), {10});
    mapper->triggerCallback(true);
    mapper->waitForOutput();
    EXPECT_TRUE(sink.outputs.empty());
}

TEST_F(MapperTest, TheHookSeesEveryOutputFirstAndItsErrorLosesNothing) {
    std::vector<std::shared_ptr<const MapperOutput>> hooked;
    bool fail = false;
    sink.mode = RecordingSink::Mode::kDeliver;
    mapper = slam::createMapper(
        sink,
        [&](std::shared_ptr<const MapperOutput> output) {
            // Equal sizes before the push prove that the hook runs ahead of the sink: 0 and 0 on
            // the first output, 1 and 1 on the second.
            EXPECT_EQ(sink.outputs.size(), hooked.size());
            hooked.push_back(output);
            if (fail)
                throw std::runtime_error("hook failed");
        },
        *rig.frameSet(0));
    commit(1, poseOf(0.0, 0.0), {10});
    mapper->triggerCallback(false);
    fail = true;
    // The hook's exception reaches the caller of triggerCallback, but only after the output has
    // been handed on, as the second entry in sink.outputs shows.
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { mapper->triggerCallback(true); }),
              "hook failed");
    ASSERT_EQ(hooked.size(), 2u);
    ASSERT_EQ(sink.outputs.size(), 2u);
    EXPECT_EQ(hooked[1], sink.outputs[1]);
    // Returns only if the final output was accounted for despite the exception; otherwise the test
    // would hang here.
    mapper->waitForOutput();
}

// Markers: id 1 seen by camera 0, id 2 by camera 1, id 3 by camera 0 with a
// corner the camera model cannot convert, id 4 by camera 2.
class RefusingModel : public slam::Camera::Model {
public:
    int type() const override { return kPinhole; }
    int parameterCount() const override { return 0; }
    double* parameters() override { return nullptr; }
    const double* parameters() const override { return nullptr; }
    // The output is written even when the result is false, so the caller has to go by the return
    // value. A corner at x = -1 is refused and one at x = 4 passes unchanged.
    bool pixelToImage(const Eigen::Vector2f& pixel, Eigen::Vector2f& image) const override {
        image = pixel;
        return pixel.x() >= 0.0f;  // a negative x has no image pixel
    }
    bool imageToPixel(const Eigen::Vector2f& image, Eigen::Vector2f& pixel) const override {
        pixel = image;
        return true;
    }
    bool normalizedToPixel(const Eigen::Vector2d&, Eigen::Vector2d&, const double*, double*,
                           double*) const override {
        return false;
    }
    bool pixelToNormalized(const Eigen::Vector2f&, Eigen::Vector2d&) const override {
        return false;
    }
    Eigen::Matrix2f focalLengthMatrix() override { return Eigen::Matrix2f::Identity(); }
};

class MapperColourTest : public MapperTest {
protected:
    MapperColourTest() : MapperTest(colourRig()) {}
    // Static because it supplies an argument for the base constructor, which runs before this
    // object is complete.
    static RigOptions colourRig() {
        RigOptions options;
        options.colourImage = true;
        return options;
    }
};

TEST_F(MapperColourTest, MarkersAppearInTheFramesOfTheirCamera) {
    // The models are replaced before the mapper is created. Camera 2 is known to the map, but no
    // frame in the set belongs to it.
    map->getCamera(0).model = std::make_unique<RefusingModel>();
    map->getCamera(1).model = std::make_unique<RefusingModel>();
    map->addCamera(2).model = std::make_unique<RefusingModel>();
    makeMapper();
    // Written out instead of calling commit, because the landmark observations have to be in the
    // map before the mapper takes the key frame.
    const slam::KeyFrame& keyFrame = addKeyFrame(*map, 1, poseOf(0.0, 0.0), {10});
    struct Sighting {
        int landmark;
        int camera;
        float cornerX;
    };
    // Markers 1 and 2 are kept. Marker 3 is dropped whole because its third corner has x = -1, and
    // marker 4 because camera 2 has no frame to show it.
    for (const Sighting& s : {Sighting{1, 0, 4.0f}, Sighting{2, 1, 5.0f}, Sighting{3, 0, -1.0f},
                              Sighting{4, 2, 6.0f}}) {
        map->addLandmark(s.landmark);
        slam::LandmarkObservation& o = map->addLandmarkObservation(1, s.landmark, s.camera);
        o.centre = Eigen::Vector2f(10.0f, 11.0f);
        o.cornerPixels = {{1, 2}, {3, 4}, {s.cornerX, 6}, {7, 8}};
        o.markerSize = 0.2f;
        o.hasDefinition = true;
        o.pose = util::SE3(Eigen::Vector3d(0.1, 0.2, 1.5), Eigen::Quaterniond::Identity());
    }
    mapper->addKeyFrame(*map, keyFrame, *rig.frameSet(1));
    const tavirel::mapping::FrameSet& frames = frameSetOf(step(), 1);
    ASSERT_NE(frames.rgbFrame, frames.primaryFrame);
    ASSERT_NE(frames.rgbFrame->image, frames.primaryFrame->image);
    // The RGB frame has its own image but shares camera 0 with the primary frame, so marker 1
    // appears in both and marker 2 only in the secondary frame.
    for (const auto& [frame, expected] :
         {std::pair{frames.primaryFrame, 1}, {frames.rgbFrame, 1}, {frames.secondaryFrame, 2}}) {
        ASSERT_EQ(frame->visualMarkers.size(), 1u);
        const tavirel::VisualMarker& m = frame->visualMarkers[0];
        EXPECT_EQ(m.id, expected);
        EXPECT_FLOAT_EQ(m.size, 0.2f);
        EXPECT_FLOAT_EQ(m.center.x, 10.0f);
        EXPECT_FLOAT_EQ(m.corners[2].x, expected == 1 ? 4.0f : 5.0f);
        EXPECT_FLOAT_EQ(m.corners[3].y, 8.0f);
        EXPECT_TRUE(m.hasPose);
        EXPECT_DOUBLE_EQ(m.pose.position.z, 1.5);
    }
}

TEST_F(MapperTest, FramesWithoutDepthImageAreRefused) {
    RigOptions options;
    options.depth = DepthKind::kRegistered;
    rig = TestRig(options);
    makeMapper();
    commit(1, poseOf(0.0, 0.0), {10});
    // Switched off only after the mapper and key frame 1 have had their depth images, so key frame
    // 2 is the first to lack one.
    rig.withDepthImage = false;
    const slam::KeyFrame& keyFrame = addKeyFrame(*map, 2, poseOf(1.0, 0.0), {11});
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { mapper->addKeyFrame(*map, keyFrame, *rig.frameSet(2)); }),
              "Tavirel error: no depth frame available");
    // Key frame 2 is already in the map when the mapper throws. The next step still works and
    // leaves it out, so a refused key frame leaves no partial entry behind.
    EXPECT_EQ(keyFrameIds(step()), (std::vector<std::int64_t>{1}));
}

// Camera poses and velocities of every frame kind against C = P ∘ E and
// v_C = R(P) v + (R(P) ω) × (c_C − c_P), over a stereo rig whose cameras are
// turned against each other, with registered depth (E of camera 0) and with a
// depth camera of its own (E of camera 1).
TEST_F(MapperTest, CameraPosesFollowTheRigAndTheKeyFrameMotion) {
    for (const DepthKind depth : {DepthKind::kRegistered, DepthKind::kOwnCamera}) {
        SCOPED_TRACE(depth == DepthKind::kRegistered ? "registered depth" : "depth camera");
        RigOptions options;
        options.colourImage = true;
        options.depth = depth;
        options.depthWidth = 32;
        options.depthHeight = 24;
        rig = TestRig(options);
        sink = RecordingSink();
        makeMapper();

        const Eigen::Vector3d omega(0.3, -0.2, 0.5);
        const Eigen::Vector3d velocity(1.0, 0.5, -0.25);
        const util::SE3 pose = poseOf(2.0, 0.7);
        const slam::KeyFrame& keyFrame = addKeyFrame(*map, 4, pose, {10, 11});
        slam::KeyFrameMotion& motion = map->addKeyFrameMotion(4);
        motion.angularVelocity = omega;
        motion.velocity = velocity;
        mapper->addKeyFrame(*map, keyFrame, *rig.frameSet(4));
        const MapperOutput& output = step();
        const tavirel::mapping::KeyFrame& published = *output.map->keyFrames.at(4);
        const tavirel::mapping::FrameSet& frames = *published.frameSet;

        Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
        p.linear() = pose.rotation.toRotationMatrix();
        p.translation() = pose.translation;
        const Eigen::Matrix4d m0 = options.imuToCamera0;
        const Eigen::Matrix4d m1 = options.imuToCamera1;
        const Eigen::Matrix4d e0 = Eigen::Matrix4d::Identity();
        // Goes from camera 1 to the IMU and on to camera 0. The key frame pose is that of camera
        // 0, which is why e0 is the identity.
        const Eigen::Matrix4d e1 = m0 * m1.inverse();
        const Eigen::Vector3d worldOmega = p.linear() * omega;
        EXPECT_LT((api::fromVector3d(published.angularVelocity) - worldOmega).norm(), 1e-12);

        // A failed ASSERT inside the lambda leaves only the lambda, so the remaining frames are
        // still checked. For e0 the camera centre equals the key frame position, the cross product
        // is zero and the velocity is just the rotated one.
        const auto expectPose = [&](const std::shared_ptr<const Frame>& frame,
                                    const Eigen::Matrix4d& e, const char* what) {
            SCOPED_TRACE(what);
            ASSERT_NE(frame, nullptr);
            const Eigen::Matrix4d c = p.matrix() * e;
            const Eigen::Matrix4d shown = api::fromArray4x4(frame->cameraPose.pose.asMatrix());
            EXPECT_LT((shown - c).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_DOUBLE_EQ(frame->cameraPose.pose.time, keyFrame.time);
            const Eigen::Vector3d expected =
                p.linear() * velocity +
                worldOmega.cross(Eigen::Vector3d(c.topRightCorner<3, 1>()) - p.translation());
            EXPECT_LT((api::fromVector3d(frame->cameraPose.velocity) - expected).norm(), 1e-12);
        };
        expectPose(frames.primaryFrame, e0, "primary");
        expectPose(frames.rgbFrame, e0, "rgb");
        expectPose(frames.secondaryFrame, e1, "secondary");
        expectPose(frames.depthFrame, depth == DepthKind::kRegistered ? e0 : e1, "depth");
        // The secondary camera's lever arm makes its velocity differ.
        EXPECT_GT((api::fromVector3d(frames.secondaryFrame->cameraPose.velocity) -
                   api::fromVector3d(frames.primaryFrame->cameraPose.velocity))
                      .norm(),
                  1e-3);

        // Cameras: registered depth at another size is the primary model scaled.
        EXPECT_EQ(frames.rgbFrame->cameraPose.camera, frames.primaryFrame->cameraPose.camera);
        EXPECT_NE(frames.secondaryFrame->cameraPose.camera, frames.primaryFrame->cameraPose.camera);
        EXPECT_NE(frames.depthFrame->cameraPose.camera, frames.primaryFrame->cameraPose.camera);
        EXPECT_DOUBLE_EQ(frames.depthFrame->depthScale, 0.001);
        EXPECT_DOUBLE_EQ(frames.primaryFrame->depthScale, -1.0);
        const tavirel::Matrix3x3 k = frames.depthFrame->cameraPose.camera->getIntrinsicMatrix();
        EXPECT_DOUBLE_EQ(k[0][0], depth == DepthKind::kRegistered ? 25.0 : 40.0);

        // Features: camera 0's in the primary and RGB frames, camera 1's in the
        // secondary frame, at the key points' image pixels.
        for (const auto& [frame, camera] : {std::pair{frames.primaryFrame, 0},
                                            {frames.rgbFrame, 0},
                                            {frames.secondaryFrame, 1}}) {
            // The key frame observes points 10 and 11 in that order, so index 1 is point 11.
            ASSERT_EQ(frame->sparseFeatures.size(), 2u);
            const tavirel::FeaturePoint& f = frame->sparseFeatures[1];
            EXPECT_EQ(f.id, 11);
            EXPECT_FLOAT_EQ(f.pixelCoordinates.x, mapper_test::keyPointOf(11, camera).x());
            EXPECT_FLOAT_EQ(f.pixelCoordinates.y, mapper_test::keyPointOf(11, camera).y());
            EXPECT_DOUBLE_EQ(f.position.z, 3.0);
        }
        EXPECT_TRUE(frames.depthFrame->sparseFeatures.empty());
        // The next round adds key frame 4 again, which needs an empty map with its cameras.
        map = slam::createMap();
        addMapCameras(*map);
    }
}

bool hasImages(const tavirel::mapping::FrameSet& frames) {
    return frames.primaryFrame->image && frames.secondaryFrame->image;
}

// Not the opposite of hasImages: with one image present and the other missing both return false,
// so a half-released frame set fails either check.
bool hasNoImages(const tavirel::mapping::FrameSet& frames) {
    return !frames.primaryFrame->image && !frames.secondaryFrame->image;
}

TEST_F(MapperTest, ImagesTravelOnlyInTheFirstOutputOfTheirKeyFrame) {
    makeMapper();
    commit(1, poseOf(0.0, 0.0), {10});
    step();
    commit(2, poseOf(1.0, 0.0), {11});
    step();
    step();
    ASSERT_EQ(sink.outputs.size(), 3u);
    // All outputs are inspected after the last step, so this also shows that releasing images for
    // later outputs does not strip them from one already delivered.
    const auto& outputs = sink.outputs;
    EXPECT_TRUE(hasImages(frameSetOf(*outputs[0], 1)));
    EXPECT_TRUE(hasNoImages(frameSetOf(*outputs[1], 1)));
    EXPECT_TRUE(hasImages(frameSetOf(*outputs[1], 2)));
    EXPECT_TRUE(hasNoImages(frameSetOf(*outputs[2], 1)));
    EXPECT_TRUE(hasNoImages(frameSetOf(*outputs[2], 2)));
    // The images are the frame set's own, not copies.
    EXPECT_NE(frameSetOf(*outputs[0], 1).primaryFrame->image,
              frameSetOf(*outputs[1], 2).primaryFrame->image);

    // Without a mapper callback the images are let go at once as well.
    sink = RecordingSink();
    // Called for the sink mode; the mapper it makes is replaced at once by one with a hook, which
    // is how outputs can be observed when the sink takes none.
    makeMapper(RecordingSink::Mode::kNoCallback);
    std::vector<std::shared_ptr<const MapperOutput>> hooked;
    mapper = slam::createMapper(
        sink, [&](std::shared_ptr<const MapperOutput> o) { hooked.push_back(std::move(o)); },
        *rig.frameSet(0));
    commit(3, poseOf(2.0, 0.0), {12});
    mapper->triggerCallback(false);
    mapper->triggerCallback(false);
    ASSERT_EQ(hooked.size(), 2u);
    EXPECT_TRUE(hasImages(frameSetOf(*hooked[0], 3)));
    EXPECT_TRUE(hasNoImages(frameSetOf(*hooked[1], 3)));
}

// The engine's own output processor delivering on its "mapperOutput" thread
// while the SLAM thread keeps stepping: a key frame's images are in the first
// output holding it, and once an output shows them released no later one has
// them again.
TEST_F(MapperTest, ThreadedDeliveryReleasesImagesOnTheOutputThread) {
    for (const bool dropOldest : {false, true}) {
        SCOPED_TRACE(dropOldest ? "dropping the oldest" : "blocking");
        const std::unique_ptr<api::OutputProcessor> processor =
            api::OutputProcessor::create(2, 2, dropOldest, true, true, false);
        // No lock guards these variables: the callback writes them on the output thread, and the
        // test reads them only after close().
        std::map<std::int64_t, int> state;  // 1 seen with images, 2 seen without
        std::vector<std::string> faults;
        std::size_t received = 0;
        processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
            ++received;
            for (const auto& [id, keyFrame] : output->map->keyFrames) {
                const bool images = hasImages(*keyFrame->frameSet);
                int& s = state[id];
                // When the oldest outputs are dropped, the one carrying the images may be among
                // them, so a first sight without images is a fault only in blocking mode. Images
                // that return after a release are a fault in both modes.
                if (s == 0 && !images && !dropOldest)
                    faults.push_back("key frame " + std::to_string(id) +
                                     " first seen without images");
                if (s == 2 && images)
                    faults.push_back("key frame " + std::to_string(id) + " images came back");
                s = images ? 1 : 2;
            }
        });
        map = slam::createMap();
        addMapCameras(*map);
        mapper = slam::createMapper(*processor, nullptr, *rig.frameSet(0));
        for (int id = 1; id <= 150; ++id) {
            const slam::KeyFrame& keyFrame = addKeyFrame(*map, id, poseOf(0.01 * id, 0.0), {id});
            mapper->addKeyFrame(*map, keyFrame, *rig.frameSet(id));
            // Moves the previous key frame at every third id, for instance key frame 2 at id 3, so
            // key frames whose images have already been sent keep changing.
            if (id % 3 == 0)
                map->getKeyFrame(id - 1, false).pose = poseOf(-0.01 * id, 0.1);
            mapper->update(*map);
            mapper->triggerCallback(false);
        }
        mapper->update(*map);
        mapper->triggerCallback(true);
        mapper->waitForOutput();
        processor->close();
        // The message is evaluated only when the expectation fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(faults.empty()) << faults.front();
        EXPECT_GT(received, 0u);
        // Blocking mode delivers everything: 150 outputs from the loop plus the final one. With
        // dropping, the number depends on timing, so only a nonzero count is required.
        if (!dropOldest) {
            EXPECT_EQ(received, 151u);
            EXPECT_EQ(state.size(), 150u);
        }
    }
}

// Each output copies the map, but nothing accumulates across steps: the
// heap in use after 10,000 steps is what it was after 1,000.
TEST_F(MapperTest, MemoryStaysFlatOverTenThousandSteps) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers own the allocator";
#endif
    // Otherwise the sink itself would hold all 10,000 outputs and hide what the mapper keeps.
    sink.keepOutputs = false;
    makeMapper();
    for (int id = 1; id <= 20; ++id)
        commit(id, poseOf(0.1 * id, 0.0), {id, id + 1, id + 2});
    // The prefix "VmRSS:" is six characters long; std::stol skips the blanks after it and stops at
    // the unit. The result is -1 if there is no such line.
    const auto residentKiB = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1L;
    };
    std::size_t heapAt1000 = 0;
    long residentAt1000 = 0;
    for (int i = 1; i <= 10000; ++i) {
        // Cycles through key frames 1 to 20 with a new pose each time, so every step has a change
        // to record and not just a copy to make.
        map->getKeyFrame(1 + i % 20, false).pose = poseOf(0.001 * i, 0.001 * i);
        step();
        // The baseline is taken after 1,000 steps so that buffers that grow once are already at
        // their size.
        if (i == 1000) {
            heapAt1000 = mallinfo2().uordblks;
            residentAt1000 = residentKiB();
        }
    }
    const std::size_t heapAt10000 = mallinfo2().uordblks;
    const long residentAt10000 = residentKiB();
    std::printf(
        "heap in use after 1,000 steps %zu B, after 10,000 %zu B; resident %ld KiB, %ld KiB\n",
        heapAt1000, heapAt10000, residentAt1000, residentAt10000);
    EXPECT_EQ(sink.delivered, 10000u);
    // 16,384 bytes over 9,000 steps is less than 2 bytes a step, so even one small allocation kept
    // per step would exceed it. Resident memory moves in whole pages and gets a wider margin of 1
    // MiB.
    EXPECT_LT(static_cast<double>(heapAt10000), static_cast<double>(heapAt1000) + 16384.0);
    EXPECT_LT(residentAt10000, residentAt1000 + 1024);
}

}  // namespace
