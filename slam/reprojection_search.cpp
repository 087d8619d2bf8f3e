/*
 * Proposes matches between groups of key-point descriptors and map points by comparing bearings
 * first and descriptors second. A call turns the groups into bearings, sizes a grid from the
 * widest cone found, fills it with the projected map points and then searches it group by group,
 * collecting candidates in the matcher. The order is fixed: the grid size depends on the groups,
 * and resetting the grid also empties the lists its entries index. The scratch members are
 * refilled by each search, and cosAngle carries the cone from setMaxAngle into later ones.
 */
#include "slam/reprojection_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <Eigen/Core>

#include "slam/descriptors/descriptor_properties.hpp"
#include "util/point_grid.hpp"
#include "util/se3.hpp"
#include "util/unique_matcher.hpp"

namespace slam {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxGridCells = 20;  // what util::PointGrid allows per side
constexpr float kUnknownLogScale = -1.0f;

// The stereographic projection of a unit bearing onto the unit square: the
// optical axis at (0.5, 0.5); false for bearings outside the square (those
// pointing backwards among them).
bool toPlane(const Eigen::Vector3f& b, float& u, float& v) {
    // The divisor reaches 0 for a bearing straight backwards, hence the guard. For example (0.6,
    // 0, 0.8) gives d = 1.8, u = 0.667 and v = 0.5.
    const float d = b.z() + 1.0f;
    if (d < 1e-6f)
        return false;
    u = (b.x() / d + 1.0f) * 0.5f;
    v = (b.y() / d + 1.0f) * 0.5f;
    return std::max(u, v) < 1.0f && std::min(u, v) >= 0.0f;
}

// Distance on the square from the image of a bearing `alpha` radians off the
// axis to the farthest image of a bearing within `theta` of it.
double coneReach(double alpha, double theta) {
    // A bearing at angle a lies tan(a / 2) / 2 from the centre of the square, which grows without
    // bound towards 180 degrees. With alpha 60 and theta 10 degrees the reach is 0.5 * (0.700 -
    // 0.577) = 0.061, against 0.044 on the axis.
    if (alpha + theta >= kPi)
        return HUGE_VAL;
    return 0.5 * (std::tan((alpha + theta) / 2.0) - std::tan(alpha / 2.0));
}

class ReprojectionSearchImpl : public ReprojectionSearch {
public:
    explicit ReprojectionSearchImpl(const odometry::ParametersSlam& parameters)
        : maxDistanceRatio(parameters.maxDescriptorDistanceRatio),
          properties(createDescriptorProperties(parameters)),
          matcher(util::UniqueMatcher::create()) {
        setMaxAngle(parameters.reprojectionSearchAngle);
    }

    void searchByReprojection(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
                              const std::vector<int>& mapPointIds,
                              const std::vector<KeyPointWithDescriptorObservation>& keyPoints,
                              const std::function<bool(const MapPoint&)>& filter, bool unique,
                              std::vector<cv::DMatch>& matches) override {
        matcher->clear();
        const util::SE3 worldToCamera =
            util::SE3::compose(camera.pose, util::SE3::inverse(keyFrame.pose));
        // The reach must be known before the grid is sized, and resetGrid must run before
        // indexMapPoints because it clears ids and bearings.
        const double reach = convertGroups(camera, keyPoints);
        resetGrid(reach);
        indexMapPoints(map, worldToCamera, mapPointIds, filter);
        if (ids.empty()) {
            matches.clear();
            return;
        }
        grid.build();
        const std::size_t descriptorBytes = static_cast<std::size_t>(map.descriptorSize());
        // The limits are put into the units of the inner loop once per call: a cosine instead of
        // degrees, a log difference instead of a ratio (a ratio of 2 becomes 0.693), and 8-byte
        // words instead of bytes (32 bytes become 4).
        const Gates gates{
            properties->matchThreshold(descriptorBytes, maxDistanceRatio),
            static_cast<float>(std::cos(properties->maxAngleDifference() / 180.0 * kPi)),
            std::log(properties->maxScaleRatio()), descriptorBytes / 8};
        for (const Group& g : groups)
            searchGroup(map, keyPoints, g, gates);
        const std::vector<util::UniqueMatcher::Match>& found =
            unique ? matcher->unique() : matcher->sorted();
        matches.clear();
        for (const util::UniqueMatcher::Match& m : found)
            matches.emplace_back(m.a, m.b, -1, m.score);
    }

