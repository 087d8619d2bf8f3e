#include "slam/multiway_registration.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "tests/support/room_clouds.hpp"

namespace {

using test_support::poseFrom;

// A corridor-like strip along x, repeating every 3 m: floor, one wall and
// fins across it at three places per period, so that a copy moved by 3 m
// covers the same surfaces.
util::PointCloud periodicStrip() {
    util::PointCloud c;
    auto add = [&](const Eigen::Vector3f& p, const Eigen::Vector3f& n) {
        c.positions.push_back(p);
        c.normals.push_back(n);
    };
    const float step = 0.1f;
    for (int i = 0; i < 90; ++i) {
        const float x = step * (i + 0.5f);
        for (int j = 0; j < 20; ++j) {
            add({x, step * (j + 0.5f), 0}, {0, 0, 1});
            add({x, 2.0f, step * (j + 0.5f)}, {0, -1, 0});
        }
    }
    for (int period = 0; period < 3; ++period)
        for (float x0 : {0.4f, 1.3f, 2.2f})
            for (int j = 0; j < 12; ++j)
                for (int k = 0; k < 10; ++k)
                    add({3.0f * period + x0, step * (j + 0.5f), step * (k + 0.5f)}, {1, 0, 0});
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f& p : c.positions)
        sum += p.cast<double>();
    c.centre = (sum / static_cast<double>(c.positions.size())).cast<float>();
    return c;
}

slam::LinkStatistics statistics(float weight) {
    slam::LinkStatistics s{};
    for (int block = 0; block < 2; ++block)
        for (int i = 0; i < 3; ++i)
            s[block * 9 + i * 4] = weight;
    return s;
}

struct Chain {
    std::unique_ptr<slam::Map> map = slam::createMap();
    std::vector<util::SE3> truth;
};

// `count` key frames in groups of ten at the x positions given per group, all
// seeing the same strip in their own coordinates; the odometry link into key
// frame `biasedLink` carries `bias` on top of the true relative pose, and the
// map poses follow the odometry from the first key frame.
Chain chain(int count, const std::vector<double>& groupX, int biasedLink = -1,
            const util::SE3& bias = util::SE3()) {
    Chain c;
    const auto cloud = std::make_shared<util::PointCloud>(periodicStrip());
    for (int k = 1; k <= count; ++k) {
        const std::size_t g =
            std::min<std::size_t>(static_cast<std::size_t>((k - 1) / 10), groupX.size() - 1);
        c.truth.push_back(poseFrom({groupX[g], 0, 0}, 0));
        slam::KeyFrame& keyFrame = c.map->addKeyFrame(k);
        keyFrame.time = k;
        keyFrame.pointCloud = cloud;
        if (k == 1) {
            keyFrame.pose = keyFrame.vioPose = c.truth[0];
            continue;
        }
        util::SE3 relative = util::SE3::compose(util::SE3::inverse(c.truth[k - 1]), c.truth[k - 2]);
        if (k == biasedLink)
            relative = util::SE3::compose(bias, relative);
        c.map->setPreviousKeyFrame(k, k - 1);
        c.map->addOdometryLink(k - 1, k).setRelativePose(relative, statistics(10));
        keyFrame.pose = keyFrame.vioPose =
            util::SE3::compose(c.map->getKeyFrame(k - 1, false).pose, util::SE3::inverse(relative));
    }
    return c;
}

TEST(MultiwayRegistration, GroupsConsecutiveKeyFramesWithTheRemainderInTheLast) {
    struct Case {
        int keyFrames;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {0, {}}, {9, {9}}, {19, {19}}, {20, {10, 10}}, {25, {10, 15}}, {30, {10, 10, 10}},
    };
    for (const Case& c : cases) {
        const Chain ch = chain(c.keyFrames, {0});
        std::vector<std::size_t> sizes;
        int next = 1;
        for (const std::vector<int>& group : slam::groupKeyFrames(*ch.map, 10)) {
            sizes.push_back(group.size());
            for (int id : group)
                EXPECT_EQ(id, next++);
        }
        EXPECT_EQ(sizes, c.sizes) << c.keyFrames;
    }
}

