/*
 * Reads a JSON array of marker definitions and appends each element to the caller's vector once it
 * has passed its checks. The first failing check throws, and the checks run in a fixed order: id,
 * matrix shape, duplicate id, rigidity, size, family. An element with several mistakes therefore
 * reports the earliest in that order.
 */
#include "slam/apriltag_definitions.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "slam/map_file_checks.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace slam {
namespace {

using Json = nlohmann::json;

// Bounds both the determinant's distance from 1 and the norm of R * R^T - I. A rotation scaled by
// 1.0002 passes (about 0.0006 and 0.0007); one scaled by 1.001 fails, its determinant being about
// 1.003.
constexpr double kRotationTolerance = 0.001;

// Numbers and booleans; integers, unsigned and floating values alike.
bool isNumeric(const Json& value) {
    return value.is_number() || value.is_boolean();
}

double numericValue(const Json& value) {
    return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
}

// Floating ids are truncated toward zero; ids outside 32 bits are refused.
bool readId(const Json& element, std::int32_t& id) {
    const auto found = element.find("id");
    if (found == element.end() || !isNumeric(*found))
        return false;
    // The JSON library counts unsigned values as integers too and parses literals without a minus
    // sign as unsigned, which leaves the negative ones to this branch. 3000000000 goes to the
    // unsigned branch and is refused there, being above 2147483647.
    if (found->is_number_integer() && !found->is_number_unsigned()) {
        const std::int64_t value = found->get<std::int64_t>();
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max())
            return false;
        id = static_cast<std::int32_t>(value);
        return true;
    }
    if (found->is_number_unsigned()) {
        const std::uint64_t value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return false;
        id = static_cast<std::int32_t>(value);
        return true;
    }
    // Floating values and booleans end up here: -2.9 becomes -2 and `true` becomes 1. The range is
    // tested before the cast because converting an out-of-range double to an integer is undefined.
    const double value = std::trunc(numericValue(*found));
    if (!(value >= std::numeric_limits<std::int32_t>::min() &&
          value <= std::numeric_limits<std::int32_t>::max()))
        return false;
    id = static_cast<std::int32_t>(value);
    return true;
}

Eigen::Matrix4d readMatrix(const Json& value) {
    util::check(value.is_array() && value.size() == 4, slam::kCheckAprilTagMatrixRows);
    Eigen::Matrix4d m;
    for (int i = 0; i < 4; ++i) {
        const Json& row = value[static_cast<std::size_t>(i)];
        util::check(row.is_array() && row.size() == 4, slam::kCheckAprilTagMatrixColumns);
        for (int j = 0; j < 4; ++j) {
            const Json& entry = row[static_cast<std::size_t>(j)];
            // Booleans are refused here, unlike for the id and the size, and the failure is
            // reported as a column error.
            util::check(entry.is_number(), slam::kCheckAprilTagMatrixColumns);
            m(i, j) = entry.get<double>();
        }
    }
    return m;
}

// A rotation block of determinant 1 and orthonormal rows, within the
// tolerance, and an exact bottom row (0, 0, 0, 1).
bool isRigid(const Eigen::Matrix4d& m) {
    const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
    // The determinant rules out mirrorings, which the orthonormality test alone would accept:
    // diag(1, 1, -1) has orthonormal rows but determinant -1. Written as negated comparisons, both
    // tests also refuse NaN.
    if (!(std::abs(1.0 - r.determinant()) <= kRotationTolerance))
        return false;
    if (!((r * r.transpose() - Eigen::Matrix3d::Identity()).norm() <= kRotationTolerance))
        return false;
    return m(3, 0) == 0 && m(3, 1) == 0 && m(3, 2) == 0 && m(3, 3) == 1;
}

}  // namespace

void loadAprilTagDefinitions(std::vector<AprilTagDefinition>& definitions,
                             const std::string& path) {
    if (!util::fileExists(path))
        util::throwError("Cannot open file: %s", path.c_str());
    std::ifstream in(path);
    // The flags make a syntax error throw and treat comments in the file as syntax errors.
    const Json root = Json::parse(in, nullptr, true, false);
    if (!root.is_array())
        util::throwError("AprilTag definitions in %s are not a JSON array", path.c_str());
    // Covers this file only; definitions already in the caller's vector are not compared.
    std::set<std::int32_t> ids;
    for (std::size_t index = 0; index < root.size(); ++index) {
        const Json& element = root[index];
        if (!element.is_object())
            util::throwError("AprilTag definition %zu in %s is not an object", index, path.c_str());
        AprilTagDefinition definition;
        if (!readId(element, definition.id))
            util::throwError("AprilTag definition %zu in %s has no valid \"id\"", index,
                             path.c_str());
        const auto matrix = element.find("tagToWorld");
        if (matrix == element.end())
            util::throwError("Json has no key: %s", "tagToWorld");
        const Eigen::Matrix4d tagToWorld = readMatrix(*matrix);
        if (ids.count(definition.id) != 0)
            util::throwError("AprilTag with id=%d is defined multiple times in %s", definition.id,
                             path.c_str());
        if (!isRigid(tagToWorld))
            util::throwError(
                "AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!",
                definition.id);
        const auto size = element.find("size");
        if (size == element.end() || !isNumeric(*size))
            util::throwError("AprilTag with id=%d in %s has no valid \"size\"", definition.id,
                             path.c_str());
        definition.size = static_cast<float>(numericValue(*size));
        const auto family = element.find("family");
        if (family == element.end() || !family->is_string())
            util::throwError("AprilTag with id=%d in %s has no valid \"family\"", definition.id,
                             path.c_str());
        definition.family = family->get<std::string>();
        definition.tagToWorld = util::SE3::fromMatrix(tagToWorld);
        definitions.push_back(definition);
        ids.insert(definition.id);
    }
}

}  // namespace slam
