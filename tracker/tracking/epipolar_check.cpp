/*
 * Tests whether a tracked stereo pair agrees with the camera calibration. The source pixel becomes
 * a ray, points along it are moved into the target camera and projected, and the tracked target
 * point has to lie near the polyline they form. Pairs that fail are marked in the status vectors
 * and not removed, so points and statuses stay aligned by index. The same sampling also supplies
 * the curves shown in the visualization.
 */
#include "tracker/tracking/epipolar_check.hpp"

#include <algorithm>

#include <Eigen/LU>

#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// Bounds the depth doubling: starting from 0.1, the twelfth sample lies at 0.1 * 2^11 = 204.8.
constexpr int kMaxCurvePoints = 12;
constexpr int kStereoDebugRejected = 3;

double squaredDistance(const Feature::Point& a, const Feature::Point& b) {
    const double dx = static_cast<double>(a.x) - b.x, dy = static_cast<double>(a.y) - b.y;
    return dx * dx + dy * dy;
}

// Goes from source camera to IMU and from there to the target camera, so both frames must state
// their transforms against the same IMU coordinates.
Eigen::Matrix4d sourceToTarget(const Frame& source, const Frame& target) {
    return target.getImuToCamera() * source.getImuToCamera().inverse();
}

}  // namespace

void sampleEpipolarCurve(const Feature::Point& pixel, const Camera& source, const Camera& target,
                         const Eigen::Matrix4d& transform, std::vector<Feature::Point>& curve,
                         float minDistance) {
    curve.clear();
    curve.reserve(kMaxCurvePoints);
    Eigen::Vector3d ray;
    if (!source.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray))
        return;
    // The floor keeps the start positive; a depth of zero would stay zero however often it is
    // doubled.
    double depth = minDistance < 0.1f ? 0.1 : static_cast<double>(minDistance);
    Feature::Point previous = pixel;
    for (int k = 0; k < kMaxCurvePoints; ++k, depth *= 2.0) {
        const Eigen::Vector3d x =
            transform.topLeftCorner<3, 3>() * (ray * depth) + transform.topRightCorner<3, 1>();
        Eigen::Vector2d projected;
        // A depth that does not project is skipped without ending the curve, because a farther
        // point on the ray may still come into view. The polyline then bridges the gap.
        if (!target.rayToPixel(x, projected, nullptr))
            continue;
        const Feature::Point p{static_cast<float>(projected.x()),
                               static_cast<float>(projected.y())};
        curve.push_back(p);
        // Needs two samples because previous starts as the source pixel, which belongs to the
        // other image. The sample that meets the limit is kept as the end of the curve.
        const bool converged = curve.size() >= 2 && squaredDistance(p, previous) < 1.0;
        previous = p;
        if (converged)
            return;
    }
}

bool isNearPolyline(const Feature::Point& point, const std::vector<Feature::Point>& curve,
                    float tolerance) {
    const double limit = static_cast<double>(tolerance) * tolerance;
    const Eigen::Vector2d q(point.x, point.y);
    // Counts down from the last index with an unsigned type; the test before the decrement ends
    // the loop at 0 and skips an empty curve.
    for (std::size_t i = curve.size(); i-- > 0;) {
        const Eigen::Vector2d a(curve[i].x, curve[i].y);
        if ((q - a).squaredNorm() < limit)
            return true;
        if (i + 1 == curve.size())
            continue;
        const Eigen::Vector2d b(curve[i + 1].x, curve[i + 1].y);
        const Eigen::Vector2d ab = b - a;
        const double length2 = ab.squaredNorm();
        // Two equal samples form a segment without length, which would divide by zero below; their
        // end points are tested on their own anyway.
        if (!(length2 > 0.0))
            continue;
        // Position of the perpendicular foot along the segment. For a = (0, 0), b = (10, 0) and q
        // = (4, 1), t is 40 / 100 = 0.4, the foot is (4, 0) and the squared distance 1, which is
        // near for a tolerance of 2 (limit 4).
        const double t = (q - a).dot(ab) / length2;
        if (t > 0.0 && t < 1.0 && (q - (a + t * ab)).squaredNorm() < limit)
            return true;
    }
    return false;
}

