#ifndef TAVIREL_RIGCAL_CORNER_OBSERVATIONS_HPP
#define TAVIREL_RIGCAL_CORNER_OBSERVATIONS_HPP

// The target corners found in one image: pixel positions with the corner id
// of each and the radius the detection used around it (parallel lists).

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace rigcal {

struct CornerObservations {
    std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> corners;
    std::vector<int> corner_ids;
    std::vector<double> radii;
};

}  // namespace rigcal

#endif
