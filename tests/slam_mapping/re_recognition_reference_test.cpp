// Re-recognition against a plain rendition of the same search on a field
// visited four times (each visit with map points of its own, its old points
// drifted, descriptors noisy and often equal): candidates by a walk over sets,
// the visibility check, descriptor matching by a scan of every descriptor
// pair, then the same geometric checks and vote. One re-recognition object
// answers every query in turn, as a SLAM runner's does, and must give the
// plain search's key frame, matches and pose each time.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "slam/descriptors/descriptor_properties.hpp"
#include "slam/mapping/loop_closure_ransac.hpp"
#include "slam/mapping/re_recognition.hpp"
#include "slam/reprojection_search.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"

namespace {

using namespace mapping_test;

// Builds one map of a field seen on four passes plus a foreign place, then puts each query both to
// the re-recognition object and to a simple search over plain containers, and compares the two
// results exactly. Field fills the map in its constructor, and its random draws fix the scenario.
// PlainSearch gathers candidate points, tries the believed pose first if asked, falls back to
// descriptors, and sends both ways through one verification that ends in a key-frame vote. Map
// point ids carry their origin: id 30017 is world point 17 as mapped on the third visit.
constexpr int kVisits = 4, kKeyFramesPerVisit = 5, kPoints = 400;
constexpr int kIdBase = 10000;
constexpr int kLocalMapSharedPoints = 50;
constexpr int kElsewhere = 100, kElsewhereIdBase = 90000;

// Ids start at 1 because Field passes 0 as the previous id of the very first key frame. Visit 3,
// index 2 gives 1 + 3 * 5 + 2 = 18, and the largest is 20, clear of kElsewhere.
int keyFrameId(int visit, int j) {
    return 1 + visit * kKeyFramesPerVisit + j;
}

struct Field {
    odometry::Parameters parameters;
    World world = makeWorld(kPoints, 3);
    std::unique_ptr<slam::Map> map = slam::createMap();
    // The seed and the order of the draws together define the map: one extra draw in the
    // constructor or in describe() changes every key frame after it. The standard distributions
    // may also draw differently in another standard library, so the tests must not rest on exact
    // counts of this field.
    std::mt19937 random{17};

    // Key frames are added with ids and times rising together (0 to 2 s, 10 to 12 s, up to 30 to
    // 32 s, then 50 s). outsideLocalMap() needs that order, as it ends its walk at the first key
    // frame too close in time.
    Field() {
        addPinholeCamera(*map);
        int previous = 0;
        for (int v = 0; v < kVisits; ++v)
            for (int j = 0; j < kKeyFramesPerVisit; ++j) {
                const int id = keyFrameId(v, j);
                const util::SE3 pose =
                    lookingForward(Eigen::Vector3d(0.3 * v + 0.1 * j, 0.05 * v, -0.2 * v), 3.0 * j);
                addKeyFrame(*map, id, 10.0 * v + 0.5 * j, pose, previous);
                previous = id;
                // From a third to most of the field, so that key frames of
                // one visit share more or fewer points.
                std::vector<int> seen;
                // The picks of different key frames are independent, so the overlap grows with j:
                // key frames 0 and 1 of a visit have about 0.3 * 0.42 * 400 = 50 picks in common,
                // right at the local map limit, while 3 and 4 have about 0.66 * 0.78 * 400 = 206.
                std::bernoulli_distribution pick(0.3 + 0.12 * j);
                for (int i = 0; i < kPoints; ++i)
                    if (pick(random))
                        seen.push_back(i);
                ObserveOptions o;
                // A base per visit gives the same world point a separate map point on each pass,
                // so a revisit shares no ids with the earlier visits and has to be recognised by
                // appearance and geometry.
                o.idBase = kIdBase * (v + 1);
                o.describe = false;
                // The first visit has no drift and the fourth has (0.06, -0.03, 0.045), so visits
                // disagree slightly about where a world point lies.
                o.pointOffset = Eigen::Vector3d(0.02 * v, -0.01 * v, 0.015 * v);
                observe(*map, id, pose, world, seen, o);
                // Has to run before key frame 18 gets its additional points below: describe()
                // covers whatever the key frame observes at that moment.
                describe(id, pose);
            }
        // The last visit's third key frame also sees many points of the
        // second visit: those old key frames that share enough with it are
        // its local map.
        const util::SE3 pose = map->getKeyFrame(keyFrameId(3, 2), false).pose;
        ObserveOptions o;
        // The second visit's base: ids 20000 to 20199 now count as key frame 18's own points too.
        // A second-visit key frame picked at least 30 percent of the field, so it is expected to
        // have about 60 or more of these 200, above the limit of 50. With describe off, key frame
        // 18 adds no descriptors to them.
        o.idBase = 2 * kIdBase;
        o.describe = false;
        observe(*map, keyFrameId(3, 2), pose, world, range(0, 200), o);
        // A key frame of a place never seen before: the old field is in view
        // but nothing matches.
        const World elsewhere = makeWorld(kPoints, 99);
        addKeyFrame(*map, kElsewhere, 50.0, lookingForward(Eigen::Vector3d::Zero()), previous);
        o.idBase = kElsewhereIdBase;
        o.pointOffset = Eigen::Vector3d::Zero();
        observe(*map, kElsewhere, lookingForward(Eigen::Vector3d::Zero()), elsewhere,
                range(0, kPoints), o);
        // describe() would not do here: it takes id modulo kIdBase, which maps 90017 to point 17
        // of the field's world, and would give this place the field's own appearance. The base is
        // therefore subtracted and the descriptor taken from the other world, with no bits
        // flipped.
        for (const int id : map->observedMapPointIds(kElsewhere))
            addDescriptor(*map, id, Eigen::Vector3d::Zero(),
                          elsewhere.descriptors[static_cast<std::size_t>(id - kElsewhereIdBase)]);
    }

