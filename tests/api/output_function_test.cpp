/*
 * Tests the step that turns an odometry output into the public output, records it and hands it to
 * the output processor. Most tests go through Harness, which pushes one odometry output in and
 * polls one public output back. They cover the frame change from device to output frame, refusal
 * of bad values before anything is recorded or delivered, reuse of pooled records, and the
 * optional JSON members. Two tests run threads, because outputs may be produced concurrently and
 * the camera list may be replaced while outputs are being made.
 */
#include "api/output_function.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "api/types/camera_impl.hpp"
#include "parameters/json_helpers.hpp"
#include "tests/api/delivery_log.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"
#include "util/pose_math.hpp"

namespace {

using api::OutputFunction;
using api::OutputProcessor;
using nlohmann::json;
using test_support::messageOf;

// w-first world-to-device quaternion of a device turned by `angle` about z.
Eigen::Vector4d storedTurnAboutZ(double angle) {
    // The sign is negative because the stored rotation is the inverse of the device's turn. For
    // 0.3 rad the stored z is -sin(0.15), and the public orientation gets +sin(0.15).
    return {std::cos(angle / 2), 0, 0, -std::sin(angle / 2)};
}

Eigen::Matrix4d translationX(double x) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = x;
    return m;
}

// Label 2 maps to TRACKING. The heading of 0.3 rad makes a mix-up between a rotation and its
// inverse visible, which an identity orientation would hide.
odometry::Output deviceOutput(double time, const Eigen::Vector3d& position) {
    odometry::Output output;
    output.time = time;
    output.statusLabel = 2;
    output.pose.position = position;
    output.pose.orientation = storedTurnAboutZ(0.3);
    return output;
}

// An output function delivering to a polling processor that the test reads.
struct Harness {
    explicit Harness(odometry::Parameters parameters = {},
                     OutputFunction::RecordFunction record = {})
        : processor(OutputProcessor::create(200, 4, true, false, false, true)),
          function(api::createOutputFunction(parameters, *processor, std::move(record))) {}

    // Polls straight after handling, so the result belongs to this input as long as earlier
    // outputs were polled too. The cast keeps a null result null, which callers test for.
    std::shared_ptr<const api::InternalAPI::Output> handle(const odometry::Output& output) {
        function->handleOutput(output);
        return std::dynamic_pointer_cast<const api::InternalAPI::Output>(processor->getOutput());
    }

    // Declared before function, and the order matters: members are initialised in declaration
    // order and destroyed in reverse, and function is built on *processor.
    std::unique_ptr<OutputProcessor> processor;
    std::unique_ptr<OutputFunction> function;
};

// A tolerance of 0 demands exact equality.
void expectNear(const tavirel::Vector3d& a, const Eigen::Vector3d& b, double tolerance,
                const char* what) {
    EXPECT_NEAR(a.x, b.x(), tolerance) << what;
    EXPECT_NEAR(a.y, b.y(), tolerance) << what;
    EXPECT_NEAR(a.z, b.z(), tolerance) << what;
}

TEST(OutputFunction, IdentityOutputFramePassesThePoseThrough) {
    Harness harness;
    odometry::Output input = deviceOutput(12.5, {1, 2, 0.5});
    input.velocity = {0.5, -0.25, 0.125};
    input.acceleration = {0.1f, 0.2f, 9.8f};
    input.angularVelocity = {0.01f, 0.02f, 0.5f};
    // The comma initialiser fills row by row, so element [1][2] is 6. A transposed copy would give
    // 8 there.
    input.positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    input.velocityCovariance = 0.5 * Eigen::Matrix3d::Identity();
    input.tag = 42;
    const auto output = harness.handle(input);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->tag, 42);
    EXPECT_EQ(output->status, tavirel::TrackingStatus::TRACKING);
    EXPECT_EQ(output->pose.time, 12.5);
    expectNear(output->pose.position, {1, 2, 0.5}, 0, "position");
    const Eigen::Vector4d& q = input.pose.orientation;
    // The public orientation is the conjugate of the stored one: the vector part changes sign and
    // w stays.
    EXPECT_EQ(output->pose.orientation.x, -q(1));
    EXPECT_EQ(output->pose.orientation.z, -q(3));
    EXPECT_EQ(output->pose.orientation.w, q(0));
    expectNear(output->velocity, input.velocity, 0, "velocity");
    // The inputs are floats, so the expected values are the widened floats; 0.1f as a double is
    // not 0.1.
    expectNear(output->acceleration, input.acceleration.cast<double>(), 0, "acceleration");
    expectNear(output->angularVelocity, input.angularVelocity.cast<double>(), 0, "angular");
    EXPECT_EQ(output->positionCovariance[1][2], 6);
    EXPECT_EQ(output->velocityCovariance[2][2], 0.5);
    // The input has no ENU frame, so there is no global pose to give.
    EXPECT_EQ(output->globalPose, nullptr);
}

