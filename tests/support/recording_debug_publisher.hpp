#ifndef TAVIREL_TESTS_SUPPORT_RECORDING_DEBUG_PUBLISHER_HPP
#define TAVIREL_TESTS_SUPPORT_RECORDING_DEBUG_PUBLISHER_HPP

// A debug publisher that records every call in order, for tests of the SLAM
// components that report to one. Channels listed in `enabledChannels` answer
// isEnabled with true.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "slam/debug_publisher.hpp"

namespace test_support {

class RecordingDebugPublisher : public slam::DebugPublisher {
public:
    struct Image {
        int channel;
        cv::Mat image;  // a copy: the caller may reuse its buffer
    };
    struct KeyFrame {
        int id;
        double time;
        Eigen::Matrix4d pose;
        std::uint32_t flags;
    };
    struct MapPoint {
        int id;
        Eigen::Vector3d position;
        std::uint32_t flags;
    };

    bool isEnabled(int channel) const override {
        calls.push_back("isEnabled");
        return enabledChannels.count(channel) != 0;
    }
    void publishImage(int channel, const cv::Mat& image) override {
        calls.push_back("publishImage");
        images.push_back({channel, image.clone()});
    }
    void setLoopClosureStage(int stage) override {
        calls.push_back("setLoopClosureStage");
        stages.push_back(stage);
    }
    void publishKeyFrame(int id, double time, const Eigen::Matrix4d& pose,
                         std::uint32_t flags) override {
        calls.push_back("publishKeyFrame");
        keyFrames.push_back({id, time, pose, flags});
    }
    void publishMapPoint(int id, const Eigen::Vector3d& position, std::uint32_t flags) override {
        calls.push_back("publishMapPoint");
        mapPoints.push_back({id, position, flags});
    }

    std::set<int> enabledChannels;
    mutable std::vector<std::string> calls;
    std::vector<Image> images;
    std::vector<int> stages;
    std::vector<KeyFrame> keyFrames;
    std::vector<MapPoint> mapPoints;
};

}  // namespace test_support

#endif
