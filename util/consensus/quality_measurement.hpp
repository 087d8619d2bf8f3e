#ifndef TAVIREL_UTIL_CONSENSUS_QUALITY_MEASUREMENT_HPP
#define TAVIREL_UTIL_CONSENSUS_QUALITY_MEASUREMENT_HPP

// How a consensus run scores a model from the errors of all data (lower is
// better). Both measures count a datum as an inlier when its error is below
// the threshold θ:
//   inlier support  the number of data whose error is not below θ;
//   MLE             Σ min(error, θ), which also prefers tighter inliers.
// Both costs are sums over the data in order, so they never decrease as data
// are added: a run can stop scoring a model once its cost reaches the best.

#include <cstddef>
#include <memory>
#include <vector>

namespace util {
namespace consensus {

class QualityMeasurement {
public:
    virtual ~QualityMeasurement();
    // The cost of a model, and in `inlierCount` its number of inliers.
    virtual double cost(const std::vector<double>& residuals, int& inlierCount) const = 0;
    // The cost after `count` more errors, from the cost `cost` of the data
    // before them (0 for none); their inliers are added to `inlierCount`.
    // Scoring all data at once or in consecutive runs gives the same cost.
    virtual double accumulate(const double* residuals, std::size_t count, double cost,
                              int& inlierCount) const = 0;
    // Indices of the inliers, ascending.
    virtual void inliers(const std::vector<double>& residuals, std::vector<int>& out) const = 0;
};

std::unique_ptr<QualityMeasurement> createInlierSupport(double threshold);
std::unique_ptr<QualityMeasurement> createMleQualityMeasurement(double threshold);

}  // namespace consensus
}  // namespace util

#endif
