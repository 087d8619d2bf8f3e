/*
 * Runs one greedy pass over the key frame's tracks in the order given: a track that passes the
 * filters claims a key point, and the map is changed at once, either by mergeStereoPoint or by
 * describe. An earlier track can therefore take a key point that a later one lies closer to. The
 * claim flags and the index from key points to stereo points are members refilled during each
 * pass, so one instance cannot serve two calls at the same time.
 */
#include "slam/map_points/vio_map_point_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "slam/frame_set_access.hpp"
#include "slam/map_points/map_point_construction.hpp"

namespace slam {
namespace {

// Keeps the division in describe finite when a map point coincides with the key frame's position;
// the direction then comes out as zero instead of NaN.
constexpr double kMinDirectionLength = 1e-6;

class VioMapPointMatcherImpl : public VioMapPointMatcher {
public:
    VioMapPointMatcherImpl(bool useStereo, const odometry::ParametersSlam& parameters)
        : useStereo(useStereo), parameters(parameters) {}

    std::size_t match(Map& map, const tracker::FrameSet& frameSet,
                      const std::vector<tracker::Feature>& features,
                      const SingleCameraDescriptorSource& keyPoints,
                      const std::vector<int>& stereoMapPointIds,
                      const std::vector<int>& stereoKeyPoints, const KeyFrame& keyFrame,
                      const absl::flat_hash_map<int, int>& featureToMapPoint) override {
        // A negative limit has to leave here, because squaring it below would turn −3 into a
        // working limit of 9.
        if (parameters.vioMatchMaxPixelDistance < 0.0f)
            return 0;
        // Squared once so that the search needs no square roots. With a limit of 3, an offset of
        // (2, 2) gives 8 and matches, while (3, 0) gives 9 and does not, as the comparison is
        // strict.
        const float maxDistance2 =
            parameters.vioMatchMaxPixelDistance * parameters.vioMatchMaxPixelDistance;
        used.assign(keyPoints.size(), 0);
        indexStereoPoints(stereoMapPointIds, stereoKeyPoints, keyPoints.size());
        const std::shared_ptr<const tracker::Camera> camera0 = frameCamera(frameSet, 0, frames);
        const double focalLength = camera0 ? camera0->getFocalLength() : 0.0;

        std::size_t count = 0;
        for (const tracker::Feature& feature : features) {
            // Written as a negation so that a NaN distance is dropped too.
            if (!(feature.stereoDistance > 0.0f) || feature.cameraIndex[0] != 0)
                continue;
            const auto found = featureToMapPoint.find(feature.id);
            if (found == featureToMapPoint.end())
                continue;
            const int id = found->second;
            // describe writes to this observation later, so a point the key frame does not observe
            // must be skipped before it claims a key point.
            if (!map.hasObservation(keyFrame.id, id))
                continue;
            const int k = nearestKeyPoint(keyPoints, feature.point[0], maxDistance2);
            if (k < 0)
                continue;
            // The key point stays claimed and counted even if mergeStereoPoint then finds nothing
            // to merge.
            used[static_cast<std::size_t>(k)] = 1;
            ++count;
            if (useStereo)
                mergeStereoPoint(map, id, stereoPointOf[static_cast<std::size_t>(k)]);
            else
                describe(map, id, keyPoints, static_cast<std::size_t>(k), keyFrame, focalLength);
        }
        return count;
    }

private:
    // The stereo point of each key point, −1 where it made none.
    void indexStereoPoints(const std::vector<int>& ids, const std::vector<int>& keyPointOf,
                           std::size_t keyPointCount) {
        stereoPointOf.assign(keyPointCount, -1);
        const std::size_t n = std::min(ids.size(), keyPointOf.size());
        for (std::size_t i = 0; i < n; ++i) {
            const int k = keyPointOf[i];
            // If two stereo points name the same key point, the later entry wins.
            if (k >= 0 && static_cast<std::size_t>(k) < keyPointCount)
                stereoPointOf[static_cast<std::size_t>(k)] = ids[i];
        }
    }

