#ifndef TAVIREL_TESTS_ODOMETRY_FILTER_EKF_TEST_SUPPORT_HPP
#define TAVIREL_TESTS_ODOMETRY_FILTER_EKF_TEST_SUPPORT_HPP

// Shared fixtures of the filter tests: parameter variants for the four
// inertial layouts, a random symmetric positive-definite covariance and a few
// comparison helpers.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Core>

#include "parameters/parameters.hpp"

namespace ekf_test {

struct InertialLayoutCase {
    const char* name;
    bool withTransform;  // BAT block
    bool withTimeShift;  // SFT block
    int inertialSize;
};

inline const std::vector<InertialLayoutCase>& inertialLayouts() {
    static const std::vector<InertialLayoutCase> cases = {
        {"plain", false, false, 16},
        {"time shift", false, true, 17},
        {"transform", true, false, 19},
        {"transform and time shift", true, true, 20},
    };
    return cases;
}

inline odometry::Parameters layoutParameters(const InertialLayoutCase& layout) {
    odometry::Parameters parameters;
    parameters.odometry.accelerometerTransformStd = layout.withTransform ? 0.01 : 0.0;
    parameters.odometry.estimateCameraTimeShift = layout.withTimeShift;
    return parameters;
}

// A symmetric positive-definite matrix with strong cross terms.
inline Eigen::MatrixXd randomCovariance(int n, unsigned seed, double scale = 1.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd a(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j)
            a(i, j) = normal(rng);
    }
    Eigen::MatrixXd p = a * a.transpose() / n + 0.1 * Eigen::MatrixXd::Identity(n, n);
    return scale * p;
}

inline Eigen::VectorXd randomVector(int n, unsigned seed, double scale = 1.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::VectorXd v(n);
    for (int i = 0; i < n; ++i)
        v(i) = scale * normal(rng);
    return v;
}

// Largest absolute entry of a - b relative to the largest absolute entry of b.
inline double relativeDifference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    const double reference = b.cwiseAbs().maxCoeff();
    return (a - b).cwiseAbs().maxCoeff() / (reference > 0.0 ? reference : 1.0);
}

}  // namespace ekf_test

#endif