    // One descriptor per observation: the world point's with up to 20 bits
    // flipped (none at all fairly often, so that equal distances occur).
    void describe(int keyFrameId, const util::SE3& pose) {
        // The bit range assumes 256-bit descriptors, that is 32 bytes. Bit 19, for example, is
        // byte 2 with mask 1 << 3. A bit drawn twice flips back, so the final distance can be
        // smaller than the number of flips.
        std::uniform_int_distribution<int> flips(0, 20), bit(0, 255);
        for (const int id : map->observedMapPointIds(keyFrameId)) {
            Descriptor d = world.descriptors[static_cast<std::size_t>(id % kIdBase)];
            for (int f = flips(random); f > 0; --f) {
                const int b = bit(random);
                d[static_cast<std::size_t>(b / 8)] ^= static_cast<std::uint8_t>(1u << (b % 8));
            }
            addDescriptor(*map, id, pose.translation, d);
        }
    }
};

// The search step by step over plain containers.
class PlainSearch {
public:
    // The argument has the same name as the member, so this-> is needed to reach the member copy.
    // Without it the slam reference would bind to the caller's object and depend on its lifetime.
    explicit PlainSearch(const odometry::Parameters& parameters)
        : parameters(parameters),
          slam(this->parameters.slam),
          properties(slam::createDescriptorProperties(slam)),
          search(slam::createReprojectionSearch(slam)),
          ransac(slam::createLoopClosureRansac(this->parameters, nullptr)) {}

    // Candidates are the points of key frames that are old enough and outside the local map, minus
    // the query's own points, narrowed to those in view from the believed pose. Their order is
    // that of first sight and is kept throughout, because it settles ties between equal descriptor
    // distances later.
    slam::ReRecognition::Result outsideLocalMap(const slam::Map& map, const slam::KeyFrame& kf,
                                                const slam::Camera& camera, bool prior) {
        const std::vector<int>& own = map.observedMapPointIds(kf.id);
        const std::set<int> ownSet(own.begin(), own.end());
        std::set<int> local;
        for (const auto& entry : map.keyFrames()) {
            if (entry.first == kf.id)
                continue;
            int shared = 0;
            for (const int id : map.observedMapPointIds(entry.first))
                shared += static_cast<int>(ownSet.count(id));
            // The limit is inclusive: 50 shared points put a key frame in the local map, 49 do
            // not.
            if (shared >= kLocalMapSharedPoints)
                local.insert(entry.first);
        }
        // Starting from the query's own points keeps them out of the candidates, and the same set
        // drops a point that several old key frames observe after its first appearance.
        std::set<int> seen = ownSet;
        std::vector<int> candidates;
        for (const auto& entry : map.keyFrames()) {
            // Ends the walk instead of skipping one key frame, so nothing after the first key
            // frame within the gap is looked at. The query's own time difference is zero, so newer
            // key frames than the query are not reached.
            if (std::abs(entry.second.time - kf.time) < slam.reRecognitionMinTimeGap)
                break;
            if (local.count(entry.first) != 0)
                continue;
            for (const int id : map.observedMapPointIds(entry.first))
                if (seen.insert(id).second)
                    candidates.push_back(id);
        }
        std::vector<int> visible;
        for (const int id : candidates)
            if (inView(map, kf, camera, id))
                visible.push_back(id);
        return pipeline(map, kf, camera, visible, prior, true);
    }

