#ifndef TAVIREL_SLAM_DEBUG_PUBLISHER_HPP
#define TAVIREL_SLAM_DEBUG_PUBLISHER_HPP

// The optional debug sink of the SLAM components: the host provides it (the
// engine has no implementation), the components only call it, and every
// holder accepts a null publisher. Calls come from the thread of the component
// that holds it; nothing is returned to the caller but isEnabled's answer.

#include <cstdint>

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace slam {

class DebugPublisher {
public:
    // Filled by re-recognition and the loop-closure optimiser, only when a
    // publisher is set.
    struct CurrentLoopClosureStats {
        // Re-recognition.
        int keyFrameMapPointsWithDescriptors = 0;
        int candidateMapPoints = 0;
        int descriptorMatches = 0;
        int firstRansacMatches = 0;
        int reprojectionMatches = 0;
        int secondRansacMatches = 0;
        int winningKeyFrameVotes = 0;
        double winningKeyFrameDistance = 0;
        bool firstRansacFlags[2] = {false, false};
        // Loop-closure optimiser.
        bool attempted = false;
        int pathLength = 0;
        bool solveFailed = false;
        bool odometryLinksInvalid = false;
        double largestTiltChangeDegrees = 0;
    };

    virtual ~DebugPublisher() = default;

    // Whether debug images of this channel are wanted.
    virtual bool isEnabled(int channel) const = 0;
    virtual void publishImage(int channel, const cv::Mat& image) = 0;
    // The stage at which a loop-closure search stopped (re-recognition: 1 to 5).
    virtual void setLoopClosureStage(int stage) = 0;
    virtual void publishKeyFrame(int keyFrameId, double time, const Eigen::Matrix4d& pose,
                                 std::uint32_t flags) = 0;
    virtual void publishMapPoint(int mapPointId, const Eigen::Vector3d& position,
                                 std::uint32_t flags) = 0;
};

}  // namespace slam

#endif
