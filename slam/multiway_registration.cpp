/*
 * Finds constraints between distant stretches of the key-frame chain and solves for the poses they
 * imply. Inside registerGroups, ids from groupKeyFrames become fused clouds, ICP on pairs of
 * clouds fills newLinks, and these links join a copied slice of the map in the scratch map. The
 * optimiser works on that copy, and merging into the caller's map is the last step, so an earlier
 * return merges nothing. The steps hand their data on through the members groups, newLinks, slice
 * and scratch, so they must run in this order.
 */
#include "slam/multiway_registration.hpp"

#include "parameters/parameters.hpp"
#include "slam/icp.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_search.hpp"
#include "slam/map_slice.hpp"

namespace slam {

MultiwayRegistration::~MultiwayRegistration() = default;

// An empty map gives no groups. The last group can reach 2·groupSize − 1 key frames, and a
// groupSize of 0 puts each key frame in a group of its own.
std::vector<std::vector<int>> groupKeyFrames(const Map& map, unsigned groupSize) {
    std::vector<std::vector<int>> groups;
    const std::size_t n = map.keyFrameCount();
    std::size_t k = 0;
    for (const auto& entry : map.keyFrames()) {
        // With n = 10 and groupSize = 4, k = 4 opens a second group because 10 ≥ 8, but k = 8 does
        // not because 10 < 12, so the sizes are 4 and 6.
        if (groups.empty() || (groups.back().size() >= groupSize && n >= k + groupSize))
            groups.emplace_back();
        groups.back().push_back(entry.first);
        ++k;
    }
    return groups;
}

namespace {

// A group's cloud is registered under the id of its first key frame, and the
// cloud of the last group grows with the map: cached conversions by id would
// go stale, so this ICP converts every time.
IcpSettings uncachedSettings(const odometry::Parameters& parameters) {
    IcpSettings settings = IcpSettings::fromParameters(parameters.slam);
    settings.cacheClouds = false;
    return settings;
}

struct Group {
    // Borrowed from the map given to registerGroups and read only during that call; the next call
    // clears them before use.
    std::vector<const KeyFrame*> keyFrames;
    std::shared_ptr<util::PointCloud> cloud;  // null when fusing failed
};

class MultiwayRegistrationImpl : public MultiwayRegistration {
public:
    explicit MultiwayRegistrationImpl(const odometry::Parameters& parameters)
        : parameters(parameters.slam),
          optimizer(createMapOptimizer(parameters, 0)),
          mapSearch(createMapSearch()),
          icp(createICP(uncachedSettings(parameters), *mapSearch)),
          scratch(createMap()) {
        context.minTranslation = 0;
        context.minRotationDegrees = 0;
        context.rigidPointUpdate = true;
    }

    bool registerGroups(Map& map) override {
        groups.clear();
        for (const std::vector<int>& ids :
             groupKeyFrames(map, parameters.multiwayRegistrationGroupSize)) {
            Group group;
            for (int id : ids)
                group.keyFrames.push_back(&map.getKeyFrame(id, false));
            group.cloud = fuseGroupCloud(map, group.keyFrames);
            // A group whose fusing failed is kept with its null cloud. Dropping it would shift the
            // indices, and the groups on either side of it would then pass for neighbours when
            // pairs are chosen.
            groups.push_back(std::move(group));
        }
        // Two groups pass this test but are neighbours, so they yield no pair and the call ends at
        // the empty newLinks; a merge needs at least three groups.
        if (groups.size() < 2)
            return false;
        registerGroupPairs(map);
        if (newLinks.empty())
            return false;
        buildRegistrationProblem(map);
        // The slice that selected what was copied into scratch also tells the optimiser what to
        // solve and what to hold fixed.
        if (optimizer->optimize(*scratch, &slice) == MapOptimizer::kFailed)
            return false;
        context.source = scratch.get();
        context.target = &map;
        // Points claimed by an earlier merge must not block this one.
        context.updatedMapPoints.clear();
        MapSlice::mergeSubMap(slice, context);
        return true;
    }