    // No time gap, local map or visibility filter applies here, so the query's own points are in
    // the list as well. The later steps have to exclude them, and the time gap acts only in the
    // vote.
    slam::ReRecognition::Result allMapPoints(const slam::Map& map, const slam::KeyFrame& kf,
                                             const slam::Camera& camera) {
        std::vector<int> all;
        for (const auto& entry : map.mapPoints())
            if (!map.mapPointDescriptors(entry.first).empty())
                all.push_back(entry.first);
        return pipeline(map, kf, camera, all, false, true);
    }

private:
    // A point is in view if it has a descriptor, projects into the image, and is seen from a
    // direction close enough to at least one of its stored viewing directions.
    bool inView(const slam::Map& map, const slam::KeyFrame& kf, const slam::Camera& camera,
                int id) const {
        if (map.mapPointDescriptors(id).empty())
            return false;
        // Key frame poses map into the world, so the inverse comes first and the camera's own pose
        // is applied after it. The inverse of the whole chain then has the camera centre in world
        // coordinates as its translation.
        const util::SE3 worldToCamera =
            util::SE3::compose(camera.pose, util::SE3::inverse(kf.pose));
        const Eigen::Vector3d centre = util::SE3::inverse(worldToCamera).translation;
        const Eigen::Vector3d position = map.getMapPoint(id).position;
        Eigen::Vector2f pixel;
        if (!camera.model->pointToPixel(util::SE3::transformPoint(worldToCamera, position), pixel))
            return false;
        // In float, scaled by the largest component first.
        Eigen::Vector3f d = (position - centre).cast<float>();
        // The two-step scaling fixes how the float values round: (2, 0, 4) becomes (0.5, 0, 1) and
        // then about (0.447, 0, 0.894). A single normalisation could differ in the last bit and
        // tip a point lying at the angle limit.
        d /= d.cwiseAbs().maxCoeff();
        d /= d.norm();
        // A larger cosine means a smaller angle, so the test below accepts directions strictly
        // within the maximum angle.
        const float cosine =
            static_cast<float>(std::cos(properties->maxAngleDifference() * M_PI / 180.0));
        for (const slam::DescriptorObservationView& v : map.mapPointDescriptors(id))
            if (d.dot(v.keyPoint().direction) > cosine)
                return true;
        return false;
    }

    // Every descriptor pair; the first pair met at the smallest distance.
    std::vector<cv::DMatch> descriptorMatches(const slam::Map& map, const slam::KeyFrame& kf,
                                              const std::vector<int>& candidates) const {
        const float threshold =
            properties->matchThreshold(map.descriptorSize(), slam.maxDescriptorDistanceRatio);
        std::vector<cv::DMatch> matches;
        // Gives at most one match per own point, in the order of the key frame's observations.
        // Several own points may still choose the same candidate; that is left to the RANSAC.
        for (const int h : map.observedMapPointIds(kf.id)) {
            float best = std::numeric_limits<float>::infinity();
            int bestId = -1;
            for (const slam::DescriptorObservationView& a : map.mapPointDescriptors(h))
                for (const int c : candidates) {
                    // With all map points as candidates an own point meets itself, and its
                    // distance of 0 would win over every other candidate.
                    if (c == h)
                        continue;
                    for (const slam::DescriptorObservationView& b : map.mapPointDescriptors(c)) {
                        const float d = properties->distance(a.descriptor(), b.descriptor(),
                                                             map.descriptorSize() / 8);
                        // Strictly smaller, so of equal distances the first one met stays. With
                        // candidates 10005 and 20005 both at distance 12, the one earlier in the
                        // list wins.
                        if (d < best) {
                            best = d;
                            bestId = c;
                        }
                    }
                }
            if (bestId >= 0 && best <= threshold)
                matches.emplace_back(h, bestId, -1, best);
        }
        return matches;
    }