    // The unused level-0 key point nearest to `pixel` (the first of equals),
    // or −1 when none lies closer than the limit.
    int nearestKeyPoint(const SingleCameraDescriptorSource& keyPoints,
                        const tracker::Feature::Point& pixel, float maxDistance2) const {
        int best = -1;
        float bestDistance2 = std::numeric_limits<float>::infinity();
        for (std::size_t k = 0; k < keyPoints.size(); ++k) {
            // The count is tested first: a key point without descriptors has no first descriptor
            // whose level could be read.
            if (used[k] || keyPoints.descriptorCountOf(k) == 0 ||
                keyPoints.tag(keyPoints.firstDescriptorOf(k)).level != 0)
                continue;
            const DescriptorKeyPoint& p = keyPoints.keyPoint(k);
            const float dx = p.x - pixel.x, dy = p.y - pixel.y;
            const float d2 = dx * dx + dy * dy;
            if (d2 < bestDistance2) {
                bestDistance2 = d2;
                best = static_cast<int>(k);
            }
        }
        return best >= 0 && bestDistance2 < maxDistance2 ? best : -1;
    }

    // The track's point takes over the stereo point of the same key point.
    void mergeStereoPoint(Map& map, int id, int stereoId) {
        // The id comparison keeps a point from being merged into itself, which would end with its
        // own removal below.
        if (stereoId < 0 || stereoId == id || !map.hasMapPoint(stereoId))
            return;
        if (map.hasMapPointDescriptors(stereoId)) {
            const std::size_t size = static_cast<std::size_t>(map.descriptorSize());
            // Adding to one point's store may move another's: copy first.
            copiedKeyPoints.clear();
            copiedBytes.clear();
            for (const DescriptorObservationView& view : map.mapPointDescriptors(stereoId)) {
                copiedKeyPoints.push_back(view.keyPoint());
                copiedBytes.insert(copiedBytes.end(), view.descriptor(), view.descriptor() + size);
            }
            // Descriptors lie back to back in the byte buffer: with a size of 32, the third starts
            // at byte 64.
            for (std::size_t i = 0; i < copiedKeyPoints.size(); ++i)
                map.addMapPointDescriptor(id, copiedKeyPoints[i], copiedBytes.data() + i * size,
                                          size);
        }
        // Comes last because the copy above reads the stereo point's store; a stereo point without
        // descriptors is removed as well.
        map.removeMapPoint(stereoId);
    }

    void describe(Map& map, int id, const SingleCameraDescriptorSource& keyPoints, std::size_t k,
                  const KeyFrame& keyFrame, double focalLength) const {
        const Eigen::Vector3d diff = map.getMapPoint(id).position - keyFrame.pose.translation;
        const double length = std::max(diff.norm(), kMinDirectionLength);
        const Eigen::Vector3f direction = (diff / length).cast<float>();
        // Replaces the observation's depth with the distance to the point's current position, at
        // least 1e-6.
        map.getObservation(keyFrame.id, id).depth = static_cast<float>(length);
        const std::size_t first = keyPoints.firstDescriptorOf(k);
        const std::size_t count = keyPoints.descriptorCountOf(k);
        for (std::size_t d = first; d < first + count; ++d) {
            const DescriptorObservationBase record =
                descriptorRecord(parameters, direction, keyPoints.tag(d).level, length,
                                 static_cast<float>(focalLength));
            map.addMapPointDescriptor(id, record, keyPoints.descriptorData(d),
                                      keyPoints.getDescriptorSize());
        }
    }

    const bool useStereo;
    const odometry::ParametersSlam parameters;
    std::vector<char> used;
    std::vector<int> stereoPointOf;
    FrameScratch frames;
    std::vector<DescriptorObservationBase> copiedKeyPoints;
    std::vector<std::uint8_t> copiedBytes;
};

}  // namespace

VioMapPointMatcher::~VioMapPointMatcher() = default;

std::unique_ptr<VioMapPointMatcher> createVioMapPointMatcher(
    bool useStereo, const odometry::ParametersSlam& parameters) {
    return std::make_unique<VioMapPointMatcherImpl>(useStereo, parameters);
}

}  // namespace slam
