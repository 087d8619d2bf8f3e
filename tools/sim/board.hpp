#ifndef TAVIREL_TOOLS_SIM_BOARD_HPP
#define TAVIREL_TOOLS_SIM_BOARD_HPP

// Planar calibration boards placed in the simulated world, with the corner ids
// and positions that the calibration's targets use:
//   AprilGrid     tagRows x tagCols tag36h11 tags of side s, gaps s tagSpacing;
//                 tag t = row tagCols + column, tag 0 at the origin; its corners
//                 k = 0..3 at (0, 0), (s, 0), (s, s), (0, s) from the tag's
//                 origin have the id 4 t + k. The tag images are libapriltag's
//                 own, widened to a black border of two code cells, upright on
//                 the print. Optional black squares of the gap's size join the
//                 tags' corners (so that each corner is a saddle point).
//   checkerboard  rows x cols inner corners of square size q; corner (i, j) at
//                 (j q, i q) has the id j + i cols.
//   circle grid   OpenCV's asymmetric grid with rows points per grid row and
//                 cols grid rows (the pattern size (rows, cols)); point (i, j)
//                 for i < cols, j < rows at (i d / 2, j d + (i odd ? d / 2 : 0))
//                 has the id i rows + j.
// Board frame: x right and y up the print, z out of the printed face; metres.
//
// Whether these grids match printed AprilGrids in orientation (which corner
// and which tag come first on a real print) is unverified: no image of a
// printed AprilGrid was available to compare with.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Geometry>

namespace sim {

enum class BoardKind { AprilGrid, Checkerboard, CircleGrid };

struct BoardConfig {
    BoardKind kind = BoardKind::AprilGrid;
    // AprilGrid.
    int tagRows = 6, tagCols = 6;
    double tagSize = 0.088;   // s, metres
    double tagSpacing = 0.3;  // gap / s
    bool gapSquares = false;  // black squares in the gaps at the tag corners
    // Checkerboard inner corners, or the circle grid's "rows" and "cols".
    int rows = 6, cols = 9;
    double squareSize = 0.04;     // checkerboard
    double pointDistance = 0.04;  // circle grid spacing d
    double circleRadius = 0.2;    // circle grid, as a fraction of d
    // White border around the pattern, metres.
    double margin = 0.04;
    // Optical blur of the lens where it images the board, in pixels: the print
    // is averaged over the pixel's footprint and over footprints grown by half
    // and all of this width, which is a point-symmetric, smooth enough spread
    // (without it, OpenCV's cornerSubPix has a bias of up to 0.1 px that depends
    // on where a corner falls within its pixel). 0: the pixel's own area only.
    double lensBlur = 1.0;
    // Grey levels (0..255) of the print's black and white, before the sensor response.
    double blackLevel = 20.0;
    double whiteLevel = 220.0;
    Eigen::Isometry3d worldFromBoard = Eigen::Isometry3d::Identity();
};

struct BoardCorner {
    int id = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // board frame, z = 0
};

// An axis-aligned rectangle of the board plane.
struct BoardRectangle {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};

// The pattern of one board: its corners, its outline and how much of a region
// is printed black. Immutable; safe from several threads.
class BoardPattern {
public:
    // Throws (engine error form) on bad dimensions, more tags than tag36h11
    // has, or levels outside 0..255.
    explicit BoardPattern(const BoardConfig& config);

    const BoardConfig& config() const { return configuration; }
    // Every corner, ordered by id (ids 0 .. n-1).
    const std::vector<BoardCorner>& corners() const { return cornerList; }
    // The printed board including its white margin.
    const BoardRectangle& outline() const { return outlineRectangle; }
    // Whether the point of the board plane is printed black (outside the
    // outline: false).
    bool isBlack(const Eigen::Vector2d& point) const;
    // Share of the convex quadrilateral (board coordinates, in order around it)
    // printed black: exact for squares, from 16 x 16 samples at circle edges.
    double blackFraction(const std::array<Eigen::Vector2d, 4>& quad) const;
    // The grey level of the print averaged over the quadrilateral.
    double level(const std::array<Eigen::Vector2d, 4>& quad) const;
    // AprilGrid: the widened tag's 10 x 10 cells of tag t, row 0 at the top of
    // the print, true where black.
    const std::array<std::array<bool, 10>, 10>& tagCells(int tag) const;
    // AprilGrid: the tag36h11 code of tag t and the cell (column, row of the
    // widened 10 x 10 tag) of each of its 36 bits, most significant first.
    std::uint64_t tagCode(int tag) const;
    const std::vector<std::array<int, 2>>& codeBitCells() const { return bitCells; }

private:
    void blackRectangles(const BoardRectangle& region, std::vector<BoardRectangle>& out) const;

    BoardConfig configuration;
    std::vector<BoardCorner> cornerList;
    BoardRectangle outlineRectangle;
    std::vector<std::array<std::array<bool, 10>, 10>> tags;
    std::vector<std::uint64_t> codes;
    std::vector<std::array<int, 2>> bitCells;
};

// "aprilgrid", "checkerboard", "circlegrid".
const char* boardKindName(BoardKind kind);
BoardKind boardKindFromName(const char* name);

// Reads a target such as "aprilgrid-6x6", "checkerboard-9x6" or
// "circlegrid-4x11" (columns x rows: tagCols x tagRows, cols x rows inner
// corners, the circle grid's rows x cols). Throws on anything else.
BoardConfig boardFromTarget(const std::string& target);

// The calibration pattern definition of the board (the "tagCols", ...,
// "targetCols", ..., "rows", "cols", "pointDistanceMeters" members).
std::string boardDefinitionJson(const BoardConfig& board);

// Pose of a board whose centre stands at `centre`, facing along `facing` (its
// printed side's normal, horizontal or not) with its y axis as close to world
// up (+z) as the facing allows.
Eigen::Isometry3d boardFacing(const BoardConfig& board, const Eigen::Vector3d& centre,
                              const Eigen::Vector3d& facing);
// The board's centre in the board frame.
Eigen::Vector3d boardCentre(const BoardConfig& board);

}  // namespace sim

#endif