    double setMaxAngle(float degrees) override {
        // Kept as a cosine so the cone test is a plain dot product; a wider cone means a smaller
        // value.
        cosAngle = std::cos(static_cast<double>(degrees) / 180.0 * kPi);
        return cosAngle;
    }

    bool isDebugEnabled() const override { return false; }

    cv::Mat debugImage(const cv::Mat& image) const override { return image.clone(); }

private:
    // One image point: its run of descriptors, their shared bearing and that bearing's place on
    // the square.
    struct Group {
        std::size_t begin, end;  // elements [begin, end) of the key-point list
        Eigen::Vector3f bearing;
        float u, v;
    };
    struct Gates {
        float maxDistance;
        float cosMaxViewAngle;
        float maxLogScaleDifference;
        std::size_t words;
    };

    // Splits the key points into runs of equal group id and turns each run's
    // first pixel into a bearing on the plane, dropping runs whose pixel does
    // not convert. Returns the largest cone reach over the kept runs.
    double convertGroups(const Camera& camera,
                         const std::vector<KeyPointWithDescriptorObservation>& keyPoints) {
        groups.clear();
        const double theta = std::acos(std::min(1.0, std::max(-1.0, cosAngle)));
        double reach = 0.0;
        for (std::size_t i = 0; i < keyPoints.size();) {
            // Only neighbouring elements merge: group ids 7, 7, 9 give [0, 2) and [2, 3), while 7,
            // 9, 7 give three groups.
            std::size_t j = i + 1;
            while (j < keyPoints.size() && keyPoints[j].groupId == keyPoints[i].groupId)
                ++j;
            Group g{i, j, Eigen::Vector3f::Zero(), 0.0f, 0.0f};
            Eigen::Vector2f pixel;
            Eigen::Vector3d ray;
            if (camera.model &&
                camera.model->imageToPixel(Eigen::Vector2f(keyPoints[i].x, keyPoints[i].y),
                                           pixel) &&
                camera.model->pixelToRay(pixel, ray)) {
                // The ray is not normalised here, so toPlane and the cosine test rely on
                // pixelToRay giving unit length.
                g.bearing = ray.cast<float>();
                if (toPlane(g.bearing, g.u, g.v)) {
                    // Rounding may leave z slightly above 1, where acos would return NaN; the
                    // clamp turns that into angle 0.
                    const double alpha =
                        std::acos(std::min(1.0, std::max(-1.0, static_cast<double>(ray.z()))));
                    reach = std::max(reach, coneReach(alpha, theta));
                    groups.push_back(g);
                }
            }
            i = j;
        }
        return reach;
    }

    // A grid whose 2 × 2 neighbourhood of a point covers the whole cone around
    // every key point: the cells of half the cone's sine, or larger ones when
    // the cone reaches farther on the plane (wide cones off the axis).
    void resetGrid(double reach) {
        // For a 10 degree cone s is 0.087 and nominal 12. A zero angle gives s = 0, which is no
        // usable cell size, so the cap of 20 stands in for it.
        const double s = std::sqrt(std::max(0.0, 1.0 - cosAngle * cosAngle)) / 2.0;
        const int nominal =
            s > 0.0 ? std::min(static_cast<int>(1.0 / s) + 1, kMaxGridCells) : kMaxGridCells;
        int covering = kMaxGridCells;
        // Cells must be at least twice the reach wide. A reach of 0.061 allows 8 per side, and the
        // size 1 / 7.5 = 0.133 set below exceeds 0.122. From 0.5 upwards, infinity included, one
        // cell of size 2 spans the whole square.
        if (reach > 0.0)
            covering = reach >= 0.5 ? 1
                                    : static_cast<int>(std::min<double>(
                                          kMaxGridCells, std::floor(1.0 / (2.0 * reach))));
        if (covering >= nominal && s > 0.0)
            grid.reset(1, 1, static_cast<float>(s));
        else
            grid.reset(1, 1, static_cast<float>(1.0 / (std::min(covering, nominal) - 0.5)));
        // The grid's entries are indices into these two lists, so they are emptied together with
        // it.
        ids.clear();
        bearings.clear();
    }

