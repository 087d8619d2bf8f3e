/*
 * Thins the map in two independent steps that share only the settings and a scratch id set. Both
 * collect ids first and remove them after the loop, so the observation list being walked does not
 * change underneath it.
 */
#include "slam/mapping/map_culling.hpp"

namespace slam {

MapCulling::~MapCulling() = default;

namespace {

class MapCullingImpl : public MapCulling {
public:
    explicit MapCullingImpl(const odometry::ParametersSlam& parameters) : slam(parameters) {}

    void cullPreviousKeyFrame(Map& map, const KeyFrame& keyFrame) override {
        removal.clear();
        for (const int id : map.observedMapPointIds(keyFrame.id))
            if (map.mapPointObservationCount(id) <= 1 && !map.hasMapPointDescriptors(id))
                removal.insert(id);
        map.removeMapPoints(removal);
        if (map.hasKeyFrameDescriptors(keyFrame.id))
            map.removeKeyFrameDescriptors(keyFrame.id);
    }

    bool cullOldKeyFrame(Map& map) override {
        const auto keyFrames = map.keyFramesReversed();
        auto it = keyFrames.begin();
        // With a delay of 3 and key frames 1 to 6, the walk passes 6, 5 and 4 and stops at 3. With
        // three or fewer it returns early, before the key-frame limit is looked at.
        for (int skipped = 0; skipped < slam.cullingDelayKeyFrames; ++skipped) {
            if (it == keyFrames.end())
                return false;
            ++it;
        }
        if (it == keyFrames.end())
            return false;
        const int id = it->first;
        removal.clear();
        // The clamp to 0 comes before the unsigned cast: a setting of -1 would otherwise become a
        // huge limit and remove every described point of this key frame.
        for (const int mapPointId : map.observedMapPointIds(id))
            if (map.hasMapPointDescriptors(mapPointId) &&
                map.mapPointObservationCount(mapPointId) <
                    static_cast<std::size_t>(std::max(slam.cullingMinObservations, 0)))
                removal.insert(mapPointId);
        map.removeMapPoints(removal);
        // A limit of 0 means no limit; at most one key frame goes per call.
        if (slam.maxKeyFrames != 0 && map.keyFrameCount() > slam.maxKeyFrames) {
            map.removeKeyFrame(map.keyFrames().begin()->first, false);
            return true;
        }
        return false;
    }

private:
    const odometry::ParametersSlam& slam;
    IdSet removal;
};

}  // namespace

std::unique_ptr<MapCulling> createMapCulling(const odometry::ParametersSlam& parameters) {
    return std::make_unique<MapCullingImpl>(parameters);
}

}  // namespace slam
