/*
 * Turns one lidar sweep into a point cloud in the camera's frame, corrected for the motion during
 * the sweep. selectPoints() drops unwanted points while they are still in lidar coordinates,
 * optionally estimates normals, and sorts the rest by time. compensateMotion() then walks these
 * records and the pose trail together, oldest to newest, and transforms each point with the pose
 * of its own moment. The caller's scratch vector carries the records between the two steps.
 */
#include "odometry/point_clouds/lidar_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Dense>
#include <Eigen/SVD>

#include "odometry/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

constexpr float kDegreesToRadians = 0.01745329f;
// Points within one bucket share the pose interpolated at its middle.
constexpr double kBucketLength = 0.0005;
constexpr double kBucketMiddle = 0.00025;

// The sweep as rows and columns over the point list.
struct SweepLayout {
    int rows = 1;
    int columns = 0;

    // A Hesai sweep is a grid in which neighbouring entries are neighbouring directions; any other
    // sweep becomes a single row with one column per point.
    explicit SweepLayout(const util::LidarSample& sample) {
        if (sample.model == kHesaiLidarModel) {
            rows = kHesaiRows;
            columns = kHesaiColumns;
        } else {
            columns = static_cast<int>(sample.points.size());
        }
    }

    // The point list index of (row, column); points are stored column by column.
    std::size_t index(int row, int column) const {
        return static_cast<std::size_t>(column) * static_cast<std::size_t>(rows) +
               static_cast<std::size_t>(row);
    }
};

const util::LidarSample::Point* validPointAt(const util::LidarSample& sample,
                                             const SweepLayout& layout, int row, int column) {
    // A sweep may hold fewer points than its grid has cells; the missing ones count as invalid.
    const std::size_t i = layout.index(row, column);
    if (i >= sample.points.size() || !sample.points[i].valid)
        return nullptr;
    return &sample.points[i];
}

// Tests a sector around the lidar's vertical axis by comparing cosines, which needs no angle and
// no wrap-around at 360°. The radius limits the full 3D range, not the horizontal one. A point
// exactly on the axis has no direction and yields a dot product of 0.
bool insideZone(const LidarFilterSettings& s, const Eigen::Vector3f& p, float squaredRange) {
    if (!s.hasZone || squaredRange > s.zoneRadius2)
        return false;
    Eigen::Vector2f direction = p.head<2>();
    const float horizontal2 = direction.squaredNorm();
    if (horizontal2 != 0.0f)
        direction /= std::sqrt(horizontal2);
    return direction.dot(s.zoneDirection) > s.zoneCosHalfAngle;
}

// The normal from the sweep neighbours of (row, column); false drops the point.
bool sweepNormal(const util::LidarSample& sample, const SweepLayout& layout,
                 const LidarFilterSettings& s, int row, int column, const Eigen::Vector3f& p,
                 std::vector<Eigen::Vector3f>& neighbours, Eigen::Vector3f& normal) {
    neighbours.clear();
    neighbours.push_back(p);
    const int w = s.normalWindow;
    const float radius2 = s.normalRadius * s.normalRadius;
    for (int j = -w; j <= w; ++j) {
        for (int i = -w; i <= w; ++i) {
            // Keeps a round window, leaving out the centre, which is already in the list: with w =
            // 2 the offset (1, 1) is used and (2, 1) is not, since 5 > 4.
            if ((i == 0 && j == 0) || i * i + j * j > w * w)
                continue;
            const int r = row + j;
            // Columns are spaced by the column step, so a coarser step widens the window.
            // Neighbours do not wrap around from the last column to the first.
            const int c = column + i * s.columnStep;
            if (r < 0 || r >= layout.rows || c < 0 || c >= layout.columns)
                continue;
            const util::LidarSample::Point* q = validPointAt(sample, layout, r, c);
            if (!q)
                continue;
            const Eigen::Vector3f qp(q->x, q->y, q->z);
            if ((qp - p).squaredNorm() < radius2)
                neighbours.push_back(qp);
        }
    }
    return estimateLidarNormal(p, neighbours, normal);
}