    void indexMapPoints(const Map& map, const util::SE3& worldToCamera,
                        const std::vector<int>& mapPointIds,
                        const std::function<bool(const MapPoint&)>& filter) {
        for (int id : mapPointIds) {
            if (!map.hasMapPoint(id) || !map.hasMapPointDescriptors(id))
                continue;
            const MapPoint& point = map.getMapPoint(id);
            if (filter && !filter(point))
                continue;
            const Eigen::Vector3f p =
                util::SE3::transformPoint(worldToCamera, point.position).cast<float>();
            const float n2 = p.squaredNorm();
            // A point within 1e-6 of the camera centre has no usable direction and would make the
            // division below unstable.
            if (n2 < 1e-12f)
                continue;
            const Eigen::Vector3f b = p / std::sqrt(n2);
            float u, v;
            if (!toPlane(b, u, v))
                continue;
            // The size before the push is the index this point is about to get in both ids and
            // bearings, so the three additions must stay together and in step.
            grid.add(u, v, ids.size());
            ids.push_back(id);
            bearings.push_back(b);
        }
    }

    void searchGroup(const Map& map,
                     const std::vector<KeyPointWithDescriptorObservation>& keyPoints,
                     const Group& g, const Gates& gates) {
        // The grid returns candidates by cell, which may lie outside the cone; the exact cosine
        // test then narrows them down.
        grid.getNearby(g.u, g.v, nearby);
        inCone.clear();
        for (std::uint64_t k : nearby)
            if (static_cast<double>(g.bearing.dot(bearings[k])) >= cosAngle)
                inCone.push_back(k);
        // In the order of the given map-point ids, so that equal distances
        // keep that order whatever the grid's cells.
        std::sort(inCone.begin(), inCone.end());
        for (std::uint64_t k : inCone) {
            const int id = ids[k];
            // Negative means that no pair has passed the gates yet; 0 would not do, being a valid
            // distance.
            float best = -1.0f;
            // Each stored descriptor of the map point is compared with each descriptor of the
            // group, and the smallest distance stands for the pair, so a group and a list entry
            // yield at most one candidate.
            for (const DescriptorObservationView& view : map.mapPointDescriptors(id)) {
                const DescriptorObservationBase& stored = view.keyPoint();
                for (std::size_t e = g.begin; e < g.end; ++e) {
                    const DescriptorObservationBase& seen = keyPoints[e].observation.keyPoint();
                    // The scale gate applies only when both sides know their scale.
                    if (stored.logScale != kUnknownLogScale && seen.logScale != kUnknownLogScale &&
                        std::abs(stored.logScale - seen.logScale) > gates.maxLogScaleDifference)
                        continue;
                    // The gate rejects positive cosines below the limit. A product of 0, as a zero
                    // direction vector gives, does not trigger it.
                    const float cosView = stored.direction.dot(seen.direction);
                    if (cosView > 0.0f && cosView < gates.cosMaxViewAngle)
                        continue;
                    const float d = properties->distance(
                        view.descriptor(), keyPoints[e].observation.descriptor(), gates.words);
                    if (best < 0.0f || d < best)
                        best = d;
                }
            }
            // The threshold itself still matches. The group is identified by its first element,
            // which becomes queryIdx.
            if (best >= 0.0f && best <= gates.maxDistance)
                matcher->add({static_cast<std::int32_t>(g.begin), id, 0, best});
        }
    }

    double cosAngle = 1.0;
    float maxDistanceRatio;
    std::unique_ptr<DescriptorProperties> properties;
    std::unique_ptr<util::UniqueMatcher> matcher;
    std::vector<Group> groups;
    // Parallel to bearings: entry k of both describes the map point stored in the grid as k.
    std::vector<int> ids;
    std::vector<Eigen::Vector3f> bearings;
    util::PointGrid grid;
    std::vector<std::uint64_t> nearby;
    std::vector<std::uint64_t> inCone;
};

}  // namespace

ReprojectionSearch::~ReprojectionSearch() = default;

std::unique_ptr<ReprojectionSearch> createReprojectionSearch(
    const odometry::ParametersSlam& parameters) {
    return std::make_unique<ReprojectionSearchImpl>(parameters);
}

}  // namespace slam
