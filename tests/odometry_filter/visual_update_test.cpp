// The visual update of one frame on a scripted scene (visual_update_fixtures.hpp):
// limits, ordering of state points, batching, gates and their growth,
// blacklisting, point statuses and the outcome statistics.

#include "odometry/filter/visual_update.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/filter/visual_update_statistics.hpp"
#include "tests/odometry_filter/visual_update_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "util/bitmap.hpp"

namespace {

using odometry::VisualUpdateDebugRecord;
using visual_update_test::Scene;

// Bins counted in the last frame: the difference of the cumulative maps.
std::map<int, int> frameBins(const std::map<int, std::int32_t>& before,
                             const std::map<int, std::int32_t>& after) {
    std::map<int, int> bins;
    for (const auto& [bin, count] : after)
        bins[bin] = count - before.at(bin);
    return bins;
}

bool contains(const std::vector<std::int32_t>& ids, std::int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(VisualUpdate, NeedsAFrameToScaleItsThresholdsAndAlwaysSymmetrises) {
    Scene scene;
    scene.addGrid(4);
    scene.fill(5);
    const Eigen::VectorXd before = scene.ekf->getState();
    std::vector<tracker::Frame*> noFrames(2, nullptr);
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
                  scene.update->update(*scene.ekf, *scene.trail, nullptr, noFrames, scene.features,
                                       scene.slamPoints, scene.slamIndex, scene.pointFeatures, true,
                                       true, scene.candidates, scene.updateResult, nullptr);
              }),
              "Tavirel error: No frames to compute visual scaling factor.");
    EXPECT_EQ(scene.ekf->getState(), before);

    // No candidates: nothing is updated, but the covariance is symmetrised.
    Eigen::MatrixXd p = scene.ekf->getCovariance();
    p(0, 5) += 1e-7;
    scene.ekf->setCovariance(p);
    std::vector<std::uint64_t> none;
    scene.update->update(*scene.ekf, *scene.trail, nullptr, scene.rig->frames(), scene.features,
                         scene.slamPoints, scene.slamIndex, scene.pointFeatures, true, true, none,
                         scene.updateResult, nullptr);
    EXPECT_EQ(scene.ekf->getCovariance(), scene.ekf->getCovariance().transpose());
    EXPECT_EQ(scene.updateResult.processedCount, 0);
}

// Default limits: at most 5 accepted updates and 10 triangulations in a frame,
// and the track that reaches a limit still reports its point.
TEST(VisualUpdate, PerFrameLimitsAndTheOutputOfTheLastTrack) {
    struct Case {
        std::string name;
        int maxUpdates, maxTriangulations;
        int expectedAccepted, expectedProcessed;
    };
    const std::vector<Case> cases = {
        {"defaults", 5, 10, 5, 5},
        {"triangulation limit first", 5, 3, 3, 3},
        {"no limits", 0, 0, 24, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(false, [&](odometry::Parameters& p) {
            p.odometry.maxVisualUpdatesPerFrame = c.maxUpdates;
            p.odometry.maxTriangulationsPerFrame = c.maxTriangulations;
        });
        scene.addGrid(24);
        scene.fill(5);
        const odometry::VisualUpdateResult& r = scene.step();
        EXPECT_EQ(r.acceptedCount, c.expectedAccepted);
        EXPECT_EQ(r.processedCount, c.expectedProcessed);
        EXPECT_EQ(r.usedTrackIndices.size(), static_cast<std::size_t>(c.expectedAccepted));
        // Every accepted track, the last one included, has its point entry.
        EXPECT_EQ(scene.pointFeatures.size(), static_cast<std::size_t>(c.expectedAccepted));
        for (const odometry::PointFeature& f : scene.pointFeatures) {
            EXPECT_EQ(f.status, 1);
            EXPECT_LT((f.position - scene.points.at(static_cast<std::size_t>(f.id - 1))).norm(),
                      1e-3);
        }
    }
}

// Accepted tracks become state points while slots are free; in later frames
// they are measured against their state point before every other candidate.
TEST(VisualUpdate, StatePointTracksComeFirst) {
    Scene scene(false, [](odometry::Parameters& p) { p.odometry.statePointCount = 2; });
    scene.addGrid(20);
    scene.fill(5);
    const odometry::VisualUpdateResult& first = scene.step();
    ASSERT_EQ(first.acceptedCount, 5);
    std::vector<int> slots(scene.trail->getTrackSlots().begin(),
                           scene.trail->getTrackSlots().end());
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_NE(slots[0], -1);
    EXPECT_NE(slots[1], -1);
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_LT((scene.ekf->getStatePoint(slot) - scene.points.at(static_cast<std::size_t>(
                                                        slots[static_cast<std::size_t>(slot)] - 1)))
                      .norm(),
                  1e-3);
    }
    for (int frame = 0; frame < 3; ++frame) {
        scene.step();
        ASSERT_GE(scene.pointFeatures.size(), 2u);
        // The first two entries are the state points, in slot order of the
        // drawn candidates.
        const std::set<int> expected(slots.begin(), slots.end());
        const std::set<int> firstTwo = {scene.pointFeatures[0].id, scene.pointFeatures[1].id};
        EXPECT_EQ(firstTwo, expected);
        EXPECT_EQ(scene.pointFeatures[0].status, 2);
        EXPECT_EQ(scene.pointFeatures[1].status, 2);
    }
}