    // Refers to the member itself, so a later registerGroups can change what the caller sees; copy
    // the links to keep them.
    const std::vector<LoopClosureLink>& links() const override { return newLinks; }

private:
    // Builds the cloud in the coordinates of the group's first key frame by chaining odometry
    // links. The key frames' current poses are not used, so errors in them do not distort its
    // shape. One missing link makes the whole group unusable.
    static std::shared_ptr<util::PointCloud> fuseGroupCloud(
        const Map& map, const std::vector<const KeyFrame*>& keyFrames) {
        auto cloud = std::make_shared<util::PointCloud>();
        util::SE3 t = util::SE3::identity();
        for (std::size_t i = 0; i < keyFrames.size(); ++i) {
            const KeyFrame& k = *keyFrames[i];
            if (i > 0) {
                if (k.previous == nullptr || !map.hasOdometryLink(k.previous->id, k.id))
                    return nullptr;
                // t takes points of key frame i to the first key frame. The link leads from the
                // previous key frame to this one, hence the inverse: t_i = t_(i−1) · rel⁻¹. This
                // relies on k.previous being the preceding member of the group.
                t = util::SE3::compose(
                    t,
                    util::SE3::inverse(map.getOdometryLink(k.previous->id, k.id).relativePose()));
            }
            // Skipped only after t has advanced, so a key frame without a cloud still passes its
            // motion on to those after it.
            if (!k.pointCloud)
                continue;
            // Normals are directions and take only the rotation. It is read from a normalised copy
            // of t, since repeated composition can let the quaternion drift from unit length.
            const Eigen::Matrix3d r = util::SE3::rotationMatrix(util::SE3::normalized(t));
            for (const Eigen::Vector3f& p : k.pointCloud->positions)
                cloud->positions.push_back(
                    util::SE3::transformPoint(t, p.cast<double>()).cast<float>());
            for (const Eigen::Vector3f& n : k.pointCloud->normals)
                cloud->normals.push_back((r * n.cast<double>()).cast<float>());
        }
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f& p : cloud->positions)
            sum += p.cast<double>();
        // The centre stays in the first key frame's coordinates; an empty cloud gets zero instead
        // of a division by zero.
        cloud->centre =
            cloud->positions.empty()
                ? Eigen::Vector3f::Zero()
                : Eigen::Vector3f(sum.cast<float>() / static_cast<float>(cloud->positions.size()));
        return cloud;
    }

    void registerGroupPairs(const Map& map) {
        newLinks.clear();
        for (std::size_t a = 0; a < groups.size(); ++a)
            for (std::size_t b = a + 2; b < groups.size(); ++b) {
                LoopClosureLink link;
                if (registerPair(map, groups[b], groups[a], link))
                    newLinks.push_back(link);
            }
    }

