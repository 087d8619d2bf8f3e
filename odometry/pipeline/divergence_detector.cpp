#include "odometry/pipeline/divergence_detector.hpp"

#include <algorithm>

#include "parameters/parameters.hpp"

namespace odometry {

namespace {

// Bias magnitudes no working MEMS sensor reaches (its turn-on spread is a few
// 1e-2 m/s² and 1e-3 rad/s; a filter on its way off drives the vertical
// accelerometer bias towards gravity within seconds). A sensor configured with
// a wide turn-on spread gets that many of its standard deviations instead.
constexpr double kMaxAccelerometerBias = 1.0;  // m/s²
constexpr double kMaxGyroscopeBias = 0.15;     // rad/s
constexpr double kBiasSpreads = 10.0;

class DivergenceDetectorImpl : public DivergenceDetector {
public:
    explicit DivergenceDetectorImpl(const ParametersOdometry& o)
        : maxAccelerometerBias(
              std::max(kMaxAccelerometerBias, kBiasSpreads * o.initialAccelerometerBiasStd)),
          maxGyroscopeBias(std::max(kMaxGyroscopeBias, kBiasSpreads * o.initialGyroscopeBiasStd)) {}

    const char* check(const DivergenceEvidence& e) override {
        if (e.accelerometerBias.cwiseAbs().maxCoeff() > maxAccelerometerBias)
            return "accelerometer bias beyond physical bounds";
        if (e.gyroscopeBias.cwiseAbs().maxCoeff() > maxGyroscopeBias)
            return "gyroscope bias beyond physical bounds";
        return nullptr;
    }

private:
    const double maxAccelerometerBias;
    const double maxGyroscopeBias;
};

}  // namespace

std::unique_ptr<DivergenceDetector> DivergenceDetector::create(
    const ParametersOdometry& parameters) {
    return std::make_unique<DivergenceDetectorImpl>(parameters);
}

}  // namespace odometry
