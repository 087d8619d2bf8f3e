#include "odometry/pipeline/stationarity_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "parameters/parameters.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace odometry {

WindowStatistic::WindowStatistic(int length)
    : length(length),
      x(static_cast<std::size_t>(std::max(length, 0))),
      y(static_cast<std::size_t>(std::max(length, 0))) {
    util::check(length >= 3, util::kCheckStationarityWindow);
}

void WindowStatistic::push(double value) {
    if (writeIndex < 0) {
        previous = value;
        writeIndex = 0;
        return;
    }
    count = std::min(count + 1, length);
    x[static_cast<std::size_t>(writeIndex)] = previous;
    y[static_cast<std::size_t>(writeIndex)] = value - previous;
    writeIndex = (writeIndex + 1) % length;
    previous = value;
    if (count == length)
        fit();
}

void WindowStatistic::fit() {
    const double n = static_cast<double>(length);
    double meanX = 0, meanY = 0;
    for (int i = 0; i < length; ++i) {
        meanX += x[static_cast<std::size_t>(i)];
        meanY += y[static_cast<std::size_t>(i)];
    }
    meanX /= n;
    meanY /= n;
    double sxx = 0, sxy = 0;
    for (int i = 0; i < length; ++i) {
        const double dx = x[static_cast<std::size_t>(i)] - meanX;
        sxx += dx * dx;
        sxy += dx * (y[static_cast<std::size_t>(i)] - meanY);
    }
    constant = !(sxx > 0);
    if (constant) {
        slope = 0;
        slopeError = 0;
        spread = 0;
        return;
    }
    slope = sxy / sxx;
    const double intercept = meanY - slope * meanX;
    double residuals = 0;
    for (int i = 0; i < length; ++i) {
        const double r =
            y[static_cast<std::size_t>(i)] - (slope * x[static_cast<std::size_t>(i)] + intercept);
        residuals += r * r;
    }
    slopeError = std::sqrt(residuals / (n - 2) / sxx);
    spread = std::sqrt(sxx / (n - 1));
}

double WindowStatistic::tValue() const {
    if (!isFull())
        return 0;
    if (constant)
        return -std::numeric_limits<double>::infinity();
    return slope / slopeError;
}

double WindowStatistic::deviation() const {
    return isFull() ? spread : 0;
}

StationarityDetector::StationarityDetector(const ParametersOdometry& parameters)
    : parameters(parameters),
      axes{WindowStatistic(static_cast<int>(parameters.stationarityWindowLength)),
           WindowStatistic(static_cast<int>(parameters.stationarityWindowLength)),
           WindowStatistic(static_cast<int>(parameters.stationarityWindowLength))} {}

void StationarityDetector::push(const Eigen::Vector3d& value) {
    for (int i = 0; i < 3; ++i)
        axes[i].push(value(i));
}

bool StationarityDetector::isStationary() const {
    for (const WindowStatistic& axis : axes) {
        if (!axis.isFull() || !(axis.tValue() < parameters.stationarityTThreshold) ||
            !(axis.deviation() < parameters.stationarityDeviationThreshold))
            return false;
    }
    return true;
}

namespace {

// Samples of rest before a frame is tested against them (0.1 s at 200 Hz).
constexpr double kMinRestSamples = 20;
// The rest's moments are kept over about this many samples (10 s at 200 Hz),
// so that a slowly walking bias does not read as motion after long rests.
constexpr double kMaxRestSamples = 2000;
// Steady samples after a start before rest may be assumed again (1 s at
// 200 Hz).
constexpr double kRearmSamples = 200;
// A frame's mean this many of its standard errors away from the rest's mean,
// on any axis, is motion: far outside what noise does over the thousands of
// frames of a session.
constexpr double kMotionDeviations = 6.0;
// Spreads below which an axis's noise is not believed (an IMU that reports
// quantised or noise-free values): 1e-3 m/s² and 1e-4 rad/s.
constexpr double kMinAccelerometerStd = 1e-3;
constexpr double kMinGyroscopeStd = 1e-4;

}  // namespace

void ImuRestCheck::Moments::add(const Moments& other) {
    weight += other.weight;
    sum += other.sum;
    squares += other.squares;
}

void ImuRestCheck::push(const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer) {
    Eigen::Matrix<double, 6, 1> v;
    v << gyroscope, accelerometer;
    if (!v.allFinite())
        return;
    frame.weight += 1;
    frame.sum += v;
    frame.squares += v.cwiseProduct(v);
}

bool ImuRestCheck::agrees() const {
    if (rest.weight < kMinRestSamples || frame.weight < 1)
        return true;
    for (int k = 0; k < 6; ++k) {
        const double mean = rest.sum(k) / rest.weight;
        const double variance =
            std::max(0.0, (rest.squares(k) - rest.weight * mean * mean) / (rest.weight - 1));
        const double floor = k < 3 ? kMinGyroscopeStd : kMinAccelerometerStd;
        const double spread = std::max(variance, floor * floor);
        const double difference = frame.sum(k) / frame.weight - mean;
        const double standardError2 = spread * (1 / frame.weight + 1 / rest.weight);
        if (difference * difference > kMotionDeviations * kMotionDeviations * standardError2)
            return false;
    }
    return true;
}

bool ImuRestCheck::frameAgreesWithRest(bool restReported) {
    bool result = false;
    if (!restReported) {
        rest.clear();
        moved = false;
    } else if (!agrees()) {
        // The start of a motion: the rest so far no longer describes the
        // device; what it reads from now on is the new reference.
        rest.clear();
        rest.add(frame);
        moved = true;
    } else {
        rest.add(frame);
        if (moved && rest.weight >= kRearmSamples)
            moved = false;
        result = !moved;
    }
    frame.clear();
    if (rest.weight > kMaxRestSamples) {
        const double keep = kMaxRestSamples / rest.weight;
        rest.weight *= keep;
        rest.sum *= keep;
        rest.squares *= keep;
    }
    return result;
}

}  // namespace odometry
