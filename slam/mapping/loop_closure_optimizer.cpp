/*
 * Solves pose corrections on a scratch copy of part of the map and writes them back only after the
 * result has passed its checks. Both entry points fill one slice, which says what takes part and
 * what is held fixed, copy it into the scratch map and then share the solve, check and merge step.
 * A loop closure first walks the odometry chain from the candidate to choose the key frames that
 * may move. A refused solve leaves the real map's poses as they were. The slice, path and scratch
 * map are reused between calls, so calls must not overlap.
 */
#include "slam/mapping/loop_closure_optimizer.hpp"

#include <algorithm>
#include <cmath>

#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "util/warning.hpp"

namespace slam {

LoopClosureOptimizer::~LoopClosureOptimizer() = default;

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;
// The Ceres back end, whatever slam.useAftOptimizer says.
constexpr int kCeresBackEnd = 1;

class LoopClosureOptimizerImpl : public LoopClosureOptimizer {
public:
    // The members initialised here depend on declaration order: slam refers into the copied
    // parameters, and the optimiser is built from that same copy.
    LoopClosureOptimizerImpl(Deduplicator& deduplicator, const odometry::Parameters& parameters,
                             DebugPublisher* publisher)
        : parameters(parameters),
          slam(this->parameters.slam),
          optimizer(createMapOptimizer(this->parameters, kCeresBackEnd)),
          deduplicator(deduplicator),
          publisher(publisher),
          scratch(createMap()) {
        // These merge settings hold for the object's lifetime; the target map and the list of
        // updated points are set at each merge.
        context.source = scratch.get();
        context.minTranslation = 0;
        context.minRotationDegrees = 0;
        context.rigidPointUpdate = true;
    }

    // Takes in all key frames, not a path, and asks for a merge, so an accepted solution goes
    // straight into the map unless global bundle adjustment is configured.
    bool optimizeWithLandmarks(Map& map, const KeyFrame&,
                               DebugPublisher::CurrentLoopClosureStats& stats) override {
        builder.reset(map).addFixedCameras().addAllKeyFrames(true).build(slice);
        MapSlice::copySubMap(slice, map, *scratch);
        return optimizeAndCheck(map, true, stats);
    }

    // With targetPose the candidate is pinned at that pose and the matches add no constraints;
    // without it the matches pull the candidate towards the loop. Returns false when the chain is
    // detached or too short, or when the solution is refused.
    bool closeLoop(Map& map, KeyFrame& candidate, const KeyFrame& loopKeyFrame,
                   const util::SE3* targetPose, const std::vector<cv::DMatch>& matches, bool apply,
                   int maxKeyFrameGap, DebugPublisher::CurrentLoopClosureStats& stats) override {
        const char* prefix = targetPose != nullptr ? "ICP:    " : "Sparse: ";
        stats.attempted = true;
        if (!findLoopPath(map, candidate, loopKeyFrame, maxKeyFrameGap)) {
            util::warn("%sdetached loop closure", prefix);
            return false;
        }
        stats.pathLength = static_cast<int>(path.size());
        // A path of one happens when the candidate has a predecessor but no odometry link to it;
        // there is then nothing to hold the far end.
        if (path.size() < 2)
            return false;
        if (apply && path.size() < static_cast<std::size_t>(slam.loopClosureMinPathKeyFrames))
            return false;
        // The last key frame reached is held fixed, so it leaves the path; what remains are the
        // key frames that may move. stats.pathLength still counts it.
        const KeyFrame* anchor = path.back();
        path.pop_back();

        buildLoopProblem(map, candidate, loopKeyFrame, *anchor, targetPose, matches);
        if (!optimizeAndCheck(map, apply, stats))
            return false;
        // The candidate was fixed in the problem, so it gets its pose here instead of from the
        // solver.
        if (targetPose != nullptr && apply)
            candidate.pose = *targetPose;
        // Comes after the merge, so that duplicates are joined at their corrected positions and
        // not for a refused loop.
        if (!matches.empty())
            deduplicator.deduplicate(map, matches);
        return true;
    }

private:
    // From the candidate back along the odometry chain. False when the chain
    // ends in a key frame without predecessor: the loop cannot be reached.
    bool findLoopPath(const Map& map, const KeyFrame& candidate, const KeyFrame& loopKeyFrame,
                      int maxKeyFrameGap) {
        path.clear();
        path.push_back(&candidate);
        const KeyFrame* current = &candidate;
        while (true) {
            const KeyFrame* previous = current->previous;
            if (previous == nullptr)
                return false;
            // A missing link ends the path before the predecessor, because nothing ties the two
            // together.
            if (!map.hasOdometryLink(previous->id, current->id))
                return true;
            path.push_back(previous);
            if (previous->id == loopKeyFrame.id)
                return true;
            // A jump in ids also ends the path, with the predecessor as anchor. With a gap of 10
            // and current id 50, id 39 stops the walk (49 < 50) and id 40 does not; 0 turns the
            // test off.
            if (maxKeyFrameGap > 0 && previous->id + maxKeyFrameGap < current->id)
                return true;
            current = previous;
        }
    }

