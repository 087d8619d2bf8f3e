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

}  // namespace odometry
