/*
 * Finds old map points that a query key frame sees again and names the old key frame that observes
 * the most of them. Both entry points collect candidate point ids and pass them to one matching
 * routine, which can start from the key frame's present pose or from a pose estimated out of
 * descriptor matches. Either start goes through the same verification: a reprojection search adds
 * matches, a robust pose estimate filters them, and the observers of the remaining old points
 * vote. The work buffers are members overwritten by later calls, so calls must not overlap.
 */
#include "slam/mapping/re_recognition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "slam/descriptors/descriptors.hpp"
#include "slam/map_search.hpp"
#include "slam/reprojection_search.hpp"
#include "util/error.hpp"

namespace slam {

ReRecognition::~ReRecognition() = default;

namespace {

// Old key frames sharing this many points with the query are its local map.
constexpr int kLocalMapSharedPoints = 50;
constexpr double kDegrees = 3.14159265358979323846 / 180.0;

// Codes passed to the debug publisher, naming the test at which an attempt gave up. Success
// reports none, and a failed attempt from the prior pose may report one although the descriptor
// route then succeeds.
enum Stage : int {
    kNoCandidates = 1,
    kTooFewDescriptorMatches = 2,
    kTooFewReprojectionMatches = 3,
    kTooFewInliers = 4,
    kTooFewVotes = 5
};

class ReRecognitionImpl : public ReRecognition {
public:
    // The settings copy is declared before the components because they are built from it, partly
    // through the slam reference into that copy.
    ReRecognitionImpl(const odometry::Parameters& parameters, DebugPublisher* publisher)
        : parameters(parameters),
          slam(this->parameters.slam),
          descriptors(createDescriptors(slam)),
          reprojectionSearch(createReprojectionSearch(slam)),
          ransac(createLoopClosureRansac(this->parameters, publisher)),
          mapSearch(createMapSearch()),
          publisher(publisher) {}

    void matchMapPointsOutsideLocalMap(const Map& map, const KeyFrame& kf, const Camera& camera,
                                       bool tryPriorPose, bool searchByDescriptors,
                                       Result& result) override {
        result.keyFrame = nullptr;
        result.matches.clear();
        empty(localKeyFrames);
        mapSearch->findNeighborKeyFrames(
            map, kf, [this](int id) { localKeyFrames.insert(id); }, kLocalMapSharedPoints);
        // Starting the set with the query's own points lets the single insert test below reject
        // them together with points already met at an earlier key frame.
        empty(seenMapPoints);
        for (const int id : map.observedMapPointIds(kf.id))
            seenMapPoints.insert(id);

        // Only points of key frames older than the time gap: the walk stops
        // at the first key frame that is too recent. The points the previous
        // call's query observed are not left out: they belong to another key
        // frame and may well be the old points of this one. Each point is
        // judged where the walk first meets it, so the kept points keep the
        // walk's order.
        const double gap = static_cast<double>(slam.reRecognitionMinTimeGap);
        const util::SE3 worldToCamera =
            util::SE3::compose(camera.pose, util::SE3::inverse(kf.pose));
        // The camera's position in the world, from which the viewing directions to the points are
        // taken.
        const Eigen::Vector3d centre = util::SE3::inverse(worldToCamera).translation;
        // The cosine falls as the angle grows, so "within the angle" becomes "dot product above
        // this value"; a limit of 60 degrees gives 0.5.
        const float cosine =
            static_cast<float>(std::cos(descriptors->properties().maxAngleDifference() * kDegrees));
        visible.clear();
        for (const auto& entry : map.keyFrames()) {
            const KeyFrame& k = entry.second;
            // With a gap of 10 and a query at time 100, a key frame at time 89 is searched and one
            // at 95 ends the walk.
            if (k.id > newestLoadedKeyFrameId && std::abs(k.time - kf.time) < gap)
                break;
            if (localKeyFrames.contains(k.id))
                continue;
            for (const int id : map.observedMapPointIds(k.id))
                if (seenMapPoints.insert(id).second &&
                    inView(map, camera, worldToCamera, centre, cosine, id))
                    visible.push_back(id);
        }
        match(map, kf, camera, visible, tryPriorPose, searchByDescriptors, result);
    }

