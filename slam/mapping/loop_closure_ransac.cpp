/*
 * Rewrites the caller's match list in place: sorts it, turns each usable match into an image ray
 * with an old world point, lets the finder estimate a pose, and keeps the inliers. The
 * correspondences, camera points and source indices are parallel arrays, and the source index
 * leads from an inlier back to its match. These buffers are members that each call overwrites, so
 * calls on one object must not overlap.
 */
#include "slam/mapping/loop_closure_ransac.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "tracker/consensus/consensus_settings.hpp"
#include "util/error.hpp"
#include "util/find_pose.hpp"

namespace slam {

LoopClosureRansac::~LoopClosureRansac() = default;

namespace {

// PROSAC: the matches come sorted by descriptor distance, best first.
constexpr int kProsac = 1;

class LoopClosureRansacImpl : public LoopClosureRansac {
public:
    // The settings reference points into this object's own copy, which is declared first because
    // members are initialised in declaration order and the finder is built from both.
    LoopClosureRansacImpl(const odometry::Parameters& parameters, DebugPublisher* publisher)
        : parameters(parameters),
          slam(this->parameters.slam),
          publisher(publisher),
          finder(util::FindPose::create(tracker::findPoseSettings(this->parameters),
                                        static_cast<int>(slam.reRecognitionMinMatches), true)) {}

    void estimatePose(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
                      std::vector<cv::DMatch>& matches, Result& result) override {
        // The order matters twice: the finder favours the front of the list, and the duplicate
        // filter at the end keeps the first match it meets for a point.
        std::stable_sort(
            matches.begin(), matches.end(),
            [](const cv::DMatch& a, const cv::DMatch& b) { return a.distance < b.distance; });
        result = Result();
        correspondences.clear();
        cameraPoints.clear();
        source.clear();
        // The inverted key-frame pose takes world points into the key frame, and camera.pose takes
        // them on into this camera.
        const util::SE3 worldToCamera =
            util::SE3::compose(camera.pose, util::SE3::inverse(keyFrame.pose));
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const cv::DMatch& m = matches[i];
            const MapPointObservation& o = map.getObservation(keyFrame.id, m.queryIdx);
            const KeyPointReference& k = util::at(o.keyPoints, 0);
            Eigen::Vector2d normalized;
            if (k.cameraId != camera.id || !camera.model ||
                !camera.model->pixelToNormalized(Eigen::Vector2f(k.x, k.y), normalized))
                continue;
            util::consensus::FeatureCorrespondence2D3D c;
            c.feature = normalized;
            c.worldPoint = map.getMapPoint(m.trainIdx).position;
            correspondences.push_back(c);
            cameraPoints.push_back(
                util::SE3::transformPoint(worldToCamera, map.getMapPoint(m.queryIdx).position));
            // With four matches of which number 1 is skipped, source becomes {0, 2, 3}, so inlier
            // 1 leads back to match 2.
            source.push_back(i);
        }
        const bool found = finder->find(correspondences, cameraPoints,
                                        util::SE3::matrix(worldToCamera), found_, kProsac);
        // Set before the support test, so it can be true although the list comes back empty.
        result.solutionFound = found_.refined || found_.aligned;
        if (publisher != nullptr) {
            result.finderFlags[0] = found_.refined;
            result.finderFlags[1] = found_.aligned;
        }
        if (!found ||
            found_.inliers.size() < static_cast<std::size_t>(slam.reRecognitionMinMatches)) {
            // The result still holds its default pose here, so an empty list means the pose must
            // not be used.
            matches.clear();
            return;
        }
        result.pose = util::SE3::fromMatrix(found_.pose);
        // The finder numbers its inliers among the correspondences it was
        // given; matches whose key point is in another camera or does not
        // convert were left out, so each inlier is mapped back to its match.
        kept.clear();
        std::vector<int> inliers = found_.inliers;
        std::sort(inliers.begin(), inliers.end());
        for (const int index : inliers)
            kept.push_back(matches[source[static_cast<std::size_t>(index)]]);
        ids.clear();
        matches.clear();
        for (const cv::DMatch& m : kept) {
            // One set serves both roles, so a map point is used once whether as own or as old
            // point. Of (5, 20), (5, 21), (7, 20) and (8, 22) in this order, the first and the
            // last stay.
            if (ids.contains(m.trainIdx) || ids.contains(m.queryIdx))
                continue;
            ids.insert(m.queryIdx);
            ids.insert(m.trainIdx);
            matches.push_back(m);
        }
    }

private:
    const odometry::Parameters parameters;
    const odometry::ParametersSlam& slam;
    DebugPublisher* publisher;
    std::unique_ptr<util::FindPose> finder;
    util::FindPose::Result found_;
    std::vector<util::consensus::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;
    std::vector<std::size_t> source;
    std::vector<cv::DMatch> kept;
    absl::flat_hash_set<int> ids;
};

}  // namespace

std::unique_ptr<LoopClosureRansac> createLoopClosureRansac(const odometry::Parameters& parameters,
                                                           DebugPublisher* debugPublisher) {
    return std::make_unique<LoopClosureRansacImpl>(parameters, debugPublisher);
}

}  // namespace slam
