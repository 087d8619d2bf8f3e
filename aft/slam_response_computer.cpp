/*
 * Turns one finished step of the SLAM map into the answer for the VIO side: a choice of shared key
 * frames and a sub-map around them, with a marginalisation prior when slam.fullMarginalization is
 * set. The choice of variables comes first, because the prior, the fixed key frames and the extra
 * older key frames are all derived from that list and its ascending order. A slice is then built
 * by one of three routes and copied into the map of the response. Builder, slices and work lists
 * are members reused from call to call, so each use starts by resetting or clearing them.
 */
#include "aft/slam_response_computer.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "aft/vio_map_culling.hpp"
#include "parameters/parameters.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_search.hpp"

namespace aft {

SlamResponseComputer::~SlamResponseComputer() = default;

namespace {

using slam::Map;
using slam::VariableId;

// Marginalisation runs on the system's own solver; Ceres cannot.
constexpr int kSystemSolverBackEnd = 2;

// Left squared because the callers only compare distances, which needs no root.
float squaredDistance(const slam::KeyFrame& a, const slam::KeyFrame& b) {
    return (a.pose.translation.cast<float>() - b.pose.translation.cast<float>()).squaredNorm();
}

class SlamResponseComputerImpl : public SlamResponseComputer {
public:
    explicit SlamResponseComputerImpl(const odometry::Parameters& parameters)
        : parameters(parameters),
          optimizer(slam::createMapOptimizer(parameters, kSystemSolverBackEnd)),
          search(slam::createMapSearch()) {}

    // A failed selection returns before the map of the response is touched, whereas a failed prior
    // sets the flag and still sends the key frames.
    void computeResponse(Map& map, const slam::VariableIdSet& shared,
                         SlamToVioResponse& response) override {
        // The response record is reused, so without this a prior from an earlier step would still
        // be marked valid.
        response.hasPrior = false;
        if (!selectNewSharedVariables(map, shared, response.variables)) {
            response.failed = true;
            return;
        }
        if (!response.map)
            response.map = slam::createMap();
        slice.clear();
        const std::vector<VariableId>& variables = response.variables;
        if (parameters.slam.fullMarginalization) {
            // The prior record is valid only when it was computed.
            response.hasPrior = computePrior(map, variables, response.prior);
            if (!response.hasPrior)
                response.failed = true;
            builder.reset(map);
            // The list is sorted, so front() is the oldest variable; it alone is requested as
            // fixed here, while the other two routes fix every variable.
            if (!variables.empty())
                builder.addFixedKeyFrame(variables.front().id);
            builder.build(slice);
        } else if (parameters.slam.removeDetachedKeyFrames) {
            addFixedKeyFrames(map, variables);
        } else {
            builder.reset(map);
            for (const VariableId& v : variables)
                builder.addFixedKeyFrame(v.id);
            builder.build(slice);
        }
        slam::MapSlice::copySubMap(slice, map, *response.map);
    }

private:
    // The newest key frame and the shared key frames among the local bundle
    // adjustment's that see enough of its map points, by ascending id.
    bool selectNewSharedVariables(const Map& map, const slam::VariableIdSet& shared,
                                  std::vector<VariableId>& out) {
        out.clear();
        // Nothing shared yet is a success with an empty list, even for an empty map; an empty map
        // is a failure only once something is shared.
        if (shared.empty())
            return true;
        if (map.keyFrameCount() == 0)
            return false;
        const slam::KeyFrame& newest = map.keyFramesReversed().begin()->second;
        // Index 0 is the newest, so with a window of 10 this is the eleventh key frame, one past
        // the window. A shorter map gives -1, and its oldest key frame becomes the bound.
        int oldestAllowed =
            keyFrameIdAt(map, static_cast<int>(parameters.slam.localBundleAdjustmentKeyFrames));
        if (oldestAllowed == -1)
            oldestAllowed = map.keyFrames().begin()->first;
        // The newest key frame goes in without the shared test, since this response is what makes
        // it shared.
        out.push_back({VariableId::kKeyFrame, newest.id});
        search->findNeighborKeyFrames(
            map, newest,
            [&](int id) {
                const VariableId v{VariableId::kKeyFrame, id};
                if (id >= oldestAllowed && shared.contains(v))
                    out.push_back(v);
            },
            static_cast<int>(parameters.slam.poseOptimizationMinMapPoints));
        // Later steps rely on this order: front() is taken as the oldest variable and back() as
        // the newest.
        std::sort(out.begin(), out.end(),
                  [](const VariableId& a, const VariableId& b) { return a.id < b.id; });
        // Computed signed: a trail no longer than the candidate interval would
        // otherwise wrap around and lift the limit altogether.
        const int limit =
            std::max(1, parameters.odometry.cameraTrailLength -
                            static_cast<int>(parameters.slam.keyframeCandidateInterval) - 1);
        if (out.size() > static_cast<std::size_t>(limit))
            out.resize(static_cast<std::size_t>(limit));
        return true;
    }

