/*
 * Converts 3D geometry values between JSON, Eigen types and the plain tavirel structs. JSON
 * matrices are arrays of rows, and reading one checks its shape and element types before a value
 * is used. The other conversions copy component by component, without normalizing or range checks.
 * Quaternion order needs care: the Eigen::Vector4d form holds w first, while the tavirel struct is
 * brace-initialized with w last.
 */
#include "parameters/json_helpers.hpp"

#include "util/error.hpp"

namespace util {
namespace {

// Reads the N by N matrix stored under key. The checks rely on throwError not returning, since the
// code after each one uses the value just tested.
template <int N>
Eigen::Matrix<double, N, N> readJsonMatrix(const nlohmann::json& json, const std::string& key) {
    if (!json.is_object())
        throwError("Json has no key: %s", key.c_str());
    const auto member = json.find(key);
    // A non-object and a missing key give the same message.
    if (member == json.end())
        throwError("Json has no key: %s", key.c_str());
    const nlohmann::json& rows = *member;
    // In nlohmann::json a scalar has size 1 and null has size 0, so a plain number under key is
    // reported here as "got 1".
    if (rows.size() != N)
        throwError("Expected %d rows in matrix `%s`, got %lu.", N, key.c_str(),
                   static_cast<unsigned long>(rows.size()));
    // An object with N members has the right count but is no matrix.
    if (!rows.is_array())
        throwError("Matrix `%s` must be an array of rows.", key.c_str());
    Eigen::Matrix<double, N, N> matrix;
    for (int i = 0; i < N; ++i) {
        const nlohmann::json& row = rows[static_cast<std::size_t>(i)];
        if (row.size() != N)
            throwError("Expected %d cols in row #%d of matrix `%s`, got %lu.", N, i, key.c_str(),
                       static_cast<unsigned long>(row.size()));
        if (!row.is_array())
            throwError("Row #%d of matrix `%s` must be an array.", i, key.c_str());
        for (int j = 0; j < N; ++j) {
            const nlohmann::json& element = row[static_cast<std::size_t>(j)];
            // Integers pass as well as floating-point values and are converted to double; strings,
            // booleans and null are rejected.
            if (!element.is_number())
                throwError("Expected a number in row #%d, col #%d of matrix `%s`.", i, j,
                           key.c_str());
            matrix(i, j) = element.get<double>();
        }
    }
    return matrix;
}

}  // namespace

Eigen::Matrix3d readJsonMatrix3x3(const nlohmann::json& json, const std::string& key) {
    return readJsonMatrix<3>(json, key);
}

Eigen::Matrix4d readJsonMatrix4x4(const nlohmann::json& json, const std::string& key) {
    return readJsonMatrix<4>(json, key);
}

// Writes the same array-of-rows layout that readJsonMatrix4x4 expects under its key.
nlohmann::json matrix4x4ToJson(const Eigen::Matrix4d& matrix) {
    nlohmann::json rows = nlohmann::json::array();
    for (int r = 0; r < 4; ++r) {
        nlohmann::json row = nlohmann::json::array();
        for (int c = 0; c < 4; ++c)
            row.push_back(static_cast<double>(matrix(r, c)));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Takes an array, not the x/y/z object that vector3ToJson writes. A short array or non-numeric
// element raises the JSON library's own exception rather than going through throwError; elements
// past the third are ignored.
Eigen::Vector3d jsonToVector3(const nlohmann::json& json) {
    return Eigen::Vector3d(json.at(0).get<double>(), json.at(1).get<double>(),
                           json.at(2).get<double>());
}

}  // namespace util

namespace api {

nlohmann::json matrix3x3ToJson(const tavirel::Matrix3x3& matrix) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& source : matrix) {
        nlohmann::json row = nlohmann::json::array();
        for (double value : source)
            row.push_back(value);
        rows.push_back(std::move(row));
    }
    return rows;
}

nlohmann::json vector3ToJson(const tavirel::Vector3d& vector) {
    nlohmann::json object = nlohmann::json::object();
    object["x"] = vector.x;
    object["y"] = vector.y;
    object["z"] = vector.z;
    return object;
}

nlohmann::json quaternionToJson(const tavirel::Quaternion& quaternion) {
    nlohmann::json object = nlohmann::json::object();
    object["w"] = quaternion.w;
    object["x"] = quaternion.x;
    object["y"] = quaternion.y;
    object["z"] = quaternion.z;
    return object;
}

// Copies by index because Eigen matrices are column-major by default: a raw memory copy would put
// element (0, 1) at array[1][0].
tavirel::Matrix3x3 toArray3x3(const Eigen::Matrix3d& matrix) {
    tavirel::Matrix3x3 array;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            array[r][c] = matrix(r, c);
    return array;
}

tavirel::Matrix4x4 toArray4x4(const Eigen::Matrix4d& matrix) {
    tavirel::Matrix4x4 array;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            array[r][c] = matrix(r, c);
    return array;
}

Eigen::Matrix3d fromArray3x3(const tavirel::Matrix3x3& array) {
    Eigen::Matrix3d matrix;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            matrix(r, c) = array[r][c];
    return matrix;
}

Eigen::Matrix4d fromArray4x4(const tavirel::Matrix4x4& array) {
    Eigen::Matrix4d matrix;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            matrix(r, c) = array[r][c];
    return matrix;
}

// Moves w from the front to the back: the identity (1, 0, 0, 0) becomes {0, 0, 0, 1}.
tavirel::Quaternion toApiQuaternion(const Eigen::Vector4d& q) {
    return {q(1), q(2), q(3), q(0)};
}

Eigen::Vector4d fromApiQuaternion(const tavirel::Quaternion& q) {
    return Eigen::Vector4d(q.w, q.x, q.y, q.z);
}

// Assigns by name because the Eigen::Quaterniond constructor takes w first, although its
// coefficients are stored with w last.
Eigen::Quaterniond toEigenQuaternion(const tavirel::Quaternion& q) {
    Eigen::Quaterniond out;
    out.x() = q.x;
    out.y() = q.y;
    out.z() = q.z;
    out.w() = q.w;
    return out;
}

tavirel::Quaternion fromEigenQuaternion(const Eigen::Quaterniond& q) {
    return {q.x(), q.y(), q.z(), q.w()};
}

// Negates the vector part of q, which inverts the rotation if q has unit length: (0.8, 0.6, 0, 0)
// gives x = -0.6, w = 0.8. The position is passed through as given, so this does not invert the
// whole pose.
tavirel::Pose toPoseConjugated(double time, const Eigen::Vector3d& position,
                               const Eigen::Vector4d& q) {
    tavirel::Pose pose;
    pose.time = time;
    pose.position = toVector3d(position);
    pose.orientation = {-q(1), -q(2), -q(3), q(0)};
    return pose;
}

tavirel::Vector3d toVector3d(const Eigen::Vector3d& v) {
    return {v.x(), v.y(), v.z()};
}

Eigen::Vector3d fromVector3d(const tavirel::Vector3d& v) {
    return Eigen::Vector3d(v.x, v.y, v.z);
}

tavirel::Vector3f toVector3f(const Eigen::Vector3f& v) {
    return {v.x(), v.y(), v.z()};
}

Eigen::Vector3f fromVector3f(const tavirel::Vector3f& v) {
    return Eigen::Vector3f(v.x, v.y, v.z);
}

// Keeps fractional pixel positions; nothing is rounded or clipped to an image size.
tavirel::PixelCoordinates toPixelCoordinates(const Eigen::Vector2f& v) {
    return {v.x(), v.y()};
}

Eigen::Vector2f fromPixelCoordinates(const tavirel::PixelCoordinates& p) {
    return Eigen::Vector2f(p.x, p.y);
}

}  // namespace api
