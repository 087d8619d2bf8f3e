/*
 * Checks how an odometry output becomes a host-visible output with a global pose in WGS84
 * coordinates. A test fills an odometry output, the harness passes it through the output function
 * into the processor, and the test reads the finished output back. The global pose comes either
 * from the output's own pose in an ENU world or from a separately fused pose. Its camera poses
 * depend on the output it belongs to, so the tests also cover what is left once that output is
 * released.
 */
#include "api/gnss_vio_output.hpp"

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/output_function.hpp"
#include "api/types/camera_impl.hpp"
#include "parameters/json_helpers.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"
#include "util/geodesy.hpp"

namespace {

using test_support::messageOf;

constexpr double kLatitude = 60.17;
constexpr double kLongitude = 24.94;

// The function is created with a reference to the processor, so the processor is declared first:
// it is built before the function and destroyed after it.
struct Harness {
    explicit Harness(const Eigen::Matrix4d& imuToOutput = Eigen::Matrix4d::Identity())
        : processor(api::OutputProcessor::create(8, 4, true, false, false, true)) {
        odometry::Parameters parameters;
        parameters.imuToOutput = imuToOutput;
        function = api::createOutputFunction(parameters, *processor);
        tracker::CameraDefinition d;
        d.focalLengthX = d.focalLengthY = 300;
        d.principalPointX = 160;
        d.principalPointY = 120;
        auto cameras = std::make_shared<api::OutputFunction::CameraList>();
        cameras->cameras.push_back(
            std::make_shared<api::InternalAPI::CameraImpl>(tracker::buildCamera(d, 320, 240)));
        // The camera 0.2 m along the output frame's x axis.
        tavirel::Matrix4x4 cameraToOutput = api::toArray4x4(Eigen::Matrix4d::Identity());
        // Row 0, column 3 is the x translation. Cameras and transforms are parallel lists, so each
        // camera pushed needs its transform at the same index.
        cameraToOutput[0][3] = 0.2;
        cameras->cameraToOutput.push_back(cameraToOutput);
        function->setCameraList(cameras);
    }

    std::shared_ptr<const tavirel::VioOutput> handle(const odometry::Output& output) {
        function->handleOutput(output);
        return processor->getOutput();
    }