TEST(OutputFunction, LeverArmOfATranslatedOutputFrame) {
    // Output frame 0.1 m along the device's x axis, device turning at 1 rad/s
    // about z: both at heading 0 and at 90 degrees.
    for (const double heading : {0.0, M_PI / 2}) {
        SCOPED_TRACE(heading);
        odometry::Parameters parameters;
        parameters.imuToOutput = translationX(0.1);
        Harness harness(parameters);
        odometry::Output input = deviceOutput(1.0, {1, 2, 3});
        input.pose.orientation = storedTurnAboutZ(heading);
        input.velocity = {0.5, 0, 0};
        input.acceleration = {0, 0, 9.81f};
        input.angularVelocity = {0, 0, 1};
        const auto output = harness.handle(input);
        ASSERT_NE(output, nullptr);
        // The output origin is at −0.1 m along the device's x axis.
        const Eigen::Vector3d lever =
            Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ()) * Eigen::Vector3d(-0.1, 0, 0);
        expectNear(output->pose.position, Eigen::Vector3d(1, 2, 3) + lever, 1e-12, "position");
        const Eigen::Vector3d tangential = Eigen::Vector3d::UnitZ().cross(lever);
        expectNear(output->velocity, Eigen::Vector3d(0.5, 0, 0) + tangential, 1e-12, "velocity");
        // Centripetal: |ω × L|² / |L|² · L = 1 · L.
        expectNear(output->acceleration, Eigen::Vector3d(0, 0, 9.81f) - lever, 1e-6,
                   "acceleration");
        // The two frames differ by a translation only, so the angular velocity is unchanged.
        expectNear(output->angularVelocity, Eigen::Vector3d::UnitZ(), 0, "angular velocity");
    }
}

TEST(OutputFunction, GeneralOutputFrameComposesTransforms) {
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    imuToOutput.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.2, 1, -0.4).normalized()).toRotationMatrix();
    imuToOutput.topRightCorner<3, 1>() << 0.05, -0.02, 0.3;
    odometry::Parameters parameters;
    parameters.imuToOutput = imuToOutput;
    Harness harness(parameters);
    odometry::Output input = deviceOutput(2.0, {4, -1, 2});
    // Tilted about all three axes, so that a wrong order of multiplication or a missing inverse
    // cannot cancel out.
    input.pose.orientation = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    auto trail = std::make_shared<odometry::Output::PoseTrail>();
    // The times run backwards, 1.9, 1.8, 1.7, and the loop below expects the same order in the
    // public trail.
    for (int i = 0; i < 3; ++i)
        trail->push_back({1.9 - 0.1 * i, i, Eigen::Vector3d(i, 0, 0), storedTurnAboutZ(0.1 * i)});
    input.poseTrail = trail;
    const auto output = harness.handle(input);
    ASSERT_NE(output, nullptr);

    // T_world←output = T_world←device · imuToOutput⁻¹, and the public pose
    // rotates output coordinates into world coordinates.
    const auto expected = [&](const odometry::Output::PoseTrailPose& p) -> Eigen::Matrix4d {
        return util::poseToMatrix(p.position, p.orientation) * imuToOutput.inverse();
    };
    // The norm of the difference covers rotation and translation in one comparison.
    EXPECT_NEAR((api::fromArray4x4(output->pose.asMatrix()) - expected(input.pose)).norm(), 0,
                1e-12);
    ASSERT_EQ(output->poseTrail.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(output->poseTrail[i].time, (*trail)[i].time);
        EXPECT_NEAR(
            (api::fromArray4x4(output->poseTrail[i].asMatrix()) - expected((*trail)[i])).norm(), 0,
            1e-12);
    }
}

