#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/pipeline/stationarity_detector.hpp"
#include "odometry/pipeline/tracking_quality.hpp"
#include "parameters/parameters.hpp"
#include "tools/sim/random.hpp"

namespace {

using odometry::TrackingQualityEstimator;

constexpr int kInit = 0, kTracking = 2, kLost = 3;

struct Walk {
    odometry::Parameters parameters;
    std::unique_ptr<TrackingQualityEstimator> estimator =
        TrackingQualityEstimator::create(parameters);
    double time = 0;
    int calls = 0;

    void feed(float score) {
        time += 1.0 / 30;
        ++calls;
        estimator->update(score, time, 30.0);
    }
    std::string text() const { return estimator->statusText(); }
};

TEST(TrackingQualityEstimator, PromotesAfterTheLongWindowFills) {
    Walk w;
    EXPECT_EQ(w.estimator->getTrackingLabel(), kInit);
    EXPECT_EQ(w.text(), "INIT");
    for (int i = 0; i < 7; ++i)
        w.feed(1);
    EXPECT_EQ(w.estimator->getTrackingLabel(), kInit);
    w.feed(1);
    EXPECT_EQ(w.estimator->getTrackingLabel(), kTracking);
    EXPECT_TRUE(w.estimator->isTrackingGood());
    EXPECT_EQ(w.text(), "");
    EXPECT_FLOAT_EQ(w.estimator->getQuality(), 1.0f);
}

// After 40 good scores, zeros follow: the state walks good, DEGRADED, LOST
// at the counts where the short mean crosses its thresholds.
TEST(TrackingQualityEstimator, DegradesThenLosesTracking) {
    Walk w;
    for (int i = 0; i < 40; ++i)
        w.feed(1);
    struct Step {
        int zeros;  // zeros fed so far
        const char* text;
    };
    const std::vector<Step> steps = {{10, ""}, {11, "DEGRADED"}, {56, "DEGRADED"}, {57, "LOST"}};
    int zeros = 0;
    for (const Step& s : steps) {
        while (zeros < s.zeros) {
            w.feed(0);
            ++zeros;
        }
        SCOPED_TRACE(s.zeros);
        EXPECT_EQ(w.text(), s.text);
    }
    EXPECT_EQ(w.estimator->getTrackingLabel(), kLost);
    EXPECT_EQ(w.estimator->getQuality(), 0.0f);
}

TEST(TrackingQualityEstimator, RecoversFromLostOnlyWithAGoodShortWindow) {
    Walk w;
    for (int i = 0; i < 8; ++i)
        w.feed(1);
    for (int i = 0; i < 200; ++i)
        w.feed(0);
    ASSERT_EQ(w.text(), "LOST");
    for (int ones = 1; ones <= 48; ++ones) {
        w.feed(1);
        SCOPED_TRACE(ones);
        EXPECT_EQ(w.text(), ones < 48 ? "LOST" : "");
    }
}

TEST(TrackingQualityEstimator, MarkLostHoldsOffPromotion) {
    Walk w;
    for (int i = 0; i < 10; ++i)
        w.feed(1);
    w.time = 10.0;
    w.estimator->markLost(10.0);
    EXPECT_EQ(w.estimator->getTrackingLabel(), kLost);
    for (int i = 0; i < 14; ++i) {  // up to 10.47 s
        w.feed(1);
        EXPECT_EQ(w.text(), "LOST") << w.time;
    }
    w.feed(1);
    w.feed(1);
    EXPECT_EQ(w.text(), "");
}

TEST(StationarityDetector, NeedsFullWindowsAndRest) {
    odometry::Parameters p;
    odometry::StationarityDetector detector(p.odometry);
    sim::Random random(3);
    for (int i = 0; i < 51; ++i) {
        EXPECT_FALSE(detector.isStationary()) << i;
        detector.push(Eigen::Vector3d(0.01 * random.normal(), 0.01 * random.normal(),
                                      9.81 + 0.01 * random.normal()));
    }
    EXPECT_TRUE(detector.isStationary());
    // A drifting axis (the device accelerates) is not at rest.
    for (int i = 0; i < 50; ++i)
        detector.push(Eigen::Vector3d(0.02 * i, 0, 9.81));
    EXPECT_FALSE(detector.isStationary());
    // Noise too large for the deviation threshold.
    for (int i = 0; i < 60; ++i)
        detector.push(Eigen::Vector3d(0.5 * random.normal(), 0, 9.81));
    EXPECT_FALSE(detector.isStationary());
}

// A quantised accelerometer at rest can read exactly the same value on an
// axis for a whole window: that axis is at rest, not undefined.
TEST(StationarityDetector, ConstantAxisCountsAsStationary) {
    odometry::WindowStatistic window(50);
    for (int i = 0; i < 51; ++i)
        window.push(9.81);
    ASSERT_TRUE(window.isFull());
    EXPECT_LT(window.tValue(), -1e300);
    EXPECT_EQ(window.deviation(), 0.0);

    odometry::Parameters p;
    odometry::StationarityDetector detector(p.odometry);
    sim::Random random(4);
    for (int i = 0; i < 51; ++i)
        detector.push(Eigen::Vector3d(0.0, 0.01 * random.normal(), 9.81));
    EXPECT_TRUE(detector.isStationary());
}

// A 200 Hz IMU at 20 frames per second: ten samples per frame of a device
// at rest (EuRoC-grade noise per sample), with `acceleration` (m/s², along x)
// and `turn` (rad/s, about z) added.
struct RestFrames {
    odometry::ImuRestCheck check;
    sim::Random random{7};

