/*
 * Feeds scripted sequences of altitude samples and reference altitudes to an AltitudeEstimator and
 * checks the estimate left at the end. A reference close enough in time to the latest sample fixes
 * an offset, reference minus sample, which is then added to later samples. The result depends on
 * the order of calls, so the table lists its inputs in call order; a second test covers the
 * configured variance.
 */
#include "odometry/pipeline/altitude_estimator.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"

namespace {

struct Input {
    bool reference;  // else an altitude sample
    double time;
    float altitude;
};

struct PairingCase {
    const char* name;
    // Fed in list order, which need not be time order: one case adds a reference for 6.0 after the
    // sample at 6.5.
    std::vector<Input> inputs;
    bool valid;
    float altitude;  // of the estimate
};

TEST(AltitudeEstimator, PairsReferencesWithinASecondOfTheLastSample) {
    const std::vector<PairingCase> cases = {
        {"nothing yet", {}, false, 0},
        {"sample only", {{false, 5.0, 100.0f}}, false, 0},
        {"reference 0.8 s after the sample",
         {{false, 5.0, 100.0f}, {true, 5.8, 130.5f}},
         true,
         130.5f},
        {"reference exactly 1 s before the sample",
         {{true, 4.0, 50.0f}, {false, 5.0, 20.0f}},
         true,
         50.0f},
        {"reference 1.5 s before the sample stays pending",
         {{true, 5.0, 130.0f}, {false, 6.5, 100.0f}},
         false,
         0},
        {"a newer reference replaces the pending one and pairs at once",
         {{true, 5.0, 130.0f}, {false, 6.5, 100.0f}, {true, 6.0, 112.0f}},
         true,
         112.0f},
        {"two references without a sample: the second counts",
         {{true, 1.0, 10.0f}, {true, 1.2, 11.0f}, {false, 1.5, 1.0f}},
         true,
         11.0f},
        {"the offset carries to later samples",
         {{false, 1.0, 100.0f}, {true, 1.1, 130.0f}, {false, 9.0, 90.0f}},
         true,
         120.0f},
        {"each pairing replaces the offset",
         {{false, 1.0, 100.0f}, {true, 1.1, 130.0f}, {false, 2.0, 100.0f}, {true, 2.0, 110.0f}},
         true,
         110.0f},
        {"a paired reference is used up",
         {{false, 1.0, 100.0f}, {true, 1.1, 130.0f}, {false, 1.5, 100.0f}},
         true,
         130.0f},
    };
    odometry::Parameters p;
    for (const PairingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh estimator per case, since an offset or a pending reference would carry over into
        // the next one.
        auto estimator = odometry::AltitudeEstimator::create(p);
        for (const Input& in : c.inputs) {
            if (in.reference)
                estimator->addReference(in.altitude, in.time);
            else
                estimator->addAltitude(in.time, in.altitude);
        }
        const odometry::AltitudeEstimator::Estimate e = estimator->getEstimate();
        EXPECT_EQ(e.valid, c.valid);
        EXPECT_EQ(estimator->hasOffset(), c.valid);
        // With a sample of 100 and a reference of 130 the offset is 30, so a later sample of 90
        // gives 120. Without a pair the altitude stays 0.
        EXPECT_FLOAT_EQ(e.altitude, c.altitude);
        EXPECT_FLOAT_EQ(e.variance, c.valid ? 0.01f : 0.0f);
    }
}

TEST(AltitudeEstimator, VarianceComesFromTheParameters) {
    odometry::Parameters p;
    p.odometry.altitudeVariance = 0.25;
    auto estimator = odometry::AltitudeEstimator::create(p);
    estimator->addAltitude(1.0, 10.0f);
    estimator->addReference(12.0f, 1.0);
    EXPECT_FLOAT_EQ(estimator->getEstimate().variance, 0.25f);
}

}  // namespace
