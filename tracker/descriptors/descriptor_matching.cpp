/*
 * Pairs the descriptor points of one frame with those of another: it predicts where each point
 * should appear, scores the candidates near that place and hands the scored pairs to a matcher
 * that settles the competition. The same routine serves the search from the previous frame set and
 * the search between two cameras of one set, with an extra epipolar test for the latter. It reads
 * the track map but leaves all track updates to its callers. Its work lists are members, so calls
 * must not overlap.
 */
#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "tracker/descriptors/descriptor_tracker_impl.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/tracking/epipolar_check.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

// Counts the differing bits eight bytes at a time and scales them to 0 to 1: 64 differing bits
// give 0.25 for a 32-byte descriptor and 0.125 for a 64-byte one. Copying into the integers avoids
// any demand on the alignment of the bytes.
float DescriptorTrackerImpl::distance(const DescriptorPoint& x, const DescriptorPoint& y) const {
    int bits = 0;
    for (std::size_t i = 0; i < descriptorBytes; i += 8) {
        std::uint64_t u, v;
        std::copy_n(x.descriptor.data() + i, 8, reinterpret_cast<std::uint8_t*>(&u));
        std::copy_n(y.descriptor.data() + i, 8, reinterpret_cast<std::uint8_t*>(&v));
        bits += __builtin_popcountll(u ^ v);
    }
    return static_cast<float>(bits) * normaliser;
}

void DescriptorTrackerImpl::match(const MatchRequest& r, const PointPredictor& predictor,
                                  FrameVisualization* visualization, std::vector<Match>& out) {
    out.clear();
    matcher->clear();
    const odometry::ParametersTracker& tp = parameters.tracker;
    // Bounds and scales come from the frame being searched, whose grid the
    // predictions index: cameras of different sizes stay inside their grids.
    const float w = static_cast<float>(r.frameB.getCameraWidth());
    const float h = static_cast<float>(r.frameB.getCameraHeight());
    // Pixel distances are expressed relative to a short side of 720: at 360 the scale is 0.5, so 5
    // pixels count as 10.
    const float scale = std::min(w, h) / 720.0f;
    // Read from right to left: out of camera A into the IMU frame, then into camera B. This
    // describes the pair only while both share one pose, which is why `stereo` also compares the
    // poses.
    const Eigen::Matrix4d aToB = r.frameB.getImuToCamera() * r.frameA.getImuToCamera().inverse();
    const bool stereo =
        r.frameA.getCameraIndex() != r.frameB.getCameraIndex() && r.poseA == r.poseB;
    const bool epipolar = stereo && tp.epipolarTolerance > 0.0f;
    const float radius = std::min(w, h) * tp.epipolarTolerance / 720.0f;

    positions.clear();
    ids.clear();
    for (const DescriptorPoint& p : r.pointsA) {
        positions.push_back({p.x, p.y});
        ids.push_back(p.id);
    }
    predictor(positions, ids, r.frameA, r.frameB, r.poseA, r.poseB, predicted);
    // The loop below reads `predicted` with indices of pointsA, so the two must have equal length.
    util::check(predicted.size() == positions.size(), util::kCheckDescriptorPrediction);
    if (visualization != nullptr && tp.trackerVisualizationMode == r.stage) {
        const std::size_t camera = tp.trackerVisualizationMode == 1 ? r.frameA.getCameraIndex()
                                                                    : r.frameB.getCameraIndex();
        if (camera < visualization->predictions.size())
            for (std::size_t j = 0; j < predicted.size(); ++j)
                visualization->predictions[camera][ids[j]] = predicted[j];
    }

    const float maxDistance = parameters.slam.maxDescriptorDistanceRatio;
    const float minDepth = static_cast<float>(parameters.odometry.minTrackPointDistance);
    for (std::size_t j = 0; j < r.pointsA.size(); ++j) {
        const DescriptorPoint& pa = r.pointsA[j];
        const auto track = tracks.find(pa.id);
        // Callers look up the id of each matched point with tracks.at, so a point without a live
        // track must not get into the matches.
        if (track == tracks.end())
            continue;
        const std::int32_t partner = track->second.cameraIndex[1];
        // The partner camera is remembered from earlier frame sets; once a track has one, it is
        // matched in no other camera.
        if (stereo && partner != -1 &&
            partner != static_cast<std::int32_t>(r.frameB.getCameraIndex()))
            continue;
        const float px = predicted[j].x;
        const float py = predicted[j].y;
        // Written as a negated test so that a NaN prediction is rejected too.
        if (!(px >= 0.0f && px < w && py >= 0.0f && py < h))
            continue;
        if (epipolar) {
            sampleEpipolarCurve({pa.x, pa.y}, *r.frameA.camera, *r.frameB.camera, aToB, curve,
                                minDepth);
            if (curve.empty())
                continue;
        }
        r.gridB.getNearby(px, py, nearby);
        // The grid holds positions in the point list, stored when the list was filled, so they
        // index pointsB directly.
        for (const std::uint64_t c : nearby) {
            const DescriptorPoint& pb = r.pointsB[c];
            float d = distance(pa, pb);
            // The limit applies to the plain descriptor distance. The terms added further down
            // only change the ranking and cannot push a pair over this limit.
            if (d > maxDistance)
                continue;
            if (epipolar && !isNearPolyline({pb.x, pb.y}, curve, radius)) {
                if (visualization != nullptr && tp.stereoDebugMode == 3) {
                    visualization->stereoFirstPoints.push_back({pa.x, pa.y});
                    visualization->stereoSecondPoints.push_back({pb.x, pb.y});
                    visualization->stereoCurves.push_back(curve);
                }
                continue;
            }
            if (tp.descriptorPositionWeight > 0.0f)
                d += tp.descriptorPositionWeight * std::hypot(px - pb.x, py - pb.y) / scale;
            // The ratio is taken larger over smaller, so sizes 10 and 20 add the weight once in
            // either order and equal sizes add nothing. Points without a size, stored as -1, skip
            // the term.
            if (tp.descriptorSizeWeight > 0.0f && pb.size > 0.0f && pa.size > 0.0f) {
                const double q = pb.size >= pa.size ? static_cast<double>(pb.size) / pa.size
                                                    : static_cast<double>(pa.size) / pb.size;
                d = static_cast<float>(static_cast<double>(d) +
                                       (q - 1.0) * static_cast<double>(tp.descriptorSizeWeight));
            }
            matcher->add({static_cast<std::int32_t>(j), static_cast<std::int32_t>(c), -1, d});
        }
    }
    for (const util::UniqueMatcher::Match& m : matcher->unique())
        out.push_back({m.a, m.b, m.score});
}

}  // namespace tracker
