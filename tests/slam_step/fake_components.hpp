#ifndef TAVIREL_TESTS_SLAM_STEP_FAKE_COMPONENTS_HPP
#define TAVIREL_TESTS_SLAM_STEP_FAKE_COMPONENTS_HPP

// Scripted stand-ins for the SLAM step's components, for the paths the real
// ones take only on rare input: a pose optimiser, re-recognition, localizer,
// loop-closure optimiser and ICP that answer as told and count their calls; a
// landmark localizer with scripted answers; a bundle adjuster that records the
// adjustments asked of it; a dense reconstruction that stays busy on demand;
// and a mapper sink that records what reaches it. Each keeps its record in a
// shared Script, so that the test can still read it once the step owns (and
// has destroyed) the fake.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/types/mapper_output_sink.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/reconstruction.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/icp.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_slice.hpp"
#include "slam/mapping/localizers.hpp"
#include "slam/mapping/loop_closure_optimizer.hpp"
#include "slam/mapping/pose_optimizer.hpp"
#include "slam/mapping/re_recognition.hpp"

namespace step_test {

// What the fakes answer and what they saw; shared by the fakes of one test.
struct Script {
    // Events in call order ("global", "local", "final output", ...).
    std::vector<std::string> events;

    // Pose optimiser: the answer of call n (the last entry repeats; empty: true).
    std::vector<bool> poseAnswers;
    int poseCalls = 0;
    int linkOnlyPoseCalls = 0;

    // Re-recognition: `recognize(map, keyFrame, result)` fills the result
    // (default: nothing found).
    std::function<void(const slam::Map&, const slam::KeyFrame&, slam::ReRecognition::Result&)>
        recognize;
    int reRecognitionCalls = 0;
    // Map points re-recognition and the pose optimiser report as theirs,
    // and how often they were asked.
    std::vector<int> recognitionCandidates;
    std::vector<int> poseWorkingSet;
    int containsMapPointCalls = 0;
    // What the step told re-recognition of a loaded map.
    int newestLoadedKeyFrameId = -1;

    // Localizer: `localize(map, result)` answers (default: false).
    std::function<bool(slam::Map&, slam::ReRecognition::Result&)> localize;
    int localizerCalls = 0;

    // Loop-closure optimiser.
    bool closeLoopAnswer = false;
    int closeLoopCalls = 0;
    bool lastCloseLoopHadTarget = false;

    // ICP.
    slam::ICP::Result loopClosureIcp;
    int loopClosureIcpCalls = 0;
    slam::ICP::Result vioIcp;
    int vioIcpCalls = 0;
    // Proximity detection names this key frame (none for -1).
    slam::ICP::Result proximityIcp;
    int proximityKeyFrameId = -1;
    int proximityCalls = 0;

    // Landmark localizer: answers of localize; shouldResetMap is true at the
    // calls whose (0-based) index is listed.
    bool landmarkLocalizedState = true;
    bool landmarkAnswer = false;
    int landmarkCalls = 0;
    std::vector<int> resetAtCalls;
    int resetCalls = 0;

    // Bundle adjuster status of every adjustment, and what it reports of
    // its last slice.
    int adjustmentStatus = slam::BundleAdjuster::kNotOptimized;
    std::vector<int> sliceKeyFrames;
    std::vector<int> fixedKeyFrames;
    int anchorKeyFrame = -1;
    std::vector<int> sliceMapPoints;
    std::vector<int> fixedMapPoints;

    // Reconstruction.
    bool pendingInput = false;
    int updates = 0;
    int finalUpdates = 0;
    int waits = 0;
    int images = 0;
    // The key frames whose images were kept, in call order.
    std::vector<std::int64_t> imageKeyFrames;

