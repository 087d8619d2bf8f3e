/*
 * Tests the cell tree that indexes surface points in a bounding cube, refines where points are
 * dense and answers surface queries. Each test builds its trees in the same order: construct from
 * the parameters, call buildPointIndex to set the cube and the points, call rebuildCells to create
 * the cells, and only then query or integrate samples. Expected results come from brute-force
 * scans over points or cells, from closed formulas, or from plane and sphere scenes whose true
 * surface is known. Cells are addressed by CellKey, and CellKey{} is the root.
 */
#include "reconstruction/cell_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "reconstruction/sample_integration.hpp"
#include "tests/reconstruction/scenes.hpp"

namespace {

using reconstruction::Cell;
using reconstruction::CellKey;
using reconstruction::CellTree;
using reconstruction::SurfacePoint;
using reconstructionTest::PlaneScene;
using reconstructionTest::SphereScene;

// Fills a box with uniformly spread points that share the normal +z, so the mean normal of a group
// is known in advance. Passing the same point for low and high puts all of them at that place,
// which gives a tight cluster or a single stray point.
std::vector<SurfacePoint> boxPoints(int count, const Eigen::Vector3f& low,
                                    const Eigen::Vector3f& high, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<SurfacePoint> points(count);
    for (SurfacePoint& p : points) {
        p.position = low + Eigen::Vector3f(u(rng), u(rng), u(rng)).cwiseProduct(high - low);
        p.normal = Eigen::Vector3f(0, 0, 1);
        p.viewDirection = Eigen::Vector3f(0, 0, 1);
        p.distance = 1.0f;
    }
    return points;
}

// Points that fall into the cell, by testing every point.
std::set<std::uint32_t> pointsInCell(const CellTree& tree, const CellKey& key) {
    // The indices refer to tree.points(), not to the vector given to buildPointIndex, because cell
    // ranges index the tree's own array. cellContaining is asked at the key's level, so a point
    // counts for one cell per level.
    std::set<std::uint32_t> in;
    for (std::uint32_t i = 0; i < tree.points().size(); ++i) {
        if (tree.cellContaining(tree.points()[i].position, key.level) == key)
            in.insert(i);
    }
    return in;
}

std::set<std::uint32_t> rangeOf(const Cell& cell) {
    std::set<std::uint32_t> in;
    for (std::uint32_t i = cell.begin; i < cell.end; ++i)
        in.insert(i);
    return in;
}

TEST(CellTree, PointIndexSpansTheBoxAndGivesEveryCellItsPoints) {
    odometry::ParametersSlam parameters;
    CellTree tree(parameters);
    std::vector<SurfacePoint> points = boxPoints(3000, {-0.4f, 0.1f, 2.0f}, {0.6f, 0.5f, 2.3f}, 3);
    Eigen::Vector3f low = points[0].position;
    Eigen::Vector3f high = low;
    for (const SurfacePoint& p : points) {
        low = low.cwiseMin(p.position);
        high = high.cwiseMax(p.position);
    }
    tree.buildPointIndex(points);
    tree.rebuildCells();
    // The margin of 1e-6 is added to the longest extent once, not on each side, and the centre
    // stays midway between the extremes.
    EXPECT_FLOAT_EQ(tree.cube().side, (high - low).maxCoeff() + 1e-6f);
    EXPECT_TRUE(tree.cube().centre.isApprox(0.5f * (low + high)));

    for (const auto& entry : tree.cells()) {
        const std::set<std::uint32_t> range = rangeOf(entry.second);
        EXPECT_EQ(range, pointsInCell(tree, entry.first)) << "level " << entry.first.level;
        // The root has no parent. Below it, a child's range must lie within its parent's, so the
        // points of a whole subtree are contiguous.
        if (entry.first.level > 0) {
            const Cell* parent = tree.findCell(reconstruction::parentKey(entry.first));
            ASSERT_NE(parent, nullptr);
            EXPECT_LE(parent->begin, entry.second.begin);
            EXPECT_GE(parent->end, entry.second.end);
        }
    }
}

// The root of a cloud of n points in a box of side 1: refined from 50 points
// on, a leaf with a plane from 11, without one at 10 or fewer.
TEST(CellTree, PointCountDecidesRefinementAndPlanes) {
    struct Case {
        int points;
        bool refined;
        bool plane;
    };
    // The counts sit on both sides of the two limits: a plane needs more than 10 points,
    // refinement at least 50. The 50-point root has both, so refining a cell does not take its
    // plane away.
    const Case cases[] = {{1, false, false},
                          {10, false, false},
                          {11, false, true},
                          {49, false, true},
                          {50, true, true}};
    odometry::ParametersSlam parameters;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        CellTree tree(parameters);
        std::vector<SurfacePoint> points =
            boxPoints(c.points, {0.0f, 0.0f, 0.0f}, {1.0f, 0.9f, 0.8f}, 5);
        tree.buildPointIndex(points);
        tree.rebuildCells();
        const Cell* root = tree.findCell(CellKey{});
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->refined, c.refined);
        EXPECT_EQ(root->hasPlane, c.plane);
        // Without a plane the cell keeps its geometric centre and a zero normal; with one, centre
        // becomes the mean of its points and normal the direction they share.
        const Eigen::Vector3f geometric = tree.cube().centre;
        if (c.plane) {
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            for (const SurfacePoint& p : points)
                mean += p.position / static_cast<float>(points.size());
            EXPECT_TRUE(root->centre.isApprox(mean, 1e-5f));
            EXPECT_TRUE(root->normal.isApprox(Eigen::Vector3f(0, 0, 1)));
        } else {
            EXPECT_TRUE(root->centre.isApprox(geometric, 1e-6f));
            EXPECT_EQ(root->normal, Eigen::Vector3f::Zero());
        }
        if (!c.refined) {
            EXPECT_EQ(tree.cells().size(), 1u);
        }
    }
}

