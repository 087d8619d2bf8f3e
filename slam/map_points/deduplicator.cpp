/*
 * Merges pairs of map points by copying observations from the point to remove to the point to
 * keep. Removal waits until all pairs are handled, and the two members are only buffers reused
 * between calls.
 */
#include "slam/map_points/deduplicator.hpp"

#include <absl/container/flat_hash_map.h>

namespace slam {
namespace {

class DeduplicatorImpl : public Deduplicator {
public:
    void deduplicate(Map& map, const std::vector<cv::DMatch>& pairs) override {
        replacements.clear();
        for (const cv::DMatch& pair : pairs) {
            const int keep = map.getMapPoint(pair.queryIdx).id;
            const int remove = pair.trainIdx;
            // A point merged into itself would lose its observations with it.
            if (remove == keep || !map.hasMapPoint(remove))
                continue;
            // Keyed by the removed id, so pairs (1, 2) and (4, 2) copy the observations to both 1
            // and 4 but list 2 once.
            replacements[remove] = keep;
            // The observer set changes while observations are added, so walk a copy.
            observers.assign(map.observingKeyFrames(remove).begin(),
                             map.observingKeyFrames(remove).end());
            for (int keyFrameId : observers) {
                // A key frame that sees both points keeps the record it already has for the kept
                // one.
                if (map.hasObservation(keyFrameId, keep))
                    continue;
                // Taken by value, because adding an observation may move the stored records.
                MapPointObservation copy = map.getObservation(keyFrameId, remove);
                copy.mapPointId = keep;
                map.addObservation(keyFrameId, keep) = copy;
            }
        }
        for (const auto& entry : replacements)
            if (map.hasMapPoint(entry.first))
                map.removeMapPoint(entry.first);
    }

private:
    absl::flat_hash_map<int, int> replacements;
    std::vector<int> observers;
};

}  // namespace

Deduplicator::~Deduplicator() = default;

std::unique_ptr<Deduplicator> createDeduplicator(const odometry::ParametersSlam&) {
    return std::make_unique<DeduplicatorImpl>();
}

}  // namespace slam
