// ICP of key-frame clouds ray-cast into the simulator's room: the time of one
// alignment of two 20k-point clouds with the engine's default settings
// (10 cm octree, point-to-plane, 6 and 4 degrees of freedom), with and
// without the converted-cloud cache, and the share of accurate alignments
// (within 2 mm and 0.1°) against the overlap of the two clouds for each
// minimiser, printed on standard error.

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "slam/icp.hpp"
#include "slam/map_search.hpp"
#include "tests/support/room_clouds.hpp"

namespace {

using test_support::poseFrom;

const util::SE3 kTruthA = poseFrom({1.5, 0.5, 1.4}, 0.3);
const util::SE3 kTruthB = poseFrom({1.8, 0.62, 1.43}, 0.47, 0.02, -0.015);

const sim::Scene& room() {
    static const std::unique_ptr<sim::Scene> scene = test_support::flatRoom();
    return *scene;
}

slam::KeyFrame keyFrame(int id, const util::SE3& pose, const util::PointCloud& cloud) {
    slam::KeyFrame k;
    k.id = id;
    k.pose = pose;
    k.pointCloud = std::make_shared<util::PointCloud>(cloud);
    return k;
}

util::SE3 worldError(std::mt19937_64& random, bool tilt) {
    std::uniform_real_distribution<double> t(-0.05, 0.05), a(-0.035, 0.035);
    return poseFrom({t(random), t(random), t(random)}, a(random), tilt ? a(random) : 0,
                    tilt ? a(random) : 0);
}

// Two half-turn views at half overlap, 200 × 100 rays each: 20k points.
// "fresh": the reference moves by a micrometre between alignments, so that
// nothing fitted to one reference serves the next (as for the odometry's
// refinements, whose reference window moves with every key frame).
void BM_IcpTwentyThousandPoints(benchmark::State& state) {
    const bool use4Dof = state.range(0) != 0;
    const bool cache = state.range(1) != 0;
    const bool fresh = state.range(2) != 0;
    util::PointCloud a, b;
    test_support::RoomView view;
    test_support::roomPair(room(), kTruthA, kTruthB, 0.5, false, a, b);
    slam::IcpSettings settings;
    settings.cacheClouds = cache;
    auto search = slam::createMapSearch();
    auto icp = slam::createICP(settings, *search);
    std::mt19937_64 random(7);
    slam::KeyFrame ka = keyFrame(1, kTruthA, a);
    const slam::KeyFrame kb =
        keyFrame(2, util::SE3::compose(worldError(random, !use4Dof), kTruthB), b);
    int successes = 0;
    int n = 0;
    for (auto _ : state) {
        if (fresh)
            ka.pose.translation.x() = kTruthA.translation.x() + 1e-6 * (++n % 2);
        const slam::ICP::Result r = icp->compute(ka, kb, {}, 0.2f, 0.1f, use4Dof);
        successes += r.success ? 1 : 0;
        benchmark::DoNotOptimize(r.transform.translation.data());
    }
    state.counters["pointsA"] = static_cast<double>(a.positions.size());
    state.counters["pointsB"] = static_cast<double>(b.positions.size());
    state.counters["success"] =
        static_cast<double>(successes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IcpTwentyThousandPoints)
    ->ArgNames({"4dof", "cache", "fresh"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond);

// For each overlap, 10 seeded starting errors of up to 5 cm and 2° per axis.
void BM_IcpSuccessAgainstOverlap(benchmark::State& state) {
    struct Minimiser {
        const char* name;
        bool pointToPlane;
        bool use4Dof;
    };
    const Minimiser minimisers[] = {
        {"point-to-plane 6 DoF", true, false},
        {"point-to-plane 4 DoF", true, true},
        {"point-to-point", false, false},
    };
    const util::SE3 truth = util::SE3::compose(util::SE3::inverse(kTruthA), kTruthB);
    for (auto _ : state) {
        std::fprintf(stderr, "overlap  minimiser             accepted  accurate (2 mm, 0.1 deg)\n");
        for (int percent = 10; percent <= 90; percent += 10) {
            util::PointCloud a, b, sa, sb;
            test_support::roomPair(room(), kTruthA, kTruthB, percent / 100.0, false, a, b);
            test_support::roomPair(room(), kTruthA, kTruthB, percent / 100.0, true, sa, sb);
            for (const Minimiser& m : minimisers) {
                slam::IcpSettings settings;
                settings.pointToPlane = m.pointToPlane;
                settings.maxIterations = m.pointToPlane ? 60 : 200;
                settings.minTranslationChange = settings.minRotationChange = 1e-5f;
                if (!m.pointToPlane) {
                    settings.octreeMaxNodeSize = 0;
                    settings.maxCorrespondenceAngle = 0;
                    settings.trimRatio = static_cast<float>(std::max(0.1, 0.8 * percent / 100.0));
                }
                auto search = slam::createMapSearch();
                auto icp = slam::createICP(settings, *search);
                std::mt19937_64 random(11);
                int accepted = 0, accurate = 0;
                const int runs = 10;
                for (int run = 0; run < runs; ++run) {
                    const util::SE3 error = worldError(random, !m.use4Dof);
                    const slam::KeyFrame ka = keyFrame(1, kTruthA, m.pointToPlane ? a : sa);
                    const slam::KeyFrame kb =
                        keyFrame(2, util::SE3::compose(error, kTruthB), m.pointToPlane ? b : sb);
                    const slam::ICP::Result r = icp->compute(ka, kb, {}, 0.0f, 0.1f, m.use4Dof);
                    if (!r.success)
                        continue;
                    ++accepted;
                    double degrees = 0, metres = 0;
                    test_support::poseDifference(r.transform, truth, degrees, metres);
                    if (metres < 0.002 && degrees < 0.1)
                        ++accurate;
                }
                std::fprintf(stderr, "%5d %%  %-20s  %4d/%d  %4d/%d\n", percent, m.name, accepted,
                             runs, accurate, runs);
            }
        }
    }
}
BENCHMARK(BM_IcpSuccessAgainstOverlap)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
