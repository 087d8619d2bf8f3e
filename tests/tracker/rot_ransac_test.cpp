/*
 * Checks the RANSAC estimator that explains feature tracks by a pure rotation between two views.
 * Synthetic tracks are made by rotating random rays, turning some of them further by a known
 * angle, and projecting both ends to pixels. The estimator's statuses and inlier counts are
 * compared with the known split, or with a plain loop that counts each hypothesis in full. Several
 * tests also compare the next draw of two equally seeded generators, so the number and order of
 * random draws is part of the tested behaviour. The last test examines the rotation fit by itself.
 */
#include "tracker/consensus/rot_ransac.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/camera_cases.hpp"
#include "tests/tracker/ransac_rig.hpp"
#include "util/check_ids.hpp"

namespace {

using tracker::Feature;
using tracker::RotRansac;

// A camera that has no ray for pixels left of the image (x < 0).
class LeftBlindCamera : public tracker::Camera {
public:
    explicit LeftBlindCamera(std::shared_ptr<const tracker::Camera> inner) : inner(inner) {}
    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        // The inner camera runs first and may fill the ray even when the result is false. Callers
        // must therefore go by the return value, not by the ray's content.
        return inner->pixelToRay(pixel, ray) && pixel.x() >= 0.0;
    }
    bool isValidPixel(const Eigen::Vector2d& pixel) const override {
        Eigen::Vector3d ray;
        // Validity follows from pixelToRay of this class, so both answers agree on the blind
        // region.
        return pixelToRay(pixel, ray);
    }
    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel,
                    Jacobian* jacobian) const override {
        // Projection is passed through without the x test; only the direction from pixel to ray is
        // blind.
        return inner->rayToPixel(ray, pixel, jacobian);
    }
    double getFocalLength() const override { return inner->getFocalLength(); }
    void getImageSize(int& width, int& height) const override {
        inner->getImageSize(width, height);
    }
    tracker::CameraDefinition getParameters() const override { return inner->getParameters(); }
    Eigen::Matrix3d getRotation() const override { return inner->getRotation(); }

private:
    std::shared_ptr<const tracker::Camera> inner;
};

// Parallel arrays: index i in both is the same track.
struct RotationData {
    std::vector<Feature::Point> reference, current;
};

// A failed projection marks the test as failed but doesn't stop it. Pixels are rounded to float,
// so rays recovered from them are only nearly exact.
Feature::Point toPixel(const tracker::Camera& camera, const Eigen::Vector3d& ray) {
    Eigen::Vector2d p;
    EXPECT_TRUE(camera.rayToPixel(ray, p));
    return {static_cast<float>(p.x()), static_cast<float>(p.y())};
}

// `count` tracks under a pure rotation; the listed ones have their current ray
// turned away by `offsetDegrees`.
RotationData rotationData(const tracker::Camera& camera, const Eigen::Matrix3d& rotation, int count,
                          const std::vector<int>& moved, double offsetDegrees,
                          std::uint32_t seed = 1) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    RotationData d;
    for (int i = 0; i < count; ++i) {
        // At focal length 500 and centre (320, 240) these rays cover x from 120 to 520 and y from
        // 90 to 390, which leaves a margin to the image border for the rotation.
        const Eigen::Vector3d a = Eigen::Vector3d(0.4 * unit(engine), 0.3 * unit(engine), 1.0);
        Eigen::Vector3d b = rotation * a;
        if (std::find(moved.begin(), moved.end(), i) != moved.end()) {
            // The axis is perpendicular to b, so the ray turns by the full offset angle; a tilted
            // axis would turn it by less. This extra draw happens for moved tracks only, so the
            // list of moved tracks also changes the rays of the tracks after them.
            const Eigen::Vector3d axis = b.cross(Eigen::Vector3d(unit(engine), 1, 0)).normalized();
            b = Eigen::AngleAxisd(offsetDegrees * M_PI / 180.0, axis) * b;
        }
        d.reference.push_back(toPixel(camera, a));
        d.current.push_back(toPixel(camera, b));
    }
    return d;
}