void selectPoints(const util::LidarSample& sample, const LidarFilterSettings& s,
                  std::vector<FilteredLidarPoint>& scratch) {
    const SweepLayout layout(sample);
    const float min2 = s.minRange * s.minRange;
    const float max2 = s.maxRange * s.maxRange;
    std::vector<Eigen::Vector3f> neighbours;
    for (int row = 0; row < layout.rows; ++row) {
        for (int column = 0; column < layout.columns; column += s.columnStep) {
            const util::LidarSample::Point* point = validPointAt(sample, layout, row, column);
            if (!point)
                continue;
            const Eigen::Vector3f p(point->x, point->y, point->z);
            const float v = p.squaredNorm();
            // A limit of zero or less switches that side of the range test off.
            if ((s.maxRange > 0 && v > max2) || (s.minRange > 0 && v < min2))
                continue;
            if (insideZone(s, p, v))
                continue;
            FilteredLidarPoint record;
            if (s.normals &&
                !sweepNormal(sample, layout, s, row, column, p, neighbours, record.normal))
                continue;
            record.position = p;
            record.time = point->time;
            record.intensity = point->intensity;
            scratch.push_back(record);
        }
    }
    // compensateMotion() can only move forward through the trail, so the records must be in time
    // order; points are gathered row by row and are not.
    std::stable_sort(
        scratch.begin(), scratch.end(),
        [](const FilteredLidarPoint& a, const FilteredLidarPoint& b) { return a.time < b.time; });
}

// Two trail poses around a time: `older` and the next newer one (−1 is the
// current pose).
class PoseBracket {
public:
    // Starts at the oldest end of the trail, as higher indices are older. The trail needs at least
    // one pose; with exactly one, the bracket spans index 0 and the current pose.
    explicit PoseBracket(const VioAdapter& adapter)
        : adapter(adapter), older(adapter.getTrailLength() - 1) {
        load();
    }

    double olderTime() const { return t0; }

    // Moves towards newer poses until `time` is not after the newer one; false
    // when it lies past the current pose.
    bool advanceTo(double time) {
        while (time > t1) {
            if (older - 1 < 0)
                return false;
            --older;
            load();
        }
        return true;
    }

    // IMU to world at `time` inside the bracket.
    Eigen::Matrix4d poseAt(double time) const {
        // Linear in position, spherical in orientation: between poses at 1.00 s and 1.10 s, a time
        // of 1.025 s gives s = 0.25. Equal pose times would divide by zero and use the older pose
        // instead.
        const double s = t1 != t0 ? (time - t0) / (t1 - t0) : 0.0;
        const Eigen::Vector4d q = util::slerp(q0, q1, s);
        const Eigen::Vector3d p = p0 + s * (p1 - p0);
        return util::poseToMatrix(p, q);
    }

private:
    void load() {
        const int newer = older - 1;
        t0 = adapter.getTrailPoseTime(older);
        t1 = adapter.getTrailPoseTime(newer);
        p0 = adapter.getTrailPosePosition(older);
        p1 = adapter.getTrailPosePosition(newer);
        q0 = adapter.getTrailPoseOrientation(older);
        q1 = adapter.getTrailPoseOrientation(newer);
    }

    const VioAdapter& adapter;
    int older;
    double t0 = 0, t1 = 0;
    Eigen::Vector3d p0, p1;
    Eigen::Vector4d q0, q1;
};

// Buckets save an interpolation per point and start at a record, not on a fixed grid: records at
// 0, 0.0003 and 0.0006 s give one bucket with its pose at 0.00025 s and a second one at 0.00085 s.
// Positions, normals and colours are appended together, so their indices match.
void compensateMotion(const std::vector<FilteredLidarPoint>& records,
                      const Eigen::Matrix4d& cameraPose, const Eigen::Matrix4d& lidarToImu,
                      const VioAdapter& adapter, const LidarFilterSettings& s,
                      util::PointCloud& out) {
    PoseBracket bracket(adapter);
    double bucketStart = -std::numeric_limits<double>::infinity();
    double middle = 0;
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    for (const FilteredLidarPoint& record : records) {
        if (record.time > bucketStart + kBucketLength) {
            bucketStart = record.time;
            middle = bucketStart + kBucketMiddle;
            // Time before the trail's oldest pose does not move the bracket; those points are
            // skipped below. Past the current pose there is nothing to interpolate, and as later
            // records are later still, the loop ends with the points made so far.
            if (!(middle < bracket.olderTime()) && !bracket.advanceTo(middle)) {
                util::warn("Lidar times past current pose time");
                return;
            }
            // Read from the right: lidar to IMU, IMU to world, world to camera. The product is
            // formed in double so that large world translations can cancel before the cast to
            // float.
            m = (cameraPose * bracket.poseAt(middle) * lidarToImu).cast<float>();
        }
        if (middle < bracket.olderTime())
            continue;
        out.positions.push_back(m.topLeftCorner<3, 3>() * record.position +
                                m.topRightCorner<3, 1>());
        // Normals are directions, so they are rotated but not shifted.
        if (s.normals)
            out.normals.push_back(m.topLeftCorner<3, 3>() * record.normal);
        if (s.intensityColors)
            out.colors.pushGray(static_cast<int>(record.intensity));
    }
}

}  // namespace

