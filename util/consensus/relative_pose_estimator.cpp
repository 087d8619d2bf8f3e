// The five-point relative-pose estimator.

#include <array>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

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
    EssentialDecomposition d;
    if (!decomposeEssential(essential, d))
        return false;
    // The first combination that puts every pair in front is the one.
    for (const Eigen::Matrix3d& r : d.rotations) {
        for (double sign : {1.0, -1.0}) {
            const Eigen::Vector3d t = sign * d.translation;
            bool allInFront = true;
            for (const FeatureCorrespondence& c : data)
                if (!inFrontOfBoth(r, t, homogeneous(c.feature1), homogeneous(c.feature2))) {
                    allInFront = false;
                    break;
                }
            if (!allInFront)
                continue;
            pose.essentialMatrix = essential;
            pose.rotation = r;
            pose.position = -r.transpose() * t;
            return true;
        }
    }
    return false;
}

// The normalised cross product of the pair of `vectors` whose cross product
// is longest: a unit vector orthogonal to all three when they span a plane.
bool normalOfPlane(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                   Eigen::Vector3d& normal) {
    const Eigen::Vector3d candidates[3] = {a.cross(b), a.cross(c), b.cross(c)};
    int best = 0;
    for (int k = 1; k < 3; ++k)
        if (candidates[k].squaredNorm() > candidates[best].squaredNorm())
            best = k;
    const double length = candidates[best].norm();
    if (!(length > 0.0) || !std::isfinite(length))
        return false;
    normal = candidates[best] / length;
    return true;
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

// E = σ·(u1·v1ᵀ + u2·v2ᵀ) with U = (u1 u2 u3) and V = (v1 v2 v3) rotations:
// v3 spans the null space of E, u3 that of Eᵀ (the direction of travel), and
// in the plane orthogonal to v3 any unit v1 will do, with v2 = v3 × v1 and u1,
// u2 the images of v1, v2. The rotations are U·W·Vᵀ and U·Wᵀ·Vᵀ with W the
// quarter turn about z: −u1·v2ᵀ + u2·v1ᵀ + u3·v3ᵀ and its twin.
bool decomposeEssential(const Eigen::Matrix3d& e, EssentialDecomposition& out) {
    Eigen::Vector3d v3;
    if (!normalOfPlane(e.row(0).transpose(), e.row(1).transpose(), e.row(2).transpose(), v3))
        return false;
    int longest = 0;
    for (int k = 1; k < 3; ++k)
        if (e.row(k).squaredNorm() > e.row(longest).squaredNorm())
            longest = k;
    // A row is orthogonal to v3; taking it out of v3's direction once more
    // keeps V a rotation when E is essential only up to rounding.
    Eigen::Vector3d v1 = e.row(longest).transpose();
    v1 -= v1.dot(v3) * v3;
    const double v1Length = v1.norm();
    if (!(v1Length > 0.0))
        return false;
    v1 /= v1Length;
    const Eigen::Vector3d v2 = v3.cross(v1);
    Eigen::Vector3d u1 = e * v1;
    const double u1Length = u1.norm();
    if (!(u1Length > 0.0))
        return false;
    u1 /= u1Length;
    Eigen::Vector3d u2 = e * v2;
    u2 -= u2.dot(u1) * u1;
    const double u2Length = u2.norm();
    if (!(u2Length > 0.0))
        return false;
    u2 /= u2Length;
    const Eigen::Vector3d u3 = u1.cross(u2);
    const Eigen::Matrix3d third = u3 * v3.transpose();
    const Eigen::Matrix3d turn = u2 * v1.transpose() - u1 * v2.transpose();
    out.rotations[0] = turn + third;
    out.rotations[1] = third - turn;
    out.translation = u3;
    return out.rotations[0].allFinite() && out.rotations[1].allFinite();
}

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
