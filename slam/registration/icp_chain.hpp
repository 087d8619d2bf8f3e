#ifndef TAVIREL_SLAM_REGISTRATION_ICP_CHAIN_HPP
#define TAVIREL_SLAM_REGISTRATION_ICP_CHAIN_HPP

// Iterative closest point as a configurable chain of elements: the filters of
// each cloud, one matcher, the outlier filters (their weights multiply), one
// error minimiser, the transformation checkers and one transformation. Its
// owner fills the slots (elements made by name through elements.hpp) and may
// swap the error minimiser between runs; `run` then aligns a reading cloud
// with a reference cloud.
//
// Owned by one component and used by one thread at a time. After a run the
// matcher holds the search structure of the (filtered) reference, so the owner
// can query it again without building a second one.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/registration/elements.hpp"

namespace registration {

struct IcpChain {
    std::vector<std::unique_ptr<DataPointsFilter>> readingFilters;
    std::vector<std::unique_ptr<DataPointsFilter>> referenceFilters;
    std::unique_ptr<Matcher> matcher;
    std::vector<std::unique_ptr<OutlierFilter>> outlierFilters;
    // Shared so that an owner can keep several and choose one per run.
    std::shared_ptr<ErrorMinimizer> errorMinimizer;
    std::vector<std::unique_ptr<TransformationChecker>> checkers;
    std::unique_ptr<Transformation> transformation;
    std::unique_ptr<Inspector> inspector;

    // A chain with the rigid transformation and the null inspector, nothing else.
    IcpChain();

    // The transform T that moves `reading` onto `reference` (T · reading ≈
    // reference), starting from `initial`. ConvergenceError when a checker
    // aborts or no pair survives, TransformationError when an estimate is not
    // rigid, InvalidElement when the matcher or minimiser slot is empty; the
    // elements' own errors pass through. Without checkers it makes one iteration.
    Eigen::Matrix4f run(const Cloud& reading, const Cloud& reference,
                        const Eigen::Matrix4f& initial = Eigen::Matrix4f::Identity());

    // The product of every outlier filter's weights (unmatched pairs 0).
    void weigh(const Cloud& reading, const Cloud& reference, const Matches& matches,
               Eigen::VectorXf& weights) const;

    // Iterations of the last run.
    int iterations = 0;

private:
    mutable Eigen::VectorXf filterWeights;
    Matches matches;
};

}  // namespace registration

#endif
