#ifndef TAVIREL_SLAM_MAPPING_MAPPING_CHECKS_HPP
#define TAVIREL_SLAM_MAPPING_MAPPING_CHECKS_HPP

// Internal-check numbers of the SLAM runner's components ("Tavirel error:
// x:N"). 113 and 114 are fixed by the texts callers already know.

namespace slam {

constexpr int kCheckKeyFrameIdNotPositive = 113;  // a next key-frame id of 0 or below
constexpr int kCheckKeyFrameIdDecreasing = 114;   // a next key-frame id below the current one

}  // namespace slam

#endif
