/*
 * Fits a two-view relative pose to the tracks of one camera and gives each track a status. Pixels
 * become normalised image points; tracks where that fails are rejected at once and the rest form a
 * compact pair list. A parameter switch then picks between the kit's consensus estimator and
 * OpenCV's essential-matrix RANSAC, and both report by changing the statuses of rejected tracks.
 * The final count is taken from those statuses, which keeps it in step with either back end.
 */
#include "tracker/consensus/two_view_estimation.hpp"

#include <opencv2/calib3d.hpp>

#include "parameters/parameters.hpp"
#include "tracker/consensus/consensus_settings.hpp"
#include "util/consensus/pose_estimators.hpp"
#include "util/consensus/sample_consensus.hpp"

namespace tracker {

TwoViewEstimation::~TwoViewEstimation() = default;

namespace {

// The fewest pairs either back end works on.
constexpr std::size_t kMinimumPairs = 5;

class TwoViewEstimationImpl : public TwoViewEstimation {
public:
    explicit TwoViewEstimationImpl(const odometry::Parameters& parameters)
        : parameters(parameters),
          consensusParameters(twoViewConsensusParameters(parameters.tracker)),
          estimator(util::consensus::createRelativePoseEstimator()),
          consensus(util::consensus::createRansacVariant(kPipelineRansacType, consensusParameters,
                                                         *estimator)) {}

    bool estimate(const std::vector<Feature::Point>& referencePoints,
                  const std::vector<Feature::Point>& currentPoints, const Camera& referenceCamera,
                  const Camera& currentCamera, RansacResult& record) override {
        const std::size_t n = referencePoints.size();
        // Every track starts as accepted and later steps only take that away. On a false return
        // statuses may still read accepted, with kind none and count 0, so the return value
        // decides.
        record.status.assign(n, kStatusTracked);
        record.inlierCount = 0;
        record.kind = kRansacModelNone;
        pairs.clear();
        indexMap.clear();
        for (std::size_t k = 0; k < n; ++k) {
            Eigen::Vector2d a, b;
            if (!referenceCamera.pixelToNormalized({referencePoints[k].x, referencePoints[k].y},
                                                   a) ||
                !currentCamera.pixelToNormalized({currentPoints[k].x, currentPoints[k].y}, b)) {
                record.status[k] = kStatusRansacOutlier;
                continue;
            }
            pairs.push_back({a, b});
            indexMap.push_back(k);
        }
        // An essential matrix has five degrees of freedom and each pair gives one equation.
        if (pairs.size() < kMinimumPairs)
            return false;
        const bool found =
            parameters.tracker.useKitTwoViewEstimator ? runKit(record) : runOpenCv(record);
        if (!found)
            return false;
        record.inlierCount = 0;
        for (std::int32_t s : record.status)
            record.inlierCount += Feature::isTracked(s);
        record.kind = kRansacModelTwoView;
        return true;
    }

private:
    bool runKit(RansacResult& record) {
        util::consensus::RelativePose pose;
        if (!consensus->estimate(pairs, pose, summary))
            return false;
        // The summary names the accepted pairs while the record needs the rejected ones, so one
        // flag per pair turns the first into the second.
        accepted.assign(pairs.size(), false);
        for (int j : summary.inliers)
            accepted[static_cast<std::size_t>(j)] = true;
        for (std::size_t j = 0; j < pairs.size(); ++j) {
            if (!accepted[j])
                record.status[indexMap[j]] = kStatusRansacOutlier;
        }
        return true;
    }

    bool runOpenCv(RansacResult& record) {
        const odometry::ParametersTracker& p = parameters.tracker;
        referenceCv.clear();
        currentCv.clear();
        for (const util::consensus::FeatureCorrespondence& c : pairs) {
            referenceCv.emplace_back(c.feature1.x(), c.feature1.y());
            currentCv.emplace_back(c.feature2.x(), c.feature2.y());
        }
        // The points are already normalised, hence focal length 1 and principal point (0, 0). The
        // threshold is therefore in normalised units, not pixels: with a focal length of 500
        // pixels, 0.002 corresponds to one pixel.
        const cv::Mat e = cv::findEssentialMat(
            cv::Mat(referenceCv), cv::Mat(currentCv), 1.0, cv::Point2d(0.0, 0.0), cv::RANSAC,
            p.essentialConfidence, p.essentialThreshold, p.essentialMaxIterations, cvMask);
        // An empty matrix means no model was found; the mask must hold one entry per pair before
        // it is indexed by pair below.
        if (e.empty() || cvMask.total() != pairs.size())
            return false;
        for (std::size_t j = 0; j < pairs.size(); ++j) {
            if (cvMask.at<std::uint8_t>(static_cast<int>(j)) == 0)
                record.status[indexMap[j]] = kStatusRansacOutlier;
        }
        return true;
    }

    // Kept by reference, so the parameters must outlive this object; the switch and the OpenCV
    // settings are read at each call, while the kit's settings are fixed at construction.
    const odometry::Parameters& parameters;
    const util::consensus::SampleConsensusParameters consensusParameters;
    std::unique_ptr<util::consensus::RelativePoseEstimator> estimator;
    std::unique_ptr<
        util::consensus::SampleConsensusEstimator<util::consensus::RelativePoseEstimator>>
        consensus;
    // Scratch, kept between calls.
    std::vector<util::consensus::FeatureCorrespondence> pairs;
    std::vector<std::size_t> indexMap;
    util::consensus::SampleConsensusSummary summary;  // its inlier list keeps its capacity
    std::vector<bool> accepted;
    std::vector<cv::Point2d> referenceCv;
    std::vector<cv::Point2d> currentCv;
    cv::Mat cvMask;
};

}  // namespace

std::unique_ptr<TwoViewEstimation> TwoViewEstimation::create(
    const odometry::Parameters& parameters) {
    return std::make_unique<TwoViewEstimationImpl>(parameters);
}

}  // namespace tracker
