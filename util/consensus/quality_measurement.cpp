#include "util/consensus/quality_measurement.hpp"

namespace util {
namespace consensus {

QualityMeasurement::~QualityMeasurement() = default;

namespace {

class ThresholdMeasurement : public QualityMeasurement {
public:
    explicit ThresholdMeasurement(double threshold) : threshold(threshold) {}

    void inliers(const std::vector<double>& residuals, std::vector<int>& out) const override {
        out.clear();
        for (std::size_t i = 0; i < residuals.size(); ++i) {
            if (residuals[i] < threshold)
                out.push_back(static_cast<int>(i));
        }
    }

protected:
    double threshold;
};

class InlierSupportImpl : public ThresholdMeasurement {
public:
    using ThresholdMeasurement::ThresholdMeasurement;

    double cost(const std::vector<double>& residuals, int& inlierCount) const override {
        inlierCount = 0;
        for (double r : residuals) {
            if (r < threshold)
                ++inlierCount;
        }
        return static_cast<double>(residuals.size() - static_cast<std::size_t>(inlierCount));
    }
};

class MleQualityMeasurementImpl : public ThresholdMeasurement {
public:
    using ThresholdMeasurement::ThresholdMeasurement;

    double cost(const std::vector<double>& residuals, int& inlierCount) const override {
        inlierCount = 0;
        double sum = 0.0;
        for (double r : residuals) {
            // Written so that a NaN error costs θ, as an outlier does.
            if (r < threshold) {
                ++inlierCount;
                sum += r;
            } else {
                sum += threshold;
            }
        }
        return sum;
    }
};

}  // namespace

std::unique_ptr<QualityMeasurement> createInlierSupport(double threshold) {
    return std::make_unique<InlierSupportImpl>(threshold);
}

std::unique_ptr<QualityMeasurement> createMleQualityMeasurement(double threshold) {
    return std::make_unique<MleQualityMeasurementImpl>(threshold);
}

}  // namespace consensus
}  // namespace util