// Without the full-update flag only tracks with a known point are used (in a
// batch); the other visited candidates are not classified.
TEST(VisualUpdate, FramesWithoutFullUpdateUseOnlyKnownPoints) {
    Scene scene(false, [](odometry::Parameters& p) { p.odometry.statePointCount = 2; });
    scene.addGrid(12);
    scene.fill(5);
    scene.step();
    const auto before = scene.statistics().cumulative;
    const Eigen::VectorXd state = scene.ekf->getState();
    const odometry::VisualUpdateResult& r = scene.step(true, false);
    EXPECT_EQ(r.processedCount, 2);
    EXPECT_EQ(r.acceptedCount, 2);
    EXPECT_TRUE(r.usedTrackIndices.empty());
    EXPECT_NE(scene.ekf->getState(), state);
    const std::map<int, int> bins = frameBins(before, scene.statistics().cumulative);
    EXPECT_EQ(bins.at(odometry::kOutcomeAccepted), 2);
    // The three tracks updated in the last frame have too few unused frames;
    // the remaining seven are skipped without a bin.
    EXPECT_EQ(bins.at(odometry::kOutcomeTooFewFrames), 3);
    EXPECT_EQ(bins.at(odometry::kOutcomeNotClassified), 7);
}

// Each gate rejection widens the gate by visualUpdateGateGrowth for the rest
// of the frame. Identical tracks (the same pixels under several ids) have the
// same residual: with an RMSE limit between 1/1.331 and 1/1.21 of it, the
// first three tracks of the frame are rejected and the fourth passes.
TEST(VisualUpdate, EachGateRejectionWidensTheGate) {
    const auto sameTrack = [](Scene& scene) {
        scene.points.assign(8, Eigen::Vector3d(0.3, -0.2, 4.0));
        scene.offset = [](int, int frame, int) {
            return Eigen::Vector2d(frame % 2 ? 0.8 : -0.8, frame % 3 ? 0.5 : -0.6);
        };
    };
    // The residual of one such track, from the debug record of an update
    // that accepts everything.
    double rmsePixels = 0;
    {
        Scene probe(false, [](odometry::Parameters& p) {
            p.odometry.visualUpdateGateSigma = -1;
            p.odometry.maxVisualUpdatesPerFrame = 1;
        });
        sameTrack(probe);
        probe.fill(5);
        std::vector<VisualUpdateDebugRecord> records;
        probe.step(true, true, &records);
        ASSERT_EQ(records.size(), 1u);
        const Eigen::VectorXd residual = records[0].measuredFirst - records[0].predictedFirst;
        const Eigen::Index values = (records[0].measuredFirst.array() != 0).count();
        rmsePixels = std::sqrt(residual.squaredNorm() / static_cast<double>(values));
        ASSERT_GT(rmsePixels, 0.1);
    }
    for (double factor : {1.25, 1.15, 1.4}) {
        SCOPED_TRACE(factor);
        Scene scene(false, [&](odometry::Parameters& p) {
            p.odometry.visualUpdateGateSigma = -1;
            p.odometry.visualUpdateRmseLimit = rmsePixels / factor;
            p.odometry.maxVisualUpdatesPerFrame = 1;
        });
        sameTrack(scene);
        scene.fill(5);
        const odometry::VisualUpdateResult& r = scene.step();
        // 1.1² < 1.25 ≤ 1.1³: three rejections; 1.15 needs two, 1.4 four.
        const std::size_t expected = factor == 1.25 ? 3 : factor == 1.15 ? 2 : 4;
        EXPECT_EQ(r.rejectedTrackIds.size(), expected);
        EXPECT_EQ(r.acceptedCount, 1);
    }
}

