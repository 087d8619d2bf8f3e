// The five-point relative-pose estimator.

#include <array>
#include <cmath>
#include <limits>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "util/consensus/five_point.hpp"
#include "util/consensus/pose_estimators.hpp"

namespace util {
namespace consensus {

namespace {

Eigen::Vector3d homogeneous(const Eigen::Vector2d& v) {
    return Eigen::Vector3d(v.x(), v.y(), 1.0);
}

// Depths of the pair's point along both rays under x2 = R·x1 + t, by least
// squares on d1·R·x1 − d2·x2 = −t; true when both are positive.
bool inFrontOfBoth(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
                   const Eigen::Vector3d& x1, const Eigen::Vector3d& x2) {
    const Eigen::Vector3d a = rotation * x1;
    const double aa = a.dot(a), ab = -a.dot(x2), bb = x2.dot(x2);
    const double ra = -a.dot(translation), rb = x2.dot(translation);
    const double det = aa * bb - ab * ab;
    if (!(std::abs(det) > 1e-14 * aa * bb))
        return false;  // parallel rays: no depth
    const double d1 = (bb * ra - ab * rb) / det;
    const double d2 = (aa * rb - ab * ra) / det;
    return d1 > 0.0 && d2 > 0.0;
}

// The decomposition of E into (R, t), |t| = 1, that puts every pair of
// `data` (a minimal sample) in front of both views; false when none does.
bool decompose(const Eigen::Matrix3d& essential, const std::vector<FeatureCorrespondence>& data,
               RelativePose& pose) {
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(essential, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU(), v = svd.matrixV();
    if (u.determinant() < 0)
        u = -u;
    if (v.determinant() < 0)
        v = -v;
    Eigen::Matrix3d w;
    w << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    const std::array<Eigen::Matrix3d, 2> rotations{u * w * v.transpose(),
                                                   u * w.transpose() * v.transpose()};
    int bestCount = 0;
    for (const Eigen::Matrix3d& r : rotations) {
        for (double sign : {1.0, -1.0}) {
            const Eigen::Vector3d t = sign * u.col(2);
            int count = 0;
            for (const FeatureCorrespondence& c : data)
                count += inFrontOfBoth(r, t, homogeneous(c.feature1), homogeneous(c.feature2));
            if (count > bestCount) {
                bestCount = count;
                pose.essentialMatrix = essential;
                pose.rotation = r;
                pose.position = -r.transpose() * t;
            }
        }
    }
    return bestCount == static_cast<int>(data.size());
}

class RelativePoseEstimatorImpl : public RelativePoseEstimator {
public:
    // The five-point solver gives at most ten matrices.
    RelativePoseEstimatorImpl() { essentials.reserve(10); }

    int sampleSize() const override { return 5; }

    bool estimateModel(const std::vector<Datum>& data, std::vector<Model>& models) override {
        if (data.size() < 5)
            return false;
        for (std::size_t i = 0; i < 5; ++i) {
            points1[i] = homogeneous(data[i].feature1);
            points2[i] = homogeneous(data[i].feature2);
        }
        essentials.clear();
        solveFivePoint(points1, points2, essentials);
        const std::size_t before = models.size();
        for (const Eigen::Matrix3d& e : essentials) {
            Model pose;
            if (decompose(e, data, pose))
                models.push_back(pose);
        }
        return models.size() > before;
    }

    bool estimateModelNonMinimal(const std::vector<Datum>& data,
                                 std::vector<Model>& models) override {
        return estimateModel(data, models);
    }

    double error(const Datum& datum, const Model& model) const override {
        const Eigen::Vector3d t = -model.rotation * model.position;
        if (!inFrontOfBoth(model.rotation, t, homogeneous(datum.feature1),
                           homogeneous(datum.feature2)))
            return std::numeric_limits<double>::max();
        return squaredSampsonDistance(model.essentialMatrix, datum.feature1, datum.feature2);
    }

    // The Sampson distance first: only a pair that can be an inlier needs the
    // test of its point's depths.
    void cappedResiduals(const Datum* data, std::size_t count, const Model& model, double cap,
                         double* out) const override {
        const Eigen::Vector3d t = -model.rotation * model.position;
        for (std::size_t i = 0; i < count; ++i) {
            const Datum& d = data[i];
            const double sampson =
                squaredSampsonDistance(model.essentialMatrix, d.feature1, d.feature2);
            out[i] = sampson < cap && !inFrontOfBoth(model.rotation, t, homogeneous(d.feature1),
                                                     homogeneous(d.feature2))
                         ? std::numeric_limits<double>::max()
                         : sampson;
        }
    }

private:
    // Scratch, kept between samples.
    std::array<Eigen::Vector3d, 5> points1;
    std::array<Eigen::Vector3d, 5> points2;
    std::vector<Eigen::Matrix3d> essentials;
};

}  // namespace

double squaredSampsonDistance(const Eigen::Matrix3d& e, const Eigen::Vector2d& feature1,
                              const Eigen::Vector2d& feature2) {
    const Eigen::Vector3d x1 = homogeneous(feature1), x2 = homogeneous(feature2);
    const Eigen::Vector3d ex1 = e * x1, etx2 = e.transpose() * x2;
    const double numerator = x2.dot(ex1);
    const double denominator = ex1.head<2>().squaredNorm() + etx2.head<2>().squaredNorm();
    if (!(denominator > 0.0))
        return std::numeric_limits<double>::max();
    return numerator * numerator / denominator;
}

std::unique_ptr<RelativePoseEstimator> createRelativePoseEstimator() {
    return std::make_unique<RelativePoseEstimatorImpl>();
}

}  // namespace consensus
}  // namespace util
