#ifndef TAVIREL_SLAM_MAP_POINTS_VIO_MAP_POINT_CREATOR_HPP
#define TAVIREL_SLAM_MAP_POINTS_VIO_MAP_POINT_CREATOR_HPP

// Turns the tracks of a key frame's frame set into map points: a track that
// already has a map point gets the key frame's observation; a new track gets
// a map point placed at its measured depth, by its stereo pair, or by
// triangulating against the earlier key frame of the same track with the
// largest baseline; a track that cannot be placed yet waits as pending with
// its observation until a later key frame places it. Keeps the caller's
// track-to-map-point maps to the tracks of the current key frame.
//
// Pending observations are kept only for tracks of the latest call and only
// while their key frames exist, so that memory stays bounded over long runs
// and a reused track id never picks up observations of an older track.
//
// Owned by the key-frame creator of the optimisation path and by the
// descriptor-tracker map-point creator; used on their thread.

#include <cstddef>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/descriptor_store.hpp"
#include "slam/map.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_set.hpp"

namespace slam {

// The tracks of one key frame: each track's id, per view its camera (a map
// camera id and the index into the caller's frame list), status and pixel,
// its measured distance (stereoDistance, above 0 when known) and the index of
// its descriptor in the tracker output; and, optionally, the tracker's
// descriptor observations, used only when there is exactly one per track.
struct VioFeatures {
    const std::vector<tracker::Feature>* tracks = nullptr;
    const DescriptorStore* descriptors = nullptr;
};

class VioMapPointCreator {
public:
    virtual ~VioMapPointCreator();
    // `frames[i]` is the tracker frame of map camera i (its camera model
    // unprojects measured depths and gives the focal length). Descriptor
    // references of the new observations go to `descriptorRefs` when
    // slam.storeVioDescriptorRefs is set.
    virtual void create(Map& map, KeyFrame& keyFrame,
                        absl::flat_hash_map<int, int>& trackToMapPoint,
                        absl::flat_hash_map<int, int>& mapPointToTrack,
                        std::vector<TrackerFeatureRef>& descriptorRefs,
                        const std::vector<const tracker::Frame*>& frames,
                        const VioFeatures& features) = 0;
    // Tracks waiting for a second view, and their stored observations.
    virtual std::size_t pendingTrackCount() const = 0;
    virtual std::size_t pendingObservationCount() const = 0;
};

// `mapPointIdCounter` is the caller's and must outlive the creator.
std::unique_ptr<VioMapPointCreator> createVioMapPointCreator(
    int* mapPointIdCounter, const odometry::Parameters& parameters);

}  // namespace slam

#endif