TEST(CellTree, RefinementStopsAtTheFinestLevelAndTheMinimumHalfSide) {
    odometry::ParametersSlam parameters;
    {
        // Sixty points at one place: only the level limit can stop the
        // refinement.
        parameters.denseMinHalfCellSide = 0.0f;
        CellTree tree(parameters);
        std::vector<SurfacePoint> points = boxPoints(60, {0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f}, 1);
        // The stray point at 1.3 stretches the cube to a side of about 1. Without it the cube
        // would measure only 1e-6.
        points.push_back(boxPoints(1, {1.3f, 1.3f, 1.3f}, {1.3f, 1.3f, 1.3f}, 1)[0]);
        tree.buildPointIndex(points);
        tree.rebuildCells();
        EXPECT_EQ(tree.maxLevel(), reconstruction::kMaxCellLevel);
        EXPECT_LE(tree.rootCell()->maxDepth, isoOctree::kMaxSupportedDepth);
        const Cell* finest =
            tree.findCell(tree.cellContaining(points[0].position, reconstruction::kMaxCellLevel));
        ASSERT_NE(finest, nullptr);
        EXPECT_EQ(finest->pointCount(), 60u);
        // Sixty points exceed the refinement limit of 50, yet the cell stays a leaf because no
        // finer level exists.
        EXPECT_FALSE(finest->refined);
        for (const auto& entry : tree.cells())
            EXPECT_LE(entry.first.level, reconstruction::kMaxCellLevel);
    }
    {
        // With a cube of side 1, level 3 has a half side of 0.0625 and may split; level 4 has
        // 0.03125, below 0.05, and may not.
        parameters.denseMinHalfCellSide = 0.05f;
        CellTree tree(parameters);
        // Dense in a corner of a cube of side 1: cells of side 1/16 there
        // hold about 150 points.
        std::vector<SurfacePoint> points =
            boxPoints(5000, {0.0f, 0.0f, 0.0f}, {0.2f, 0.2f, 0.2f}, 2);
        points.push_back(boxPoints(1, {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}, 2)[0]);
        tree.buildPointIndex(points);
        tree.rebuildCells();
        bool stoppedBySize = false;
        for (const auto& entry : tree.cells()) {
            const float half = tree.cellSide(entry.first.level) * 0.5f;
            if (half < 0.05f) {
                EXPECT_FALSE(entry.second.refined);
                // One crowded leaf is enough. Without this flag the loop would also pass if the
                // small cells were simply too empty to split.
                stoppedBySize |= entry.second.pointCount() >= 50;
            }
        }
        // Cells dense enough to be refined stayed leaves for their size.
        EXPECT_TRUE(stoppedBySize);
    }
}