// A rejected track is skipped while it stays a candidate (bin 2) and is
// listed for removal only in the frame that rejected it; a point 0.2 m from
// the camera is out of range (status 6) and rejected.
TEST(VisualUpdate, BlacklistingAndPointsOutOfRange) {
    Scene scene(false, [](odometry::Parameters& p) { p.odometry.maxVisualUpdatesPerFrame = 0; });
    scene.addGrid(6);
    // Track 7: a point 0.2 m in front of the first camera at frame 4, which
    // stays near the cameras.
    scene.points.push_back(scene.position(4) + Eigen::Vector3d(-0.05, 0.0, 0.19));
    // Track 8: an outlier jumping between frames.
    scene.points.emplace_back(0.5, 0.2, 4.0);
    scene.offset = [](int id, int frame, int) {
        return id == 8 ? Eigen::Vector2d(frame % 2 ? 25.0 : -25.0, 0.0) : Eigen::Vector2d(0, 0);
    };
    scene.fill(4);
    std::vector<VisualUpdateDebugRecord> records;
    const auto before = scene.statistics().cumulative;
    const odometry::VisualUpdateResult first = scene.step(true, true, &records);
    EXPECT_TRUE(contains(first.rejectedTrackIds, 7));
    EXPECT_TRUE(contains(first.rejectedTrackIds, 8));
    EXPECT_EQ(first.rejectedTrackIds.size(), 2u);
    EXPECT_EQ(first.acceptedCount, 6);
    const bool sawOutOfRange =
        std::any_of(records.begin(), records.end(), [](const VisualUpdateDebugRecord& r) {
            return r.triangulationStatus == odometry::kTriangulationOutOfRange && r.blacklisted;
        });
    EXPECT_TRUE(sawOutOfRange);
    const std::map<int, int> bins = frameBins(before, scene.statistics().cumulative);
    EXPECT_EQ(bins.at(odometry::kOutcomeTriangulationFailed), 1);
    EXPECT_EQ(bins.at(odometry::kOutcomeChiSquareGate), 1);
    EXPECT_EQ(bins.at(odometry::kOutcomeAccepted), 6);
    // The gate-rejected track keeps its output entry with status 4.
    const auto gateRejected =
        std::find_if(scene.pointFeatures.begin(), scene.pointFeatures.end(),
                     [](const odometry::PointFeature& f) { return f.id == 8; });
    ASSERT_NE(gateRejected, scene.pointFeatures.end());
    EXPECT_EQ(gateRejected->status, 4);

    for (int frame = 0; frame < 2; ++frame) {
        const auto beforeNext = scene.statistics().cumulative;
        const odometry::VisualUpdateResult& next = scene.step();
        EXPECT_TRUE(next.rejectedTrackIds.empty());
        EXPECT_EQ(
            frameBins(beforeNext, scene.statistics().cumulative).at(odometry::kOutcomeBlacklisted),
            2);
    }
}