    // Takes each described point of the map, without the local-map, time-gap or view tests, and
    // does not try the prior pose. The time gap still applies later, when key frames vote.
    void matchAllMapPoints(const Map& map, const KeyFrame& kf, const Camera& camera,
                           Result& result) override {
        visible.clear();
        for (const auto& entry : map.mapPoints())
            if (map.hasMapPointDescriptors(entry.first))
                visible.push_back(entry.first);
        match(map, kf, camera, visible, false, true, result);
    }

    bool isDebugEnabled() const override { return reprojectionSearch->isDebugEnabled(); }
    void setLoadedKeyFrames(int newestId) override { newestLoadedKeyFrameId = newestId; }
    // Asked only by the debug publication.
    bool containsMapPoint(int mapPointId) const override {
        // A linear scan over the last call's candidates, whether or not they were matched.
        return std::find(visible.begin(), visible.end(), mapPointId) != visible.end();
    }

    cv::Mat debugImage(const cv::Mat& image) const override { return image.clone(); }

private:
    // Only points the camera could see and whose descriptors were taken from
    // a direction like the present one.
    static bool inView(const Map& map, const Camera& camera, const util::SE3& worldToCamera,
                       const Eigen::Vector3d& centre, float cosine, int id) {
        const MapPointDescriptorView stored = map.mapPointDescriptors(id);
        if (stored.empty())
            return false;
        const Eigen::Vector3d position = map.getMapPoint(id).position;
        Eigen::Vector2f pixel;
        if (!camera.model ||
            !camera.model->pointToPixel(util::SE3::transformPoint(worldToCamera, position), pixel))
            return false;
        const Eigen::Vector3f d = unitVector((position - centre).cast<float>());
        // One stored direction close enough to the present one is sufficient.
        for (const DescriptorObservationView& v : stored)
            if (d.dot(v.keyPoint().direction) > cosine)
                return true;
        return false;
    }

    // Erasing keeps a table's storage, which clear() gives back once it is
    // large: the sets are about as big at every call.
    template <class Set>
    static void empty(Set& set) {
        set.erase(set.begin(), set.end());
    }

    // Scaled by its largest component before normalising, so that float
    // squares neither overflow nor underflow.
    static Eigen::Vector3f unitVector(Eigen::Vector3f v) {
        const float largest = v.cwiseAbs().maxCoeff();
        // A point exactly at the camera centre has no direction; returning the zero vector avoids
        // a division by zero. Otherwise (3e20, 4e20, 0), whose squares exceed the float range, is
        // scaled to (0.75, 1, 0) with norm 1.25 and gives (0.6, 0.8, 0).
        if (largest <= 0)
            return v;
        v /= largest;
        return v / v.norm();
    }

    void stage(int s) {
        if (publisher != nullptr)
            publisher->setLoopClosureStage(s);
    }

    // Tries the prior pose if asked, then the descriptor route if allowed. On return either the
    // key frame is set and the matches are verified, or the key frame is null and the matches are
    // empty; in the second case the pose is still the query's own, because verify writes it last.
    void match(const Map& map, const KeyFrame& kf, const Camera& camera,
               const std::vector<int>& ids, bool tryPriorPose, bool searchByDescriptors,
               Result& result) {
        result.matches.clear();
        result.keyFrame = nullptr;
        result.matchedWithPriorPose = false;
        result.pose = kf.pose;
        result.statistics = DebugPublisher::CurrentLoopClosureStats();
        if (publisher != nullptr) {
            int described = 0;
            for (const int id : map.observedMapPointIds(kf.id))
                described += map.hasMapPointDescriptors(id);
            result.statistics.keyFrameMapPointsWithDescriptors = described;
            result.statistics.candidateMapPoints = static_cast<int>(ids.size());
        }
        if (ids.empty()) {
            stage(kNoCandidates);
            return;
        }
        if (tryPriorPose) {
            // The match list is empty at this point, so this attempt rests on reprojection matches
            // alone.
            if (verify(map, kf, camera, ids, kf.pose, result)) {
                result.matchedWithPriorPose = true;
                return;
            }
            // A failed verify can leave matches behind; they belong to the rejected pose and must
            // not mix with the descriptor matches.
            result.matches.clear();
        }
        if (!searchByDescriptors) {
            result.matches.clear();
            return;
        }
        descriptors->utils().matchMapPoints(map, kf, ids, result.matches,
                                            slam.maxDescriptorDistanceRatio);
        if (publisher != nullptr)
            result.statistics.descriptorMatches = static_cast<int>(result.matches.size());
        // Descriptor similarity says nothing about geometry, so this estimate both drops
        // inconsistent pairs and supplies the pose for the reprojection search.
        ransac->estimatePose(map, kf, camera, result.matches, result.firstRansac);
        if (publisher != nullptr) {
            result.statistics.firstRansacMatches = static_cast<int>(result.matches.size());
            result.statistics.firstRansacFlags[0] = result.firstRansac.finderFlags[0];
            result.statistics.firstRansacFlags[1] = result.firstRansac.finderFlags[1];
        }
        // With a positive minimum this also catches a failed estimate, which comes back as an
        // empty list, before its default pose could be used.
        if (result.matches.size() < static_cast<std::size_t>(slam.reRecognitionMinMatches)) {
            result.matches.clear();
            stage(kTooFewDescriptorMatches);
            return;
        }
        // The estimate maps world to camera while verify takes camera to world, hence the inverse.
        if (!verify(map, kf, camera, ids, util::SE3::inverse(result.firstRansac.pose), result))
            result.matches.clear();
    }