// The subdivision by the point counts alone, computed here independently.
void subdivision(const CellTree& tree, const odometry::ParametersSlam& parameters,
                 const CellKey& key, std::vector<CellKey>& cells) {
    cells.push_back(key);
    const std::size_t count = pointsInCell(tree, key).size();
    const float half = tree.cellSide(key.level) * 0.5f;
    // Both point limits apply, one strict and one inclusive: with limits of 10 and 50, a count of
    // 50 splits and 49 does not.
    if (half >= parameters.denseMinHalfCellSide && key.level < reconstruction::kMaxCellLevel &&
        count > parameters.densePlaneMinPoints && count >= parameters.denseRefinementPoints) {
        for (int i = 0; i < 8; ++i)
            subdivision(tree, parameters, reconstruction::childKey(key, i), cells);
    }
}

// Compares the tree with the plain subdivision: rebuildCells must keep each cell of that
// subdivision and add its same-level neighbours, with the ancestors and siblings these need. A
// neighbour lookup from a subdivided cell therefore meets no gap.
TEST(CellTree, BalancedTreeHasNeighboursAncestorsAndAllChildren) {
    odometry::ParametersSlam parameters;
    // At a half side limit of 0.02 and a cube side near 1, level 4 cells (0.031) may split and
    // level 5 cells (0.016) may not, so the blob is refined five levels deep.
    parameters.denseMinHalfCellSide = 0.02f;
    CellTree tree(parameters);
    // A small dense blob in a large cube: deep cells next to coarse ones.
    std::vector<SurfacePoint> points = boxPoints(6000, {0.4f, 0.4f, 0.4f}, {0.5f, 0.46f, 0.43f}, 9);
    for (const SurfacePoint& p : boxPoints(40, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 10))
        points.push_back(p);
    tree.buildPointIndex(points);
    tree.rebuildCells();

    std::vector<CellKey> subdivided;
    subdivision(tree, parameters, CellKey{}, subdivided);
    // Guards against a scene that barely refines, on which the checks below would prove little.
    ASSERT_GT(subdivided.size(), 60u);
    std::array<CellKey, 26> neighbours;
    for (const CellKey& key : subdivided) {
        const Cell* cell = tree.findCell(key);
        ASSERT_NE(cell, nullptr);
        const int count = reconstruction::neighbourKeys(key, neighbours);
        for (int n = 0; n < count; ++n)
            EXPECT_NE(tree.findCell(neighbours[n]), nullptr) << "level " << key.level;
    }
    EXPECT_GT(tree.cells().size(), subdivided.size());
    for (const auto& entry : tree.cells()) {
        if (entry.first.level > 0) {
            const Cell* parent = tree.findCell(reconstruction::parentKey(entry.first));
            ASSERT_NE(parent, nullptr);
            // A parent must carry the refined flag even where it was split only to make room for a
            // neighbour, not for its point count.
            EXPECT_TRUE(parent->refined);
        }
        if (entry.second.refined) {
            for (int i = 0; i < 8; ++i)
                EXPECT_NE(tree.findCell(reconstruction::childKey(entry.first, i)), nullptr);
        }
    }
    EXPECT_EQ(tree.cellList().size(), tree.cells().size());
}