TEST(RotRansac, SeparatesRotationInliersFromOutliers) {
    const auto camera = test_support::plainPinhole();
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.1, 1.0, 0.2).normalized()).toRotationMatrix();
    struct Case {
        std::string name;
        int count;
        std::vector<int> moved;
        double offsetDegrees;
        std::size_t inliers;
    };
    // The default inlier angle is 0.1°: 0.05° off is an inlier, 0.2° off is not.
    const std::vector<Case> cases = {
        {"outliers", 40, {3, 7, 20, 33}, 2.0, 36},
        {"justInside", 30, {1, 2}, 0.05, 30},
        {"justOutside", 30, {1, 2}, 0.2, 28},
        {"twoPoints", 2, {}, 0.0, 2},
    };
    // One estimator and one engine serve all the cases, so the run with two tracks follows runs
    // with 40 and 30 and would reveal leftovers from them.
    auto ransac = RotRansac::create(0.1f, 100);
    std::mt19937 engine(4649);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RotationData d = rotationData(*camera, rotation, c.count, c.moved, c.offsetDegrees);
        std::vector<std::int32_t> status(c.count, 0);
        std::size_t inliers = 0;
        ransac->run(d.reference, d.current, *camera, *camera, status, inliers, engine);
        EXPECT_EQ(inliers, c.inliers);
        for (int i = 0; i < c.count; ++i) {
            const bool moved = std::find(c.moved.begin(), c.moved.end(), i) != c.moved.end();
            // Being moved isn't enough to be rejected: in the justInside case the two moved tracks
            // are off by 0.05° and must stay tracked.
            const bool rejected = moved && c.offsetDegrees > 0.1;
            EXPECT_EQ(status[i], rejected ? tracker::kStatusRansacOutlier : tracker::kStatusTracked)
                << i;
        }
    }
}

// Without motion the first hypothesis of two distinct tracks explains all of
// them and the loop ends there: the engine has moved by exactly the draws of
// that hypothesis.
TEST(RotRansac, StopsAtAHypothesisThatExplainsEverything) {
    const auto camera = test_support::plainPinhole();
    const RotationData d = rotationData(*camera, Eigen::Matrix3d::Identity(), 25, {}, 0.0);
    auto ransac = RotRansac::create(0.1f, 100);
    std::mt19937 engine(77), expected(77);
    // Draws pairs until the two indices differ, as the estimator does for a hypothesis. Each
    // failed pair costs two draws, and the equality test gives the same answer whichever operand
    // is drawn first.
    while (expected() % 25 == expected() % 25) {
    }
    std::vector<std::int32_t> status(25, 0);
    std::size_t inliers = 0;
    ransac->run(d.reference, d.current, *camera, *camera, status, inliers, engine);
    EXPECT_EQ(inliers, 25u);
    EXPECT_EQ(status, std::vector<std::int32_t>(25, tracker::kStatusTracked));
    // The next values agree only if both engines have made the same number of draws; a further
    // hypothesis would shift one of them.
    EXPECT_EQ(engine(), expected());
}

// The hypothesis loop written out with every hypothesis counted over all
// tracks: what the estimator must select, whatever it skips.
struct FullCountResult {
    std::vector<std::int32_t> status;
    std::size_t inliers = 0;
};

// Needs at least two usable tracks, since the first two are read without a check. It picks the
// pair with the highest count, then refits the rotation on that pair's inliers and classifies
// again.
FullCountResult fullCountRotRansac(const RotationData& d, const tracker::Camera& camera,
                                   float angleDegrees, int iterations, std::mt19937& engine) {
    // The cosine of 0.1° lies only about 1.5e-6 below 1, near the resolution of float. The types
    // and the order of the casts therefore matter for tracks close to the limit.
    const float cosine = std::cos(static_cast<float>(angleDegrees * M_PI / 180.0));
    const std::size_t n = d.reference.size();
    std::vector<Eigen::Vector3f> a(n), b(n);
    std::vector<std::size_t> usable;
    for (std::size_t k = 0; k < n; ++k) {
        Eigen::Vector3d ra = Eigen::Vector3d::Zero(), rb = Eigen::Vector3d::Zero();
        const bool ok = camera.pixelToRay({d.reference[k].x, d.reference[k].y}, ra) &&
                        camera.pixelToRay({d.current[k].x, d.current[k].y}, rb);
        // Rays are stored for unusable tracks too, so that a and b are indexed by track number;
        // only the usable list decides who takes part.
        a[k] = ra.cast<float>();
        b[k] = rb.cast<float>();
        if (ok)
            usable.push_back(k);
    }
    const auto inliersOf = [&](const Eigen::Matrix3f& r) {
        std::vector<std::size_t> in;
        for (std::size_t k : usable)
            if ((r * a[k]).dot(b[k]) >= cosine)
                in.push_back(k);
        return in;
    };
    FullCountResult result;
    result.status.assign(n, tracker::kStatusRansacOutlier);
    const std::size_t m = usable.size();
    // Gives the final fit a valid pair even if each iteration draws the same track twice.
    std::vector<std::size_t> best = {usable[0], usable[1]};
    std::size_t bestCount = 0;
    for (int iteration = 0; iteration < iterations; ++iteration) {
        // Separate statements fix the order of the two draws. Both are spent before the equality
        // test, and a repeated index still uses up an iteration.
        const std::size_t i1 = usable[engine() % m];
        const std::size_t i2 = usable[engine() % m];
        if (i1 == i2)
            continue;
        const std::size_t count = inliersOf(tracker::rotationFromBearings(a, b, {i1, i2})).size();
        // The strict comparison keeps the earliest of several hypotheses with equal counts; with
        // >= the last one would win and the statuses could differ.
        if (count > bestCount) {
            bestCount = count;
            best = {i1, i2};
        }
        // Nothing can beat a full count, and leaving here also fixes how many draws the engine has
        // made.
        if (count == m)
            break;
    }
    Eigen::Matrix3f r = tracker::rotationFromBearings(a, b, best);
    const std::vector<std::size_t> in = inliersOf(r);
    // One bearing leaves the turn about itself open, so the refit needs two inliers; otherwise the
    // pair's rotation stands.
    if (in.size() >= 2)
        r = tracker::rotationFromBearings(a, b, in);
    // Inliers are counted anew under the refitted rotation, so the result may differ from
    // bestCount.
    for (std::size_t k : inliersOf(r)) {
        result.status[k] = tracker::kStatusTracked;
        ++result.inliers;
    }
    return result;
}