    // Marginalises the local map down to `variables`.
    bool computePrior(Map& map, const std::vector<VariableId>& variables,
                      slam::MarginalizationPrior& out) {
        const int local = static_cast<int>(parameters.slam.localBundleAdjustmentKeyFrames);
        builder.reset(map).addFixedCameras();
        for (const VariableId& v : variables)
            builder.addKeyFrame(v.id);
        int i = 0;
        for (const auto& entry : map.keyFramesReversed()) {
            // Runs one index past the window: with a local size of 10, indices 0 to 9 add key
            // frame and map points, while index 10 adds its map points only. That key frame can
            // still be in the slice as a variable, as the selection reaches equally far.
            if (i > local)
                break;
            if (i < local)
                builder.addKeyFrameIfMissing(entry.first);
            builder.addObservedMapPoints(entry.first);
            ++i;
        }
        // Only orders the key frames ahead of the map points.
        builder.removeWeaklyObservedMapPoints(0).build(priorSlice);
        if (!optimizer->marginalize(map, &priorSlice, variables,
                                    parameters.slam.marginalizationDamping, out))
            return false;
        return out.toJacobianForm();
    }

    // The shared key frames, fixed, and older key frames seeing the last of
    // them, alternately the nearest one and the one farthest from those
    // chosen, until the response holds odometry.cameraTrailLength key frames.
    void addFixedKeyFrames(Map& map, const std::vector<VariableId>& variables) {
        builder.reset(map);
        chosen.clear();
        for (const VariableId& v : variables) {
            builder.addFixedKeyFrame(v.id).addObservedMapPoints(v.id);
            chosen.push_back(&map.getKeyFrame(v.id, false));
        }
        if (!chosen.empty()) {
            const slam::KeyFrame& last = *chosen.back();
            // Candidates must be older than the key frame at the larger of the two indices. In a
            // map too short for that index the bound is -1, so no candidate passes and only the
            // shared key frames are sent.
            const int newestAllowed = keyFrameIdAt(
                map, static_cast<int>(std::max(parameters.slam.localBundleAdjustmentKeyFrames,
                                               parameters.slam.keyframeCandidateInterval)));
            candidates.clear();
            search->findNeighborKeyFrames(
                map, last,
                [&](int id) {
                    if (id < newestAllowed)
                        candidates.insert(id);
                },
                1);
            const std::size_t trail =
                static_cast<std::size_t>(std::max(0, parameters.odometry.cameraTrailLength));
            // The variables count towards the trail. With one variable and a trail of 4, sizes 1,
            // 2 and 3 pick nearest, farthest, nearest; with two variables the first pick is the
            // farthest.
            while (chosen.size() < trail && !candidates.empty()) {
                const int id =
                    chosen.size() % 2 == 1 ? nearestTo(map, last) : farthestFromChosen(map);
                // Only the key frame is added, so the map points in the slice come from the shared
                // key frames alone.
                builder.addFixedKeyFrame(id);
                candidates.erase(id);
                chosen.push_back(&map.getKeyFrame(id, false));
            }
        }
        builder.removeWeaklyObservedMapPoints(2).build(slice);
    }

    // Returns -1 only without candidates, which the calling loop rules out. Ties go to the lowest
    // id, as the set is walked in ascending order.
    int nearestTo(const Map& map, const slam::KeyFrame& keyFrame) const {
        int best = -1;
        float bestDistance = std::numeric_limits<float>::infinity();
        for (const int id : candidates) {
            const float d = squaredDistance(map.getKeyFrame(id, false), keyFrame);
            if (best == -1 || d < bestDistance) {
                best = id;
                bestDistance = d;
            }
        }
        return best;
    }

    // Scores each candidate by its distance to the closest chosen key frame and takes the highest
    // score. With chosen ones at 0 and 10 on a line, a candidate at 5 scores 25 and one at 9
    // scores 1, so 5 wins.
    int farthestFromChosen(const Map& map) const {
        int best = -1;
        float bestDistance = -1;
        for (const int id : candidates) {
            const slam::KeyFrame& k = map.getKeyFrame(id, false);
            float nearest = std::numeric_limits<float>::infinity();
            for (const slam::KeyFrame* c : chosen)
                nearest = std::min(nearest, squaredDistance(k, *c));
            if (best == -1 || nearest > bestDistance) {
                best = id;
                bestDistance = nearest;
            }
        }
        return best;
    }

    const odometry::Parameters& parameters;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    slam::MapSlice::Builder builder;
    slam::MapSlice slice;
    // Kept apart from the slice that is sent: this one holds the local problem to marginalise.
    slam::MapSlice priorSlice;
    std::unique_ptr<slam::MapSearch> search;
    std::set<int> candidates;
    // Plain pointers into the map of the current call, refilled each time and not to be used once
    // that map changes.
    std::vector<const slam::KeyFrame*> chosen;
};

}  // namespace

// The parameters are kept by reference and must outlive the returned object.
std::unique_ptr<SlamResponseComputer> createSlamResponseComputer(
    const odometry::Parameters& parameters) {
    return std::make_unique<SlamResponseComputerImpl>(parameters);
}

}  // namespace aft
