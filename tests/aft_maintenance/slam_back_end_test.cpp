// The SLAM back end between a VIO map and a scripted SLAM side on the
// synchronous channel: the skipped first send opportunities and the update
// that follows them, a fetch before anything was sent, the applied answer
// (poses and the fixed list), an alignment with nothing else, an answer about
// a key frame the VIO map has meanwhile lost, and the absolute pose samples
// of key frames outside the update. An answer is taken as the SLAM side's
// change to what it was sent, over what the VIO map has refined since.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aft/slam_back_end.hpp"
#include "parameters/parameters.hpp"
#include "tests/aft_maintenance/imu_chain_scene.hpp"
#include "tracker/frames/frame_set.hpp"

namespace {

using slam::VariableId;

struct Seen {
    std::vector<int> keyFrames;
    slam::VariableIdSet shared;
    bool frameSet = false;
    // Kinds of the pose samples of each key frame of the update.
    std::vector<std::pair<int, int>> poseSamples;
};

// Records each update and answers as `answer` says.
class ScriptedSlamSide : public aft::SyncSlam {
public:
    ScriptedSlamSide(std::vector<Seen>& seen,
                     std::function<void(const slam::Map&, aft::SlamToVioResponse&)>& answer)
        : seen(seen), answer(answer) {}