// Outliers turned away by angles spread around the inlier angle, so that
// hypotheses differ in their counts by a few tracks: the statuses, the count
// and the generator's draws are those of counting every hypothesis in full.
TEST(RotRansac, SelectsWhatCountingEveryHypothesisInFullSelects) {
    const auto camera = test_support::plainPinhole();
    struct Case {
        int count;
        double movedShare, largestOffsetDegrees;
        int iterations;
    };
    const std::vector<Case> cases = {
        {5, 0.4, 0.3, 20},     {12, 0.5, 0.25, 50},  {40, 0.2, 0.2, 100},   {60, 0.6, 0.4, 100},
        {150, 0.3, 0.15, 200}, {200, 0.7, 2.0, 300}, {90, 0.05, 0.12, 100}, {30, 0.9, 0.3, 100},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("case " + std::to_string(c) + ", seed " + std::to_string(seed));
            // The choice of moved tracks has its own generator. With fewer than 31 cases, seed *
            // 31 + c is different for each combination of seed and case.
            std::mt19937 pick(seed * 31 + static_cast<std::uint32_t>(c));
            std::vector<int> moved;
            for (int i = 0; i < k.count; ++i)
                if (std::uniform_real_distribution<double>(0.0, 1.0)(pick) < k.movedShare)
                    moved.push_back(i);
            const Eigen::Matrix3d rotation =
                Eigen::AngleAxisd(0.02 * seed, Eigen::Vector3d(0.3, 1.0, -0.2).normalized())
                    .toRotationMatrix();
            // Each moved track by its own angle: one data set per offset.
            RotationData d;
            for (int i = 0; i < k.count; ++i) {
                const bool isMoved = std::find(moved.begin(), moved.end(), i) != moved.end();
                // The remainder runs from 0 to 10, so the factor lies between 0.2 and 1. With a
                // largest offset of 0.3°, track 1 gets 4 and 0.156°, an outlier, while track 3
                // gets 1 and 0.084°, within the limit.
                const double offset =
                    isMoved ? k.largestOffsetDegrees * (0.2 + 0.8 * ((i * 37) % 11) / 10.0) : 0.0;
                // rotationData takes one offset per call, so each track comes from its own call,
                // with only the last track moved. The seed is the same and the earlier tracks are
                // unmoved, so the reference rays form one continuous random series.
                const RotationData one =
                    rotationData(*camera, rotation, i + 1, {i}, offset, seed * 1000u);
                d.reference.push_back(one.reference[static_cast<std::size_t>(i)]);
                d.current.push_back(one.current[static_cast<std::size_t>(i)]);
            }
            auto ransac = RotRansac::create(0.1f, k.iterations);
            // Equal seeds in separate engines let both loops see the same draws without disturbing
            // each other.
            std::mt19937 engine(seed), referenceEngine(seed);
            std::vector<std::int32_t> status(static_cast<std::size_t>(k.count), 0);
            std::size_t inliers = 0;
            ransac->run(d.reference, d.current, *camera, *camera, status, inliers, engine);
            const FullCountResult expected =
                fullCountRotRansac(d, *camera, 0.1f, k.iterations, referenceEngine);
            EXPECT_EQ(inliers, expected.inliers);
            EXPECT_EQ(status, expected.status);
            // Catches an estimator that reaches the right result with a different number of draws.
            EXPECT_EQ(engine(), referenceEngine());
        }
    }
}