    bool registerPair(const Map& map, const Group& b, const Group& a, LoopClosureLink& link) {
        if (!a.cloud || !b.cloud || a.cloud->positions.empty() || b.cloud->positions.empty())
            return false;
        const KeyFrame& firstA = *a.keyFrames.front();
        const KeyFrame& firstB = *b.keyFrames.front();
        // Each centre is brought into the world by its first key frame's current pose, so large
        // drift can push two views of the same place beyond the limit and leave them unregistered.
        const Eigen::Vector3d centreA =
            util::SE3::transformPoint(firstA.pose, a.cloud->centre.cast<double>());
        const Eigen::Vector3d centreB =
            util::SE3::transformPoint(firstB.pose, b.cloud->centre.cast<double>());
        const double limit = parameters.multiwayRegistrationMaxCentroidDistance;
        // Compares squares to avoid a root. With a limit of 5, centres offset by (3, 4, 0) give 25
        // > 25, which is false, so a pair exactly at the limit goes on to ICP.
        if ((centreA - centreB).squaredNorm() > limit * limit)
            return false;
        // Temporary key frames that carry a whole group's cloud under its first key frame's id and
        // pose; the clouds are shared, not copied.
        KeyFrame scratchA, scratchB;
        scratchA.id = firstA.id;
        scratchA.pose = firstA.pose;
        scratchA.pointCloud = a.cloud;
        scratchB.id = firstB.id;
        scratchB.pose = firstB.pose;
        scratchB.pointCloud = b.cloud;
        LinkStatistics statistics{};
        // The statistics are borrowed from the odometry link that leads into the later group, or
        // else into the earlier one. With neither link the pair is dropped before ICP runs.
        if (firstB.previous != nullptr && map.hasOdometryLink(firstB.previous->id, firstB.id))
            statistics = map.getOdometryLink(firstB.previous->id, firstB.id).statistics();
        else if (firstA.previous != nullptr && map.hasOdometryLink(firstA.previous->id, firstA.id))
            statistics = map.getOdometryLink(firstA.previous->id, firstA.id).statistics();
        else
            return false;
        const ICP::Result result =
            icp->compute(scratchA, scratchB, statistics, parameters.icpMultiwayMinOverlap,
                         parameters.icpMultiwayMinEigenRatio, false);
        if (!result.success)
            return false;
        link.from = firstB.id;
        link.to = firstA.id;
        link.relativePose = result.transform;
        link.statistics = statistics;
        // Scaled only in the stored link; ICP above received the unscaled values.
        for (float& value : link.statistics)
            value *= parameters.loopClosureLinkStatisticsScale;
        link.weight = 1.0;
        return true;
    }

    void buildRegistrationProblem(Map& map) {
        builder.reset(map).addFixedCameras().addAllKeyFrames(true).build(slice);
        // Relative constraints alone leave the position and orientation of the whole map free, so
        // without absolute priors the first key frame is held as the reference. The count check
        // keeps begin() from being dereferenced on an empty map.
        if (!parameters.useAbsolutePosePrior && map.keyFrameCount() > 0)
            slice.fixed.insert({VariableId::kKeyFrame, map.keyFrames().begin()->first});
        MapSlice::copySubMap(slice, map, *scratch);
        for (const auto& entry : scratch->keyFrames())
            scratch->removeKeyFramePoseSamplesOfKind(entry.first,
                                                     KeyFramePoseSample::kSlamSideMarker);
        // The candidate is not among keyFrames(), so the loop above does not reach it.
        if (const KeyFrame* candidate = scratch->candidateKeyFrame())
            scratch->removeKeyFramePoseSamplesOfKind(candidate->id,
                                                     KeyFramePoseSample::kSlamSideMarker);
        for (const LoopClosureLink& link : newLinks) {
            // A link already copied for the same pair is overwritten, so the pair is not
            // constrained twice. The new links are added to scratch here, not to the caller's map.
            LoopClosureLink& stored = scratch->hasLoopClosureLink(link.from, link.to)
                                          ? scratch->getLoopClosureLink(link.from, link.to)
                                          : scratch->addLoopClosureLink(link.from, link.to);
            stored.relativePose = link.relativePose;
            stored.statistics = link.statistics;
            stored.weight = 1.0;
        }
    }

    // A copy of the SLAM part only. In the constructor's initialisers the argument of the same
    // name hides it, so the factories there receive the full parameter set.
    const odometry::ParametersSlam parameters;
    std::unique_ptr<MapOptimizer> optimizer;
    // Must stay declared before icp: members are initialised in declaration order, and icp is
    // created from *mapSearch.
    std::unique_ptr<MapSearch> mapSearch;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<Map> scratch;
    MapSlice slice;
    MapSlice::Builder builder;
    MapSlice::MergeContext context;
    std::vector<Group> groups;
    std::vector<LoopClosureLink> newLinks;
};

}  // namespace

std::unique_ptr<MultiwayRegistration> createMultiwayRegistration(
    const odometry::Parameters& parameters) {
    return std::make_unique<MultiwayRegistrationImpl>(parameters);
}

}  // namespace slam
