#ifndef TAVIREL_SLAM_SLAM_HPP
#define TAVIREL_SLAM_SLAM_HPP

// The SLAM side as the odometry sees it: the result record that SLAM returns
// for a key-frame candidate. The runner that fills it and its other records
// join this header when SLAM is built; until then the odometry's SLAM-result
// update can be exercised with hand-made results.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace slam {

// A map point of a result.
struct SlamMapPoint {
    // Where one key frame of the same result sees the point.
    struct Observation {
        // Into the result's keyFrames.
        std::uint64_t keyFrameIndex = 0;
        // Into that key frame's observations.
        std::uint64_t observationIndex = 0;
    };

    std::int32_t id = -1;
    // The odometry track the point matches, or -1.
    std::int32_t trackId = -1;
    // Odometry world coordinates.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    std::vector<Observation> observations;
};

// A key frame of a result.
struct SlamKeyFramePose {
    // One map point as this key frame sees it.
    struct Observation {
        // Into the result's mapPoints.
        std::uint64_t mapPointIndex = 0;
        // Normalised image coordinates: the camera ray (x, y, 1).
        float x = 0;
        float y = 0;
    };

    std::int32_t frameNumber = -1;
    // World-to-camera matrix of the key frame's first camera.
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    std::vector<Observation> observations;
};

class Slam {
public:
    struct Result {
        // SLAM is localised in its map: only then does its result correct the
        // odometry.
        bool localized = false;
        std::vector<SlamMapPoint> mapPoints;
        std::vector<SlamKeyFramePose> keyFrames;
        // The odometry link ending at this result's key frame was refined, so
        // the two newest key frames give a trustworthy relative pose.
        bool vioLinkRefined = false;
    };

    virtual ~Slam() = default;
};

}  // namespace slam

#endif
