/*
 * Gives the map's records their behaviour: turning a measured depth into a world point, switching
 * a link's payload, fusing two links into one and marking pose samples. The link setters write one
 * payload and the kind, leaving older payloads in place, so readers must go by the kind.
 */
#include "slam/map_records.hpp"

#include "slam/map.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {

bool MapPointObservation::pointFromDepth(const util::SE3& keyFramePose, const Map& map,
                                         Eigen::Vector3d& point) const {
    // Zero passes as a depth and puts the point at the camera centre.
    if (depth < 0)
        return false;
    util::check(!keyPoints.empty(), util::kCheckObservationWithoutKeyPoint);
    const KeyPointReference& keyPoint = keyPoints.front();
    const Camera& camera = map.getCamera(keyPoint.cameraId);
    Eigen::Vector3d bearing;
    if (!camera.model ||
        !camera.model->pixelToRay(Eigen::Vector2f(keyPoint.x, keyPoint.y), bearing))
        return false;
    const Eigen::Vector3d inCamera = static_cast<double>(depth) * bearing;
    const Eigen::Vector3d inKeyFrame =
        util::SE3::transformPoint(util::SE3::inverse(camera.pose), inCamera);
    point = util::SE3::transformPoint(keyFramePose, inKeyFrame);
    return true;
}

void OdometryLink::setRelativePose(const util::SE3& pose, const LinkStatistics& statistics) {
    kind_ = kRelativePose;
    relativePose_ = pose;
    statistics_ = statistics;
}

void OdometryLink::setImuSample(const aft::ImuSample& sample) {
    kind_ = kImuSample;
    imuSample_ = sample;
}

void OdometryLink::setRecoveredImuFactor(const aft::NonLinearRecoveredImuFactor& factor) {
    kind_ = kRecoveredImuFactor;
    recoveredImuFactor_ = factor;
}

void OdometryLink::setVioFactor(const optimization::VioFactor& factor) {
    kind_ = kVioFactor;
    vioFactor_ = factor;
}

OdometryLink& mergeOdometryLinks(int a, int b, int c, Map& map) {
    // Copies, because the removals below end the life of the stored links. Kinds are not tested,
    // so both links need a relative pose set beforehand.
    const OdometryLink first = map.getOdometryLink(a, b);
    const OdometryLink second = map.getOdometryLink(b, c);
    map.getKeyFrame(b, false);
    map.removeOdometryLink(a, b);
    map.removeOdometryLink(b, c);
    map.removeKeyFrame(b, false);
    LinkStatistics statistics = first.statistics();
    const LinkStatistics secondStatistics = second.statistics();
    for (std::size_t i = 0; i < statistics.size(); ++i)
        statistics[i] += secondStatistics[i];
    OdometryLink merged;
    // With P = inverse(B) ∘ A and Q = inverse(C) ∘ B, B cancels in Q ∘ P, leaving inverse(C) ∘ A.
    // For pure shifts along one axis with a, b, c at 0, 1, 3: P = −1, Q = −2, merged −3.
    merged.setRelativePose(util::SE3::compose(second.relativePose(), first.relativePose()),
                           statistics);
    OdometryLink& link = map.addOdometryLink(a, c);
    // Overwrites the whole new record, kind included; the returned reference points into the map's
    // table.
    link = merged;
    return link;
}

KeyFramePoseSample KeyFramePoseSample::fromAbsolutePoseSample(const AbsolutePoseSample& sample) {
    KeyFramePoseSample result;
    result.kind = kAbsolutePose;
    result.sample = sample;
    return result;
}

// A reused record keeps its earlier time, position and covariances; only the orientation flag is
// reset.
void KeyFramePoseSample::initKind2() {
    kind = kFrameMarker;
    sample.hasOrientation = false;
}

void KeyFramePoseSample::initKind3() {
    kind = kSlamSideMarker;
    sample.hasOrientation = false;
}

void KeyFramePoseSample::initKind4() {
    kind = kVioSideMarker;
    sample.hasOrientation = false;
}

}  // namespace slam
