#ifndef TAVIREL_PARAMETERS_JSON_HELPERS_HPP
#define TAVIREL_PARAMETERS_JSON_HELPERS_HPP

// Stateless helpers between three forms of the same geometry: the engine's
// Eigen types (quaternions as w-first 4-vectors), the plain types of the
// programming interface (matrices as arrays of rows, quaternions x, y, z, w)
// and JSON values. Every conversion copies elements exactly; nothing is
// normalised or rounded. Reentrant; any thread.

#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "tavirel/types.hpp"

namespace util {

// The matrix stored under `key` of a JSON object, as N rows of N numbers.
// Engine errors: "Json has no key: KEY" (not an object, or no such member),
// "Expected N rows in matrix `KEY`, got COUNT." and "Expected N cols in row #I
// of matrix `KEY`, got COUNT." (counts as the JSON library counts elements: 0
// for null, 1 for a scalar, members of an object); a matrix or row that is an
// object with N members and an element that is no number are refused too
// ("Matrix `KEY` must be an array of rows.", "Row #I of matrix `KEY` must be
// an array.", "Expected a number in row #I, col #J of matrix `KEY`.").
Eigen::Matrix3d readJsonMatrix3x3(const nlohmann::json& json, const std::string& key);
Eigen::Matrix4d readJsonMatrix4x4(const nlohmann::json& json, const std::string& key);

// Four rows of four floating-point numbers, row r = [M(r,0), ..., M(r,3)].
nlohmann::json matrix4x4ToJson(const Eigen::Matrix4d& matrix);

// Elements 0, 1 and 2 of a JSON array, as numbers. A value that is not an
// array fails with the JSON library's type error, a shorter array with its
// out-of-range error; further elements are not read.
Eigen::Vector3d jsonToVector3(const nlohmann::json& json);

}  // namespace util

namespace api {

// JSON writers; numbers are always written as floating-point values.
nlohmann::json matrix3x3ToJson(const tavirel::Matrix3x3& matrix);
nlohmann::json vector3ToJson(const tavirel::Vector3d& vector);           // {"x","y","z"}
nlohmann::json quaternionToJson(const tavirel::Quaternion& quaternion);  // {"w","x","y","z"}

// A[r][c] = M(r, c) and back.
tavirel::Matrix3x3 toArray3x3(const Eigen::Matrix3d& matrix);
tavirel::Matrix4x4 toArray4x4(const Eigen::Matrix4d& matrix);
Eigen::Matrix3d fromArray3x3(const tavirel::Matrix3x3& array);
Eigen::Matrix4d fromArray4x4(const tavirel::Matrix4x4& array);

// Reordering only, no conjugation: engine (w, x, y, z) <-> interface x, y, z, w.
tavirel::Quaternion toApiQuaternion(const Eigen::Vector4d& q);
Eigen::Vector4d fromApiQuaternion(const tavirel::Quaternion& q);
// Member-wise x, y, z, w copies.
Eigen::Quaterniond toEigenQuaternion(const tavirel::Quaternion& q);
tavirel::Quaternion fromEigenQuaternion(const Eigen::Quaterniond& q);

// An engine pose (time, position, w-first world-to-local quaternion) as an
// interface pose: the orientation is the conjugate of q.
tavirel::Pose toPoseConjugated(double time, const Eigen::Vector3d& position,
                               const Eigen::Vector4d& q);

tavirel::Vector3d toVector3d(const Eigen::Vector3d& v);
Eigen::Vector3d fromVector3d(const tavirel::Vector3d& v);
tavirel::Vector3f toVector3f(const Eigen::Vector3f& v);
Eigen::Vector3f fromVector3f(const tavirel::Vector3f& v);
tavirel::PixelCoordinates toPixelCoordinates(const Eigen::Vector2f& v);
Eigen::Vector2f fromPixelCoordinates(const tavirel::PixelCoordinates& p);

}  // namespace api

#endif