    // Widens the match list at pose `p` (camera to world) and checks it again;
    // on success names the old key frame.
    bool verify(const Map& map, const KeyFrame& kf, const Camera& camera,
                const std::vector<int>& ids, const util::SE3& p, Result& result) {
        searchByReprojection(map, kf, camera, ids, p);
        // Appended to whatever descriptor matches are already listed, so a pair may appear twice;
        // the estimate below keeps one match per map point.
        result.matches.insert(result.matches.end(), found.begin(), found.end());
        if (publisher != nullptr)
            result.statistics.reprojectionMatches = static_cast<int>(result.matches.size());
        if (result.matches.size() <
            static_cast<std::size_t>(slam.reRecognitionMinReprojectionMatches)) {
            stage(kTooFewReprojectionMatches);
            return false;
        }
        ransac->estimatePose(map, kf, camera, result.matches, result.secondRansac);
        if (publisher != nullptr)
            result.statistics.secondRansacMatches = static_cast<int>(result.matches.size());
        if (result.matches.size() < static_cast<std::size_t>(slam.reRecognitionMinInliers) ||
            !result.secondRansac.solutionFound) {
            stage(kTooFewInliers);
            return false;
        }
        const util::SE3 pose = util::SE3::inverse(result.secondRansac.pose);
        // Replaced before the vote, so firstRansac carries the verified estimate even when the
        // prior-pose route never ran a first one.
        result.firstRansac = result.secondRansac;

        // Each matched old point gives one vote to every key frame that observes it, leaving out
        // the query and key frames inside the time gap. Points seen by {3, 7}, {7} and {3, 7, 9}
        // give 3 two votes, 7 three and 9 one, so 7 wins.
        votes.clear();
        const double gap = static_cast<double>(slam.reRecognitionMinTimeGap);
        for (const cv::DMatch& m : result.matches)
            // Counted into the ordered table, so the observers' order does
            // not matter.
            for (const int k : map.observingKeyFrames(m.trainIdx)) {
                if (k == kf.id)
                    continue;
                const KeyFrame* other = map.findKeyFrame(k, true);
                if (other != nullptr &&
                    (k <= newestLoadedKeyFrameId || std::abs(other->time - kf.time) >= gap))
                    ++votes[k];
            }
        int winner = -1, best = 0;
        // Ascending ids: the smallest id keeps equal counts.
        for (const auto& v : votes)
            if (v.second > best) {
                best = v.second;
                winner = v.first;
            }
        if (publisher != nullptr) {
            result.statistics.winningKeyFrameVotes = best;
            if (winner >= 0)
                result.statistics.winningKeyFrameDistance =
                    (map.getKeyFrame(winner, true).pose.translation - kf.pose.translation).norm();
        }
        // Zero votes fail even when the configured minimum is 0, because the winner is then still
        // -1 and there is no key frame to look up.
        if (best == 0 || best < static_cast<int>(slam.reRecognitionMinKeyFrameVotes)) {
            stage(kTooFewVotes);
            return false;
        }
        // This points at the map's own key frame, so it must not be used once that key frame is
        // removed.
        result.keyFrame = &map.getKeyFrame(winner, true);
        result.pose = pose;
        return true;
    }

