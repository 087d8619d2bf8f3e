/*
 * Checks how a magnetometer reading becomes a calibrated field, a declination and a filter update.
 * Each test fills in the parameters first and then creates the state from them, since a
 * calibration matrix that cannot be inverted is already refused at creation. Calibration is judged
 * by the output arguments and the captured stderr text. The filter update is judged by running a
 * second filter beside the first, with the variance worked out by hand.
 */
#include "odometry/pipeline/magnetometer_state.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Dense>

#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::MagnetometerSample;
using odometry::MagnetometerState;

// Compared with the whole captured stderr, so a second copy of the warning or any other output
// also fails the test.
const char* const kZeroDeclinationWarning =
    "Tavirel WARN: Assuming zero declination with magnetometer sample(s). For better accuracy, "
    "use addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.\n";

MagnetometerSample sample(double time, const Eigen::Vector3d& field,
                          const Eigen::Vector3d& world = Eigen::Vector3d::Zero()) {
    MagnetometerSample s;
    s.time = time;
    s.field = field;
    s.worldField = world;
    return s;
}

// A zero worldField means that no field is known, and the parameter, in degrees, is used instead.
// A nonzero field wins over the parameter: pointing north it gives 0 although the parameter is 5,
// and the warning follows from that resulting 0.
struct DeclinationCase {
    const char* name;
    Eigen::Vector3d worldField;
    double parameter;
    double declination;
    bool warns;
};

TEST(MagnetometerState, DeclinationFromTheWorldFieldOrTheParameter) {
    // Declination is the angle from y towards x in the horizontal plane, in degrees: (1, 1, 0)
    // gives 45, and (sin 0.2, cos 0.2) gives 0.2 rad, about 11.46. The z part has no influence.
    const std::vector<DeclinationCase> cases = {
        {"world field pointing north", Eigen::Vector3d(0, 20, -40), 5.0, 0.0, true},
        {"world field (1, 1, 0)", Eigen::Vector3d(1, 1, 0), 0.0, 45.0, false},
        {"world field east of north", Eigen::Vector3d(std::sin(0.2), std::cos(0.2), -1), 0.0,
         0.2 * 180 / M_PI, false},
        {"no world field, parameter 5", Eigen::Vector3d::Zero(), 5.0, 5.0, false},
        {"no world field, no parameter", Eigen::Vector3d::Zero(), 0.0, 0.0, true},
    };
    for (const DeclinationCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.odometry.magneticDeclinationDegrees = c.parameter;
        odometry::CameraTrail trail(p);
        auto state = MagnetometerState::create(p);
        Eigen::Vector3d field;
        // Starts at -1, like the index below, because no case expects that value: an output left
        // unwritten is noticed.
        double declination = -1;
        int index = -1;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i)
            state->calibrate(field, declination, index,
                             sample(0.1 * i, Eigen::Vector3d(1, 2, 3), c.worldField), trail);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NEAR(declination, c.declination, 1e-9);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(field, Eigen::Vector3d(1, 2, 3));  // identity calibration
        // At most once per state.
        EXPECT_EQ(err, c.warns ? kZeroDeclinationWarning : "");
    }
}

TEST(MagnetometerState, ReadingsAreCorrectedByTheInverseCalibration) {
    odometry::Parameters p;
    p.imuToMagnetometer << 1.1, 0.05, -0.02, 0.03, 0.9, 0.01, -0.04, 0.02, 1.05;
    odometry::CameraTrail trail(p);
    auto state = MagnetometerState::create(p);
    Eigen::Vector3d field;
    double declination = 0;
    int index = 0;
    const Eigen::Vector3d truth(12, -5, -40);
    testing::internal::CaptureStderr();
    // The reading is the true field multiplied by the matrix, so applying the inverse has to bring
    // back (12, -5, -40).
    state->calibrate(field, declination, index, sample(1, p.imuToMagnetometer * truth), trail);
    testing::internal::GetCapturedStderr();
    EXPECT_LT((field - truth).norm(), 1e-12);
}

TEST(MagnetometerState, SingularCalibrationIsRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::Matrix3d rank2;
    rank2 << 1, 2, 3, 2, 4, 6, 0, 1, 1;
    // The last matrix has a determinant of 1e6 * 1e6 * 1e-13 = 0.1, yet its smallest scale is
    // 1e-19 of its largest, so a check of the determinant alone would accept it. In rank2 the
    // second row is twice the first.
    const std::vector<std::pair<const char*, Eigen::Matrix3d>> cases = {
        {"zero", Eigen::Matrix3d::Zero()},
        {"rank 2", rank2},
        {"not a number", Eigen::Vector3d(1, nan, 1).asDiagonal()},
        {"tiny against its scale", Eigen::Vector3d(1e6, 1e6, 1e-13).asDiagonal()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        odometry::Parameters p;
        p.imuToMagnetometer = c.second;
        try {
            MagnetometerState::create(p);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "Tavirel error: The magnetometer calibration matrix (imuToMagnetometer) "
                         "cannot be inverted.");
        }
    }
    // The counterpart: the determinant is only 1e-9, but the three axes share one scale, so
    // smallness by itself must not be refused.
    odometry::Parameters scaled;
    scaled.imuToMagnetometer = Eigen::Matrix3d::Identity() * 1e-3;  // small but invertible
    EXPECT_NO_THROW(MagnetometerState::create(scaled));
}

struct RateCase {
    const char* name;
    std::vector<double> times;
    // Variance factor of each update against the parameter.
    std::vector<double> factors;
};

// The state's updates leave the filter exactly where updates of the
// expected variances do.
TEST(MagnetometerState, VarianceScalesWithTheSampleRate) {
    // The factor is 1 / dt while dt lies between 0 and 1 s: 0.02 s gives 50 and 0.5 s gives 2. It
    // is 1 for the first sample, which has no predecessor, for steps of a second or more and for
    // steps that do not advance.
    const std::vector<RateCase> cases = {
        {"50 Hz", {1.0, 1.02, 1.04}, {1.0, 1 / 0.02, 1 / 0.02}},
        {"gap of a second or more", {1.0, 2.0, 3.5}, {1.0, 1.0, 1.0}},
        {"time not later", {1.0, 1.0, 0.9}, {1.0, 1.0, 1.0}},
        {"half-second steps", {1.0, 1.5}, {1.0, 2.0}},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.odometry.magneticDeclinationDegrees = 3.0;
        odometry::CameraTrail trail(p);
        auto viaState = odometry::EKF::create(p);
        auto direct = odometry::EKF::create(p);
        const Eigen::Vector4d q(std::cos(0.3), 0, 0, std::sin(0.3));
        for (auto* ekf : {viaState.get(), direct.get()})
            ekf->initializeAtRest(Eigen::Vector3d::Zero(), q, true);
        auto state = MagnetometerState::create(p);
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            const Eigen::Vector3d m(0.3, 0.9, -0.5);
            state->update(sample(c.times[i], m), *viaState, trail);
            direct->updateMagnetometer(m, 3.0, p.odometry.magnetometerVariance * c.factors[i], -1,
                                       nullptr);
            ASSERT_EQ(viaState->getState(), direct->getState()) << i;
            ASSERT_EQ(viaState->getCovariance(), direct->getCovariance()) << i;
        }
    }
}

}  // namespace
