#ifndef TAVIREL_SLAM_MAPPING_RE_RECOGNITION_HPP
#define TAVIREL_SLAM_MAPPING_RE_RECOGNITION_HPP

// Recognises, from one key frame, a part of the map the key frame does not
// see as its local map: old map points with descriptors. The key frame's own
// points (through their stored descriptors) are matched against those old
// points, the matches are checked geometrically (loop-closure RANSAC),
// widened by a reprojection search at the estimated pose, checked again, and
// the old key frame they point to is named by a vote. The result (key frame,
// point correspondences, pose) drives loop closure and relocalisation.
//
// One per SLAM runner, used on its thread; scratch state is kept between
// calls.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/mapping/loop_closure_ransac.hpp"
#include "util/se3.hpp"

namespace slam {

class ReRecognition {
public:
    struct Result {
        // The recognised key frame; null when re-recognition failed.
        const KeyFrame* keyFrame = nullptr;
        // queryIdx: a map point the query key frame observes; trainIdx: the
        // old map point recognised as the same; distance: descriptor distance.
        std::vector<cv::DMatch> matches;
        LoopClosureRansac::Result firstRansac;
        LoopClosureRansac::Result secondRansac;
        // The search at the key frame's own pose succeeded.
        bool matchedWithPriorPose = false;
        // Query camera to world in the old map's frame: the key frame's pose
        // at the start, the verified estimate on success.
        util::SE3 pose;
        // Filled only with a debug publisher (the loop-closure optimiser's
        // part by its own caller).
        DebugPublisher::CurrentLoopClosureStats statistics;
    };

    virtual ~ReRecognition();
    // The candidates are the described map points of key frames at least
    // slam.reRecognitionMinTimeGap older than `keyFrame` (or loaded) that share fewer
    // than 50 points with it, in view of `camera`. `tryPriorPose`: first
    // search by reprojection at the key frame's own pose; without
    // `searchByDescriptors` nothing more is tried.
    virtual void matchMapPointsOutsideLocalMap(const Map& map, const KeyFrame& keyFrame,
                                               const Camera& camera, bool tryPriorPose,
                                               bool searchByDescriptors, Result& result) = 0;
    // Every described map point is a candidate.
    virtual void matchAllMapPoints(const Map& map, const KeyFrame& keyFrame, const Camera& camera,
                                   Result& result) = 0;
    virtual bool isDebugEnabled() const = 0;
    virtual cv::Mat debugImage(const cv::Mat& image) const = 0;
    // Key frames with ids up to `newestId` came from a loaded map: their times
    // belong to another session's clock, so the time gap does not apply to
    // them. −1 (the default): every key frame is of this session.
    virtual void setLoadedKeyFrames(int newestId) = 0;
    // The map point was a candidate of the last query (seen from the query's
    // pose, with descriptors).
    virtual bool containsMapPoint(int mapPointId) const = 0;
};

std::unique_ptr<ReRecognition> createReRecognition(const odometry::Parameters& parameters,
                                                   DebugPublisher* debugPublisher);
// Kept by reference: a temporary would be gone before the first query.
std::unique_ptr<ReRecognition> createReRecognition(const odometry::Parameters&& parameters,
                                                   DebugPublisher* debugPublisher) = delete;

}  // namespace slam

#endif
