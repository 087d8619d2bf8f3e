#ifndef TAVIREL_ODOMETRY_FILTER_CHI_SQUARE_QUANTILE_HPP
#define TAVIREL_ODOMETRY_FILTER_CHI_SQUARE_QUANTILE_HPP

// The 0.95 quantile of the chi-square distribution for any number of degrees
// of freedom, for the filter's gates: the shared table up to 200, computed
// beyond it so that a gate never reads past the table.

#include <cstdint>

namespace odometry {

// 0 for 0 (or fewer) degrees of freedom.
double chiSquareQuantile95(std::int64_t degreesOfFreedom);

// The quantile computed from the incomplete gamma function, without the table
// (exposed so that it can be checked against the table).
double computeChiSquareQuantile95(std::int64_t degreesOfFreedom);

}  // namespace odometry

#endif