// Tracks without rays are outliers and never enter a hypothesis: with fewer
// than two usable ones, everything is rejected.
TEST(RotRansac, TracksWithoutRaysAreOutliers) {
    const auto camera = test_support::plainPinhole();
    const LeftBlindCamera blind(camera);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY()).toRotationMatrix();
    RotationData d = rotationData(*camera, rotation, 20, {}, 0.0);
    for (int i : {0, 5, 9})
        d.reference[i].x = -3.0f;
    auto ransac = RotRansac::create(0.1f, 100);
    std::mt19937 engine(4649);
    std::vector<std::int32_t> status(20, 0);
    std::size_t inliers = 0;
    // Only the reference side uses the blind camera, so a track must be dropped even though its
    // current pixel has a ray.
    ransac->run(d.reference, d.current, blind, *camera, status, inliers, engine);
    EXPECT_EQ(inliers, 17u);
    for (int i = 0; i < 20; ++i) {
        const bool blindTrack = i == 0 || i == 5 || i == 9;
        EXPECT_EQ(status[i], blindTrack ? tracker::kStatusRansacOutlier : tracker::kStatusTracked);
    }

    // Three of four tracks lose their ray; the one left can't form a pair.
    RotationData few = rotationData(*camera, rotation, 4, {}, 0.0);
    for (int i : {0, 1, 2})
        few.reference[i].x = -3.0f;
    std::vector<std::int32_t> fewStatus(4, 0);
    ransac->run(few.reference, few.current, blind, *camera, fewStatus, inliers, engine);
    // The variable still holds 17 from the run before, so the zero shows that the count is written
    // on this path too.
    EXPECT_EQ(inliers, 0u);
    EXPECT_EQ(fewStatus, std::vector<std::int32_t>(4, tracker::kStatusRansacOutlier));

    std::vector<std::int32_t> shortStatus(3, 0);
    // Three statuses for four tracks: the sizes must match, and a mismatch throws.
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
                  ransac->run(few.reference, few.current, *camera, *camera, shortStatus, inliers,
                              engine);
              }),
              "Tavirel error: x:" + std::to_string(util::kCheckRotRansacInput));
}

TEST(RotRansac, RotationFromBearingsIsProperAndExact) {
    std::mt19937 engine(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const Eigen::Matrix3f rotation =
        Eigen::AngleAxisf(0.7f, Eigen::Vector3f(0.3f, -0.5f, 0.8f).normalized()).toRotationMatrix();
    std::vector<Eigen::Vector3f> a, b;
    for (int i = 0; i < 6; ++i) {
        // With z fixed at 1 before normalising, no vector can be zero.
        a.push_back(Eigen::Vector3f(unit(engine), unit(engine), 1.0f).normalized());
        b.push_back(rotation * a.back());
    }
    // Fits once from the minimum of two bearings and once from four others, as for a hypothesis
    // and for a refit.
    for (const std::vector<std::size_t>& indices :
         {std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{2, 3, 4, 5}}) {
        const Eigen::Matrix3f r = tracker::rotationFromBearings(a, b, indices);
        EXPECT_NEAR(r.determinant(), 1.0f, 1e-5f);
        EXPECT_LT((r - rotation).norm(), 1e-5f);
    }
    // Mirrored data would ask for a reflection; the result stays a rotation.
    std::vector<Eigen::Vector3f> mirrored;
    // Flipping z is a map with determinant −1, which no rotation can reproduce. A plain orthogonal
    // fit would return that reflection.
    for (const Eigen::Vector3f& v : a)
        mirrored.push_back(Eigen::Vector3f(v.x(), v.y(), -v.z()));
    const Eigen::Matrix3f r = tracker::rotationFromBearings(a, mirrored, {0, 1, 2, 3, 4, 5});
    // Only the determinant is checked here, since no exact rotation exists to compare with.
    EXPECT_NEAR(r.determinant(), 1.0f, 1e-5f);
}

}  // namespace
