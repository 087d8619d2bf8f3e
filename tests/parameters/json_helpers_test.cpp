/*
 * Pins down how matrices, vectors, quaternions and poses pass between JSON, Eigen types and the
 * plain API structs, including element order, signs and the exact JSON text. Reader failures go
 * through errorOf3, which turns the exception into its message, so the wording of the errors is
 * fixed here too. Results are compared exactly rather than within a tolerance, because the
 * conversions are expected to carry the values over unchanged. Quaternions need the most care: the
 * Eigen::Vector4d form holds w first, while the coefficients of Eigen::Quaterniond hold it last.
 */
#include "parameters/json_helpers.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Catches std::runtime_error only. The exceptions of nlohmann::json do not derive from it, so one
// that leaks out of the reader fails the test instead of passing as a message. The text returned
// on success matches none of the expected messages.
std::string errorOf3(const json& document, const std::string& key) {
    try {
        util::readJsonMatrix3x3(document, key);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(JsonMatrixReader, ReadsRowsOfNumbers) {
    // Mixes the number forms that the JSON library stores differently: negative integers, floating
    // point, and 18446744073709551615, the largest unsigned 64-bit value, which does not fit a
    // signed integer. The reader has to turn all of them into double.
    const json document = json::parse(
        R"({"imuToMagnetometer": [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
            "m": [[-2, 1e-3, 0.5], [18446744073709551615, 3, -7], [0, 0, 1.25]]})");
    EXPECT_EQ(util::readJsonMatrix3x3(document, "imuToMagnetometer"), Eigen::Matrix3d::Identity());
    Eigen::Matrix3d expected;
    expected << -2, 1e-3, 0.5, 18446744073709551615.0, 3, -7, 0, 0, 1.25;
    EXPECT_EQ(util::readJsonMatrix3x3(document, "m"), expected);
}

TEST(JsonMatrixReader, Errors) {
    struct Case {
        std::string document;
        std::string message;
    };
    // The row count is checked before the type, and it follows the library's size(): null counts
    // as 0 and a scalar as 1, which is why 7 reports "got 1". An object with three members passes
    // the count and is then refused as not being an array. Rows are handled the same way. Indexes
    // in the messages start at 0, and strings, booleans and null are not accepted as numbers.
    const Case cases[] = {
        {R"([1, 2])", "Tavirel error: Json has no key: imuToMagnetometer"},
        {R"(5)", "Tavirel error: Json has no key: imuToMagnetometer"},
        {R"({"other": 1})", "Tavirel error: Json has no key: imuToMagnetometer"},
        {R"({"imuToMagnetometer": null})",
         "Tavirel error: Expected 3 rows in matrix `imuToMagnetometer`, got 0."},
        {R"({"imuToMagnetometer": 7})",
         "Tavirel error: Expected 3 rows in matrix `imuToMagnetometer`, got 1."},
        {R"({"imuToMagnetometer": [[1, 0, 0], [0, 1, 0]]})",
         "Tavirel error: Expected 3 rows in matrix `imuToMagnetometer`, got 2."},
        {R"({"imuToMagnetometer": [[1,0,0,0], [0,1,0,0], [0,0,1,0], [0,0,0,1]]})",
         "Tavirel error: Expected 3 rows in matrix `imuToMagnetometer`, got 4."},
        {R"({"imuToMagnetometer": [[1, 0, 0], [0, 1], [0, 0, 1]]})",
         "Tavirel error: Expected 3 cols in row #1 of matrix `imuToMagnetometer`, got 2."},
        {R"({"imuToMagnetometer": [[1, 0, 0], [0, 1, 0], 5]})",
         "Tavirel error: Expected 3 cols in row #2 of matrix `imuToMagnetometer`, got 1."},
        {R"({"imuToMagnetometer": {"a": 1, "b": 2, "c": 3}})",
         "Tavirel error: Matrix `imuToMagnetometer` must be an array of rows."},
        {R"({"imuToMagnetometer": [[1, 0, 0], {"a": 1, "b": 2, "c": 3}, [0, 0, 1]]})",
         "Tavirel error: Row #1 of matrix `imuToMagnetometer` must be an array."},
        {R"({"imuToMagnetometer": [[1, 0, 0], [0, 1, 0], [0, "0", 1]]})",
         "Tavirel error: Expected a number in row #2, col #1 of matrix `imuToMagnetometer`."},
        {R"({"imuToMagnetometer": [[1, 0, 0], [0, null, 0], [0, 0, 1]]})",
         "Tavirel error: Expected a number in row #1, col #1 of matrix `imuToMagnetometer`."},
        {R"({"imuToMagnetometer": [[true, 0, 0], [0, 1, 0], [0, 0, 1]]})",
         "Tavirel error: Expected a number in row #0, col #0 of matrix `imuToMagnetometer`."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf3(json::parse(c.document), "imuToMagnetometer"), c.message) << c.document;
}

TEST(JsonMatrixWriter, RoundTripAndFloatingPointForm) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The two off-diagonal values have no mirrored counterpart, so output in column order, which
    // is how Eigen stores a matrix by default, would not match the expected rows.
    m(0, 3) = 5;
    m(2, 1) = -0.25;
    const json written = util::matrix4x4ToJson(m);
    // Whole numbers must appear as 1.0 and not 1, which means that the elements are stored as
    // floating point.
    EXPECT_EQ(written.dump(),
              "[[1.0,0.0,0.0,5.0],[0.0,1.0,0.0,0.0],[0.0,-0.25,1.0,0.0],[0.0,0.0,0.0,1.0]]");
    json document;
    document["imuToCamera"] = written;
    EXPECT_EQ(util::readJsonMatrix4x4(document, "imuToCamera"), m);

    tavirel::Matrix3x3 a = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
    EXPECT_EQ(api::matrix3x3ToJson(a).dump(), "[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]]");
}

TEST(JsonVectorWriters, KeysInByteOrder) {
    // The JSON object sorts its keys, so w comes before x in the quaternion text although the
    // struct is filled in the order x, y, z, w.
    EXPECT_EQ(api::vector3ToJson({0, 1.5, -2}).dump(), R"({"x":0.0,"y":1.5,"z":-2.0})");
    EXPECT_EQ(api::quaternionToJson({0.1, 0.2, 0.3, 1}).dump(),
              R"({"w":1.0,"x":0.1,"y":0.2,"z":0.3})");
    // JSON has no NaN, and the library writes null in its place.
    EXPECT_EQ(api::vector3ToJson({std::numeric_limits<double>::quiet_NaN(), 1e-5, 0}).dump(),
              R"({"x":null,"y":1e-05,"z":0.0})");
}

TEST(Conversions, MatricesAndVectors) {
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    m(0, 1) = 2;
    m(1, 0) = 3;
    const tavirel::Matrix3x3 a = api::toArray3x3(m);
    EXPECT_EQ(a[0][1], 2);
    EXPECT_EQ(a[1][0], 3);
    EXPECT_EQ(api::fromArray3x3(a), m);

    Eigen::Matrix4d m4;
    // Each element holds its row-major index: i = 7 goes to row 1, column 3, which is checked
    // below. A transposed copy would have 13 there.
    for (int i = 0; i < 16; ++i)
        m4(i / 4, i % 4) = i;
    const tavirel::Matrix4x4 a4 = api::toArray4x4(m4);
    EXPECT_EQ(a4[1][3], 7);
    EXPECT_EQ(api::fromArray4x4(a4), m4);

    const tavirel::Vector3d v = api::toVector3d(Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(v.x, 1);
    EXPECT_EQ(v.z, 3);
    EXPECT_EQ(api::fromVector3d(v), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(api::fromVector3f(api::toVector3f(Eigen::Vector3f(1.5f, 2, 3))),
              Eigen::Vector3f(1.5f, 2, 3));
    // 10.5 and 20.25 are exact in binary floating point, so comparing for equality is sound.
    const tavirel::PixelCoordinates p = api::toPixelCoordinates(Eigen::Vector2f(10.5f, 20.25f));
    EXPECT_EQ(p.x, 10.5f);
    EXPECT_EQ(p.y, 20.25f);
    EXPECT_EQ(api::fromPixelCoordinates(p), Eigen::Vector2f(10.5f, 20.25f));
}

TEST(Conversions, Quaternions) {
    const tavirel::Quaternion identity = api::toApiQuaternion(Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(identity.x, 0);
    EXPECT_EQ(identity.y, 0);
    EXPECT_EQ(identity.z, 0);
    EXPECT_EQ(identity.w, 1);
    EXPECT_EQ(api::fromApiQuaternion(identity), Eigen::Vector4d(1, 0, 0, 0));

    // Four different values make the order visible: the vector is w, x, y, z, so 0.1 becomes w and
    // 0.2 becomes x.
    const tavirel::Quaternion q = api::toApiQuaternion(Eigen::Vector4d(0.1, 0.2, 0.3, 0.4));
    EXPECT_EQ(q.x, 0.2);
    EXPECT_EQ(q.w, 0.1);
    const Eigen::Quaterniond eigen = api::toEigenQuaternion(q);
    // Eigen keeps the coefficients as x, y, z, w, so the 0.1 of w moves to the end.
    EXPECT_EQ(eigen.coeffs(), Eigen::Vector4d(0.2, 0.3, 0.4, 0.1));
    const tavirel::Quaternion back = api::fromEigenQuaternion(eigen);
    EXPECT_EQ(back.x, q.x);
    EXPECT_EQ(back.y, q.y);
    EXPECT_EQ(back.z, q.z);
    EXPECT_EQ(back.w, q.w);

    // Conjugating flips the sign of x, y and z and keeps w, which inverts the rotation for a unit
    // quaternion such as this one (4 * 0.25 = 1). Time and position pass through unchanged.
    const tavirel::Pose pose =
        api::toPoseConjugated(2.5, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0.5, 0.5, 0.5, 0.5));
    EXPECT_EQ(pose.time, 2.5);
    EXPECT_EQ(api::fromVector3d(pose.position), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(pose.orientation.x, -0.5);
    EXPECT_EQ(pose.orientation.y, -0.5);
    EXPECT_EQ(pose.orientation.z, -0.5);
    EXPECT_EQ(pose.orientation.w, 0.5);
}

}  // namespace
