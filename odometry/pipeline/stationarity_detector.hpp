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

// Tells whether the IMU still reads what it read while the device rested:
// the mean gyroscope and accelerometer readings of the samples since the
// last frame against their means over the rest so far, each axis against the
// spread the rest samples themselves show. A device that starts to move
// changes the specific force it measures (or turns) long before its bearings
// have moved far enough for the tracker to call the view changed; a filter
// whose own velocity is held at zero by the zero-velocity updates cannot see
// that start. Once a frame disagrees, the rest is over until the tracker
// reports a changed view, or the IMU has read steadily again for a while.
//
// Owned by the filter session, fed once per IMU sample; no allocation.
class ImuRestCheck {
public:
    void push(const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer);
    // Once per frame. `restReported`: the tracker calls the device stationary.
    // True when the frame's samples agree with the rest so far (or when too
    // few samples are known to tell); the frame's samples then join the rest.
    bool frameAgreesWithRest(bool restReported);

private:
    struct Moments {
        double weight = 0;
        Eigen::Matrix<double, 6, 1> sum = Eigen::Matrix<double, 6, 1>::Zero();
        Eigen::Matrix<double, 6, 1> squares = Eigen::Matrix<double, 6, 1>::Zero();
        void add(const Moments& other);
        void clear() { *this = Moments(); }
    };
    bool agrees() const;

    Moments rest;
    Moments frame;
    // A start was seen: no rest until the view changes or the IMU has read
    // steadily again for `kRearmSamples` samples.
    bool moved = false;
};

}  // namespace odometry

#endif
