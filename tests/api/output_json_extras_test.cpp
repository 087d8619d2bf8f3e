/*
 * Tests the distance counter and the optional JSON members of an output. The distance is checked
 * on its own against short tracks with hand-computed totals. The sample builders below then feed
 * fixed values to the extras writer, whose result is compared once as exact text and otherwise as
 * parsed JSON. The last test follows the text into the complete output JSON.
 */
#include "api/output_json_extras.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/output_json.hpp"

namespace {

using nlohmann::json;

TEST(TravelledDistance, CountsOnlyOutputsMoreThanHalfASecondApart) {
    struct Step {
        double time;
        Eigen::Vector3d position;
    };
    // Steps are fed in order to one counter; the totals are what it must hold after the last step.
    struct Case {
        std::vector<Step> steps;
        double total;
        double totalXY;
        const char* what;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The gap is measured from the last counted output, not from the last one seen. In the fourth
    // row 1.0 adds 5, 1.4 is skipped, and 1.51 is 0.51 s after 1.0, so the move from (3, 4) to (6,
    // 8) adds another 5. A skipped position leaves no trace: the jump to x = 100 adds nothing on
    // the way out or back.
    const Case cases[] = {
        {{{0.6, {3, 4, 12}}}, 0, 0, "the first output only starts the count"},
        {{{5.0, {100, 0, 0}}, {5.5, {103, 4, 12}}}, 0, 0, "0.5 s after the start is not counted"},
        {{{5.0, {100, 0, 0}}, {5.6, {103, 4, 12}}},
         13,
         5,
         "the first count measures from the first output, not from the origin"},
        {{{0.0, {0, 0, 0}}, {1.0, {3, 4, 0}}, {1.4, {100, 0, 0}}, {1.51, {6, 8, 0}}},
         10,
         10,
         "outputs within 0.5 s of the last counted one are skipped"},
        {{{0.0, {0, 0, 0}}, {1.0, {1, 0, 0}}, {1.51, {1, 0, 2}}},
         3,
         1,
         "vertical motion counts only in 3-D"},
        {{{nan, {5, 0, 0}}, {1.0, {1, 0, 0}}, {2.0, {2, 0, 0}}},
         1,
         1,
         "a NaN time never counts, not even as the start"},
        {{{0.0, {0, 0, 0}}, {1.0, {nan, 0, 0}}, {2.0, {2, 0, 0}}},
         2,
         2,
         "a position that is not finite is skipped"},
        {{{0.0, {0, 0, 0}}, {2.0, {1, 0, 0}}, {1.0, {9, 0, 0}}},
         1,
         1,
         "an earlier time does not count"},
    };
    for (const Case& c : cases) {
        // The counter accumulates, so each case needs a fresh one.
        api::TravelledDistance distance;
        for (const Step& step : c.steps)
            distance.update(step.time, step.position);
        EXPECT_NEAR(distance.total, c.total, 1e-12) << c.what;
        EXPECT_NEAR(distance.totalXY, c.totalXY, 1e-12) << c.what;
    }
}

// Nearly all numbers differ from one another, so a swapped field or a transposed matrix shows up
// in the expected text.
odometry::Output sampleOutput() {
    odometry::Output output;
    output.positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    output.velocityCovariance = 0.5 * Eigen::Matrix3d::Identity();
    // A float 0.1 widened to double prints as 0.10000000149011612, which the expected text
    // contains.
    output.focalLength = 0.1f;
    // The first vector is the mean and the second the diagonal of the covariance; they end up
    // under biasMean and biasCovarianceDiagonal.
    output.setGyroscopeBias({0.01, 0.02, 0.03}, {1e-6, 2e-6, 3e-6});
    output.setAccelerometerBias({0.1, 0.2, 0.3}, {1e-4, 2e-4, 3e-4});
    output.setAccelerometerTransform({1, 1, 1}, {1e-3, 2e-3, 3e-3});
    output.stationaryImu = true;
    output.stationaryVisual = false;
    output.trackingQuality = 0.75f;
    return output;
}

api::TravelledDistance sampleDistance() {
    api::TravelledDistance distance;
    distance.update(0.0, {0, 0, 0});
    // The first update only starts the count. This one comes 1 s later and adds sqrt(36 + 64 +
    // 56.25) = 12.5.
    distance.update(1.0, {6, 8, 7.5});
    return distance;  // 12.5 in 3-D, 10 over x and y
}

std::vector<tavirel::Pose> threePoses() {
    std::vector<tavirel::Pose> trail;
    for (int i = 0; i < 3; ++i)
        trail.push_back({10.0 - i, {1.0 * i, 0, 0}, {0, 0, 0, 1}});
    return trail;
}

TEST(OutputJsonExtras, Members) {
    // The flag leaves the trail out: three poses are passed in and the text still has an empty
    // array.
    const auto extras = api::createOutputJsonExtras(false);
    const std::string text = extras->update(sampleOutput(), sampleDistance(), threePoses());
    // Comparing the raw text also pins the alphabetical order of the members and the number
    // format, such as 1e-06 and 1.0, which a parsed comparison would miss.
    EXPECT_EQ(
        text,
        R"({"biasCovarianceDiagonal":{"accelerometerAdditive":{"x":0.0001,"y":0.0002,"z":0.0003},)"
        R"("accelerometerTransform":{"x":0.001,"y":0.002,"z":0.003},)"
        R"("gyroscopeAdditive":{"x":1e-06,"y":2e-06,"z":3e-06}},)"
        R"("biasMean":{"accelerometerAdditive":{"x":0.1,"y":0.2,"z":0.3},)"
        R"("accelerometerTransform":{"x":1.0,"y":1.0,"z":1.0},)"
        R"("gyroscopeAdditive":{"x":0.01,"y":0.02,"z":0.03}},)"
        R"("focalLength":0.10000000149011612,"poseTrail":[],)"
        R"("positionCovariance":[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]],)"
        R"("stationary":true,"stationaryImu":true,"stationaryVisual":false,)"
        R"("trackingQuality":0.75,"travelledDistance":12.5,"travelledDistanceXY":10.0,)"
        R"("velocityCovariance":[[0.5,0.0,0.0],[0.0,0.5,0.0],[0.0,0.0,0.5]]})");
}

TEST(OutputJsonExtras, StationaryFollowsTheDecision) {
    const auto extras = api::createOutputJsonExtras(false);
    odometry::Output output = sampleOutput();
    // The visual flag is the opposite each time, so stationary must follow the IMU flag. Going
    // back to true on the same object shows that no earlier value sticks.
    for (bool stationary : {true, false, true}) {
        output.stationaryImu = stationary;
        output.stationaryVisual = !stationary;
        const json document = json::parse(extras->update(output, sampleDistance(), {}));
        EXPECT_EQ(document["stationary"], stationary);
        EXPECT_EQ(document["stationaryImu"], stationary);
        EXPECT_EQ(document["stationaryVisual"], !stationary);
        EXPECT_EQ(document["poseTrail"], json::array());
    }
}

TEST(OutputJsonExtras, PoseTrail) {
    const auto extras = api::createOutputJsonExtras(true);
    const json document =
        json::parse(extras->update(sampleOutput(), sampleDistance(), threePoses()));
    ASSERT_EQ(document["poseTrail"].size(), 3u);
    // These poses are already in public form, so no conjugate is taken and the zeros print without
    // a sign.
    EXPECT_EQ(document["poseTrail"][0].dump(),
              R"({"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
              R"("position":{"x":0.0,"y":0.0,"z":0.0},"time":10.0})");
    // The third pose has time 10 - 2 = 8, so the order of the trail is kept.
    EXPECT_EQ(document["poseTrail"][2]["time"], 8.0);
    // The next output replaces the trail; an empty trail gives [].
    EXPECT_EQ(json::parse(extras->update(sampleOutput(), sampleDistance(), {}))["poseTrail"],
              json::array());
}

TEST(OutputJsonExtras, CarriedIntoTheOutputJson) {
    const auto extras = api::createOutputJsonExtras(false);
    api::InternalAPI::Output output;
    output.status = tavirel::TrackingStatus::INIT;
    output.pose.orientation.w = 1;
    output.extrasJson = extras->update(sampleOutput(), sampleDistance(), {});
    const json document = json::parse(api::outputToJson(output));
    // 7 core members and 12 extras. They share one flat object, so positionCovariance is found at
    // the top level next to status.
    EXPECT_EQ(document.size(), 19u);
    EXPECT_EQ(document["positionCovariance"][1][2], 6.0);
    EXPECT_EQ(document["status"], "INIT");
}

}  // namespace