TEST(OutputFunction, NanPoseIsRefusedAndNothingLeaves) {
    odometry::Parameters parameters;
    parameters.imuToOutput = translationX(0.1);
    int recorded = 0;
    Harness harness(parameters, [&](const auto&) { ++recorded; });
    odometry::Output input = deviceOutput(1.0, {std::nan(""), 0, 0});
    // The message ends in the number of the check, so it is built from the same constant the code
    // uses.
    EXPECT_EQ(messageOf([&] { harness.function->handleOutput(input); }),
              "Tavirel error: x:" + std::to_string(util::kCheckNanOutputPose));
    EXPECT_EQ(recorded, 0);
    EXPECT_EQ(harness.processor->getOutput(), nullptr);
    // A NaN in a trail pose too; the next good output goes through.
    input = deviceOutput(1.0, {0, 0, 0});
    // A trail of one pose whose quaternion has a NaN in w. The main pose is good, so the trail
    // alone must cause the refusal.
    input.poseTrail = std::make_shared<odometry::Output::PoseTrail>(
        1, odometry::Output::PoseTrailPose{0.9, 0, {0, 0, 0}, {std::nan(""), 0, 0, 0}});
    EXPECT_EQ(messageOf([&] { harness.function->handleOutput(input); }),
              "Tavirel error: x:" + std::to_string(util::kCheckNanOutputPose));
    input.poseTrail.reset();
    EXPECT_NE(harness.handle(input), nullptr);
    // One recording after three attempts: both refused outputs stopped before the recorder, and
    // the function still works after throwing.
    EXPECT_EQ(recorded, 1);
}

TEST(OutputFunction, StatusPointsAndTrailOfReusedRecords) {
    Harness harness;
    struct Case {
        int label;
        tavirel::TrackingStatus status;
    };
    // Labels 0 and 1 are distinct inside the odometry but both become INIT for the host.
    const Case cases[] = {{0, tavirel::TrackingStatus::INIT},
                          {1, tavirel::TrackingStatus::INIT},
                          {2, tavirel::TrackingStatus::TRACKING},
                          {3, tavirel::TrackingStatus::LOST_TRACKING}};
    odometry::Output input = deviceOutput(1.0, {0, 0, 0});
    input.pointCloud = std::make_shared<std::vector<odometry::PointFeature>>(
        1, odometry::PointFeature{-7, 3, {-1, -1}, {1, 2, 3}});
    input.poseTrail = std::make_shared<odometry::Output::PoseTrail>(
        4, odometry::Output::PoseTrailPose{0.5, 0, {0, 0, 0}, {1, 0, 0, 0}});
    // Each output is released at the end of its round, so its record can come back in a later one.
    // The sizes staying at 1 and 4 show that the lists are replaced, not appended to.
    for (const Case& c : cases) {
        input.statusLabel = c.label;
        const auto output = harness.handle(input);
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(output->status, c.status);
        ASSERT_EQ(output->featurePoints.size(), 1u);
        EXPECT_EQ(output->featurePoints[0].id, -7);
        EXPECT_EQ(output->featurePoints[0].type, 3);
        EXPECT_EQ(output->featurePoints[0].pixelCoordinates.x, -1.0f);
        EXPECT_EQ(output->featurePoints[0].position.z, 3.0);
        EXPECT_EQ(output->poseTrail.size(), 4u);
    }
    // Records are reused: without a list or trail they come back empty.
    input.pointCloud.reset();
    input.poseTrail.reset();
    // Holds addresses for comparison only; they are not dereferenced. Twenty outputs that were
    // released one by one must come from at most five records.
    std::set<const void*> records;
    for (int i = 0; i < 20; ++i) {
        const auto output = harness.handle(input);
        records.insert(output.get());
        EXPECT_TRUE(output->featurePoints.empty());
        EXPECT_TRUE(output->poseTrail.empty());
    }
    EXPECT_LE(records.size(), 5u);
    // 7 is none of the four known labels, and an unknown label must throw instead of mapping to
    // some status.
    input.statusLabel = 7;
    EXPECT_EQ(messageOf([&] { harness.function->handleOutput(input); }),
              "Tavirel error: invalid label");
}

// Collects top-level names only, so members of nested objects do not appear, and the set makes
// their order irrelevant.
std::set<std::string> keysOf(const std::string& text) {
    std::set<std::string> keys;
    const json document = json::parse(text);
    for (const auto& member : document.items())
        keys.insert(member.key());
    return keys;
}

