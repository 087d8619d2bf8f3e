/*
 * Separates consistent from inconsistent tracks of a camera pair when the orientation is known up
 * to a turn about one axis. `estimate` builds point and ray data, rotated by the predicted
 * orientations, and passes them to a sample-consensus run. That run works through the upright
 * estimator, which proposes poses from two data and scores a datum by angle. Inliers are then
 * mapped from the filtered data to the caller's candidates, and the pose itself is discarded.
 */
#include "tracker/consensus/stereo_upright_2p.hpp"

#include "parameters/parameters.hpp"
#include "tracker/consensus/consensus_settings.hpp"
#include "tracker/consensus/stereo_point.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"
#include "util/consensus/sample_consensus.hpp"
#include "util/consensus/upright_two_point.hpp"
#include "util/error.hpp"

namespace tracker {

StereoUpright2p::~StereoUpright2p() = default;

namespace {

Eigen::Vector2d pixelOf(const Feature::Point& p) {
    return Eigen::Vector2d(p.x, p.y);
}

class UprightEstimatorImpl : public UprightEstimator {
public:
    explicit UprightEstimatorImpl(const Eigen::Vector3d& axis) : axis(axis) {}

    int sampleSize() const override { return 2; }

    bool estimateModel(const std::vector<Datum>& data, std::vector<Model>& models) override {
        if (data.size() < 2)
            return false;
        const std::array<Eigen::Vector3d, 2> points{data[0].point, data[1].point};
        const std::array<Eigen::Vector3d, 2> rays{data[0].ray, data[1].ray};
        std::array<Eigen::Quaterniond, 2> rotations;
        std::array<Eigen::Vector3d, 2> translations;
        // The two-point problem can have two solutions; both are appended, leaving the choice to
        // the consensus scoring.
        const int count =
            util::consensus::solveUprightTwoPoint(axis, points, rays, rotations, translations);
        for (int k = 0; k < count; ++k)
            models.push_back({rotations[k], translations[k]});
        return count > 0;
    }

    // Larger sets get no least-squares fit: the models come from the first two data alone.
    bool estimateModelNonMinimal(const std::vector<Datum>& data,
                                 std::vector<Model>& models) override {
        return estimateModel(data, models);
    }

    // One minus the cosine: 0 when the moved point lies along the ray, 0.5 at 60 degrees, 1 at a
    // right angle and 2 when it lies opposite, so a point straight behind the camera scores worst.
    double error(const Datum& datum, const Model& model) const override {
        Eigen::Vector3d p = model.rotation * datum.point + model.translation;
        // A zero vector has no direction; left as it is, it gives a dot product of 0 and an error
        // of 1.
        if (p.squaredNorm() > 0.0)
            p.normalize();
        Eigen::Vector3d ray = datum.ray;
        if (ray.squaredNorm() > 0.0)
            ray.normalize();
        return 1.0 - p.dot(ray);
    }

private:
    const Eigen::Vector3d axis;
};

class StereoUpright2pImplementation : public StereoUpright2p {
public:
    // The consensus object is built from the parameters and the estimator, so the three members
    // must keep their declaration order. The free turn is about z, the vertical of the world
    // orientation.
    explicit StereoUpright2pImplementation(const odometry::Parameters& parameters)
        : consensusParameters(uprightConsensusParameters(parameters.tracker)),
          estimator(createUprightEstimator(Eigen::Vector3d::UnitZ())),
          consensus(util::consensus::createRansacVariant(util::consensus::kRansac,
                                                         consensusParameters, *estimator)) {}

    bool estimate(const std::array<const Frame*, 2>& referenceFrames,
                  const std::array<const Frame*, 2>& currentFrames, const PointListPair& cameraA,
                  const PointListPair& cameraB, const PoseHints& poseHints, RansacResult& record,
                  std::vector<bool>& mask) override {
        const std::size_t n = cameraA.reference->size();
        // One index k reads the lists side by side, so their lengths must agree before the loop;
        // of camera b's current list nothing but the length is used.
        util::check(cameraA.current->size() == n && cameraB.reference->size() == n &&
                        cameraB.current->size() == n && mask.size() == n,
                    util::kCheckUprightInput);
        const Camera& referenceA = *referenceFrames[0]->camera;
        const Camera& referenceB = *referenceFrames[1]->camera;
        const Camera& currentA = *currentFrames[0]->camera;
        const Eigen::Matrix4d bToA = cameraBToCameraA(*referenceFrames[0], *referenceFrames[1]);
        // Only the rotations of the predicted poses are used; the translation between the frame
        // sets is left to the model.
        const Eigen::Matrix3d referenceRotation = poseHints[0].topLeftCorner<3, 3>();
        const Eigen::Matrix3d currentRotation = poseHints[1].topLeftCorner<3, 3>();

        correspondences.clear();
        indexMap.clear();
        for (std::size_t k = 0; k < n; ++k) {
            Eigen::Vector3d x, ray;
            if (!triangulatePairPoint(referenceA, referenceB, bToA, (*cameraA.reference)[k],
                                      (*cameraB.reference)[k], x))
                continue;
            if (!currentA.pixelToRay(pixelOf((*cameraA.current)[k]), ray))
                continue;
            // Both sides now share the world orientation, so a perfect prediction would leave no
            // turn, just a translation to find.
            correspondences.push_back({referenceRotation * x, currentRotation * ray});
            indexMap.push_back(k);
        }
        if (correspondences.size() < 2)
            return false;

        UprightPose pose;
        if (!consensus->estimate(correspondences, pose, summary))
            return false;
        acceptInliers(summary.inliers, indexMap, kRansacModelUpright, record, mask);
        return true;
    }

private:
    const util::consensus::SampleConsensusParameters consensusParameters;
    std::unique_ptr<UprightEstimator> estimator;
    std::unique_ptr<util::consensus::SampleConsensusEstimator<UprightEstimator>> consensus;
    // Scratch, kept between calls.
    std::vector<UprightCorrespondence> correspondences;
    std::vector<std::size_t> indexMap;
    util::consensus::SampleConsensusSummary summary;  // its inlier list keeps its capacity
};

}  // namespace

std::unique_ptr<UprightEstimator> createUprightEstimator(const Eigen::Vector3d& axis) {
    return std::make_unique<UprightEstimatorImpl>(axis);
}

std::unique_ptr<StereoUpright2p> StereoUpright2p::create(const odometry::Parameters& parameters) {
    return std::make_unique<StereoUpright2pImplementation>(parameters);
}

}  // namespace tracker