    // Requires path without its anchor. Leaves the slice and the scratch map ready for the solver
    // and only reads from the real map.
    void buildLoopProblem(Map& map, const KeyFrame& candidate, const KeyFrame& loopKeyFrame,
                          const KeyFrame& anchor, const util::SE3* targetPose,
                          const std::vector<cv::DMatch>& matches) {
        builder.reset(map).addFixedCameras();
        // Fixed key frames are added first, so that the path loop below finds the candidate
        // present and does not add it as free.
        if (targetPose != nullptr)
            builder.addFixedKeyFrame(candidate.id);
        builder.addFixedKeyFrame(loopKeyFrame.id);
        if (anchor.id != loopKeyFrame.id)
            builder.addFixedKeyFrame(anchor.id);
        for (const KeyFrame* k : path)
            builder.addKeyFrameIfMissing(k->id);
        // Earlier loop closures that touch the path bring in their other ends as fixed, so the
        // solve respects them. This runs after the whole path is in; otherwise a path member could
        // be pinned by mistake.
        for (const KeyFrame* k : path)
            for (const auto& link : map.loopClosureLinks(k->id))
                if (!builder.hasKeyFrame(link.first))
                    builder.addFixedKeyFrame(link.first);
        builder.build(slice);
        MapSlice::copySubMap(slice, map, *scratch);

        if (targetPose == nullptr) {
            for (const cv::DMatch& m : matches) {
                const int own = m.queryIdx, old = m.trainIdx;
                if (!map.hasMapPoint(old))
                    continue;
                // A matched old point outside the slice is added as fixed: it acts as a landmark
                // the loop must meet and does not drift towards the candidate.
                if (!scratch->hasMapPoint(old)) {
                    scratch->addMapPoint(old).position = map.getMapPoint(old).position;
                    const VariableId v{VariableId::kMapPoint, old};
                    slice.variables.push_back(v);
                    slice.fixed.insert(v);
                }
                // For a match of own point 812 with old point 95, the candidate's observation of
                // 812 is entered as an observation of 95, while other path key frames contribute
                // only their own observations of 95.
                for (const KeyFrame* k : path) {
                    // Observations from fixed key frames are left out here, and one already copied
                    // with the slice must not be added twice.
                    if (slice.isKeyFrameFixed(k->id) || scratch->hasObservation(k->id, old))
                        continue;
                    const MapPointObservation* source = nullptr;
                    if (k->id == candidate.id) {
                        if (map.hasObservation(k->id, own))
                            source = &map.getObservation(k->id, own);
                    } else if (map.hasObservation(k->id, old)) {
                        source = &map.getObservation(k->id, old);
                    }
                    if (source == nullptr)
                        continue;
                    MapPointObservation& copy = scratch->addObservation(k->id, old);
                    copy.keyPoints = source->keyPoints;
                    copy.depth = source->depth;
                    copy.useDepth = source->useDepth;
                    // The copy must name the old point, since the source may carry the candidate's
                    // own id.
                    copy.mapPointId = old;
                }
            }
        } else {
            // Written to the scratch copy only; the real candidate moves once the solution has
            // been accepted.
            scratch->getKeyFrame(candidate.id, true).pose = *targetPose;
        }
    }