TEST(CellTree, CornerTableHoldsTheFinestLevelOfEveryCorner) {
    odometry::ParametersSlam parameters;
    CellTree tree(parameters);
    tree.buildPointIndex(reconstructionTest::planePoints(PlaneScene{}, 8000, 4));
    tree.rebuildCells();
    // Rebuilds the table from the cells. A corner shared by a level 3 and a level 5 cell must be
    // listed once, with level 5.
    std::map<std::uint64_t, int> expected;
    for (const auto& entry : tree.cells()) {
        for (const std::uint64_t corner : reconstruction::cornerCodes(entry.first)) {
            auto [it, inserted] = expected.emplace(corner, entry.first.level);
            if (!inserted)
                it->second = std::max(it->second, entry.first.level);
        }
    }
    ASSERT_EQ(tree.corners().size(), expected.size());
    for (const auto& entry : expected) {
        const auto it = tree.corners().find(entry.first);
        ASSERT_NE(it, tree.corners().end());
        EXPECT_EQ(it->second, entry.second);
    }
    // A corner of the cube has a single cell around it at every level, a
    // corner inside one of its faces four.
    std::array<CellKey, 8> around;
    const std::uint64_t cubeCorner = reconstruction::mortonCode({0, 0, 0});
    // With y at a quarter of the cube, this corner lies on the grid from level 2 on, which is why
    // the loop starts there. x and y are inside and z is 0, so four of the eight surrounding cells
    // fall outside the cube.
    const std::uint64_t faceCorner = reconstruction::mortonCode(
        {reconstruction::kFinestCells / 2, reconstruction::kFinestCells / 4, 0});
    for (int level = 2; level <= tree.maxLevel(); ++level) {
        ASSERT_EQ(reconstruction::cellsAroundCorner(cubeCorner, level, around), 1);
        EXPECT_EQ(around[0], (CellKey{0, level}));
        EXPECT_EQ(reconstruction::cellsAroundCorner(faceCorner, level, around), 4);
    }
    EXPECT_TRUE(tree.hasCornerAtLevel(cubeCorner, 1));
}

TEST(CellTree, NoPointsLeaveTheRootAlone) {
    odometry::ParametersSlam parameters;
    CellTree tree(parameters);
    tree.buildPointIndex({});
    tree.rebuildCells();
    ASSERT_EQ(tree.cells().size(), 1u);
    const Cell* root = tree.findCell(CellKey{});
    ASSERT_NE(root, nullptr);
    // With no earlier cube to fall back on, the tree uses a unit cube at the origin; the root's
    // value of 0.5 is half that side.
    EXPECT_FLOAT_EQ(tree.cube().side, 1.0f);
    EXPECT_EQ(tree.cube().centre, Eigen::Vector3f::Zero());
    EXPECT_FLOAT_EQ(root->value, 0.5f);
    EXPECT_FALSE(root->refined);
    // maxLevel is 1 although only the level 0 root exists, so it is not the level of the deepest
    // cell here.
    EXPECT_EQ(tree.maxLevel(), 1);
    isoOctree::IsoSurface surface;
    // A leftover vertex shows that extract clears its output even when there is nothing to
    // extract.
    surface.vertices.push_back({1, 2, 3});
    tree.extract(surface);
    EXPECT_TRUE(surface.vertices.empty());
    EXPECT_TRUE(surface.triangles.empty());

    // An update without points keeps the cube of the last one.
    tree.buildPointIndex(boxPoints(30, {2, 2, 2}, {3, 3, 3}, 1));
    tree.rebuildCells();
    const reconstruction::BoundingCube cube = tree.cube();
    tree.buildPointIndex({});
    tree.rebuildCells();
    EXPECT_EQ(tree.cube().centre, cube.centre);
    EXPECT_EQ(tree.cube().side, cube.side);
}