    slam::ReRecognition::Result pipeline(const slam::Map& map, const slam::KeyFrame& kf,
                                         const slam::Camera& camera,
                                         const std::vector<int>& candidates, bool prior,
                                         bool byDescriptors) {
        slam::ReRecognition::Result r;
        // A failed search reports the believed pose, because r.pose is replaced only once verify()
        // has passed every check.
        r.pose = kf.pose;
        if (candidates.empty())
            return r;
        if (prior) {
            if (verify(map, kf, camera, candidates, kf.pose, r)) {
                r.matchedWithPriorPose = true;
                return r;
            }
            // verify() appends to the matches, so the failed attempt's leftovers must go before
            // the descriptor path or an early return.
            r.matches.clear();
        }
        if (!byDescriptors)
            return r;
        r.matches = descriptorMatches(map, kf, candidates);
        // Matches are passed by reference and come back reduced to the inliers, so the size check
        // that follows counts inliers and not the raw descriptor matches.
        ransac->estimatePose(map, kf, camera, r.matches, r.firstRansac);
        if (r.matches.size() < static_cast<std::size_t>(slam.reRecognitionMinMatches)) {
            r.matches.clear();
            return r;
        }
        // The RANSAC pose maps world to key frame, hence the inverse. The inliers stay in
        // r.matches, and verify() adds its reprojection matches to them before it checks the
        // count.
        if (!verify(map, kf, camera, candidates, util::SE3::inverse(r.firstRansac.pose), r))
            r.matches.clear();
        return r;
    }

    // Searches again by reprojection from pose p, reruns the RANSAC on the matches and lets the
    // old key frames vote. On failure it leaves r.matches filled; clearing them is the caller's
    // job.
    bool verify(const slam::Map& map, const slam::KeyFrame& kf, const slam::Camera& camera,
                const std::vector<int>& candidates, const util::SE3& p,
                slam::ReRecognition::Result& r) {
        std::set<int> own;
        std::vector<slam::KeyPointWithDescriptorObservation> keyPoints;
        for (const slam::MapPointObservation& o : map.keyFrameObservations(kf.id)) {
            const slam::KeyPointReference& k = o.keyPoints.at(0);
            if (k.cameraId != camera.id)
                continue;
            own.insert(o.mapPointId);
            Eigen::Vector2f image(-1, -1);
            if (!camera.model->pixelToImage(Eigen::Vector2f(k.x, k.y), image))
                image = Eigen::Vector2f(-1, -1);
            // One entry per stored descriptor, all with the same image position and the point's id
            // as group. A point with three descriptors can therefore find the same old point three
            // times, which the pair set below reduces to one match.
            for (const slam::DescriptorObservationView& v : map.mapPointDescriptors(o.mapPointId))
                keyPoints.emplace_back(image.x(), image.y(), o.mapPointId, v);
        }
        // The trial pose goes into a copy, so the map's key frame keeps its believed pose and the
        // RANSAC below still gets the original.
        slam::KeyFrame moved = kf;
        moved.pose = p;
        std::vector<cv::DMatch> found;
        search->searchByReprojection(
            map, moved, camera, candidates, keyPoints,
            [&](const slam::MapPoint& point) { return own.count(point.id) == 0; }, false, found);
        std::set<std::pair<int, int>> pairs;
        for (cv::DMatch m : found) {
            m.queryIdx = keyPoints.at(static_cast<std::size_t>(m.queryIdx)).groupId;
            if (pairs.insert({m.queryIdx, m.trainIdx}).second)
                r.matches.push_back(m);
        }
        if (r.matches.size() < static_cast<std::size_t>(slam.reRecognitionMinReprojectionMatches))
            return false;
        ransac->estimatePose(map, kf, camera, r.matches, r.secondRansac);
        if (r.matches.size() < static_cast<std::size_t>(slam.reRecognitionMinInliers) ||
            !r.secondRansac.solutionFound)
            return false;
        r.firstRansac = r.secondRansac;
        std::map<int, int> votes;
        // Each match gives one vote to every sufficiently old key frame that observes its old
        // point. Local map key frames are not excluded here, although they contributed no
        // candidates.
        for (const cv::DMatch& m : r.matches)
            for (const int k : map.getObservingKeyFrameIds(m.trainIdx))
                if (k != kf.id && std::abs(map.getKeyFrame(k, true).time - kf.time) >=
                                      slam.reRecognitionMinTimeGap)
                    ++votes[k];
        int winner = -1, best = 0;
        // The map runs by ascending id and only a strictly larger count takes over, so votes of
        // 40, 52 and 52 for key frames 6, 7 and 8 elect 7.
        for (const auto& v : votes)
            if (v.second > best) {
                best = v.second;
                winner = v.first;
            }
        // The test for zero matters even with a minimum of 0 votes: without any vote the winner is
        // still -1, which is no key frame to look up.
        if (best == 0 || best < static_cast<int>(slam.reRecognitionMinKeyFrameVotes))
            return false;
        r.keyFrame = &map.getKeyFrame(winner, true);
        r.pose = util::SE3::inverse(r.secondRansac.pose);
        return true;
    }