TEST(OutputFunction, JsonWithAndWithoutTheExtensionMembers) {
    const std::set<std::string> core = {
        "acceleration", "angularVelocity", "orientation", "position", "status", "time", "velocity"};
    std::set<std::string> extended = core;
    extended.insert({"biasCovarianceDiagonal", "biasMean", "focalLength", "poseTrail",
                     "positionCovariance", "stationary", "stationaryImu", "stationaryVisual",
                     "trackingQuality", "travelledDistance", "travelledDistanceXY",
                     "velocityCovariance"});
    odometry::Output input = deviceOutput(1.0, {10, 0, 0});
    input.poseTrail = std::make_shared<odometry::Output::PoseTrail>(
        2, odometry::Output::PoseTrailPose{0.5, 0, {1, 2, 3}, {1, 0, 0, 0}});

    // With default parameters the extras text stays empty and the JSON has just the seven core
    // members.
    Harness plain;
    const auto output = plain.handle(input);
    EXPECT_TRUE(output->extrasJson.empty());
    EXPECT_EQ(keysOf(output->asJson()), core);

    odometry::Parameters parameters;
    parameters.odometry.outputJsonExtras = true;
    Harness extras(parameters);
    const json first = json::parse(extras.handle(input)->asJson());
    EXPECT_EQ(keysOf(first.dump()), extended);
    // The input carries two trail poses, but without outputJsonPoseTrail the member is present and
    // empty.
    EXPECT_EQ(first["poseTrail"], json::array());
    EXPECT_EQ(first["travelledDistance"], 0.0);  // the first output only starts the count
    EXPECT_EQ(first["time"], 1.0);

    // The distance counts from the first output's position, 0.5 s apart.
    input.time = 1.4;
    input.pose.position = {100, 0, 0};
    extras.handle(input);
    // Now 1.0 s after the first output. The move from (10, 0, 0) to (13, 4, 0) is 3 and 4 along
    // the axes, hence 5; with no vertical part both distances agree.
    input.time = 2.0;
    input.pose.position = {13, 4, 0};
    const json second = json::parse(extras.handle(input)->asJson());
    EXPECT_EQ(second["travelledDistance"], 5.0);
    EXPECT_EQ(second["travelledDistanceXY"], 5.0);

    parameters.odometry.outputJsonPoseTrail = true;
    // The parameters are handed over on construction, so a changed option needs a new harness.
    Harness trail(parameters);
    const json withTrail = json::parse(trail.handle(input)->asJson());
    ASSERT_EQ(withTrail["poseTrail"].size(), 2u);
    // The stored quaternion is (1, 0, 0, 0). Taking its conjugate negates the zeros, and the JSON
    // prints them as -0.0.
    EXPECT_EQ(withTrail["poseTrail"][1].dump(),
              R"({"orientation":{"w":1.0,"x":-0.0,"y":-0.0,"z":-0.0},)"
              R"("position":{"x":1.0,"y":2.0,"z":3.0},"time":0.5})");
}

TEST(OutputFunction, RecordsThenDeliversInOneOrderAcrossThreads) {
    auto processor = OutputProcessor::create(4, 4, true, false, false, false);
    // Neither vector has a lock although two threads produce outputs. That works only if recording
    // and delivery run for one output at a time.
    std::vector<int> recorded, delivered;
    processor->setOutputCallback([&](auto output) { delivered.push_back(output->tag); });
    auto function =
        api::createOutputFunction(odometry::Parameters(), *processor,
                                  [&](const auto& output) { recorded.push_back(output->tag); });
    // The threads use tags 0 to 199 and 1000 to 1199, so the interleaving is visible in the
    // recorded sequence.
    const auto produce = [&](int first) {
        for (int i = 0; i < 200; ++i) {
            odometry::Output input = deviceOutput(i, {0, 0, 0});
            input.tag = first + i;
            function->handleOutput(input);
        }
    };
    std::thread a(produce, 0), b(produce, 1000);
    a.join();
    b.join();
    EXPECT_EQ(recorded.size(), 400u);
    // Vector equality compares the order too. Recording and delivering under separate locks could
    // let another output slip in between and break it. Nothing but the joins is waited for, so
    // delivery must be complete when handleOutput returns.
    EXPECT_EQ(recorded, delivered);

    // noOutputDelivery: recorded, never delivered.
    odometry::Parameters parameters;
    parameters.odometry.noOutputDelivery = true;
    // A second function on the same processor. The callback is still set, so the missing tag -5 is
    // due to the option.
    auto silent = api::createOutputFunction(
        parameters, *processor, [&](const auto& output) { recorded.push_back(output->tag); });
    odometry::Output input = deviceOutput(1, {0, 0, 0});
    input.tag = -5;
    silent->handleOutput(input);
    EXPECT_EQ(recorded.back(), -5);
    EXPECT_NE(delivered.back(), -5);
}

