#ifndef TAVIREL_RECONSTRUCTION_CELL_TREE_HPP
#define TAVIREL_RECONSTRUCTION_CELL_TREE_HPP

// The sparse, adaptive tree of cubes over the bounding cube of the surface
// points, carrying a truncated signed-distance field: positive in front of
// the surface (towards the cameras), negative behind it. The surface points
// are ordered along the Morton curve, so every cell holds a range of that
// order instead of a point list; cells, corners and their data sit in hash
// maps and nothing is stored for empty space below a leaf.
//
// The tree is rebuilt from scratch at every mesh update: buildPointIndex,
// rebuildCells (which balances the tree), integrateSample for every sample,
// then the iso-surface extraction reads the field through the traverser
// operations, and afterwards estimateSurface and the cell and point lookups
// answer queries. Only the bounding cube survives an update.
//
// Owned by the mesh update and used by its worker thread only; no locking.

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "reconstruction/cell_key.hpp"
#include "reconstruction/iso_octree/octree.hpp"

namespace reconstruction {

struct SurfacePoint {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();  // world
    // Unit, away from the camera that saw the point (into the surface).
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // Unit, from that camera's centre to the point.
    Eigen::Vector3f viewDirection = Eigen::Vector3f::Zero();
    // Red, green, blue in [0, 1]; all 0 when the point has no colour.
    Eigen::Vector3f colour = Eigen::Vector3f::Zero();
    // The key frame whose colour image sees the point; 0 when none.
    std::int32_t keyFrameId = 0;
    // From the camera centre to the point.
    float distance = 0.0f;
};

struct BoundingCube {
    Eigen::Vector3f centre = Eigen::Vector3f::Zero();
    float side = 1.0f;
};

// One cell of the tree.
struct Cell {
    // The cell's points: positions begin ... end - 1 of the Morton order.
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool refined = false;
    // More points than the plane minimum: `centre` is their mean and
    // `normal` their mean normal, a local plane of the surface.
    bool hasPlane = false;
    float value = 1.0f;
    float weight = 1e-6f;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    // The geometric centre, or the points' mean when the cell has a plane.
    Eigen::Vector3f centre = Eigen::Vector3f::Zero();
    // Mean colour of the coloured points, 0 ... 255, red first.
    std::uint8_t colour[3] = {0, 0, 0};

    std::uint32_t pointCount() const { return end - begin; }
};

using CellMap = absl::flat_hash_map<CellKey, Cell>;
// Corner code -> the finest level of the cells that have this corner.
using CornerTable = absl::flat_hash_map<std::uint64_t, std::int32_t>;

class CellTree final : public isoOctree::Octree<float>::Traverser {
public:
    // The parameters must outlive the tree; they are read at every use.
    explicit CellTree(const odometry::ParametersSlam& parameters);

    // Takes the update's surface points and reorders them along the Morton
    // curve (points() and every point index refer to that order). With
    // points, the bounding cube becomes their box (side: its largest extent
    // + 1e-6, grown by the cube margin on every side); without, it stays as
    // it was.
    void buildPointIndex(std::vector<SurfacePoint> points);
    // Space kept around the points' box, 0 unless set. A surface on the
    // box's faces needs cells on both of its sides for the field to change
    // sign there; without them it is cut open along the cube's faces.
    void setCubeMargin(float margin) { cubeMargin_ = margin; }
    // Hands the points back (for reuse of their storage) and empties the
    // index; the cells must be rebuilt before any further query.
    std::vector<SurfacePoint> takePoints();

    // Subdivides the cube from the root by the point counts, then balances:
    // every subdivided cell gets its same-level neighbours, their ancestors
    // are refined, and every refined cell has all eight children.
    void rebuildCells();

    // Blends a truncated signed-distance sample into the deepest cell that
    // contains `position` (a position outside the cube updates a boundary
    // cell).
    void integrateSample(const Eigen::Vector3f& position, float value, float weight);
    // Where a run of nearby samples last landed. A cell without children is
    // the deepest for every position inside it, so a sample in the same cell
    // as the last needs no lookup, and one nearby starts from its level.
    // Valid until the cells are rebuilt.
    struct SampleCursor {
        int level = kMaxCellLevel;
        std::uint64_t cellCode = ~std::uint64_t{0};
        Cell* cell = nullptr;
    };
    // The same, through `cursor`; cursor.level is then the level that took
    // the sample.
    void integrateSample(const Eigen::Vector3f& position, float value, float weight,
                         SampleCursor& cursor);
    // The deepest level whose cell containing `position` exists; -1 when
    // none (only before rebuildCells).
    int deepestCellLevel(const Eigen::Vector3f& position) const;