    std::unique_ptr<api::OutputProcessor> processor;
    std::unique_ptr<api::OutputFunction> function;
};

// Position, velocity and the two covariances all have different values, so a mixed-up field shows.
// The initialized flag and the fused pose are left for each test to set.
odometry::Output enuOutput() {
    odometry::Output output;
    output.time = 3.5;
    output.statusLabel = 2;
    output.pose.position = {100, 200, 10};
    output.pose.orientation = {1, 0, 0, 0};
    output.velocity = {1, 2, 3};
    output.angularVelocity = {0, 0, 0.5f};
    output.positionCovariance = 2 * Eigen::Matrix3d::Identity();
    output.velocityCovariance = 3 * Eigen::Matrix3d::Identity();
    output.hasEnuFrame = true;
    output.enuFrame = util::makeEnuFrameAtSeaLevel(kLatitude, kLongitude);
    return output;
}

// A tolerance of 1e-9 degrees is about 0.1 mm of latitude; the altitude is compared to 0.01 mm.
void expectWgs(const tavirel::WgsCoordinates& actual, const Eigen::Vector3d& expected) {
    EXPECT_NEAR(actual.latitude, expected.x(), 1e-9);
    EXPECT_NEAR(actual.longitude, expected.y(), 1e-9);
    EXPECT_NEAR(actual.altitude, expected.z(), 1e-5);
}

// The pose is in an ENU world from the start, but the global pose appears only once the output is
// also initialized.
TEST(GnssVioOutput, FromTheOutputsOwnPoseInAnEnuWorld) {
    Harness harness;
    odometry::Output input = enuOutput();
    input.initialized = false;  // not yet globally referenced
    EXPECT_EQ(harness.handle(input)->globalPose, nullptr);

    input.initialized = true;
    const auto output = harness.handle(input);
    ASSERT_NE(output->globalPose, nullptr);
    const tavirel::GnssVioOutput& global = *output->globalPose;
    expectWgs(global.coordinates, input.enuFrame.enuToWgs({100, 200, 10}));
    EXPECT_EQ(global.orientation.w, output->pose.orientation.w);
    EXPECT_EQ(global.velocity.y, 2.0);
    EXPECT_EQ(global.angularVelocity.z, 0.5);
    EXPECT_EQ(global.enuPositionCovariance[1][1], 2.0);
    EXPECT_EQ(global.velocityCovariance[2][2], 3.0);
    EXPECT_EQ(nlohmann::json::parse(output->asJson()).count("globalPose"), 1u);

    // The next output without a global reference has none.
    input.hasEnuFrame = false;
    // The flag is still set here, so the missing ENU frame alone must drop the global pose, and
    // nothing may linger from the output before.
    EXPECT_EQ(harness.handle(input)->globalPose, nullptr);
}

// The fused pose lies far from the output's own (100, 200, 10), so using the wrong one fails at
// once.
TEST(GnssVioOutput, FusedGlobalPoseInTheOutputFrame) {
    Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
    // Maps the IMU origin to y = +0.5 in the output frame, so the output origin lies at y = -0.5
    // in the IMU frame. With no rotation, 20 becomes 19.5. The velocity, rate and covariance
    // entries checked below keep their input values.
    imuToOutput(1, 3) = 0.5;
    Harness harness(imuToOutput);
    odometry::Output input = enuOutput();
    input.hasGlobalPose = true;
    input.globalPose.position = {-50, 20, 5};
    input.globalPose.orientation = {1, 0, 0, 0};
    input.globalPose.velocity = {7, 8, 9};
    input.globalPose.angularVelocity = {0.1, 0.2, 0.3};
    input.globalPose.positionCovariance = 4 * Eigen::Matrix3d::Identity();
    input.globalPose.velocityCovariance = 5 * Eigen::Matrix3d::Identity();
    const auto output = harness.handle(input);
    ASSERT_NE(output->globalPose, nullptr);
    const tavirel::GnssVioOutput& global = *output->globalPose;
    // The output origin is 0.5 m to the device's −y.
    expectWgs(global.coordinates, input.enuFrame.enuToWgs({-50, 19.5, 5}));
    EXPECT_EQ(global.velocity.x, 7.0);
    EXPECT_EQ(global.angularVelocity.z, 0.3);
    EXPECT_EQ(global.enuPositionCovariance[0][0], 4.0);
    EXPECT_EQ(global.velocityCovariance[0][0], 5.0);
}

TEST(GnssVioOutput, EnuCameraPoseNeedsItsOutput) {
    Harness harness;
    odometry::Output input = enuOutput();
    input.initialized = true;
    std::shared_ptr<const tavirel::VioOutput> output = harness.handle(input);
    const std::shared_ptr<const tavirel::GnssVioOutput> global = output->globalPose;
    // A copy, as it serves as the ENU origin again after the output is gone.
    const tavirel::WgsCoordinates here = global->coordinates;

    // At its own coordinates the camera sits at its lever arm from the origin.
    const tavirel::CameraPose pose = global->getEnuCameraPose(0, here);
    EXPECT_EQ(pose.pose.time, 3.5);
    EXPECT_NEAR(pose.pose.position.x, 0.2, 1e-6);
    EXPECT_NEAR(pose.pose.position.y, 0.0, 1e-6);
    EXPECT_NEAR(pose.pose.position.z, 0.0, 1e-6);
    // 0.5 rad/s about up at 0.2 m along east: 0.1 m/s north.
    EXPECT_NEAR(pose.velocity.y, 2.0 + 0.1, 1e-6);
    EXPECT_EQ(pose.camera,
              std::dynamic_pointer_cast<const api::InternalAPI::Output>(output)->cameras[0]);
    // The harness has one camera, so index 1 is the first one out of range.
    EXPECT_EQ(messageOf([&] { global->getEnuCameraPose(1, here); }), "invalid vector subscript");

    // The host keeps only the global pose: its fields stay, also while the
    // output's record is reused, but the camera pose needs the output.
    output.reset();
    for (int i = 0; i < 12; ++i)
        harness.handle(enuOutput());
    EXPECT_EQ(global->coordinates.latitude, here.latitude);
    EXPECT_EQ(messageOf([&] { global->getEnuCameraPose(0, here); }),
              "Tavirel error: x:" + std::to_string(util::kCheckGnssOutputReleased));
}

// The horizontal accuracy is squared into x and y and the vertical one into z: 2 and 5 give 4, 4
// and 25. The way back uses only the horizontal block, as the root of its Frobenius norm, so the z
// entries 9 and 100 have no effect.
TEST(GnssVioOutput, AccuracyConversions) {
    const Eigen::Matrix3d covariance = api::covarianceFromAccuracy(2, 5);
    EXPECT_EQ(covariance, Eigen::Vector3d(4, 4, 25).asDiagonal().toDenseMatrix());
    EXPECT_DOUBLE_EQ(api::accuracyFromCovariance(Eigen::Vector3d(1, 1, 9).asDiagonal()),
                     std::pow(2.0, 0.25));
    // Off-diagonal terms count too: 1 + 4 + 4 + 1 = 10, whose fourth root is expected.
    Eigen::Matrix3d full;
    full << 1, 2, 0, 2, 1, 0, 0, 0, 100;
    EXPECT_DOUBLE_EQ(api::accuracyFromCovariance(full), std::pow(10.0, 0.25));
}

}  // namespace
