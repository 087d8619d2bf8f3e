// Which map points re-recognition reports as the candidates of its last
// query (the debug publication's flag): the described old points in view,
// never the query's own, and only those of the last query.

#include <memory>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/mapping/re_recognition.hpp"
#include "tests/slam_mapping/mapping_fixture.hpp"

namespace {

using namespace mapping_test;

TEST(ReRecognition, ContainsTheDescribedOldPointsOfTheLastQueryOnly) {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::createMap();
    addPinholeCamera(*map);
    const World world = makeWorld(60, 3);
    const util::SE3 pose = lookingForward(Eigen::Vector3d::Zero());
    addKeyFrame(*map, 1, 0.0, pose, 0);
    observe(*map, 1, pose, world, range(0, 30), {1000, true});
    observe(*map, 1, pose, world, range(30, 40), {1000, false});  // no descriptors
    slam::KeyFrame& query = addKeyFrame(*map, 50, 20.0, pose, 0);
    observe(*map, 50, pose, world, range(40, 60), {5000, true});
    slam::KeyFrame& recent = addKeyFrame(*map, 60, 21.0, pose, 0);

    auto reRecognition = slam::createReRecognition(parameters, nullptr);
    slam::ReRecognition::Result result;
    reRecognition->matchMapPointsOutsideLocalMap(*map, query, map->getCamera(0), true, false,
                                                 result);
    int candidates = 0;
    for (const auto& entry : map->mapPoints()) {
        const int id = entry.first;
        const bool expected = id >= 1000 && id < 1030;
        EXPECT_EQ(reRecognition->containsMapPoint(id), expected) << id;
        candidates += expected;
    }
    EXPECT_EQ(candidates, 30);
    // The next query (within the time gap of everything but key frame 1,
    // which it shares nothing with) starts a fresh set.
    map->getKeyFrame(1, false).time = 20.5;
    reRecognition->matchMapPointsOutsideLocalMap(*map, recent, map->getCamera(0), true, false,
                                                 result);
    for (const auto& entry : map->mapPoints())
        EXPECT_FALSE(reRecognition->containsMapPoint(entry.first)) << entry.first;
}

}  // namespace