    // Members are initialised in this order: slam refers into parameters, and the three objects
    // below are built from them, so the copy has to stay first.
    const odometry::Parameters parameters;
    const odometry::ParametersSlam& slam;
    std::unique_ptr<slam::DescriptorProperties> properties;
    std::unique_ptr<slam::ReprojectionSearch> search;
    std::unique_ptr<slam::LoopClosureRansac> ransac;
};

// The fatal assertions guard what follows them, the null check the dereference and the size check
// the indexing. They leave only this function, so the caller goes on to its next query.
void expectSame(const slam::ReRecognition::Result& expected,
                const slam::ReRecognition::Result& actual, const std::string& label) {
    ASSERT_EQ(expected.keyFrame == nullptr, actual.keyFrame == nullptr) << label;
    if (expected.keyFrame != nullptr) {
        EXPECT_EQ(expected.keyFrame->id, actual.keyFrame->id) << label;
    }
    EXPECT_EQ(expected.matchedWithPriorPose, actual.matchedWithPriorPose) << label;
    ASSERT_EQ(expected.matches.size(), actual.matches.size()) << label;
    for (std::size_t i = 0; i < expected.matches.size(); ++i) {
        const cv::DMatch& e = expected.matches[i];
        const cv::DMatch& a = actual.matches[i];
        EXPECT_EQ(e.queryIdx, a.queryIdx) << label << " match " << i;
        EXPECT_EQ(e.trainIdx, a.trainIdx) << label << " match " << i;
        EXPECT_EQ(e.distance, a.distance) << label << " match " << i;
    }
    // The same computations in the same order: the same numbers.
    EXPECT_EQ((expected.pose.translation - actual.pose.translation).norm(), 0.0) << label;
    EXPECT_EQ(expected.pose.rotation.coeffs(), actual.pose.rotation.coeffs()) << label;
}

TEST(ReRecognitionReference, EveryQueryAsThePlainSearchFindsIt) {
    Field field;
    const slam::Camera& camera = field.map->getCamera(0);
    auto reRecognition = slam::createReRecognition(field.parameters, nullptr);
    PlainSearch plain(field.parameters);
    std::vector<int> queries;
    // Starts at the second visit, since the first has no older visit to recognise. That gives 15
    // queries, plus the foreign place.
    for (int v = 1; v < kVisits; ++v)
        for (int j = 0; j < kKeyFramesPerVisit; ++j)
            queries.push_back(keyFrameId(v, j));
    queries.push_back(kElsewhere);
    int recognised = 0, failed = 0;
    for (const int query : queries) {
        const slam::KeyFrame& kf = field.map->getKeyFrame(query, false);
        // Both searches get the same queries in the same order, so anything one of them carried
        // from query to query would show up as a difference.
        for (const bool prior : {false, true}) {
            const std::string label =
                "key frame " + std::to_string(kf.id) + (prior ? " prior" : "");
            slam::ReRecognition::Result actual;
            reRecognition->matchMapPointsOutsideLocalMap(*field.map, kf, camera, prior, true,
                                                         actual);
            const slam::ReRecognition::Result expected =
                plain.outsideLocalMap(*field.map, kf, camera, prior);
            expectSame(expected, actual, label);
            (expected.keyFrame != nullptr ? recognised : failed) += 1;
        }
        slam::ReRecognition::Result actual;
        reRecognition->matchAllMapPoints(*field.map, kf, camera, actual);
        expectSame(plain.allMapPoints(*field.map, kf, camera), actual,
                   "key frame " + std::to_string(kf.id) + " all points");
    }
    // The scenario has both outcomes.
    EXPECT_GT(recognised, 5);
    // Only the outside-the-local-map searches are counted, 16 queries with and without the prior
    // making 32, and it is the plain search's outcome that counts.
    EXPECT_GT(failed, 0);
}

}  // namespace