void recordStereoCurves(const std::vector<Feature::Point>& first,
                        const std::vector<Feature::Point>& second, const Frame& firstFrame,
                        const Frame& secondFrame, const std::vector<std::int32_t>& statuses,
                        FrameVisualization& visualization, float minDistance) {
    // Emptied before the camera check, so a frame without camera leaves empty lists and not those
    // of an earlier pair.
    visualization.stereoFirstPoints.clear();
    visualization.stereoSecondPoints.clear();
    visualization.stereoCurves.clear();
    if (!firstFrame.camera || !secondFrame.camera)
        return;
    const Eigen::Matrix4d transform = sourceToTarget(firstFrame, secondFrame);
    std::vector<Feature::Point> curve;
    const std::size_t n = std::min(first.size(), second.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!statuses.empty() && !Feature::isTracked(util::at(statuses, i)))
            continue;
        sampleEpipolarCurve(first[i], *firstFrame.camera, *secondFrame.camera, transform, curve,
                            minDistance);
        visualization.stereoFirstPoints.push_back(first[i]);
        visualization.stereoSecondPoints.push_back(second[i]);
        // Stored even when empty, so the three lists keep one entry per recorded pair.
        visualization.stereoCurves.push_back(curve);
    }
}

void checkStereoConsistency(const std::vector<Feature::Point>& sourcePoints,
                            const std::vector<Feature::Point>& targetPoints,
                            const Frame& sourceFrame, const Frame& targetFrame,
                            std::vector<std::int32_t>& sourceStatuses,
                            std::vector<std::int32_t>& targetStatuses,
                            std::vector<Feature::Point>& curveScratch,
                            const odometry::Parameters& parameters, bool keepSource,
                            FrameVisualization* visualization) {
    const float tolerance720 = parameters.tracker.epipolarTolerance;
    // Written as a negation so that a NaN tolerance also turns the check off.
    if (!(tolerance720 > 0.0f))
        return;
    // Scales by the shorter image side: a tolerance of 3 on a 640 x 480 source gives 480 * 3 / 720
    // = 2 pixels.
    const float tolerance =
        static_cast<float>(std::min(sourceFrame.getCameraWidth(), sourceFrame.getCameraHeight())) *
        tolerance720 / 720.0f;
    util::check(sourceFrame.camera && targetFrame.camera, util::kCheckTrackingFrameCamera);
    const Eigen::Matrix4d transform = sourceToTarget(sourceFrame, targetFrame);
    const float minDistance = static_cast<float>(parameters.odometry.minTrackPointDistance);
    const bool recordRejected =
        visualization && parameters.tracker.stereoDebugMode == kStereoDebugRejected;
    for (std::size_t i = 0; i < targetPoints.size(); ++i) {
        // Pairs that already failed on either side keep their earlier status.
        if (!Feature::isTracked(util::at(sourceStatuses, i)) ||
            !Feature::isTracked(util::at(targetStatuses, i)))
            continue;
        sampleEpipolarCurve(util::at(sourcePoints, i), *sourceFrame.camera, *targetFrame.camera,
                            transform, curveScratch, minDistance);
        // An empty curve gives no evidence for the pair, so it is rejected like a distant point.
        if (!curveScratch.empty() && isNearPolyline(targetPoints[i], curveScratch, tolerance))
            continue;
        // Appends to the visualization lists without clearing them, so entries already there
        // remain.
        if (recordRejected) {
            visualization->stereoFirstPoints.push_back(sourcePoints[i]);
            visualization->stereoSecondPoints.push_back(targetPoints[i]);
            visualization->stereoCurves.push_back(curveScratch);
        }
        targetStatuses[i] = kStatusEpipolarOutlier;
        // With keepSource the source observation stays valid and can go on without its stereo
        // partner.
        if (!keepSource)
            sourceStatuses[i] = kStatusEpipolarOutlier;
    }
}

}  // namespace tracker