TEST(MultiwayRegistration, RegistersOnlyCloseNonNeighbouringGroups) {
    struct Case {
        const char* name;
        int keyFrames;
        double thirdGroupX;
        bool registered;
    };
    const Case cases[] = {
        {"one group of 19", 19, 3.0, false},
        {"centroids 3.0 m apart", 30, 3.0, true},
        {"centroids 3.01 m apart", 30, 3.01, false},
    };
    const odometry::Parameters parameters;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chain ch = chain(c.keyFrames, {0, 1.5, c.thirdGroupX});
        auto registration = slam::createMultiwayRegistration(parameters);
        EXPECT_EQ(registration->registerGroups(*ch.map), c.registered);
        if (!c.registered) {
            EXPECT_TRUE(registration->links().empty());
            continue;
        }
        // Of three groups only the first and the third are paired.
        ASSERT_EQ(registration->links().size(), 1u);
        const slam::LoopClosureLink& link = registration->links()[0];
        EXPECT_EQ(link.from, 21);
        EXPECT_EQ(link.to, 1);
        EXPECT_EQ(link.statistics[0], 30.0f);  // the odometry link's, times 3
        EXPECT_NEAR(link.relativePose.translation.x(), 3.0, 1e-3);
    }
}

TEST(MultiwayRegistration, ShrinksAnInjectedDrift) {
    odometry::Parameters parameters;
    parameters.slam.multiwayRegistrationMaxCentroidDistance = 3.5f;
    parameters.slam.optimizerMaxIterations = 20;
    const util::SE3 bias = poseFrom({0.06, -0.03, 0.02}, 0.01);
    Chain ch = chain(30, {0, 1.5, 3.0}, 16, bias);
    auto errorOf = [&](int id) {
        double degrees = 0, metres = 0;
        test_support::poseDifference(ch.map->getKeyFrame(id, false).pose, ch.truth[id - 1], degrees,
                                     metres);
        return metres;
    };
    const double before = errorOf(30);
    auto registration = slam::createMultiwayRegistration(parameters);
    ASSERT_TRUE(registration->registerGroups(*ch.map));
    const double after = errorOf(30);
    std::fprintf(stderr,
                 "multi-way registration: key frame 30 off by %.1f mm before, %.1f mm after\n",
                 before * 1e3, after * 1e3);
    EXPECT_GT(before, 0.05);
    EXPECT_LT(after, before / 3);
    EXPECT_LT(errorOf(1), 1e-9);  // the oldest key frame is held
}

// The registration object is kept by the step and runs again and again; a
// point moved by one merge must be moved again by the next.
TEST(MultiwayRegistration, ARepeatedRegistrationMovesPointsAnEarlierOneMoved) {
    odometry::Parameters parameters;
    parameters.slam.multiwayRegistrationMaxCentroidDistance = 3.5f;
    parameters.slam.optimizerMaxIterations = 20;
    Chain ch = chain(30, {0, 1.5, 3.0}, 16, poseFrom({0.06, -0.03, 0.02}, 0.01));
    const Eigen::Vector3d inCamera(0.5, 0.2, 1.0);
    slam::MapPoint& point = ch.map->addMapPoint(1);
    point.position = util::SE3::transformPoint(ch.map->getKeyFrame(30, false).pose, inCamera);
    ch.map->addObservation(30, 1);
    auto inKeyFrame30 = [&] {
        return util::SE3::transformPoint(util::SE3::inverse(ch.map->getKeyFrame(30, false).pose),
                                         ch.map->getMapPoint(1).position);
    };
    auto registration = slam::createMultiwayRegistration(parameters);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 1) {
            // Push the last group away again, its point with it.
            const util::SE3 push = poseFrom({0.05, 0.04, -0.03}, 0.02);
            for (int id = 21; id <= 30; ++id) {
                slam::KeyFrame& k = ch.map->getKeyFrame(id, false);
                k.pose = util::SE3::compose(push, k.pose);
            }
            ch.map->getMapPoint(1).position =
                util::SE3::transformPoint(push, ch.map->getMapPoint(1).position);
        }
        const Eigen::Vector3d centreBefore =
            util::SE3::transformPoint(ch.map->getKeyFrame(30, false).pose, Eigen::Vector3d::Zero());
        ASSERT_TRUE(registration->registerGroups(*ch.map));
        const Eigen::Vector3d centreAfter =
            util::SE3::transformPoint(ch.map->getKeyFrame(30, false).pose, Eigen::Vector3d::Zero());
        EXPECT_GT((centreAfter - centreBefore).norm(), 0.01);  // the key frame moved
        EXPECT_LT((inKeyFrame30() - inCamera).norm(), 1e-9);   // and its point with it
    }
}

}  // namespace
