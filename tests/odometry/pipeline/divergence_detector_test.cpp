/*
 * Table-driven test of which bias estimates the divergence detector reports as implausible. Each
 * row sets the initial bias spreads, gives a newly created detector one accelerometer and one
 * gyroscope bias, and compares the start of the returned reason, where null means that nothing was
 * detected.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/pipeline/divergence_detector.hpp"
#include "parameters/parameters.hpp"

namespace {

struct DetectorCase {
    const char* name;
    double initialAccelerometerBiasStd;
    double initialGyroscopeBiasStd;
    Eigen::Vector3d accelerometerBias;
    Eigen::Vector3d gyroscopeBias;
    // Start of the reason the detector gives; empty: none.
    std::string reason;
};

TEST(DivergenceDetector, FiresOnBiasesNoSensorHas) {
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    // The tolerated bias depends on the configured spread: an accelerometer bias of 1.1 fires at
    // spread 1e-4, while at 0.3 a bias of 2.5 passes and 3.5 fires.
    const std::vector<DetectorCase> cases = {
        {"consumer turn-on biases", 1e-4, 1e-4, {0.08, -0.05, 0.3}, {0.003, -0.004, 0.002}, ""},
        {"vertical accelerometer bias towards gravity",
         1e-4,
         1e-4,
         {0.1, 0, -1.2},
         zero,
         "accelerometer bias"},
        {"horizontal accelerometer bias", 1e-4, 1e-4, {1.1, 0, 0}, zero, "accelerometer bias"},
        {"gyroscope bias", 1e-4, 1e-4, zero, {0, -0.2, 0}, "gyroscope bias"},
        // A sensor configured with a wide turn-on spread may have such biases.
        {"wide configured spreads", 0.3, 0.03, {0, 0, 2.5}, {0.25, 0, 0}, ""},
        {"beyond the wide spreads", 0.3, 0.03, {0, 0, 3.5}, zero, "accelerometer bias"},
        {"beyond the wide gyroscope spread", 0.3, 0.03, zero, {0, 0, -0.35}, "gyroscope bias"},
    };
    for (const DetectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::ParametersOdometry parameters;
        parameters.initialAccelerometerBiasStd = c.initialAccelerometerBiasStd;
        parameters.initialGyroscopeBiasStd = c.initialGyroscopeBiasStd;
        auto detector = odometry::DivergenceDetector::create(parameters);
        odometry::DivergenceEvidence e;
        e.accelerometerBias = c.accelerometerBias;
        e.gyroscopeBias = c.gyroscopeBias;
        const char* reason = detector->check(e);
        if (c.reason.empty()) {
            EXPECT_EQ(reason, nullptr) << reason;
        } else {
            // Has to abort on null, because the next line builds a std::string from the pointer.
            ASSERT_NE(reason, nullptr);
            // With start position 0, rfind can match only at the beginning, so this is a prefix
            // test.
            EXPECT_EQ(std::string(reason).rfind(c.reason, 0), 0u) << reason;
        }
    }
}

}  // namespace