LidarFilterSettings LidarFilterSettings::fromParameters(const Parameters& parameters) {
    LidarFilterSettings s;
    const unsigned step = parameters.odometry.lidarColumnStep;
    // Checked while still unsigned, because a step of 0 would keep the column loop from advancing
    // and a value above the int range would not survive the cast.
    if (step < 1 || step > static_cast<unsigned>(std::numeric_limits<int>::max()))
        util::throwError("The lidar column step must be at least 1 (it is %u).", step);
    s.columnStep = static_cast<int>(step);
    s.minRange = parameters.tracker.stereoPointCloudMinDepth;
    s.maxRange = parameters.tracker.stereoPointCloudMaxDepth;
    const std::vector<double>& zone = parameters.odometry.lidarExclusionZone;
    if (zone.size() == 2)
        util::throwError(
            "The lidar exclusion zone needs a start angle, an end angle and a radius, or a "
            "single 0 for none (it has 2 numbers).");
    if (zone.size() >= 3) {
        const float start = static_cast<float>(zone[0]);
        float end = static_cast<float>(zone[1]);
        const float radius = static_cast<float>(zone[2]);
        // Lets a zone cross 0°: 350 to 10 becomes 350 to 370, whose centre of 360 folds to 0°,
        // along +x, with a half angle of 10°.
        if (start > end)
            end += 360.0f;
        const float centre = std::fmod((end + start) * 0.5f, 360.0f) * kDegreesToRadians;
        s.hasZone = true;
        s.zoneDirection = Eigen::Vector2f(std::cos(centre), std::sin(centre));
        s.zoneCosHalfAngle = std::cos((end - start) * kDegreesToRadians * 0.5f);
        s.zoneRadius2 = radius * radius;
    }
    s.normals = parameters.slam.pointCloudNormalsEnabled;
    s.normalWindow = parameters.tracker.pointCloudNormalRadius;
    s.normalRadius = parameters.tracker.pointCloudNormalMaxDistance;
    s.intensityColors = parameters.tracker.lidarIntensityColors;
    return s;
}

void filterLidarSample(const util::LidarSample& sample, const Eigen::Matrix4d& cameraPose,
                       util::PointCloud& out, const Eigen::Matrix4d& imuToLidar,
                       const VioAdapter& adapter, const LidarFilterSettings& settings,
                       std::vector<FilteredLidarPoint>& scratch) {
    // Normals need neighbours in both grid directions, which a single-row layout lacks. Thrown
    // before the output is cleared, so the previous cloud survives the error.
    if (settings.normals && sample.model != kHesaiLidarModel)
        util::throwError("Point cloud normal computation only supported for HESAI lidar.");
    out.positions.clear();
    out.normals.clear();
    out.colors.clear();
    out.centre.setZero();
    scratch.clear();
    // Without a trail there is no pose to bracket, and the cloud stays empty.
    if (adapter.getTrailLength() < 1)
        return;
    const Eigen::Matrix4d lidarToImu = imuToLidar.inverse();
    selectPoints(sample, settings, scratch);
    compensateMotion(scratch, cameraPose, lidarToImu, adapter, settings, out);
}

// Fits a plane to the points and returns its normal. The count includes the point itself when
// called from sweepNormal(), so at least four neighbours are needed; with fewer the normal is left
// untouched.
bool estimateLidarNormal(const Eigen::Vector3f& point, const std::vector<Eigen::Vector3f>& points,
                         Eigen::Vector3f& normal) {
    if (points.size() < 5)
        return false;
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f& q : points)
        mean += q;
    mean /= static_cast<float>(points.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Eigen::Vector3f& q : points)
        scatter += (q - mean) * (q - mean).transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
    // Singular values come in descending order, so the last column is the direction in which the
    // points spread least.
    normal = svd.matrixU().col(2);
    // The lidar sits at the origin, so -point looks back at it: for a point at (0, 0, 5) the
    // normal (0, 0, 1) gives -5 and is flipped to face the sensor.
    if ((-point).dot(normal) < 0)
        normal = -normal;
    const float length = normal.norm();
    if (length > 0)
        normal /= length;
    return true;
}

}  // namespace odometry