TEST(CellTree, SamplesAreTruncatedAndBlendedByWeight) {
    odometry::ParametersSlam parameters;
    // The root alone, side 1: truncation 1.3.
    struct Case {
        float value;
        float expected;
    };
    // Values beyond 1.3 are cut to that bound with their sign kept; smaller ones pass unchanged.
    const Case cases[] = {{5.0f, 1.3f}, {-5.0f, -1.3f}, {0.2f, 0.2f}, {-0.2f, -0.2f}, {0.0f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CellTree tree(parameters);
        tree.buildPointIndex({});
        tree.rebuildCells();
        tree.integrateSample(Eigen::Vector3f(0.1f, 0.1f, 0.1f), c.value, 1.0f);
        // The pointer is read again after the second sample, so integrating must update the cell
        // in place.
        const Cell* root = tree.findCell(CellKey{});
        // The empty root starts at half its side with weight 1e-6.
        EXPECT_NEAR(root->value, (c.expected + 1e-6f * 0.5f) / (1.0f + 1e-6f), 1e-6f);
        EXPECT_FLOAT_EQ(root->weight, 1.0f + 1e-6f);
        tree.integrateSample(Eigen::Vector3f(0.1f, 0.1f, 0.1f), 0.3f, 3.0f);
        // Weighted mean of the old and the new value. For the case 5.0 it is about (3 * 0.3 + 1 *
        // 1.3) / 4 = 0.55, with a total weight near 4.
        EXPECT_NEAR(root->value,
                    (3.0f * 0.3f + (1.0f + 1e-6f) * (c.expected + 5e-7f)) / (4.0f + 1e-6f), 1e-5f);
    }
}

TEST(CellTree, SamplesOutsideTheCubeUpdateBoundaryCells) {
    odometry::ParametersSlam parameters;
    CellTree tree(parameters);
    tree.buildPointIndex(boxPoints(5000, {0, 0, 0}, {1, 1, 1}, 6));
    tree.rebuildCells();
    // A copy, not a reference: integrateSample changes the cells of the tree.
    const auto before = tree.cells();
    // Beyond the cube in x on the high side and in z on the low side, but within it in y. The
    // sample therefore goes to a cell whose x range ends at kFinestCells and whose z range starts
    // at 0.
    const Eigen::Vector3f outside(3.0f, 0.5f, -2.0f);
    tree.integrateSample(outside, 0.01f, 2.0f);
    int changed = 0;
    for (const auto& entry : tree.cells()) {
        const Cell& old = before.at(entry.first);
        // The weight reveals a touched cell even if the sample happened to leave its value as it
        // was.
        if (old.weight == entry.second.weight)
            continue;
        ++changed;
        EXPECT_EQ(entry.first.level, tree.deepestCellLevel(outside));
        const reconstruction::GridPoint g = reconstruction::mortonDecode(entry.first.code);
        EXPECT_EQ(g.x + reconstruction::cellSpan(entry.first.level), reconstruction::kFinestCells);
        EXPECT_EQ(g.z, 0u);
    }
    EXPECT_EQ(changed, 1);
}

TEST(CellTree, DeepestLevelIsTheFinestCellContainingThePosition) {
    odometry::ParametersSlam parameters;
    CellTree tree(parameters);
    tree.buildPointIndex(reconstructionTest::spherePoints(SphereScene{}, 20000, 8));
    tree.rebuildCells();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 2000; ++i) {
        // A factor of 0.6 against a half side of 0.5 reaches a tenth of the side beyond the faces,
        // so positions outside the cube are tried too.
        const Eigen::Vector3f p =
            tree.cube().centre + 0.6f * tree.cube().side * Eigen::Vector3f(u(rng), u(rng), u(rng));
        // Linear search from the finest level down; the first cell found ends it. The root is
        // reached at the latest, so the reference is not left at -1.
        int linear = -1;
        for (int level = tree.maxLevel(); level >= 0 && linear < 0; --level) {
            if (tree.findCell(tree.cellContaining(p, level)) != nullptr)
                linear = level;
        }
        EXPECT_EQ(tree.deepestCellLevel(p), linear);
    }
}

// The plane z = 0.2, seen from below: signed distance 0.2 - z.
TEST(CellTree, CornerValuesFromCellPlanesAndFromPlaneFits) {
    const PlaneScene scene;
    for (const bool planeMode : {true, false}) {
        SCOPED_TRACE(planeMode ? "cell planes" : "plane fits");
        odometry::ParametersSlam parameters;
        parameters.denseCornersFromPlanes = planeMode;
        CellTree tree(parameters);
        tree.buildPointIndex(reconstructionTest::planePoints(scene, 30000, 12));
        tree.rebuildCells();
        int planeCorners = 0;
        int singlePlaneCorners = 0;
        std::array<CellKey, 8> around;
        for (const auto& entry : tree.corners()) {
            const Eigen::Vector3d p = tree.cornerPosition(entry.first);
            // entry.second is the finest level at the corner. Where only a coarser cell covers one
            // of the surrounding places, findCell returns null and that place counts for nothing.
            const int count = reconstruction::cellsAroundCorner(entry.first, entry.second, around);
            int planes = 0;
            double sumValue = 0.0;
            double sumWeight = 0.0;
            for (int i = 0; i < count; ++i) {
                const Cell* cell = tree.findCell(around[i]);
                if (cell == nullptr)
                    continue;
                planes += cell->hasPlane;
                sumValue += cell->value;
                sumWeight += cell->weight;
            }
            const float position[3] = {static_cast<float>(p.x()), static_cast<float>(p.y()),
                                       static_cast<float>(p.z())};
            const float value = tree.cornerValue(position);
            // With cell planes, at least two cells around the corner need a plane before its value
            // must match the true distance; with plane fits one is enough.
            const bool fromPlane = planeMode ? planes >= 2 : planes >= 1;
            if (fromPlane && (planeMode || (std::fabs(p.x()) < 0.35 && std::fabs(p.y()) < 0.35))) {
                ++planeCorners;
                EXPECT_NEAR(value, scene.height - p.z(), planeMode ? 1e-4 : 2e-3);
            } else if (planeMode && planes == 1) {
                // One plane is no evidence of where the surface runs.
                ++singlePlaneCorners;
                EXPECT_FLOAT_EQ(value, static_cast<float>(sumValue / sumWeight));
            }
        }
        // The counters keep the test from passing on a tree in which no corner reached the checks.
        EXPECT_GT(planeCorners, 100);
        if (planeMode) {
            EXPECT_GT(singlePlaneCorners, 0);
        }
    }
}

