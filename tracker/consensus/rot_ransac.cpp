/*
 * Finds the rotation that best carries one set of viewing rays onto another by sample consensus
 * and labels each track by whether it follows that rotation. Pixels are first turned into rays,
 * and the indices of tracks with both rays form the pool for sampling, counting and refitting.
 * Hypotheses come from pairs drawn with the caller's engine, through the same Kabsch fit that
 * later refits the winner on its inliers. A last pass with the final rotation writes the statuses.
 * Ray and index buffers persist between calls, so an instance serves one call at a time.
 */
#include "tracker/consensus/rot_ransac.hpp"

#include <cmath>

#include "parameters/parameters.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/kabsch.hpp"

namespace tracker {

RotRansac::~RotRansac() = default;

Eigen::Matrix3f rotationFromBearings(const std::vector<Eigen::Vector3f>& referenceRays,
                                     const std::vector<Eigen::Vector3f>& currentRays,
                                     const std::vector<std::size_t>& indices) {
    // Sums a·bᵀ with the reference ray on the left; swapping the two factors would transpose the
    // sum and give the inverse rotation.
    Eigen::Matrix3f h = Eigen::Matrix3f::Zero();
    for (std::size_t k : indices)
        h += referenceRays[k] * currentRays[k].transpose();
    return util::kabschRotation(h);
}

namespace {

class RotRansacImpl : public RotRansac {
public:
    // The angle becomes a cosine once, so each test is a dot product and a comparison: 1 degree
    // gives about 0.99985, and a larger angle lowers the bound.
    RotRansacImpl(float inlierAngleDegrees, int iterations)
        : cosineThreshold(std::cos(static_cast<float>(inlierAngleDegrees * M_PI / 180.0))),
          iterations(iterations) {}

    void run(const std::vector<Feature::Point>& referencePoints,
             const std::vector<Feature::Point>& currentPoints, const Camera& referenceCamera,
             const Camera& currentCamera, std::vector<std::int32_t>& status,
             std::size_t& inlierCount, std::mt19937& engine) override {
        const std::size_t n = referencePoints.size();
        util::check(currentPoints.size() == n && status.size() == n, util::kCheckRotRansacInput);
        computeRays(referencePoints, currentPoints, referenceCamera, currentCamera);

        inlierCount = 0;
        const std::size_t m = usable.size();
        // A single ray pair leaves the turn about that ray free, so fewer than two usable tracks
        // reject the whole group.
        if (m < 2) {
            status.assign(n, kStatusRansacOutlier);
            return;
        }
        // Fallback for the refit when no hypothesis gains an inlier, for instance when every draw
        // repeats a track.
        bestSample = {usable[0], usable[1]};
        for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
            const std::size_t i1 = usable[engine() % m];
            const std::size_t i2 = usable[engine() % m];
            // A repeated index still uses up an iteration and two engine values.
            if (i1 == i2)
                continue;
            sample = {i1, i2};
            const Eigen::Matrix3f r = rotationFromBearings(referenceRays, currentRays, sample);
            const std::size_t count = countInliers(r, inlierCount);
            if (count > inlierCount) {
                inlierCount = count;
                bestSample = sample;
            }
            if (count == m)
                break;
        }

        // The loop keeps only the winning sample, so its rotation is rebuilt here and then
        // refitted on its inliers; the final count can therefore differ from the loop's.
        Eigen::Matrix3f r = rotationFromBearings(referenceRays, currentRays, bestSample);
        collectInliers(r);
        if (inliers.size() >= 2)
            r = rotationFromBearings(referenceRays, currentRays, inliers);
        inlierCount = 0;
        for (std::int32_t& s : status)
            s = kStatusRansacOutlier;
        for (std::size_t k : usable) {
            if (isInlier(r, k)) {
                status[k] = kStatusTracked;
                ++inlierCount;
            }
        }
    }

private:
    void computeRays(const std::vector<Feature::Point>& referencePoints,
                     const std::vector<Feature::Point>& currentPoints,
                     const Camera& referenceCamera, const Camera& currentCamera) {
        const std::size_t n = referencePoints.size();
        referenceRays.resize(n);
        currentRays.resize(n);
        usable.clear();
        for (std::size_t k = 0; k < n; ++k) {
            Eigen::Vector3d a = Eigen::Vector3d::Zero(), b = Eigen::Vector3d::Zero();
            const bool ok =
                referenceCamera.pixelToRay({referencePoints[k].x, referencePoints[k].y}, a) &&
                currentCamera.pixelToRay({currentPoints[k].x, currentPoints[k].y}, b);
            // Entries are stored for failed tracks too, which keeps both arrays indexed like the
            // input points; `usable` decides which of them are read.
            referenceRays[k] = a.cast<float>();
            currentRays[k] = b.cast<float>();
            if (ok)
                usable.push_back(k);
        }
    }

    bool isInlier(const Eigen::Matrix3f& r, std::size_t k) const {
        return (r * referenceRays[k]).dot(currentRays[k]) >= cosineThreshold;
    }

    // The inliers of `r`, or any count not above `best` once the tracks left
    // can no longer lift it above `best` (such a model is neither kept nor
    // all-inlier).
    std::size_t countInliers(const Eigen::Matrix3f& r, std::size_t best) const {
        std::size_t count = 0, left = usable.size();
        for (std::size_t k : usable) {
            // With 80 usable tracks and a best of 50, the loop stops before the next test once 30
            // have missed, since 50 is then the most it could reach.
            if (count + left <= best)
                return count;
            count += isInlier(r, k);
            --left;
        }
        return count;
    }

    void collectInliers(const Eigen::Matrix3f& r) {
        inliers.clear();
        for (std::size_t k : usable) {
            if (isInlier(r, k))
                inliers.push_back(k);
        }
    }

    const float cosineThreshold;
    const std::int64_t iterations;
    // Scratch, kept between calls.
    std::vector<Eigen::Vector3f> referenceRays;
    std::vector<Eigen::Vector3f> currentRays;
    std::vector<std::size_t> usable;  // tracks whose pixels both have rays
    std::vector<std::size_t> inliers;
    std::vector<std::size_t> sample;
    std::vector<std::size_t> bestSample;
};

}  // namespace

std::unique_ptr<RotRansac> RotRansac::create(float inlierAngleDegrees, int iterations) {
    return std::make_unique<RotRansacImpl>(inlierAngleDegrees, iterations);
}

std::unique_ptr<RotRansac> RotRansac::create(const odometry::Parameters& parameters) {
    return create(parameters.tracker.rotationRansacInlierAngle,
                  parameters.tracker.rotationRansacIterations);
}

}  // namespace tracker