    // Runs its checks from solver status to landmarks and stops at the first refusal. The merge
    // comes last, so a refused solution changes nothing in the map.
    bool optimizeAndCheck(Map& map, bool merge, DebugPublisher::CurrentLoopClosureStats& stats) {
        // Removed from the scratch copy alone, so the solver does not see these samples while the
        // map keeps them.
        for (const auto& entry : scratch->keyFrames())
            scratch->removeKeyFramePoseSamplesOfKind(entry.first,
                                                     KeyFramePoseSample::kSlamSideMarker);
        if (optimizer->optimize(*scratch, &slice) == MapOptimizer::kFailed) {
            stats.solveFailed = true;
            return false;
        }
        const double tilt = largestTiltChange(map);
        stats.largestTiltChangeDegrees = tilt;
        if (tilt > static_cast<double>(slam.loopClosureMaxTiltChange))
            return false;
        bool consistent = true;
        // One bad link is enough to refuse the whole solution.
        optimizer->checkOdometryLinks(*scratch, [&](int, int, bool ok) { consistent &= ok; });
        if (!consistent) {
            stats.odometryLinksInvalid = true;
            return false;
        }
        if (slam.useLandmarks) {
            std::size_t inliers = 0;
            optimizer->findLandmarkOutliers(
                *scratch, [&](int, int, int, bool outlier) { inliers += !outlier; });
            // Counts the landmark observations the solution still agrees with and applies the same
            // minimum that the first alignment needs.
            if (inliers < static_cast<std::size_t>(slam.minLandmarkObservations))
                return false;
        }
        // With this setting the solution is accepted but not written to the map, whatever merge
        // says.
        if (slam.globalBundleAdjustmentOnLoopClosure)
            return true;
        if (merge) {
            context.target = &map;
            // Every merge moves the points its own key frames observe.
            context.updatedMapPoints.clear();
            MapSlice::mergeSubMap(slice, context);
        }
        return true;
    }

    // The largest change, in degrees, of the down direction seen from a free
    // key frame: its odometry pose against the solution.
    double largestTiltChange(const Map& map) const {
        const Eigen::Vector3d down(0, 0, -1);
        double smallest = 1.0;
        bool any = false;
        for (const auto& entry : scratch->keyFrames()) {
            // Fixed key frames were not free to tilt in this solve, so they say nothing about it.
            if (slice.isKeyFrameFixed(entry.first))
                continue;
            const KeyFrame* original = map.findKeyFrame(entry.first, true);
            if (original == nullptr)
                continue;
            const Eigen::Vector3d a =
                util::SE3::rotationMatrix(util::SE3::normalized(original->vioPose)).transpose() *
                down;
            const Eigen::Vector3d b =
                util::SE3::rotationMatrix(util::SE3::normalized(entry.second.pose)).transpose() *
                down;
            // The smallest cosine belongs to the largest angle, so one acos at the end is enough:
            // 0.99939 is about 2°.
            smallest = std::min(smallest, a.dot(b) / (a.norm() * b.norm()));
            any = true;
        }
        if (!any)
            return 0.0;
        // Rounding can push the cosine just past 1, where acos would return NaN and the comparison
        // with the limit would let the solution through.
        return std::acos(std::clamp(smallest, -1.0, 1.0)) * kRadiansToDegrees;
    }

    const odometry::Parameters parameters;
    const odometry::ParametersSlam& slam;
    std::unique_ptr<MapOptimizer> optimizer;
    Deduplicator& deduplicator;
    DebugPublisher* publisher;
    // Borrowed pointers into the map, refilled by each loop search and not to be used after that
    // closeLoop call.
    std::vector<const KeyFrame*> path;
    MapSlice slice;
    MapSlice::Builder builder;
    // Declared before context, which keeps a plain pointer to it as its merge source.
    std::unique_ptr<Map> scratch;
    MapSlice::MergeContext context;
};

}  // namespace

std::unique_ptr<LoopClosureOptimizer> createLoopClosureOptimizer(
    Deduplicator& deduplicator, const odometry::Parameters& parameters,
    DebugPublisher* debugPublisher) {
    return std::make_unique<LoopClosureOptimizerImpl>(deduplicator, parameters, debugPublisher);
}

}  // namespace slam
