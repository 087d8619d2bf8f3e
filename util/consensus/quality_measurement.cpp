/*
 * Scores a model's residuals in two ways behind one interface, the factory called deciding which.
 * The shared base holds the threshold and lists the inliers, and its cost() makes one pass of the
 * derived accumulate() over all residuals. Both measures apply the same strict threshold test, so
 * their counts agree with that list.
 */
#include "util/consensus/quality_measurement.hpp"

namespace util {
namespace consensus {

QualityMeasurement::~QualityMeasurement() = default;

namespace {

class ThresholdMeasurement : public QualityMeasurement {
public:
    explicit ThresholdMeasurement(double threshold) : threshold(threshold) {}

    double cost(const std::vector<double>& residuals, int& inlierCount) const override {
        // accumulate() only adds to the count, so it has to start from zero here.
        inlierCount = 0;
        return accumulate(residuals.data(), residuals.size(), 0.0, inlierCount);
    }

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

    double accumulate(const double* residuals, std::size_t count, double cost,
                      int& inlierCount) const override {
        int outliers = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // A residual equal to the threshold, or NaN, fails this test and counts as an outlier.
            if (residuals[i] < threshold)
                ++inlierCount;
            else
                ++outliers;
        }
        return cost + outliers;
    }
};

class MleQualityMeasurementImpl : public ThresholdMeasurement {
public:
    using ThresholdMeasurement::ThresholdMeasurement;

    double accumulate(const double* residuals, std::size_t count, double cost,
                      int& inlierCount) const override {
        for (std::size_t i = 0; i < count; ++i) {
            // Written so that a NaN error costs θ, as an outlier does.
            if (residuals[i] < threshold) {
                ++inlierCount;
                // Added straight to the running cost, not to a subtotal, so that consecutive runs
                // round exactly as a single pass does. With threshold 1, residuals 0.25 and 3 cost
                // 0.25 + 1 = 1.25.
                cost += residuals[i];
            } else {
                cost += threshold;
            }
        }
        return cost;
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