    // The traverser operations read by the iso-surface extraction.
    const isoOctree::RootCell* rootCell() override;
    // The cell's refined flag: the octree descends exactly along the tree.
    bool refine(const isoOctree::CellInfo& cell, const float cornerValues[8]) override;
    // The signed distance at a corner of the tree.
    float cornerValue(const float position[3]) override;

    // The local surface near `position`: a point on it and its normal,
    // pointing towards the cameras. False when no plane is near.
    bool estimateSurface(const Eigen::Vector3f& position, Eigen::Vector3f& normal,
                         Eigen::Vector3f& point) const;
    // Gaussian-weighted mean position and (unnormalised) mean normal of the
    // points near `position`, with sigma = side / 2. False with fewer points
    // than the plane-fit minimum.
    bool fitPlane(const Eigen::Vector3f& position, float side, Eigen::Vector3f& mean,
                  Eigen::Vector3f& normal) const;
    // Indices of the points of the cells around the corner nearest to
    // `query`, coarsening from the level of `initialRadius` until they hold
    // `minimumCount` points or the radius passes `maximumRadius`. No
    // distance test: the caller weights by distance.
    void findPoints(const Eigen::Vector3f& query, std::uint32_t minimumCount, float maximumRadius,
                    float initialRadius, std::vector<std::uint32_t>& indices) const;

    // Lookups for the mesh colouring and the view selection.
    const BoundingCube& cube() const { return cube_; }
    int maxLevel() const { return root_.maxDepth; }
    const CellMap& cells() const { return cells_; }
    const Cell* findCell(const CellKey& key) const;
    const CornerTable& corners() const { return corners_; }
    // Every key of the cell map.
    const std::vector<CellKey>& cellList() const { return cellList_; }
    // The surface points in Morton order.
    const std::vector<SurfacePoint>& points() const { return points_; }

    float cellSide(int level) const;
    // The cell of `level` containing the position (clamped into the cube).
    CellKey cellContaining(const Eigen::Vector3f& position, int level) const;
    // The code of the corner of `level` nearest to the position.
    std::uint64_t nearestCorner(const Eigen::Vector3f& position, int level) const;
    // True when the corner table holds the corner with a level of at least
    // `level`.
    bool hasCornerAtLevel(std::uint64_t cornerCode, int level) const;
    Eigen::Vector3f cellCentre(const CellKey& key) const;
    Eigen::Vector3d cornerPosition(std::uint64_t cornerCode) const;
    // The Morton-order range of a cell's points, by two bisections.
    void pointRange(const CellKey& key, std::uint32_t& begin, std::uint32_t& end) const;

private:
    struct PointSums {
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector3d normal = Eigen::Vector3d::Zero();
        Eigen::Vector3d colour = Eigen::Vector3d::Zero();
        std::uint32_t coloured = 0;  // points whose colour is not black

        PointSums& operator+=(const PointSums& o) {
            position += o.position;
            normal += o.normal;
            colour += o.colour;
            coloured += o.coloured;
            return *this;
        }
    };

    void createCell(const CellKey& key, bool recurse);
    PointSums createSubtree(const CellKey& key, std::uint32_t begin, std::uint32_t end);
    PointSums sumPoints(std::uint32_t begin, std::uint32_t end) const;
    // The cell's record from its key, its point range and the sums over it.
    void fillCell(const CellKey& key, Cell& cell, const PointSums& sums);
    bool shouldRefine(const CellKey& key, const Cell& cell) const;
    void balanceCells();
    void refillCellList();
    // The finest-level coordinates of the cell containing the position.
    GridPoint finestCell(const Eigen::Vector3f& position) const;
    void updateGridMapping();
    float cornerValueAt(std::uint64_t code, int level) const;
    // The deepest cell containing the finest cell `code`, searched from
    // `level` (clamped to the tree's levels), which it returns; null before
    // rebuildCells.
    const Cell* deepestCell(std::uint64_t code, int& level) const;

    const odometry::ParametersSlam& parameters_;
    float cubeMargin_ = 0.0f;
    BoundingCube cube_;
    // Position -> finest-grid coordinates: (p - low) * scale; and the cell
    // sides by level.
    struct GridMapping {
        double low[3] = {-0.5, -0.5, -0.5};
        double scale = 1.0;
        float sides[kMaxCellLevel + 1] = {};
    } grid_;
    isoOctree::RootCell root_;
    // Ascending by the codes of their finest cells, which codes_ holds.
    std::vector<SurfacePoint> points_;
    std::vector<std::uint64_t> codes_;
    CellMap cells_;
    CornerTable corners_;
    std::vector<CellKey> cellList_;
    // Scratch of buildPointIndex: (code, input index) pairs.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sortBuffer_;
    mutable std::vector<std::uint32_t> foundPoints_;
};

}  // namespace reconstruction

#endif
