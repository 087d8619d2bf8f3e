/*
 * Stands in for a real publisher and turns each call into data a test can inspect afterwards. A
 * call first goes through record(), which appends to the two call logs, and then, if it carries
 * arguments to keep, appends them to the list for its operation. The logs give the order across
 * operations, while the lists give the contents: the second entry of mapPoints belongs to the
 * second kPublishMapPoint in operations. Recordings pile up for the object's whole life, since no
 * method clears them.
 */
#ifndef TAVIREL_TESTS_SUPPORT_RECORDING_DEBUG_PUBLISHER_HPP
#define TAVIREL_TESTS_SUPPORT_RECORDING_DEBUG_PUBLISHER_HPP

// A debug publisher that records every call in order, for tests of the SLAM
// components that report to one: `calls` names each operation, `operations`
// holds its slot (Slot below), and one list per operation keeps the
// arguments. Channels listed in `enabledChannels` answer isEnabled with true.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "slam/debug_publisher.hpp"
#include "slam/map_records.hpp"

namespace test_support {

class RecordingDebugPublisher : public slam::DebugPublisher {
public:
    // The values count up from 0 in declaration order, so kBeginMap is 1 and kEndMap is 21.
    // Inserting an entry in the middle renumbers those after it, which matters to a test that
    // compares with plain numbers.
    enum Slot : int {
        kIsEnabled = 0,
        kBeginMap,
        kPublishMapPoint,
        kPublishKeyFrame,
        kPublishKeyFrameLink,
        kPublishPointCloud,
        kPublishVelocityBias,
        kPublishOdometryIcp,
        kPublishLoopClosureIcp,
        kPublishProximityIcp,
        kPublishDebugObservation,
        kPublishLoopClosureLink,
        kPublishLoopClosureStats,
        kSetLoopClosureStage,
        kPublishPoseSample,
        kPublishLandmark,
        kPublishLandmarkObservation,
        kPublishImage,
        kPublishFrameSetInfo,
        kPublishFrames,
        kSetMap,
        kEndMap
    };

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
    // Filled by position from a braced list. With three ints in a row, reordering the members
    // would still compile and silently swap the recorded values.
    struct Link {
        int a;
        int b;
        int kind;
    };
    // Shares ownership, so the cloud stays alive after the caller drops it. It is not a snapshot:
    // later changes to the same cloud show up here.
    struct Cloud {
        int keyFrameId;
        std::shared_ptr<util::PointCloud> cloud;
    };
    struct VelocityBias {
        int keyFrameId;
        Eigen::Vector3d velocity;
        Eigen::Vector3d gyroscopeBias;
        Eigen::Vector3d accelerometerBias;
    };
    // Three publish methods append to the one icps list; slot tells which of them an entry came
    // from.
    struct Icp {
        int slot;
        slam::ICP::Result result;
    };
    struct LoopClosureLink {
        Eigen::Vector3d from;
        Eigen::Vector3d to;
        double weight;
    };
    struct PoseSample {
        slam::AbsolutePoseSample sample;
        Eigen::Matrix4d keyFramePose;
    };
    struct LandmarkObservation {
        Eigen::Matrix4d landmarkPose;
        Eigen::Matrix4d observedPose;
        bool valid;
    };
    // The vector is copied but the frames are not, so the pointers may be dereferenced only while
    // the frames still exist.
    struct Frames {
        std::vector<tracker::Frame*> frames;
        int keyFrameId;
    };

