#ifndef TAVIREL_ODOMETRY_PIPELINE_STATIONARITY_DETECTOR_HPP
#define TAVIREL_ODOMETRY_PIPELINE_STATIONARITY_DETECTOR_HPP

// Tells from the accelerometer whether the device rests: per axis a sliding
// window regresses each sample's increment on the previous sample (the
// Dickey–Fuller regression). A strongly negative t-value of the slope means
// the signal keeps returning to its mean instead of drifting; with a small
// spread on every axis the device counts as stationary.
//
// Owned by the filter session, fed once per IMU sample on its processing
// thread; no allocation after construction.

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct ParametersOdometry;

class WindowStatistic {
public:
    // At least 3 samples (the residual variance divides by N − 2).
    explicit WindowStatistic(int length);

    void push(double value);
    bool isFull() const { return count == length; }
    // Slope over its standard error when full, else 0. A window whose values
    // are all equal has no spread to regress on and reads −∞: a perfectly
    // constant signal is at rest.
    double tValue() const;
    // Sample standard deviation of the previous values when full, else 0.
    double deviation() const;

private:
    void fit();

    int length;
    double previous = 0;
    int writeIndex = -1;
    std::vector<double> x;
    std::vector<double> y;
    int count = 0;
    double slope = 0;
    double slopeError = 0;
    double spread = 0;
    bool constant = false;
};

class StationarityDetector {
public:
    // The parameter group must outlive the detector.
    explicit StationarityDetector(const ParametersOdometry& parameters);

    void push(const Eigen::Vector3d& value);
    // Every window full, every t-value below the threshold and every deviation
    // below its threshold.
    bool isStationary() const;

private:
    const ParametersOdometry& parameters;
    WindowStatistic axes[3];
};

}  // namespace odometry

#endif