    bool frame(bool restReported, double acceleration = 0.0, double turn = 0.0) {
        for (int i = 0; i < 10; ++i) {
            const Eigen::Vector3d gyroscope(0.003 + 2.4e-3 * random.normal(),
                                            -0.002 + 2.4e-3 * random.normal(),
                                            0.001 + turn + 2.4e-3 * random.normal());
            const Eigen::Vector3d accelerometer(0.05 + acceleration + 2.8e-2 * random.normal(),
                                                -0.03 + 2.8e-2 * random.normal(),
                                                9.81 + 2.8e-2 * random.normal());
            check.push(gyroscope, accelerometer);
        }
        return check.frameAgreesWithRest(restReported);
    }
};

// At rest every frame agrees with the rest before it, however long the rest
// lasts (ten minutes of frames, none refused).
TEST(ImuRestCheck, RestAgreesWithItself) {
    RestFrames imu;
    int refused = 0;
    for (int k = 0; k < 12000; ++k)
        refused += !imu.frame(true);
    EXPECT_EQ(refused, 0);
}

// The start of a slow walk (the acceleration ramping up at 1 m/s³, or a turn
// starting at 0.5 rad/s²) is told within a few frames, while the tracker
// still reports rest, and no frame is taken for rest again until the tracker
// reports a changed view and a new rest begins.
TEST(ImuRestCheck, TellsAStartBeforeTheTrackerDoes) {
    struct Case {
        const char* name;
        double jerk;                 // m/s³
        double angularAcceleration;  // rad/s²
    };
    for (const Case& c : {Case{"ramp of the acceleration", 1.0, 0.0}, Case{"turn", 0.0, 0.5}}) {
        SCOPED_TRACE(c.name);
        RestFrames imu;
        for (int k = 0; k < 40; ++k)
            ASSERT_TRUE(imu.frame(true));
        int told = -1;
        for (int k = 1; k <= 20; ++k) {
            const double t = 0.05 * k;
            if (!imu.frame(true, c.jerk * t, c.angularAcceleration * t) && told < 0)
                told = k;
        }
        ASSERT_GT(told, 0);
        // 0.1 m/s² of acceleration or 0.05 rad/s of rate at most.
        EXPECT_LE(told, 2);
        // Cruising on at a constant rate still reads like rest, but the
        // start was seen: no rest while the tracker keeps its verdict.
        for (int k = 0; k < 10; ++k)
            EXPECT_FALSE(imu.frame(true, 0.0, c.angularAcceleration));
        // The view changed, then the device rests again.
        EXPECT_FALSE(imu.frame(false));
        int accepted = 0;
        for (int k = 0; k < 20; ++k)
            accepted += imu.frame(true);
        EXPECT_EQ(accepted, 20);
    }
}

}  // namespace