    // Queries are logged too, even for a disabled channel, so the logs show how often a caller
    // asked before publishing.
    bool isEnabled(int channel) const override {
        record(kIsEnabled, "isEnabled");
        return enabledChannels.count(channel) != 0;
    }
    // Starts no new recording. To look at one map alone, note operations.size() beforehand and
    // pass it to publicationSlots.
    void beginMap() override { record(kBeginMap, "beginMap"); }
    void publishMapPoint(int id, const Eigen::Vector3d& position, std::uint32_t flags) override {
        record(kPublishMapPoint, "publishMapPoint");
        mapPoints.push_back({id, position, flags});
    }
    void publishKeyFrame(int id, double time, const Eigen::Matrix4d& pose,
                         std::uint32_t flags) override {
        record(kPublishKeyFrame, "publishKeyFrame");
        keyFrames.push_back({id, time, pose, flags});
    }
    void publishKeyFrameLink(int a, int b, int kind) override {
        record(kPublishKeyFrameLink, "publishKeyFrameLink");
        links.push_back({a, b, kind});
    }
    void publishPointCloud(int keyFrameId,
                           const std::shared_ptr<util::PointCloud>& cloud) override {
        record(kPublishPointCloud, "publishPointCloud");
        clouds.push_back({keyFrameId, cloud});
    }
    void publishVelocityBias(int keyFrameId, const Eigen::Vector3d& velocity,
                             const Eigen::Vector3d& gyroscopeBias,
                             const Eigen::Vector3d& accelerometerBias) override {
        record(kPublishVelocityBias, "publishVelocityBias");
        velocityBiases.push_back({keyFrameId, velocity, gyroscopeBias, accelerometerBias});
    }
    void publishOdometryIcp(const slam::ICP::Result& result) override {
        record(kPublishOdometryIcp, "publishOdometryIcp");
        icps.push_back({kPublishOdometryIcp, result});
    }
    void publishLoopClosureIcp(const slam::ICP::Result& result) override {
        record(kPublishLoopClosureIcp, "publishLoopClosureIcp");
        icps.push_back({kPublishLoopClosureIcp, result});
    }
    void publishProximityIcp(const slam::ICP::Result& result) override {
        record(kPublishProximityIcp, "publishProximityIcp");
        icps.push_back({kPublishProximityIcp, result});
    }
    void publishDebugObservation(const slam::MapOptimizer::DebugObservation& o) override {
        record(kPublishDebugObservation, "publishDebugObservation");
        debugObservations.push_back(o);
    }
    void publishLoopClosureLink(const Eigen::Vector3d& from, const Eigen::Vector3d& to,
                                double weight) override {
        record(kPublishLoopClosureLink, "publishLoopClosureLink");
        loopClosureLinks.push_back({from, to, weight});
    }
    void publishLoopClosureStats(const CurrentLoopClosureStats& s) override {
        record(kPublishLoopClosureStats, "publishLoopClosureStats");
        stats.push_back(s);
    }
    void setLoopClosureStage(int stage) override {
        record(kSetLoopClosureStage, "setLoopClosureStage");
        stages.push_back(stage);
    }
    void publishPoseSample(const slam::AbsolutePoseSample& sample,
                           const Eigen::Matrix4d& keyFramePose) override {
        record(kPublishPoseSample, "publishPoseSample");
        poseSamples.push_back({sample, keyFramePose});
    }
    void publishLandmark(const Eigen::Matrix4d& pose) override {
        record(kPublishLandmark, "publishLandmark");
        landmarks.push_back(pose);
    }
    void publishLandmarkObservation(const Eigen::Matrix4d& landmarkPose,
                                    const Eigen::Matrix4d& observedPose, bool valid) override {
        record(kPublishLandmarkObservation, "publishLandmarkObservation");
        landmarkObservations.push_back({landmarkPose, observedPose, valid});
    }
    void publishImage(int channel, const cv::Mat& image) override {
        record(kPublishImage, "publishImage");
        // Copying a cv::Mat shares its pixels, so clone() is what makes the recorded image
        // independent of the caller's.
        images.push_back({channel, image.clone()});
    }
    void publishFrameSetInfo(const odometry::FrameDebugData& data, int frameNumber) override {
        record(kPublishFrameSetInfo, "publishFrameSetInfo");
        // Keeps the address, not the data: it serves to check which object was passed, and may be
        // read only while the caller's object lives.
        frameSetInfos.push_back({&data, frameNumber});
    }
    void publishFrames(const std::vector<tracker::Frame*>& list, int keyFrameId) override {
        record(kPublishFrames, "publishFrames");
        frames.push_back({list, keyFrameId});
    }
    void setMap(const slam::Map& map) override {
        record(kSetMap, "setMap");
        // Identifies the map by address; nothing of its contents at this moment is kept.
        maps.push_back(&map);
    }
    void endMap() override { record(kEndMap, "endMap"); }

    // The slots of the calls after the first `from`, without isEnabled.
    std::vector<int> publicationSlots(std::size_t from = 0) const {
        // from is an index into operations and so counts isEnabled entries as well. With
        // operations {0, 1, 0, 2, 21} and from = 2, the loop visits 0, 2 and 21, skips the 0 and
        // returns {2, 21}. A from at or past the end gives an empty list.
        std::vector<int> out;
        for (std::size_t i = from; i < operations.size(); ++i)
            if (operations[i] != kIsEnabled)
                out.push_back(operations[i]);
        return out;
    }
    std::size_t count(int slot) const {
        std::size_t n = 0;
        // Runs over the whole log from the start; unlike publicationSlots it can count isEnabled
        // calls, with count(kIsEnabled).
        for (int s : operations)
            n += s == slot ? 1 : 0;
        return n;
    }

    // Empty at first, so isEnabled answers false for any channel until the test inserts it.
    std::set<int> enabledChannels;
    // Mutable because isEnabled is const and still has to be logged. calls[i] and operations[i]
    // describe the same call.
    mutable std::vector<std::string> calls;
    mutable std::vector<int> operations;
    std::vector<Image> images;
    std::vector<int> stages;
    std::vector<KeyFrame> keyFrames;
    std::vector<MapPoint> mapPoints;
    std::vector<Link> links;
    std::vector<Cloud> clouds;
    std::vector<VelocityBias> velocityBiases;
    std::vector<Icp> icps;
    std::vector<slam::MapOptimizer::DebugObservation> debugObservations;
    std::vector<LoopClosureLink> loopClosureLinks;
    std::vector<CurrentLoopClosureStats> stats;
    std::vector<PoseSample> poseSamples;
    std::vector<Eigen::Matrix4d> landmarks;
    std::vector<LandmarkObservation> landmarkObservations;
    std::vector<std::pair<const odometry::FrameDebugData*, int>> frameSetInfos;
    std::vector<Frames> frames;
    std::vector<const slam::Map*> maps;

private:
    // The one place that appends to the logs, which keeps both the same length and in the same
    // order. A new publish method has to call it, or its calls go missing from publicationSlots
    // and count.
    void record(int slot, const char* name) const {
        operations.push_back(slot);
        calls.push_back(name);
    }
};

}  // namespace test_support

#endif