    // Mapper sink: whether it reports a host callback, and the key-frame
    // counts of the outputs it received.
    bool hostCallback = true;
    std::vector<std::size_t> outputKeyFrames;
};

class FakePoseOptimizer : public slam::PoseOptimizer {
public:
    explicit FakePoseOptimizer(std::shared_ptr<Script> s) : s(std::move(s)) {}
    bool optimizePose(slam::Map&, slam::KeyFrame&, bool linkOnly) override {
        const int n = s->poseCalls++;
        s->linkOnlyPoseCalls += linkOnly ? 1 : 0;
        if (s->poseAnswers.empty())
            return true;
        return s->poseAnswers[std::min<std::size_t>(static_cast<std::size_t>(n),
                                                    s->poseAnswers.size() - 1)];
    }
    cv::Mat debugImage(const slam::Map&, const cv::Mat& image,
                       const slam::KeyFrame&) const override {
        return image.clone();
    }
    bool isDebugEnabled() const override { return false; }
    bool isOutlier(int) const override { return false; }
    bool containsMapPoint(int id) const override {
        ++s->containsMapPointCalls;
        return std::find(s->poseWorkingSet.begin(), s->poseWorkingSet.end(), id) !=
               s->poseWorkingSet.end();
    }

private:
    std::shared_ptr<Script> s;
};

class FakeReRecognition : public slam::ReRecognition {
public:
    explicit FakeReRecognition(std::shared_ptr<Script> s) : s(std::move(s)) {}
    void matchMapPointsOutsideLocalMap(const slam::Map& map, const slam::KeyFrame& keyFrame,
                                       const slam::Camera&, bool, bool, Result& result) override {
        ++s->reRecognitionCalls;
        result.keyFrame = nullptr;
        result.matches.clear();
        result.pose = keyFrame.pose;
        if (s->recognize)
            s->recognize(map, keyFrame, result);
    }
    void matchAllMapPoints(const slam::Map& map, const slam::KeyFrame& keyFrame,
                           const slam::Camera& camera, Result& result) override {
        matchMapPointsOutsideLocalMap(map, keyFrame, camera, false, true, result);
    }
    bool isDebugEnabled() const override { return false; }
    cv::Mat debugImage(const cv::Mat& image) const override { return image.clone(); }
    void setLoadedKeyFrames(int newestId) override { s->newestLoadedKeyFrameId = newestId; }
    bool containsMapPoint(int id) const override {
        ++s->containsMapPointCalls;
        return std::find(s->recognitionCandidates.begin(), s->recognitionCandidates.end(), id) !=
               s->recognitionCandidates.end();
    }

private:
    std::shared_ptr<Script> s;
};

class FakeLocalizer : public slam::Localizer {
public:
    explicit FakeLocalizer(std::shared_ptr<Script> s) : s(std::move(s)) {}
    bool localize(slam::Map& map, const slam::Camera&,
                  slam::ReRecognition::Result& result) override {
        ++s->localizerCalls;
        result.keyFrame = nullptr;
        result.matches.clear();
        if (map.candidateKeyFrame() != nullptr)
            result.pose = map.candidateKeyFrame()->pose;
        return s->localize ? s->localize(map, result) : false;
    }
    cv::Mat debugImage(const cv::Mat& image) const override { return image.clone(); }

private:
    std::shared_ptr<Script> s;
};

class FakeLoopClosureOptimizer : public slam::LoopClosureOptimizer {
public:
    explicit FakeLoopClosureOptimizer(std::shared_ptr<Script> s) : s(std::move(s)) {}
    bool optimizeWithLandmarks(slam::Map&, const slam::KeyFrame&,
                               slam::DebugPublisher::CurrentLoopClosureStats&) override {
        return false;
    }
    bool closeLoop(slam::Map&, slam::KeyFrame&, const slam::KeyFrame&, const util::SE3* targetPose,
                   const std::vector<cv::DMatch>&, bool, int,
                   slam::DebugPublisher::CurrentLoopClosureStats&) override {
        ++s->closeLoopCalls;
        s->lastCloseLoopHadTarget = targetPose != nullptr;
        return s->closeLoopAnswer;
    }

private:
    std::shared_ptr<Script> s;
};

class FakeIcp : public slam::ICP {
public:
    explicit FakeIcp(std::shared_ptr<Script> s) : s(std::move(s)) {}
    Result compute(const slam::KeyFrame&, const slam::KeyFrame&, const slam::LinkStatistics&, float,
                   float, bool) override {
        return {};
    }
    Result refineVioTransform(const slam::Map&, const slam::KeyFrame&,
                              const slam::KeyFrame&) override {
        ++s->vioIcpCalls;
        return s->vioIcp;
    }
    Result refineLoopClosureTransform(const slam::Map&, const slam::KeyFrame&,
                                      const slam::KeyFrame&, const util::SE3&) override {
        ++s->loopClosureIcpCalls;
        return s->loopClosureIcp;
    }
    Result proximityDetection(const slam::Map& map, const slam::KeyFrame*& found,
                              const slam::KeyFrame&) override {
        ++s->proximityCalls;
        found = map.findKeyFrame(s->proximityKeyFrameId, false);
        return s->proximityIcp;
    }
    std::vector<int> cachedKeyFrameIds() const override { return {}; }

private:
    std::shared_ptr<Script> s;
};

class FakeLandmarkLocalizer : public slam::LandmarkLocalizer {
public:
    explicit FakeLandmarkLocalizer(std::shared_ptr<Script> s) : s(std::move(s)) {}
    bool isLocalized() const override { return s->landmarkLocalizedState; }
    bool localize(slam::Map&, slam::ReRecognition::Result& result) override {
        ++s->landmarkCalls;
        result.keyFrame = nullptr;
        return s->landmarkAnswer;
    }
    bool shouldResetMap(const slam::Map&) override {
        const int n = s->resetCalls++;
        for (const int r : s->resetAtCalls)
            if (r == n)
                return true;
        return false;
    }

private:
    std::shared_ptr<Script> s;
};

// Answers every adjustment with the scripted status and logs its mode.
class RecordingBundleAdjuster : public slam::BundleAdjuster {
public:
    explicit RecordingBundleAdjuster(std::shared_ptr<Script> s) : s(std::move(s)) {}
    int localBundleAdjustment(slam::Map&, int, const ScoreFunction&) override {
        return record("local");
    }
    int vioBundleAdjustment(slam::Map&, const std::vector<int>&, const ScoreFunction&) override {
        return record("vio");
    }
    int globalBundleAdjustment(slam::Map&) override { return record("global"); }
    int loopClosureBundleAdjustment(slam::Map&, const int&) override { return record("loop"); }
    void disableGlobalAnchor() override { s->events.push_back("anchor off"); }
    bool hasMapPoint(int id) const override { return listed(s->sliceMapPoints, id); }
    bool isMapPointFixed(int id) const override { return listed(s->fixedMapPoints, id); }
    bool hasKeyFrame(int id) const override { return listed(s->sliceKeyFrames, id); }
    bool isKeyFrameFixed(int id) const override { return listed(s->fixedKeyFrames, id); }
    bool isAnchorKeyFrame(int id) const override { return id == s->anchorKeyFrame; }
    void setOwnerName(const std::string&) override {}
    slam::MapOptimizer& mapOptimizer() override { return *optimizer; }
    const slam::MapSlice& prepareGlobalBundleAdjustment(slam::Map&) override { return slice; }

private:
    static bool listed(const std::vector<int>& ids, int id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    int record(const char* mode) {
        s->events.push_back(mode);
        return s->adjustmentStatus;
    }

    std::shared_ptr<Script> s;
    std::unique_ptr<slam::MapOptimizer> optimizer =
        slam::createMapOptimizer(odometry::Parameters(), 2);
    slam::MapSlice slice;
};

class FakeReconstruction : public reconstruction::Reconstruction {
public:
    explicit FakeReconstruction(std::shared_ptr<Script> s) : s(std::move(s)) {}
    void update(const std::shared_ptr<tavirel::mapping::MapperOutput>& output) override {
        ++s->updates;
        if (output->finalMap) {
            ++s->finalUpdates;
            s->events.push_back("reconstruction final");
        }
    }
    void addKeyFrameImage(const tavirel::mapping::KeyFrame& keyFrame) override {
        ++s->images;
        s->imageKeyFrames.push_back(keyFrame.id);
    }
    std::shared_ptr<const reconstruction::Mesh> getMesh() override { return nullptr; }
    bool hasPendingInput() override { return s->pendingInput; }
    void waitUntilIdle() override {
        ++s->waits;
        s->events.push_back("wait");
    }

private:
    std::shared_ptr<Script> s;
};

// Stands in for the engine's output processor; lets every task go at once.
class RecordingSink : public api::MapperOutputSink {
public:
    explicit RecordingSink(std::shared_ptr<Script> s) : s(std::move(s)) {}
    void addMapperOutput(std::shared_ptr<api::MapperOutputTask> task) override {
        if (task->output->finalMap) {
            s->events.push_back("final output");
            s->outputKeyFrames.push_back(task->output->map->keyFrames.size());
        }
    }
    bool hasMapperCallback() const override { return s->hostCallback; }

private:
    std::shared_ptr<Script> s;
};

}  // namespace step_test

#endif