TEST(OutputFunction, HostKeepingItsOutputsNeverExhaustsThePools) {
    std::vector<std::shared_ptr<const api::InternalAPI::Output>> kept;
    // The recorder keeps a reference to each output, so no record can go back to its pool during
    // the loop.
    Harness harness(odometry::Parameters(), [&](const auto& output) { kept.push_back(output); });
    odometry::Output input = deviceOutput(1.0, {0, 0, 0});
    // With these fields set, each output also gets a global pose, which is taken from a second
    // pool.
    input.hasEnuFrame = true;
    input.initialized = true;
    input.enuFrame = util::makeEnuFrameAtSeaLevel(60.17, 24.94);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 150; ++i) {
        input.tag = i;
        harness.function->handleOutput(input);
        // The polled output is dropped at once, leaving the reference in kept to hold the record.
        harness.processor->getOutput();
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Of 150 outputs, 50 exceed each pool of 100, yet each pool warns once, not 50 times.
    EXPECT_EQ(warnings,
              "Tavirel WARN: Allocator `API output store` has all of its 100 objects in use; "
              "handing out objects outside the pool.\n"
              "Tavirel WARN: Allocator `GNSS VIO output store` has all of its 100 objects in "
              "use; handing out objects outside the pool.\n");
    std::set<const void*> distinct;
    for (int i = 0; i < 150; ++i) {
        // An intact tag shows that a kept record was not handed out again and overwritten.
        EXPECT_EQ(kept[i]->tag, i);
        ASSERT_NE(kept[i]->globalPose, nullptr);
        distinct.insert(kept[i].get());
        distinct.insert(kept[i]->globalPose.get());
    }
    // 150 outputs and 150 global poses, with no address used twice.
    EXPECT_EQ(distinct.size(), 300u);
}

TEST(OutputFunction, CameraListsAreSnapshots) {
    Harness harness;
    // One camera model is built on the spot and shared by all the lists; these tests look at the
    // list, not at the projection.
    const auto model = [] {
        tracker::CameraDefinition d;
        d.focalLengthX = d.focalLengthY = 300;
        d.principalPointX = 160;
        d.principalPointY = 120;
        return std::shared_ptr<const tracker::Camera>(tracker::buildCamera(d, 320, 240));
    }();
    // Each list of n cameras carries n in every matrix: a list read while it
    // is rewritten would show mixed sizes or values.
    const auto list = [&](int n) {
        auto cameras = std::make_shared<OutputFunction::CameraList>();
        for (int i = 0; i < n; ++i) {
            cameras->cameras.push_back(std::make_shared<api::InternalAPI::CameraImpl>(model));
            tavirel::Matrix4x4 m = api::toArray4x4(translationX(n));
            cameras->cameraToOutput.push_back(m);
        }
        return cameras;
    };
    // Set before the thread starts, so that even the first output sees at least one camera.
    harness.function->setCameraList(list(1));
    std::atomic<bool> done{false};
    std::thread framePath([&] {
        // Cycles through lists of 1, 2, 3 and 4 cameras, so that successive lists differ in both
        // size and values.
        for (int i = 0; !done; ++i)
            harness.function->setCameraList(list(1 + i % 4));
    });
    odometry::Output input = deviceOutput(1.0, {0, 0, 0});
    for (int i = 0; i < 2000; ++i) {
        // The list is replaced concurrently while this output is read. Its size and all of its
        // matrices must still come from one list, also after newer lists have been set.
        const auto output = harness.handle(input);
        const std::size_t n = output->cameras.size();
        ASSERT_GE(n, 1u);
        ASSERT_EQ(output->cameraToOutput.size(), n);
        for (const tavirel::Matrix4x4& m : output->cameraToOutput)
            ASSERT_EQ(m[0][3], static_cast<double>(n));
    }
    done = true;
    framePath.join();
    // The thread has ended, so this list is sure to be the one in the next output.
    harness.function->setCameraList(list(2));
    const auto output = harness.handle(input);
    const tavirel::CameraPose camera = output->getCameraPose(1);
    // The camera is 2 m along x of the output frame and the device stands at the origin turned by
    // 0.3 rad, so the offset turns into (2 cos 0.3, 2 sin 0.3).
    EXPECT_NEAR(camera.pose.position.x, 2 * std::cos(0.3), 1e-12);
    EXPECT_NEAR(camera.pose.position.y, 2 * std::sin(0.3), 1e-12);
    EXPECT_EQ(camera.camera, output->cameras[1]);
}

}  // namespace
