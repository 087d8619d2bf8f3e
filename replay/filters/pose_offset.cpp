// Moves and turns recorded GNSS fixes by a fixed offset.

#include <Eigen/Core>

#include "replay/filters/input_filters.hpp"
#include "util/geodesy.hpp"
#include "util/string_utils.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

// The spec is split at colons into groups once, on construction, and `read` then edits each fix in
// place. For example, `gnss-pos,1,2,0:gnss-ori,1,0,0,0` sets a position offset of 1 east and 2
// north and an identity rotation. Samples without GNSS pass through unchanged.
class FilterPoseOffset : public InputFilter {
public:
    FilterPoseOffset(InputStage upstream, const std::string& spec) : upstream(std::move(upstream)) {
        for (const std::string& group : util::split(spec, ':'))
            parseGroup(group);
    }

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        if (!sample.hasGnss)
            return true;
        InputSample::Gnss& gnss = sample.gnss;
        // The first fix, taken before any offset is added, becomes the origin of the local frame,
        // and that one frame serves all later fixes. Rebuilding it for each fix would turn the
        // east, north and up axes slightly as the recording moves.
        if (!enu) {
            enu = std::make_unique<util::EnuFrame>(
                util::makeEnuFrame(gnss.latitude, gnss.longitude, gnss.altitude));
        }
        if (hasPosition) {
            // The offset is a displacement along local axes and cannot be added to latitude and
            // longitude directly, so the fix goes into the local frame, is moved there and is
            // converted back.
            const Eigen::Vector3d moved =
                enu->wgsToEnu(Eigen::Vector3d(gnss.latitude, gnss.longitude, gnss.altitude)) +
                position;
            const Eigen::Vector3d wgs = enu->enuToWgs(moved);
            gnss.latitude = wgs.x();
            gnss.longitude = wgs.y();
            gnss.altitude = wgs.z();
        }
        if (hasOrientation && gnss.hasOrientation) {
            // offset ⊗ orientation (Hamilton), not normalised.
            const tavirel::Quaternion q = gnss.orientation;
            const tavirel::Quaternion& o = orientation;
            // The products read the copy `q` because `gnss.orientation` is overwritten one
            // component at a time. An offset with only z = 1 applied to the identity (w = 1) gives
            // w = 0 and z = 1.
            gnss.orientation.w = o.w * q.w - o.x * q.x - o.y * q.y - o.z * q.z;
            gnss.orientation.x = o.w * q.x + o.x * q.w + o.y * q.z - o.z * q.y;
            gnss.orientation.y = o.w * q.y - o.x * q.z + o.y * q.w + o.z * q.x;
            gnss.orientation.z = o.w * q.z + o.x * q.y - o.y * q.x + o.z * q.w;
        }
        return true;
    }

    void reset() override {}

private:
    void parseGroup(const std::string& group) {
        const std::vector<std::string> tokens = util::split(group, ',');
        const std::string kind = tokens.empty() ? std::string() : tokens[0];
        if (kind == "gnss-pos") {
            // Four tokens are the kind and three numbers. Of several valid groups of one kind, the
            // last one wins.
            hasPosition = tokens.size() == 4;
            if (!hasPosition) {
                util::warn(
                    "Failed parsing position for sensor kind `%s` in -poseOffset (skipping).",
                    kind.c_str());
                return;
            }
            position =
                Eigen::Vector3d(std::stof(tokens[1]), std::stof(tokens[2]), std::stof(tokens[3]));
        } else if (kind == "gnss-ori") {
            // Five tokens are the kind and then w, x, y, z in that order.
            hasOrientation = tokens.size() == 5;
            if (!hasOrientation) {
                util::warn(
                    "Failed parsing orientation for sensor kind `%s` in -poseOffset (skipping).",
                    kind.c_str());
                return;
            }
            orientation.w = std::stof(tokens[1]);
            orientation.x = std::stof(tokens[2]);
            orientation.y = std::stof(tokens[3]);
            orientation.z = std::stof(tokens[4]);
        } else {
            util::warn("Failed to parse -poseOffset sensor kind `%s`.", kind.c_str());
        }
    }

    InputStage upstream;
    bool hasPosition = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // east, north, up
    bool hasOrientation = false;
    tavirel::Quaternion orientation{0.0, 0.0, 0.0, 1.0};
    std::unique_ptr<util::EnuFrame> enu;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterPoseOffset(InputStage upstream, const std::string& spec) {
    return std::make_unique<FilterPoseOffset>(std::move(upstream), spec);
}

}  // namespace odometry