TEST(CellTree, SurfaceEstimateNormalsFaceTheCameras) {
    const SphereScene scene;
    for (const bool planeMode : {true, false}) {
        SCOPED_TRACE(planeMode ? "cell planes" : "plane fits");
        odometry::ParametersSlam parameters;
        parameters.denseCornersFromPlanes = planeMode;
        CellTree tree(parameters);
        tree.buildPointIndex(reconstructionTest::spherePoints(scene, 40000, 21));
        tree.rebuildCells();
        std::mt19937 rng(5);
        std::normal_distribution<float> n(0.0f, 1.0f);
        double worstCosine = 1.0;
        double worstDistance = 0.0;
        for (int i = 0; i < 500; ++i) {
            const Eigen::Vector3f outward = Eigen::Vector3f(n(rng), n(rng), n(rng)).normalized();
            const Eigen::Vector3f query = scene.centre + (scene.radius + 0.01f) * outward;
            Eigen::Vector3f normal;
            Eigen::Vector3f point;
            ASSERT_TRUE(tree.estimateSurface(query, normal, point));
            EXPECT_NEAR(normal.norm(), 1.0f, 1e-5f);
            // Keeps the worst of 500 queries. A normal along the right axis but with the wrong
            // sign would give a cosine near -1 and fail.
            worstCosine = std::min(worstCosine, static_cast<double>(normal.dot(outward)));
            worstDistance = std::max(
                worstDistance,
                static_cast<double>(std::fabs((point - scene.centre).norm() - scene.radius)));
        }
        // Towards the cameras, outside the sphere, within a few degrees.
        EXPECT_GT(worstCosine, 0.95);
        EXPECT_LT(worstDistance, 0.02);
    }
    // Far from every plane there is no estimate.
    odometry::ParametersSlam parameters;
    CellTree tree(parameters);
    tree.buildPointIndex(boxPoints(30, {0, 0, 0}, {1, 1, 1}, 1));
    tree.rebuildCells();
    Eigen::Vector3f normal;
    Eigen::Vector3f point;
    EXPECT_TRUE(tree.estimateSurface(Eigen::Vector3f(0.5f, 0.5f, 0.5f), normal, point));
    EXPECT_FALSE(tree.estimateSurface(Eigen::Vector3f(5.0f, 5.0f, 5.0f), normal, point));
}