    // Matches the candidates, projected at pose p, against the descriptors of the query's own
    // points. An own point enters the list once per stored descriptor, and the hits are then
    // translated from list positions to point ids with repeats dropped.
    void searchByReprojection(const Map& map, const KeyFrame& kf, const Camera& camera,
                              const std::vector<int>& ids, const util::SE3& p) {
        empty(ownMapPoints);
        keyPoints.clear();
        for (const MapPointObservation& o : map.keyFrameObservations(kf.id)) {
            const KeyPointReference& k = util::at(o.keyPoints, 0);
            if (k.cameraId != camera.id)
                continue;
            // Recorded before the descriptor test, so that own points without descriptors are also
            // refused as candidates by the filter below.
            ownMapPoints.insert(o.mapPointId);
            if (!map.hasMapPointDescriptors(o.mapPointId))
                continue;
            Eigen::Vector2f image(-1, -1);
            // A key point without image coordinates stays in the list at (-1, -1); the value is
            // set again because a failed conversion may have altered it.
            if (!camera.model || !camera.model->pixelToImage(Eigen::Vector2f(k.x, k.y), image))
                image = Eigen::Vector2f(-1, -1);
            for (const DescriptorObservationView& v : map.mapPointDescriptors(o.mapPointId))
                keyPoints.emplace_back(image.x(), image.y(), o.mapPointId, v);
        }
        // The trial pose goes into a copy, since the search takes its pose from the key frame it
        // is given and the map's key frame must stay as it is.
        scratchKeyFrame = kf;
        scratchKeyFrame.pose = p;
        reprojectionSearch->searchByReprojection(
            map, scratchKeyFrame, camera, ids, keyPoints,
            [this](const MapPoint& point) { return !ownMapPoints.contains(point.id); }, false,
            searchMatches);
        found.clear();
        empty(pairs);
        for (cv::DMatch m : searchMatches) {
            // queryIdx changes from a position in keyPoints to the own map point's id, which is
            // what the pose estimate looks up. If three descriptors of point 12 hit candidate 40,
            // all three become (12, 40) and the first is kept.
            m.queryIdx = keyPoints.at(static_cast<std::size_t>(m.queryIdx)).groupId;
            // Own id in the upper 32 bits, candidate id in the lower, so (1, 2) becomes
            // 4294967298. Casting through the unsigned 32-bit type keeps a negative id from
            // spreading its sign bits into the other half.
            const std::uint64_t pair =
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(m.queryIdx)) << 32) |
                static_cast<std::uint32_t>(m.trainIdx);
            if (pairs.insert(pair).second)
                found.push_back(m);
        }
    }

    const odometry::Parameters parameters;
    const odometry::ParametersSlam& slam;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<LoopClosureRansac> ransac;
    std::unique_ptr<MapSearch> mapSearch;
    DebugPublisher* publisher;
    std::map<int, int> votes;
    absl::flat_hash_set<int> ownMapPoints;
    absl::flat_hash_set<int> seenMapPoints;
    absl::flat_hash_set<int> localKeyFrames;
    // (own id, candidate id) of the matches kept.
    absl::flat_hash_set<std::uint64_t> pairs;
    std::vector<KeyPointWithDescriptorObservation> keyPoints;
    KeyFrame scratchKeyFrame;
    std::vector<int> visible;
    std::vector<cv::DMatch> searchMatches;
    std::vector<cv::DMatch> found;
    // Key frames up to this id are exempt from the time gap, both in the candidate walk and in the
    // vote. The initial -1 exempts no key frame with a non-negative id.
    int newestLoadedKeyFrameId = -1;
};

}  // namespace

std::unique_ptr<ReRecognition> createReRecognition(const odometry::Parameters& parameters,
                                                   DebugPublisher* debugPublisher) {
    return std::make_unique<ReRecognitionImpl>(parameters, debugPublisher);
}

}  // namespace slam
