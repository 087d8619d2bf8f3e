/*
 * Matches key points of another view to those of a key frame when their relative pose is known but
 * the depths are not. Each key point of the other view is placed in a scratch map as several trial
 * points along its ray, and an ordinary reprojection search then looks for them in the key frame.
 * The search's ids are finally translated back to key-point indices. The three preparation steps
 * share member buffers and must run in their present order: the scratch map first, as the trial
 * points are added to it, and the search last.
 */
#include "slam/map_points/epipolar_search.hpp"

#include <cstdint>

#include <absl/container/flat_hash_set.h>

#include "slam/map_points/map_point_construction.hpp"
#include "slam/map_slice.hpp"
#include "slam/reprojection_search.hpp"

namespace slam {
namespace {

// At least 2, since the spacing of the depths divides by kHypotheses - 1.
constexpr int kHypotheses = 5;
constexpr float kConeDegrees = 10.0f;

// The key-point record of an image point whose direction and scale are not
// known: the reprojection search then gates neither.
const DescriptorObservationBase kUnknownKeyPoint{Eigen::Vector3f::Zero(), 0.0f, -1.0f};

class EpipolarSearchImpl : public MonoEpipolarReprojectionErrorSearch {
public:
    explicit EpipolarSearchImpl(const odometry::Parameters& parameters)
        : parameters(parameters),
          scratch(createMap()),
          search(createReprojectionSearch(parameters.slam)) {
        search->setMaxAngle(kConeDegrees);
    }

    // The result refers to a member and is overwritten by the next call. In each match queryIdx is
    // a key point of the key frame and trainIdx one of the other view.
    const std::vector<cv::DMatch>& computeMatches(
        Map& map, int keyFrameId, const SingleCameraDescriptorSource& otherKeyPoints,
        const SingleCameraDescriptorSource& keyFrameKeyPoints, const Camera& camera,
        float focalLength, const util::SE3& relativePose) override {
        prepareScratchMap(map, keyFrameId, relativePose);
        placeHypotheses(camera, otherKeyPoints, focalLength);
        listKeyPoints(keyFrameKeyPoints);
        search->searchByReprojection(*scratch, scratch->getKeyFrame(keyFrameId, true), camera,
                                     hypothesisIds, keyPoints, {}, false, matches);
        // The search names the first element of a key point's group and a
        // hypothesis; the caller wants the two key points, each pair once.
        seenPairs.clear();
        std::size_t kept = 0;
        for (const cv::DMatch& m : matches) {
            const int query = keyPoints[static_cast<std::size_t>(m.queryIdx)].groupId;
            // Trial ids count from 1, so id 7 is entry 6; if every ray is valid, that is the
            // second trial of key point 1.
            const int train = hypothesisKeyPoint[static_cast<std::size_t>(m.trainIdx - 1)];
            // The key frame's index fills the upper 32 bits and the other view's the lower. The
            // cast to an unsigned 32-bit value keeps a sign from spreading into the upper half.
            const std::uint64_t key =
                (static_cast<std::uint64_t>(query) << 32) | static_cast<std::uint32_t>(train);
            // Several depths of one ray can hit the same key point. The first match in the
            // search's order stays, with its distance.
            if (!seenPairs.insert(key).second)
                continue;
            // Compacts in place: `kept` never passes the element being read, so no unread match is
            // overwritten.
            matches[kept++] = cv::DMatch(query, train, -1, m.distance);
        }
        matches.resize(kept);
        return matches;
    }

private:
    // The scratch map holds the cameras, the key frame and, under the next id,
    // the other view.
    void prepareScratchMap(Map& map, int keyFrameId, const util::SE3& relativePose) {
        scratch->clear();
        builder.reset(map).addFixedCameras().addKeyFrame(keyFrameId).build(slice);
        // Working on a copy keeps the trial points out of the caller's map.
        MapSlice::copySubMap(slice, map, *scratch);
        const KeyFrame& keyFrame = scratch->getKeyFrame(keyFrameId, true);
        KeyFrame& other = scratch->addKeyFrame(keyFrameId + 1);
        // `relativePose` takes the other view's body frame into the key frame's, so the
        // composition gives the other view's pose in the world.
        other.pose = util::SE3::compose(keyFrame.pose, relativePose);
        otherId = other.id;
    }

