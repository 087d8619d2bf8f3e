#include "rigcal/pose_ransac.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include <Eigen/Dense>
#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/absolute_pose/AbsolutePoseSacProblem.hpp>

namespace rigcal {
namespace {

using Problem = opengv::sac_problems::absolute_pose::AbsolutePoseSacProblem;

// Samples whose three solving points lie close together give poses that are
// only as good as their corners' noise spread over a short base: with every
// correspondence an inlier, the adaptive bound ends the search after its
// first model, so that sample is the result. A sample is drawn again (up to
// the kit's ten checks per draw, the last one taken as it is) while the
// triangle of its three solving target points is smaller than
// kMinSampleArea of the square of the points' extent.
constexpr double kMinSampleArea = 0.1;

class SpreadSampleProblem : public Problem {
public:
    SpreadSampleProblem(opengv::absolute_pose::CentralAbsoluteAdapter& adapter,
                        const Bearings& targetPoints)
        : Problem(adapter, Problem::KNEIP, false), points(targetPoints) {
        Eigen::Vector3d centre = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3d& p : points)
            centre += p;
        if (!points.empty())
            centre /= static_cast<double>(points.size());
        double radius = 0.0;
        for (const Eigen::Vector3d& p : points)
            radius = std::max(radius, (p - centre).norm());
        minArea = kMinSampleArea * 4.0 * radius * radius;
    }

    bool isSampleGood(const std::vector<int>& sample) const override {
        if (sample.size() < 3) {
            return true;
        }
        const Eigen::Vector3d& a = points[static_cast<std::size_t>(sample[0])];
        const Eigen::Vector3d& b = points[static_cast<std::size_t>(sample[1])];
        const Eigen::Vector3d& c = points[static_cast<std::size_t>(sample[2])];
        const double area = 0.5 * (b - a).cross(c - a).norm();
        if (area >= minArea || ++rejected >= max_sample_checks_ - 1) {
            rejected = 0;
            return true;
        }
        return false;
    }

private:
    const Bearings& points;
    double minArea = 0.0;
    mutable int rejected = 0;
};

std::uint32_t mix(std::uint64_t x) {
    // splitmix64's finaliser: nearby inputs give unrelated seeds.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    return static_cast<std::uint32_t>(x ^ (x >> 32));
}

std::uint32_t clockSeed() {
    // The kit's own clock seed has a resolution of one second plus CPU
    // time; the monotonic clock's nanoseconds give every image its own.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return mix(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

// The kit's sampler draws through a copy of its engine bound at construction:
// a new seed needs a new binding.
void seedSampler(Problem& problem, std::uint32_t seed) {
    problem.rng_alg_.seed(seed);
    problem.rng_gen_ =
        std::make_shared<std::function<int()>>(std::bind(*problem.rng_dist_, problem.rng_alg_));
}

}  // namespace

RansacSeed imageSeed(const RansacSeed& seed, std::int64_t frameTime, std::uint64_t camera) {
    if (!seed)
        return {};
    return mix(*seed ^ mix(static_cast<std::uint64_t>(frameTime)) ^ (camera << 40));
}

std::uint64_t absolutePoseRansac(const Bearings& bearings, const Bearings& points, double threshold,
                                 SE3& T_w_c, const RansacSeed& seed) {
    opengv::bearingVectors_t bearingList(bearings.begin(), bearings.end());
    opengv::points_t pointList(points.begin(), points.end());
    opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearingList, pointList);
    auto problem = std::make_shared<SpreadSampleProblem>(adapter, points);
    seedSampler(*problem, seed ? *seed : clockSeed());

    opengv::sac::Ransac<Problem> ransac;
    ransac.sac_model_ = problem;
    ransac.threshold_ = threshold;
    ransac.max_iterations_ = kRansacMaxIterations;
    ransac.probability_ = kRansacProbability;
    if (!ransac.computeModel(0))
        return 0;

    // The model is [R | t] with R camera → target and t the camera centre in
    // the target frame: the camera's pose. Its rotation comes from a
    // polynomial solve and drifts from orthonormal by rounding.
    const opengv::transformation_t& model = ransac.model_coefficients_;
    if (!model.allFinite())
        return 0;
    const Eigen::Matrix3d rotation = model.leftCols<3>();
    if (!(rotation.determinant() > 0.0))
        return 0;
    try {
        T_w_c = SE3(SO3::fromMatrix(rotation), model.col(3));
    } catch (const std::runtime_error&) {
        return 0;  // no rotation near the matrix
    }
    return ransac.inliers_.size();
}

}  // namespace rigcal