// Rays that are exactly parallel (a point at infinity seen under pure
// translation) triangulate at an enormous distance: the distance range turns
// that into status 6 and the track is rejected.
TEST(VisualUpdate, ParallelRaysAreOutOfRange) {
    Scene scene(false, [](odometry::Parameters& p) { p.odometry.maxVisualUpdatesPerFrame = 0; });
    scene.addGrid(3);
    scene.points.emplace_back(0.2, 0.1, 4.0);
    // Track 4 keeps the same pixel in every frame.
    scene.offset = [&scene](int id, int frame, int camera) {
        if (id != 4)
            return Eigen::Vector2d(0, 0);
        return Eigen::Vector2d(scene.pixel(camera, scene.points[3], 0) -
                               scene.pixel(camera, scene.points[3], frame));
    };
    scene.fill(5);
    std::vector<VisualUpdateDebugRecord> records;
    const odometry::VisualUpdateResult& r = scene.step(true, true, &records);
    EXPECT_TRUE(contains(r.rejectedTrackIds, 4));
    EXPECT_EQ(r.acceptedCount, 3);
    const int outOfRange = static_cast<int>(
        std::count_if(records.begin(), records.end(), [](const VisualUpdateDebugRecord& d) {
            return d.triangulationStatus == odometry::kTriangulationOutOfRange;
        }));
    EXPECT_EQ(outOfRange, 1);
}

// Batches apply the accepted tracks together; a track with more rows than the
// batch holds is applied on its own. Either way the result is that of single
// updates, up to rounding.
TEST(VisualUpdate, BatchesAndTracksLongerThanTheBatch) {
    struct Case {
        std::string name;
        double rowsFactor;
    };
    const std::vector<Case> cases = {
        {"whole batch", 1.0},
        {"batch smaller than a track", 0.02},
    };
    const auto run = [](bool batch, double rowsFactor) {
        Scene scene(false, [&](odometry::Parameters& p) {
            p.odometry.batchVisualUpdates = batch;
            p.odometry.visualUpdateBatchRowsFactor = rowsFactor;
        });
        scene.addGrid(12);
        scene.offset = [](int id, int frame, int) {
            return Eigen::Vector2d(0.3 * std::sin(id + 1.7 * frame),
                                   0.3 * std::cos(2 * id - frame));
        };
        scene.fill(5);
        scene.step();
        return std::make_pair(scene.ekf->getState(), scene.updateResult.acceptedCount);
    };
    const auto single = run(false, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto batched = run(true, c.rowsFactor);
        EXPECT_EQ(batched.second, single.second);
        // One batch is one update of all rows: the same to first order only.
        const double tolerance = c.rowsFactor < 1 ? 1e-9 : 2e-3;
        EXPECT_LT((batched.first - single.first).cwiseAbs().maxCoeff(), tolerance);
    }
}

// With the stereo distance limit, a track whose stereo triangulation fails is
// not taken for a far one: it keeps its stereo frames, while a far track is
// measured as two single-camera series. The rig moves for five frames, then
// stands still; the near track is seen only while it stands, so that its
// two-frame start point has no baseline, and the far track's point may be
// the last one triangulated before it.
TEST(VisualUpdate, StereoDistanceTestTakesAFailedTriangulationAsNear) {
    for (unsigned seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE(seed);
        Scene scene(true, [&](odometry::Parameters& p) {
            p.odometry.limitStereoDistance = true;
            p.odometry.useStereoTrackTriangulation = false;
            p.odometry.maxVisualUpdatesPerFrame = 0;
            p.odometry.visualUpdateRandomSeed = seed;
        });
        scene.points = {Eigen::Vector3d(2.0, 1.0, 40.0), Eigen::Vector3d(0.2, 0.1, 3.0)};
        scene.stopFrame = 5;
        scene.hidden = [](int id, int frame) { return id == 2 && frame < 5; };
        scene.fill(9);
        std::vector<VisualUpdateDebugRecord> records;
        scene.step(true, true, &records);
        ASSERT_EQ(records.size(), 2u);
        int failed = 0;
        for (const VisualUpdateDebugRecord& r : records) {
            if (r.triangulationStatus == odometry::kTriangulationSuccess) {
                EXPECT_EQ(r.frameLayout, odometry::kTrackFramesSingle);
            } else {
                ++failed;
                EXPECT_EQ(r.triangulationStatus, odometry::kTriangulationStartFailed);
                EXPECT_EQ(r.frameLayout, odometry::kTrackFramesStereo);
            }
        }
        EXPECT_EQ(failed, 1);
    }
}

