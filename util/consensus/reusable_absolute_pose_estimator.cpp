/*
 * Hides a pose estimator and the consensus object that runs it behind an abstract interface, so
 * callers need neither type. The factory builds the pair once, and each estimate call goes to the
 * same consensus object, which reuses its sampler and scratch storage from run to run.
 */
#include "util/consensus/reusable_absolute_pose_estimator.hpp"

#include "util/consensus/pose_estimators.hpp"
#include "util/consensus/sample_consensus.hpp"

namespace util {
namespace consensus {

ReusableCalibratedAbsolutePoseEstimator::~ReusableCalibratedAbsolutePoseEstimator() = default;

namespace {

class ReusableCalibratedAbsolutePoseEstimatorImpl : public ReusableCalibratedAbsolutePoseEstimator {
public:
    ReusableCalibratedAbsolutePoseEstimatorImpl(const SampleConsensusParameters& parameters,
                                                int ransacType)
        : estimator(createCalibratedAbsolutePoseEstimator()),
          consensus(createRansacVariant(ransacType, parameters, *estimator)) {}

    bool estimate(const std::vector<FeatureCorrespondence2D3D>& correspondences,
                  CalibratedAbsolutePose& pose, SampleConsensusSummary& summary) override {
        return consensus->estimate(correspondences, pose, summary);
    }

private:
    // Declared before `consensus`, which keeps a reference to it: members are built in this order
    // and destroyed in reverse, so the reference stays valid throughout.
    std::unique_ptr<AbsolutePoseEstimator> estimator;
    std::unique_ptr<SampleConsensusEstimator<AbsolutePoseEstimator>> consensus;
};

}  // namespace

std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator>
ReusableCalibratedAbsolutePoseEstimator::create(const SampleConsensusParameters& parameters,
                                                int ransacType) {
    return std::make_unique<ReusableCalibratedAbsolutePoseEstimatorImpl>(parameters, ransacType);
}

}  // namespace consensus
}  // namespace util
