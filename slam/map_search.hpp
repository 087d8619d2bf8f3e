#ifndef TAVIREL_SLAM_MAP_SEARCH_HPP
#define TAVIREL_SLAM_MAP_SEARCH_HPP

// Neighbourhood questions over a map through its observation indexes: which
// key frames share map points with a key frame (covisibility), which map
// points those neighbours see, which key frames follow a key frame, and which
// key frame lies closest by point-cloud centre; and the map's full internal
// consistency check.
//
// A small helper with reused scratch containers: every component that needs
// one owns its own instance and uses it on its own thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace slam {

class Map;
struct KeyFrame;

class MapSearch {
public:
    virtual ~MapSearch();

    // Calls back, in ascending id, every other key frame that shares at least
    // `minSharedMapPoints` map points with `keyFrame`.
    virtual void findNeighborKeyFrames(const Map& map, const KeyFrame& keyFrame,
                                       const std::function<void(int)>& callback,
                                       int minSharedMapPoints) = 0;
    // Calls back, once each, the map points the neighbours observe (neighbours
    // in ascending id, points in each neighbour's order); without
    // `includeOwnMapPoints` never one that `keyFrame` observes itself.
    virtual void findSecondNeighborMapPoints(const Map& map, const KeyFrame& keyFrame,
                                             const std::function<void(int)>& callback,
                                             bool includeOwnMapPoints, int minSharedMapPoints) = 0;
    // Throws the internal check of the first inconsistency found: key frames
    // in ascending id, then the candidate, then the map points in ascending id.
    virtual void fullConsistencyCheck(const Map& map) = 0;
    // Up to `maxCount` key frames with larger ids, ascending (candidate excluded).
    virtual std::vector<const KeyFrame*> keyFramesAfter(const Map& map, const KeyFrame& keyFrame,
                                                        std::size_t maxCount) = 0;
    // The key frame of `keyFrameIds` (the candidate included) whose
    // point-cloud centre in the world lies strictly within `maxDistance` of
    // `keyFrame`'s and closest (the first of equals); null when none. Key
    // frames without point cloud are skipped; an unknown id is the map's
    // lookup error.
    virtual const KeyFrame* findClosestKeyFrame(const Map& map, const std::vector<int>& keyFrameIds,
                                                const KeyFrame& keyFrame, float maxDistance) = 0;
};

std::unique_ptr<MapSearch> createMapSearch();

}  // namespace slam

#endif
