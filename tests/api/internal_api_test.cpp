/*
 * Tests how a camera pose is derived from an output, and the conversion of a pose to a 4x4 matrix
 * and back. Expected values are worked out by hand or with Eigen, so the code under test is not
 * compared with itself.
 */
#include "api/internal_api.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "parameters/json_helpers.hpp"

namespace {

// Only std::out_of_range is turned into text; another exception type would escape and fail the
// test.
std::string outOfRangeOf(const api::InternalAPI::Output& output, int index) {
    try {
        output.getCameraPose(index);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(InternalApiOutput, CameraPose) {
    api::InternalAPI::Output output;
    output.pose = {3.0, {1, 2, 3}, {0, 0, 0, 1}};
    output.velocity = {0.5, 0, 0};
    output.angularVelocity = {0, 0, 1};
    // Camera 0.1 m along x of the output frame, rotated 90 degrees about z.
    Eigen::Matrix4d cameraToOutput = Eigen::Matrix4d::Identity();
    cameraToOutput.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    cameraToOutput(0, 3) = 0.1;
    output.cameraToOutput.push_back(api::toArray4x4(cameraToOutput));
    // The null camera keeps this list as long as cameraToOutput; the pose and velocity do not need
    // a real camera.
    output.cameras.push_back(nullptr);

    const tavirel::CameraPose pose = output.getCameraPose(0);
    EXPECT_EQ(pose.pose.time, 3.0);
    EXPECT_NEAR(pose.pose.position.x, 1.1, 1e-12);
    EXPECT_NEAR(pose.pose.position.y, 2.0, 1e-12);
    const Eigen::Quaterniond expected(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    EXPECT_NEAR(api::toEigenQuaternion(pose.pose.orientation).angularDistance(expected), 0, 1e-12);
    // v plus 1 rad/s about z times the 0.1 m lever arm along x: 0.1 m/s along y.
    EXPECT_NEAR(pose.velocity.x, 0.5, 1e-12);
    EXPECT_NEAR(pose.velocity.y, 0.1, 1e-12);
    EXPECT_NEAR(pose.velocity.z, 0.0, 1e-12);

    // One camera makes 0 the only valid index. A negative index must give the same error as one
    // past the end.
    EXPECT_EQ(outOfRangeOf(output, 1), "invalid vector subscript");
    EXPECT_EQ(outOfRangeOf(output, -1), "invalid vector subscript");
}

TEST(PublicPose, MatrixRoundTrip) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
    const tavirel::Pose pose = {1.5, {4, 5, 6}, api::fromEigenQuaternion(q)};
    const tavirel::Matrix4x4 m = pose.asMatrix();
    // The translation sits in the last column, indexed as row, then column.
    EXPECT_EQ(m[0][3], 4);
    EXPECT_EQ(m[3][3], 1);
    EXPECT_NEAR((api::fromArray4x4(m).topLeftCorner<3, 3>() - q.toRotationMatrix()).norm(), 0,
                1e-15);
    // A matrix carries no time, so the caller supplies it: 2.0 here, not the original 1.5.
    const tavirel::Pose back = tavirel::Pose::fromMatrix(2.0, m);
    EXPECT_EQ(back.time, 2.0);
    EXPECT_EQ(back.position.z, 6);
    // Compared as an angle because q and -q are the same rotation, and the conversion may return
    // either.
    EXPECT_NEAR(api::toEigenQuaternion(back.orientation).angularDistance(q), 0, 1e-12);
}

}  // namespace