// Stereo observations whose point comes from the tracker's distance keep only
// their first view: the track has stereo data but no stereo frame to pair,
// and is triangulated from its single-camera series instead of failing.
TEST(VisualUpdate, StereoDataWithoutStereoFramesIsTriangulatedFromOneCamera) {
    Scene scene(true, [](odometry::Parameters& p) {
        p.odometry.stereoPointFromFeatureDistance = true;
        p.odometry.maxVisualUpdatesPerFrame = 0;
    });
    scene.addGrid(6);
    scene.fill(5);
    std::vector<VisualUpdateDebugRecord> records;
    const odometry::VisualUpdateResult& r = scene.step(true, true, &records);
    EXPECT_EQ(r.acceptedCount, 6);
    for (const VisualUpdateDebugRecord& d : records) {
        EXPECT_EQ(d.frameLayout, odometry::kTrackFramesSingle);
        EXPECT_EQ(d.triangulationStatus, odometry::kTriangulationSuccess);
    }
}

}  // namespace

namespace {

// A 640 x 480 grey picture: 128 plus white noise of deviation 4, or, when
// textured, squares of 10 pixels dark and bright under the same noise.
cv::Mat scenePicture(bool textured) {
    std::mt19937 engine(3);
    std::normal_distribution<double> normal(0.0, 4.0);
    cv::Mat m(480, 640, CV_8UC1);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) {
            const double base = textured ? (((x / 10 + y / 10) % 2) ? 200.0 : 60.0) : 128.0;
            m.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(base + normal(engine));
        }
    return m;
}

}  // namespace

// Tracks whose views lie on a plain patch of a noisy picture are measured with
// a wider deviation than tracks on texture: every track of the newest frame
// here is 2 pixels off (the flow sliding on paint), and the filter follows
// that error much less when the picture is plain. On a textured picture, and
// without pictures, the correction is the same; in a batch as on its own.
TEST(VisualUpdate, TracksOnPlainPatchesPullTheFilterLess) {
    struct Run {
        double shift = 0;  // how far the update moves the state
        int accepted = 0;
    };
    const auto run = [](int picture, bool batched, bool weighted = true) {
        Scene scene(false, [&](odometry::Parameters& p) {
            p.odometry.batchVisualUpdates = batched;
            p.odometry.visualUpdateNoiseStd = 0.05;
        });
        scene.update = odometry::VisualUpdate::create(scene.parameters, weighted);
        scene.addGrid(24);
        scene.offset = [](int, int frame, int) {
            return frame == 6 ? Eigen::Vector2d(2.0, 0.0) : Eigen::Vector2d(0.0, 0.0);
        };
        cv::Mat m;
        if (picture > 0) {
            m = scenePicture(picture == 2);
            scene.rig->frames()[0]->image = util::Bitmap::createReference(m);
        }
        scene.fill(6);
        // The first half of Scene::step: the state just before the update.
        scene.enterFrame();
        const Eigen::VectorXd before = scene.ekf->getState();
        scene.update->update(*scene.ekf, *scene.trail, nullptr, scene.rig->frames(), scene.features,
                             scene.slamPoints, scene.slamIndex, scene.pointFeatures, true, true,
                             scene.candidates, scene.updateResult, nullptr);
        Run out;
        out.accepted = scene.updateResult.acceptedCount;
        out.shift = (scene.ekf->getState() - before).norm();
        return out;
    };
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "one by one");
        const Run none = run(0, batched);
        const Run plain = run(1, batched);
        const Run textured = run(2, batched);
        EXPECT_EQ(none.accepted, 5);
        EXPECT_EQ(plain.accepted, 5);
        EXPECT_EQ(textured.accepted, 5);
        EXPECT_GT(none.shift, 1e-3);
        EXPECT_NEAR(textured.shift, none.shift, 1e-9);
        EXPECT_LT(plain.shift, 0.5 * none.shift);
        // Off, as the engine is configured by default, every track is
        // measured alike.
        EXPECT_NEAR(run(1, batched, false).shift, none.shift, 1e-9);
    }
}