    void process(aft::VioToSlamMessage& message, aft::SlamToVioResponse& response) override {
        Seen s;
        for (const auto& entry : message.mapUpdate->keyFrames()) {
            s.keyFrames.push_back(entry.first);
            for (const slam::KeyFramePoseSample& p :
                 message.mapUpdate->keyFramePoseSamples(entry.first))
                s.poseSamples.emplace_back(entry.first, p.kind);
        }
        s.shared = message.sharedVariables;
        s.frameSet = message.frameSet != nullptr;
        seen.push_back(s);
        response.failed = false;
        response.aligned = false;
        response.hasPrior = false;
        response.variables.clear();
        if (answer)
            answer(*message.mapUpdate, response);
    }

private:
    std::vector<Seen>& seen;
    std::function<void(const slam::Map&, aft::SlamToVioResponse&)>& answer;
};

std::vector<int> range(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

struct BackEndRig {
    std::vector<Seen> seen;
    std::function<void(const slam::Map&, aft::SlamToVioResponse&)> answer;
    std::unique_ptr<aft::SlamBackEnd> backEnd;
    std::shared_ptr<tracker::FrameSet> frameSet = std::make_shared<tracker::FrameSet>();
    aft::AbsolutePoseSamples samples;

    BackEndRig() {
        odometry::Parameters p;
        p.slam.asyncChannel = false;
        backEnd = aft::createSlamBackEnd(p, std::make_unique<ScriptedSlamSide>(seen, answer));
    }

    bool send(slam::Map& map) { return backEnd->sendUpdates(map, frameSet, samples); }
};

// The scene's key frames 1..n (the same for every n).
std::unique_ptr<imu_chain::Scene> scene(int n) {
    return std::make_unique<imu_chain::Scene>(n, 6);
}

// Two skipped opportunities, then the first update (key frames 16 to 24).
std::unique_ptr<imu_chain::Scene> sendFirstUpdate(BackEndRig& rig) {
    for (const int n : {8, 16})
        rig.send(*scene(n)->map);
    auto map = scene(24);
    EXPECT_TRUE(rig.send(*map->map));
    return map;
}

TEST(SlamBackEnd, TheFirstOpportunitiesSendNothingAndTheNextSendsFromTheLastOfThem) {
    BackEndRig rig;
    bool error = true;
    auto first = scene(8);
    EXPECT_FALSE(rig.send(*first->map));
    // Nothing sent yet: no waiting, even when asked to.
    EXPECT_FALSE(rig.backEnd->fetchResponses(*first->map, true, error));
    EXPECT_FALSE(error);
    auto second = scene(16);
    EXPECT_FALSE(rig.send(*second->map));
    EXPECT_TRUE(rig.seen.empty());

    auto third = scene(24);
    EXPECT_TRUE(rig.send(*third->map));
    ASSERT_EQ(rig.seen.size(), 1u);
    const Seen& s = rig.seen[0];
    EXPECT_EQ(s.keyFrames, range(16, 24));
    EXPECT_EQ(s.shared, (slam::VariableIdSet{{VariableId::kKeyFrame, 24}}));
    EXPECT_TRUE(s.frameSet);
    // The first update marks its oldest key frame.
    EXPECT_EQ(s.poseSamples,
              (std::vector<std::pair<int, int>>{{16, slam::KeyFramePoseSample::kVioSideMarker}}));
    EXPECT_TRUE(rig.backEnd->sharedKeyFrames().contains({VariableId::kKeyFrame, 24}));

    // Nothing newer: nothing goes out, and it still counts as having sent.
    EXPECT_TRUE(rig.send(*third->map));
    EXPECT_EQ(rig.seen.size(), 1u);
}

TEST(SlamBackEnd, AnAnswerSetsThePosesOfItsKeyFramesAndHoldsThemFixed) {
    BackEndRig rig;
    rig.answer = [](const slam::Map& update, aft::SlamToVioResponse& response) {
        response.map = slam::createMap();
        for (const int id : {20, 24}) {
            response.variables.push_back({VariableId::kKeyFrame, id});
            slam::KeyFrame& k = response.map->addKeyFrame(id);
            k = update.getKeyFrame(id, false);
            k.previous = nullptr;
            k.pose.translation += Eigen::Vector3d(0, 0, 0.5);
        }
    };
    auto map = sendFirstUpdate(rig);
    const Eigen::Vector3d before = map->map->getKeyFrame(24, false).pose.translation;
    bool error = true;
    // Only a waiting fetch takes the answer.
    EXPECT_FALSE(rig.backEnd->fetchResponses(*map->map, false, error));
    EXPECT_TRUE(rig.backEnd->fetchResponses(*map->map, true, error));
    EXPECT_FALSE(error);
    EXPECT_NEAR((map->map->getKeyFrame(24, false).pose.translation - before).z(), 0.5, 1e-12);
    EXPECT_EQ(rig.backEnd->fixedKeyFrames(),
              (std::vector<VariableId>{{VariableId::kKeyFrame, 20}, {VariableId::kKeyFrame, 24}}));
    EXPECT_EQ(rig.backEnd->sharedKeyFrames(),
              (slam::VariableIdSet{{VariableId::kKeyFrame, 20}, {VariableId::kKeyFrame, 24}}));
    // Taken once: with nothing in flight a waiting fetch returns at once.
    EXPECT_FALSE(rig.backEnd->fetchResponses(*map->map, true, error));
}

// The answer is about the key frames as they were sent; the VIO window has
// refined them while the SLAM side worked.
TEST(SlamBackEnd, AnAnswerAddsTheSlamSidesChangeToTheNewerVioEstimate) {
    BackEndRig rig;
    rig.answer = [](const slam::Map& update, aft::SlamToVioResponse& response) {
        response.map = slam::createMap();
        for (const int id : {20, 24}) {
            response.variables.push_back({VariableId::kKeyFrame, id});
            slam::KeyFrame& k = response.map->addKeyFrame(id);
            k = update.getKeyFrame(id, false);
            k.previous = nullptr;
            response.map->addVelocityBias(id) = update.getVelocityBias(id);
        }
        // Key frame 20 the SLAM side leaves as it came.
        response.map->getKeyFrame(24, false).pose.translation += Eigen::Vector3d(0, 0, 0.5);
        response.map->getVelocityBias(24).values(slam::VelocityBias::kGyroscopeBias) += 0.01;
    };
    auto map = sendFirstUpdate(rig);
    slam::Map& vio = *map->map;
    for (const int id : {20, 24}) {
        vio.getKeyFrame(id, false).pose.translation.x() += 0.2;
        vio.getVelocityBias(id).values(slam::VelocityBias::kVelocity) += 0.1;
    }
    const slam::KeyFrame refined20 = vio.getKeyFrame(20, false);
    const slam::KeyFrame refined24 = vio.getKeyFrame(24, false);
    const slam::VelocityBias state24 = vio.getVelocityBias(24);
    bool error = true;
    ASSERT_TRUE(rig.backEnd->fetchResponses(vio, true, error));
    EXPECT_FALSE(error);

    EXPECT_EQ(vio.getKeyFrame(20, false).pose.translation, refined20.pose.translation);
    EXPECT_TRUE(vio.getKeyFrame(20, false).pose.rotation.isApprox(refined20.pose.rotation, 1e-12));
    const Eigen::Vector3d moved =
        vio.getKeyFrame(24, false).pose.translation - refined24.pose.translation;
    EXPECT_LT((moved - Eigen::Vector3d(0, 0, 0.5)).norm(), 1e-12) << moved.transpose();
    Eigen::Matrix<double, 9, 1> expected = state24.values;
    expected(slam::VelocityBias::kGyroscopeBias) += 0.01;
    EXPECT_LT((vio.getVelocityBias(24).values - expected).norm(), 1e-12);
    // Only what the SLAM side changed is held.
    EXPECT_EQ(rig.backEnd->fixedKeyFrames(),
              (std::vector<VariableId>{{VariableId::kKeyFrame, 24}}));
    EXPECT_EQ(rig.backEnd->sharedKeyFrames(),
              (slam::VariableIdSet{{VariableId::kKeyFrame, 20}, {VariableId::kKeyFrame, 24}}));
}

// The window's prior holds the key frames where they were; it goes with a
// correction and stays when the SLAM side changed nothing.
TEST(SlamBackEnd, ACorrectionDropsTheWindowsPriorAndNoChangeKeepsIt) {
    for (const double shift : {0.0, 0.5}) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        BackEndRig rig;
        rig.answer = [shift](const slam::Map& update, aft::SlamToVioResponse& response) {
            response.map = slam::createMap();
            response.variables.push_back({VariableId::kKeyFrame, 24});
            slam::KeyFrame& k = response.map->addKeyFrame(24);
            k = update.getKeyFrame(24, false);
            k.previous = nullptr;
            k.pose.translation.z() += shift;
        };
        auto map = sendFirstUpdate(rig);
        slam::Map& vio = *map->map;
        slam::MarginalizationPrior prior;
        vio.setMarginalizationPrior(prior, {{VariableId::kKeyFrame, 17}});
        bool error = true;
        ASSERT_TRUE(rig.backEnd->fetchResponses(vio, true, error));
        EXPECT_EQ(vio.hasMarginalizationPrior(), shift == 0);
        EXPECT_EQ(rig.backEnd->fixedKeyFrames().empty(), shift == 0);
    }
}

// An alignment moves both maps: the answered key frames, aligned with the
// SLAM map, are not a change of their own.
TEST(SlamBackEnd, AnAlignedAnswerAboutUnchangedKeyFramesOnlyAligns) {
    BackEndRig rig;
    util::SE3 alignment;
    alignment.translation = Eigen::Vector3d(10, 0, 0);
    alignment.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    rig.answer = [&alignment](const slam::Map& update, aft::SlamToVioResponse& response) {
        response.aligned = true;
        response.alignment = alignment;
        response.map = slam::createMap();
        response.variables.push_back({VariableId::kKeyFrame, 24});
        slam::KeyFrame& k = response.map->addKeyFrame(24);
        k = update.getKeyFrame(24, false);
        k.previous = nullptr;
        // As the SLAM side moves its map.
        k.pose = util::SE3::normalized(util::SE3::compose(alignment, k.pose));
    };
    auto map = sendFirstUpdate(rig);
    slam::Map& vio = *map->map;
    vio.getKeyFrame(24, false).pose.translation.y() += 0.2;
    const util::SE3 expected = util::SE3::compose(alignment, vio.getKeyFrame(24, false).pose);
    bool error = true;
    ASSERT_TRUE(rig.backEnd->fetchResponses(vio, true, error));
    const util::SE3& pose = vio.getKeyFrame(24, false).pose;
    EXPECT_LT((pose.translation - expected.translation).norm(), 1e-9);
    EXPECT_LT(pose.rotation.angularDistance(expected.rotation), 1e-9);
    EXPECT_TRUE(rig.backEnd->fixedKeyFrames().empty());
}

TEST(SlamBackEnd, AnAlignmentMovesTheMapEvenWithoutVariables) {
    BackEndRig rig;
    rig.answer = [](const slam::Map&, aft::SlamToVioResponse& response) {
        response.aligned = true;
        response.alignment.translation = Eigen::Vector3d(10, 0, 0);
    };
    auto map = sendFirstUpdate(rig);
    const Eigen::Vector3d before = map->map->getKeyFrame(3, false).pose.translation;
    bool error = true;
    EXPECT_TRUE(rig.backEnd->fetchResponses(*map->map, true, error));
    EXPECT_NEAR((map->map->getKeyFrame(3, false).pose.translation - before).x(), 10, 1e-9);
    EXPECT_TRUE(rig.backEnd->fixedKeyFrames().empty());
}

TEST(SlamBackEnd, AnAnswerAboutALostKeyFrameIsSkippedWithAWarning) {
    BackEndRig rig;
    rig.answer = [](const slam::Map&, aft::SlamToVioResponse& response) {
        response.map = slam::createMap();
        response.variables.push_back({VariableId::kKeyFrame, 99});
    };
    auto map = sendFirstUpdate(rig);
    bool error = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rig.backEnd->fetchResponses(*map->map, true, error));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: unexpected missing variable\n");
    EXPECT_FALSE(error);
    EXPECT_TRUE(rig.backEnd->fixedKeyFrames().empty());
}

TEST(SlamBackEnd, AFailedSlamStepIsReportedByTheFetch) {
    BackEndRig rig;
    rig.answer = [](const slam::Map&, aft::SlamToVioResponse& response) { response.failed = true; };
    auto map = sendFirstUpdate(rig);
    bool error = false;
    EXPECT_FALSE(rig.backEnd->fetchResponses(*map->map, true, error));
    EXPECT_TRUE(error);
}

TEST(SlamBackEnd, AbsolutePoseSamplesOutsideTheUpdateAreDropped) {
    BackEndRig rig;
    for (const int n : {8, 16})
        rig.send(*scene(n)->map);
    auto map = scene(24);
    slam::AbsolutePoseSample sample;
    rig.samples[3] = sample;
    rig.samples[20] = sample;
    ASSERT_TRUE(rig.send(*map->map));
    EXPECT_TRUE(rig.samples.empty());
    ASSERT_EQ(rig.seen.size(), 1u);
    EXPECT_EQ(rig.seen[0].poseSamples,
              (std::vector<std::pair<int, int>>{{16, slam::KeyFramePoseSample::kVioSideMarker},
                                                {20, slam::KeyFramePoseSample::kAbsolutePose}}));
}

}  // namespace
