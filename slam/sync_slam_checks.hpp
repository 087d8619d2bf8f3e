#ifndef TAVIREL_SLAM_SYNC_SLAM_CHECKS_HPP
#define TAVIREL_SLAM_SYNC_SLAM_CHECKS_HPP

// Internal-check numbers of the synchronous SLAM drivers ("Tavirel error:
// x:N"), fixed by the texts callers already know. They belong with the
// engine's table in util/check_ids.hpp and sit here only until that table is
// next rebuilt anyway.

namespace slam {

constexpr int kCheckMapOptimizationMode = 224;  // a map optimisation of a mode outside 0-3
// A loaded map with key frames but no map points, or map points but no key
// frames.
constexpr int kCheckLoadedMapKeyFramesWithoutMapPoints = 847;
constexpr int kCheckEmptyPoseTrail = 915;  // a SLAM input without pose-trail entry

}  // namespace slam

#endif