    void placeHypotheses(const Camera& camera, const SingleCameraDescriptorSource& otherKeyPoints,
                         float focalLength) {
        hypothesisIds.clear();
        hypothesisKeyPoint.clear();
        int nextId = 1;
        // The depths are spaced evenly in inverse depth, which puts more of them close to the
        // camera, where the projection moves fastest. Distances 1 and 5 give inverses 1, 0.8, 0.6,
        // 0.4, 0.2 and so depths 1, 1.25, 1.67, 2.5, 5. Both distances must be non-zero.
        const double nearInverse = 1.0 / parameters.odometry.minTrackPointDistance;
        const double farInverse = 1.0 / parameters.odometry.maxTrackPointDistance;
        const KeyFrame& other = scratch->getKeyFrame(otherId, false);
        for (std::size_t i = 0; i < otherKeyPoints.size(); ++i) {
            const DescriptorKeyPoint& k = otherKeyPoints.keyPoint(i);
            Eigen::Vector3d ray;
            Eigen::Vector2f pixel;
            // A pixel without a ray gets no trial points, so key-point indices cannot be computed
            // from ids and are recorded in hypothesisKeyPoint.
            if (!camera.model->imagePixelToRay(Eigen::Vector2f(k.x, k.y), ray, &pixel))
                continue;
            for (int j = 0; j < kHypotheses; ++j) {
                const double depth =
                    1.0 / (nearInverse + j * (farInverse - nearInverse) / (kHypotheses - 1));
                // Read before the call, which receives the counter by address.
                const int id = nextId;
                MapPointObservation& observation =
                    createMapPoint(*scratch, &nextId, parameters, other, camera, ray * depth,
                                   otherKeyPoints, i, focalLength);
                // Stores the distance from the camera centre rather than the z coordinate, and
                // marks it as not to be used, since it is only a guess.
                observation.depth = static_cast<float>((ray * depth).norm());
                observation.useDepth = false;
                observation.keyPoints.assign(1, KeyPointReference{camera.id, pixel.x(), pixel.y()});
                hypothesisIds.push_back(id);
                hypothesisKeyPoint.push_back(static_cast<int>(i));
            }
        }
    }

    void listKeyPoints(const SingleCameraDescriptorSource& source) {
        keyPoints.clear();
        const std::size_t size = source.getDescriptorSize();
        // Sized in full before the loop, because the views created below point into this buffer
        // and a later growth would leave them dangling.
        packed.resize(source.descriptorTotal() * size);
        std::size_t offset = 0;
        for (std::size_t k = 0; k < source.size(); ++k) {
            const DescriptorKeyPoint& p = source.keyPoint(k);
            const std::size_t first = source.firstDescriptorOf(k);
            const std::size_t count = source.descriptorCountOf(k);
            for (std::size_t d = first; d < first + count; ++d) {
                std::copy(source.descriptorData(d), source.descriptorData(d) + size,
                          packed.begin() + static_cast<std::ptrdiff_t>(offset));
                // One entry for each descriptor, all with the key point's index as group: a key
                // point with three descriptors gives three entries, one with none gives none.
                keyPoints.emplace_back(
                    p.x, p.y, static_cast<int>(k),
                    DescriptorObservationView(kUnknownKeyPoint, packed.data() + offset));
                offset += size;
            }
        }
    }

    // A reference, so the caller's parameters must outlive this object.
    const odometry::Parameters& parameters;
    std::unique_ptr<Map> scratch;
    MapSlice::Builder builder;
    MapSlice slice;
    std::unique_ptr<ReprojectionSearch> search;
    int otherId = 0;
    std::vector<int> hypothesisIds;
    // The other-view key point of hypothesis id − 1.
    std::vector<int> hypothesisKeyPoint;
    // These entries view bytes in `packed` and are valid only until it is filled again.
    std::vector<KeyPointWithDescriptorObservation> keyPoints;
    std::vector<std::uint8_t> packed;
    std::vector<cv::DMatch> matches;
    absl::flat_hash_set<std::uint64_t> seenPairs;
};

}  // namespace

MonoEpipolarReprojectionErrorSearch::~MonoEpipolarReprojectionErrorSearch() = default;

std::unique_ptr<MonoEpipolarReprojectionErrorSearch> createMonoEpipolarReprojectionErrorSearch(
    const odometry::Parameters& parameters) {
    return std::make_unique<EpipolarSearchImpl>(parameters);
}

}  // namespace slam
