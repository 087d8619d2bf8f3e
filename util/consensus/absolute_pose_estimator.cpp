// The calibrated absolute-pose estimator (minimal samples by our own
// three-point solver, larger sets by the PnP solver) and the DLS PnP solver
// on opengv.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/absolute_pose/methods.hpp>

#include "util/consensus/pose_estimators.hpp"
#include "util/consensus/three_point_pose.hpp"

namespace util {
namespace consensus {

namespace {

// Squared normalised error within which a minimal solution reproduces its sample.
constexpr double kSampleFitTolerance = 1e-10;

Eigen::Vector3d bearing(const Eigen::Vector2d& feature) {
    return Eigen::Vector3d(feature.x(), feature.y(), 1.0).normalized();
}

bool isFinitePose(const opengv::transformation_t& t) {
    return t.allFinite();
}

// Squared distance in the normalised image plane. A depth of 0 divides to infinity or NaN, which
// becomes the largest double, so sums and comparisons of errors never meet a NaN. The sign of the
// depth is not tested here; fitsSample does that for minimal models.
double reprojectionError(const FeatureCorrespondence2D3D& c, const Eigen::Matrix3d& rotation,
                         const Eigen::Vector3d& translation) {
    const Eigen::Vector3d p = rotation * c.worldPoint + translation;
    const double error = (p.head<2>() / p.z() - c.feature).squaredNorm();
    return std::isfinite(error) ? error : std::numeric_limits<double>::max();
}

class CalibratedAbsolutePoseEstimatorImpl : public AbsolutePoseEstimator {
public:
    int sampleSize() const override { return 3; }

    bool estimateModel(const std::vector<Datum>& data, std::vector<Model>& models) override {
        // Only the first three data are used; further ones are ignored.
        if (data.size() < 3)
            return false;
        for (std::size_t i = 0; i < 3; ++i) {
            sampleBearings[i] = bearing(data[i].feature);
            samplePoints[i] = data[i].worldPoint;
        }
        const int count = solveThreePointPose(sampleBearings, samplePoints, candidates);
        // `models` may already hold entries, so success means that it grew, not that it is
        // non-empty.
        const std::size_t before = models.size();
        for (int k = 0; k < count; ++k) {
            const CalibratedAbsolutePose& pose = candidates[static_cast<std::size_t>(k)];
            if (fitsSample(data, pose))
                models.push_back(pose);
        }
        return models.size() > before;
    }

    bool estimateModelNonMinimal(const std::vector<Datum>& data,
                                 std::vector<Model>& models) override {
        // solveDlsPnp refuses fewer than four points, so three go to the minimal solver and fewer
        // fail there.
        if (data.size() < 4)
            return estimateModel(data, models);
        features.clear();
        worldPoints.clear();
        for (const Datum& d : data) {
            features.push_back(d.feature);
            worldPoints.push_back(d.worldPoint);
        }
        // The identity leaves the world frame unturned. The call clears both output vectors first,
        // so no pose of an earlier call remains in them.
        if (!solveDlsPnp(features, worldPoints, Eigen::Quaterniond::Identity(), rotations,
                         translations))
            return false;
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            Model m;
            m.rotation = rotations[k].toRotationMatrix();
            // The solver gives x = R·X + t while a model means x = R·(X − position), hence
            // position = −Rᵀ·t. With R the identity and t = (0, 0, 5), the camera sits at (0, 0,
            // −5).
            m.position = -m.rotation.transpose() * translations[k];
            models.push_back(m);
        }
        return true;
    }

    double error(const Datum& datum, const Model& model) const override {
        // Turns the position back into a translation, t = −R·position, the inverse of the
        // conversion in estimateModelNonMinimal.
        return reprojectionError(datum, model.rotation, -model.rotation * model.position);
    }

private:
    // The solver also returns spurious roots: a model must put its sample in
    // front of the camera and reproduce it.
    bool fitsSample(const std::vector<Datum>& data, const Model& pose) const {
        for (std::size_t i = 0; i < 3; ++i) {
            const Eigen::Vector3d p = pose.rotation * (data[i].worldPoint - pose.position);
            // The negated comparisons also reject a NaN depth. The tolerance is on a squared
            // error: an offset of 2e-5 gives 4e-10 and fails, one of 5e-6 gives 2.5e-11 and
            // passes.
            if (!(p.z() > 0.0) || !(error(data[i], pose) < kSampleFitTolerance))
                return false;
        }
        return true;
    }

    // Scratch, kept between calls.
    std::array<Eigen::Vector3d, 3> sampleBearings;
    std::array<Eigen::Vector3d, 3> samplePoints;
    // Three points admit at most four poses. Entries past the count of the current call may be
    // left from an earlier sample.
    std::array<CalibratedAbsolutePose, 4> candidates;
    std::vector<Eigen::Vector2d> features;
    std::vector<Eigen::Vector3d> worldPoints;
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
};

}  // namespace

std::unique_ptr<AbsolutePoseEstimator> createCalibratedAbsolutePoseEstimator() {
    return std::make_unique<CalibratedAbsolutePoseEstimatorImpl>();
}

// Solves in a world frame turned by `randomRotation`, then undoes the turn, so the poses returned
// refer to the caller's points. They come out in order of rising total reprojection error, with
// rotations[k] belonging to translations[k]. Both outputs are cleared even when the call fails.
bool solveDlsPnp(const std::vector<Eigen::Vector2d>& features,
                 const std::vector<Eigen::Vector3d>& points,
                 const Eigen::Quaterniond& randomRotation,
                 std::vector<Eigen::Quaterniond>& rotations,
                 std::vector<Eigen::Vector3d>& translations) {
    rotations.clear();
    translations.clear();
    if (features.size() < 4 || features.size() != points.size())
        return false;
    // Normalising first makes the matrix a pure rotation even if the quaternion is not of unit
    // length.
    const Eigen::Matrix3d turn = randomRotation.normalized().toRotationMatrix();
    opengv::bearingVectors_t bearings;
    opengv::points_t turned;
    for (std::size_t i = 0; i < features.size(); ++i) {
        bearings.push_back(bearing(features[i]));
        turned.push_back(turn * points[i]);
    }
    // The adapter keeps references to both containers, so they must outlive it and stay unchanged
    // while it is used.
    opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, turned);

    struct Candidate {
        Eigen::Matrix3d rotation;
        Eigen::Vector3d translation;
        double cost;
    };
    std::vector<Candidate> candidates;
    for (const opengv::transformation_t& t : opengv::absolute_pose::upnp(adapter)) {
        // A non-finite pose would otherwise only be sorted behind the others and still reach the
        // caller.
        if (!isFinitePose(t))
            continue;
        // x = Rᵀ (turn·X − c) in the turned frame.
        const Eigen::Matrix3d toCamera = t.leftCols<3>().transpose();
        // Expanding the formula gives (Rᵀ·turn)·X − Rᵀ·c: the turn is absorbed into the rotation,
        // and the translation needs no correction.
        Candidate c{toCamera * turn, -toCamera * t.col(3), 0.0};
        // Scored on the original points, since the candidate's rotation already contains the turn.
        for (std::size_t i = 0; i < features.size(); ++i)
            c.cost += reprojectionError({features[i], points[i]}, c.rotation, c.translation);
        candidates.push_back(c);
    }
    // Stable, so candidates of equal cost keep the solver's order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
    for (const Candidate& c : candidates) {
        rotations.emplace_back(c.rotation);
        translations.push_back(c.translation);
    }
    return !rotations.empty();
}

}  // namespace consensus
}  // namespace util