// Thirty points at the query and thirty at distance s: the second group
// counts with the Gaussian weight exp(-s^2 / (2 sigma^2)), sigma = side / 2.
TEST(CellTree, PlaneFitWeightsPointsByAGaussianOfHalfTheSide) {
    odometry::ParametersSlam parameters;
    // Set to the total number of points, so the fit succeeds only if both groups are found.
    parameters.densePlaneFitMinPoints = 60;
    CellTree tree(parameters);
    std::vector<SurfacePoint> points;
    const Eigen::Vector3f a(0.0f, 0.0f, 0.0f);
    const Eigen::Vector3f b(0.1f, 0.0f, 0.0f);
    for (int i = 0; i < 30; ++i) {
        SurfacePoint p;
        p.position = a;
        p.normal = Eigen::Vector3f(0, 0, 1);
        points.push_back(p);
        p.position = b;
        p.normal = Eigen::Vector3f(1, 0, 0);
        points.push_back(p);
    }
    tree.buildPointIndex(points);
    tree.rebuildCells();
    const float side = 0.2f;
    // 0.01 is the squared distance between a and b and 0.1 is sigma, so g = exp(-0.5), about
    // 0.607. The mean then has x = 0.0607 / 1.607, about 0.038.
    const float g = std::exp(-0.5f * 0.01f / (0.1f * 0.1f));
    Eigen::Vector3f mean;
    Eigen::Vector3f normal;
    ASSERT_TRUE(tree.fitPlane(a, side, mean, normal));
    EXPECT_TRUE(mean.isApprox((a + g * b) / (1.0f + g), 1e-5f));
    EXPECT_TRUE(normal.isApprox(Eigen::Vector3f(g, 0, 1) / (1.0f + g), 1e-5f));
    // The fitted normal keeps the length of the mean.
    EXPECT_LT(normal.norm(), 0.99f);

    // Changed after the tree was made: the tree must see the caller's current parameters, not a
    // snapshot. With 60 points, a minimum of 61 cannot be met.
    parameters.densePlaneFitMinPoints = 61;
    EXPECT_FALSE(tree.fitPlane(a, side, mean, normal));
}

TEST(CellTree, PointSearchCoarsensUntilTheRootHoldsEveryPoint) {
    odometry::ParametersSlam parameters;
    CellTree tree(parameters);
    tree.buildPointIndex(boxPoints(500, {0, 0, 0}, {1, 1, 1}, 17));
    tree.rebuildCells();
    std::vector<std::uint32_t> found;
    // More than there are: the search ends at the root with all of them.
    tree.findPoints(Eigen::Vector3f(0.9f, 0.1f, 0.4f), 100000, 1e9f, 1e-4f, found);
    // The set exposes duplicates: 500 found and 500 distinct means each point was returned once.
    std::set<std::uint32_t> unique(found.begin(), found.end());
    EXPECT_EQ(found.size(), 500u);
    EXPECT_EQ(unique.size(), 500u);
    // A small request near the points is served from fine cells.
    tree.findPoints(Eigen::Vector3f(0.5f, 0.5f, 0.5f), 5, 1.0f, 0.05f, found);
    EXPECT_GE(found.size(), 5u);
    // found still held 500 entries before this call, so findPoints must replace the contents
    // rather than append.
    EXPECT_LT(found.size(), 500u);
    // The radius limit ends the search before it reaches the minimum.
    tree.findPoints(Eigen::Vector3f(0.5f, 0.5f, 0.5f), 400, 0.06f, 0.05f, found);
    EXPECT_LT(found.size(), 400u);
}

// Queries for cells or corners that the tree lacks must return a fallback value and log a warning.
// GetCapturedStderr ends a capture, so each of the two checks starts its own just before the call.
TEST(CellTree, UnknownCellsAndCornersWarnAndAnswerSafely) {
    odometry::ParametersSlam parameters;
    CellTree tree(parameters);
    tree.buildPointIndex(reconstructionTest::planePoints(PlaneScene{}, 8000, 4));
    tree.rebuildCells();
    isoOctree::CellInfo info;
    info.depth = tree.maxLevel();
    info.x = info.y = info.z = 0;  // deep inside empty space at the cube's corner
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tree.refine(info, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tavirel WARN: should not happen\n");

    // A corner of the finest grid inside a coarse leaf belongs to no cell.
    const Eigen::Vector3f low =
        tree.cube().centre - Eigen::Vector3f::Constant(tree.cube().side / 2);
    const float step = tree.cellSide(tree.maxLevel());
    // One finest step in from the cube's low corner on each axis. Only a cell of the finest level
    // can have a corner there, and the next check confirms that the tree has none before
    // cornerValue is asked.
    const Eigen::Vector3f inside = low + Eigen::Vector3f(step, step, step);
    ASSERT_FALSE(tree.corners().contains(tree.nearestCorner(inside, tree.maxLevel())));
    const float position[3] = {inside.x(), inside.y(), inside.z()};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tree.cornerValue(position), 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: should not happen (vertex not found)\n");
}

}  // namespace
