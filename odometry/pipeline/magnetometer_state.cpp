/*
 * Corrects magnetometer readings with an inverse matrix computed once at construction and passes
 * them to the filter with a declination, a variance and a trail index. The update method sets the
 * variance from the time since the previous sample, then relies on calibrate for the rest, so
 * samples should come in time order for the interval to be used.
 */
#include "odometry/pipeline/magnetometer_state.hpp"

#include <cmath>

#include <Eigen/Dense>

#include "odometry/camera_trail.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

// Samples further apart than this are not taken as a rate.
constexpr double kRateWindow = 1.0;
// A determinant this small against the matrix's scale leaves the inverse to
// rounding.
constexpr double kSingularRatio = 1e-12;

// The determinant of a 3x3 matrix grows with the cube of its entries, so it is compared with the
// cube of the largest one and the test does not depend on units. A matrix of 1e-5 on the diagonal
// has determinant 1e-15 against a limit of 1e-27 and passes. The negated comparison also refuses a
// zero matrix, where both sides are 0.
Eigen::Matrix3d checkedInverse(const Eigen::Matrix3d& m) {
    const double scale = m.cwiseAbs().maxCoeff();
    const double det = m.determinant();
    if (!m.allFinite() || !std::isfinite(det) ||
        !(std::abs(det) > kSingularRatio * scale * scale * scale))
        util::throwError(
            "The magnetometer calibration matrix (imuToMagnetometer) cannot be inverted.");
    // The adjugate over the determinant.
    Eigen::Matrix3d adjugate;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Taking the indices cyclically gives the cofactor signs without a separate factor,
            // and deriving rows from c and columns from r gives the transpose that the adjugate
            // needs.
            const int r0 = (c + 1) % 3, r1 = (c + 2) % 3;
            const int c0 = (r + 1) % 3, c1 = (r + 2) % 3;
            adjugate(r, c) = m(r0, c0) * m(r1, c1) - m(r0, c1) * m(r1, c0);
        }
    }
    return adjugate / det;
}

class MagnetometerStateImplementation : public MagnetometerState {
public:
    explicit MagnetometerStateImplementation(const Parameters& parameters)
        : parameters(parameters), inverse(checkedInverse(parameters.imuToMagnetometer)) {}

    void calibrate(Eigen::Vector3d& field, double& declinationDegrees, int& trailIndex,
                   const MagnetometerSample& sample, const CameraTrail& trail) override {
        trailIndex = trail.findClosestFrame(sample.time);
        double declination = parameters.odometry.magneticDeclinationDegrees;
        const Eigen::Vector3d& w = sample.worldField;
        // An all-zero world field means none was given. Otherwise the angle is measured from the y
        // axis towards the x axis: a field of (1, 10) gives about 90 - 84.3 = 5.7 degrees.
        if (!(w.x() == 0 && w.y() == 0 && w.z() == 0))
            declination = 90.0 - std::atan2(w.y(), w.x()) * 180.0 / M_PI;
        if (declination == 0 && !warned) {
            util::warn(
                "Assuming zero declination with magnetometer sample(s). For better accuracy, use "
                "addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.");
            warned = true;
        }
        declinationDegrees = declination;
        field = inverse * sample.field;
    }

    void update(const MagnetometerSample& sample, EKF& ekf, const CameraTrail& trail) override {
        double variance = parameters.odometry.magnetometerVariance;
        const double t = sample.time;
        // Dividing by an interval under a second raises the variance: at 0.01 s a base of 0.04
        // becomes 4. Dense samples thus weigh less each, and their total weight per second stays
        // about the same. The first sample, a repeated or earlier time and a gap of a second or
        // more use the base value.
        if (hasPrevious && t > previousTime && t < previousTime + kRateWindow)
            variance /= t - previousTime;
        previousTime = t;
        hasPrevious = true;
        Eigen::Vector3d field;
        double declination = 0;
        int k = 0;
        calibrate(field, declination, k, sample, trail);
        double diagnostics[3] = {0, 0, 0};
        // The filter gets the trail index less one, so a nearest frame of 0 is passed as -1.
        ekf.updateMagnetometer(field, declination, variance, k - 1, diagnostics);
        if (debugAPI)
            debugAPI->reportMagnetometer(t,
                                         Eigen::Vector3f(static_cast<float>(diagnostics[0]),
                                                         static_cast<float>(diagnostics[1]),
                                                         static_cast<float>(diagnostics[2])),
                                         sample.worldField.cast<float>());
    }

    bool getStatusFlag() const override { return false; }
    void setDebugAPI(DebugAPI* hook) override { debugAPI = hook; }

private:
    const Parameters& parameters;
    // Computed once, so a later change of the calibration matrix has no effect, whereas the
    // declination and variance parameters are read again for each sample.
    const Eigen::Matrix3d inverse;
    bool hasPrevious = false;
    double previousTime = 0;
    bool warned = false;
    DebugAPI* debugAPI = nullptr;
};

}  // namespace

std::unique_ptr<MagnetometerState> MagnetometerState::create(const Parameters& parameters) {
    return std::make_unique<MagnetometerStateImplementation>(parameters);
}

}  // namespace odometry
