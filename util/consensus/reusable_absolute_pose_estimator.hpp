#ifndef TAVIREL_UTIL_CONSENSUS_REUSABLE_ABSOLUTE_POSE_ESTIMATOR_HPP
#define TAVIREL_UTIL_CONSENSUS_REUSABLE_ABSOLUTE_POSE_ESTIMATOR_HPP

// Camera pose from 2-D/3-D correspondences by sample consensus over the
// calibrated absolute-pose estimator, with the estimator and the consensus
// object built once and reused for every estimation. The RANSAC pipeline and
// pose finding each own one, made on first use, and call it on their own
// thread only.

#include <memory>
#include <vector>

#include "util/consensus/correspondences.hpp"
#include "util/consensus/parameters.hpp"

namespace util {
namespace consensus {

struct ReusableCalibratedAbsolutePoseEstimator {
    virtual ~ReusableCalibratedAbsolutePoseEstimator();

    // One consensus run (three-point samples). False, with `pose` untouched
    // and an empty inlier list, for fewer than three correspondences or when
    // no sample gives a pose.
    virtual bool estimate(const std::vector<FeatureCorrespondence2D3D>& correspondences,
                          CalibratedAbsolutePose& pose, SampleConsensusSummary& summary) = 0;

    // `parameters` is kept by reference and must outlive the estimator;
    // `ransacType` (kRansac, kProsac, kExhaustiveRansac) is fixed here. A
    // parameter set that cannot drive a run is an engine error.
    static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> create(
        const SampleConsensusParameters& parameters, int ransacType);
};

}  // namespace consensus
}  // namespace util

#endif
