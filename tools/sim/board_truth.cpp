/*
 * Works out where a camera images each board corner and whether it is seen there. A corner is
 * projected first, then tested from cheap to costly: depth, image border, printed side, scene
 * geometry and finally the other boards. The segment test against a board is shared with the
 * separate query for arbitrary points.
 */
#include "tools/sim/board_truth.hpp"

#include <cmath>

namespace sim {

namespace {

// Slack for rounding: a surface met at the target point itself must not count as hiding it.
constexpr double kOcclusionTolerance = 1e-6;  // metres

// Distance along the segment at which it crosses the board inside its outline.
bool crossesBoard(const BoardPattern& board, const Eigen::Vector3d& from, const Eigen::Vector3d& to,
                  double& distance) {
    const Eigen::Isometry3d boardFromWorld = board.config().worldFromBoard.inverse();
    const Eigen::Vector3d a = boardFromWorld * from, b = boardFromWorld * to;
    // The ends must lie on opposite sides of the plane; z = 0 counts with the negative side.
    if ((a.z() > 0.0) == (b.z() > 0.0) || a.z() == b.z())
        return false;
    // Ends at z = 1.5 and z = -0.5 cross at t = 0.75. The board transform is rigid, so t holds for
    // the world segment too.
    const double t = a.z() / (a.z() - b.z());
    const Eigen::Vector3d p = a + t * (b - a);
    const BoardRectangle& o = board.outline();
    // The outline includes the white margin, so that hides points as well.
    if (p.x() < o.x0 || p.x() > o.x1 || p.y() < o.y0 || p.y() > o.y1)
        return false;
    distance = t * (to - from).norm();
    return true;
}

}  // namespace

bool boardHides(const std::vector<BoardPattern>& boards, const Eigen::Vector3d& from,
                const Eigen::Vector3d& to) {
    const double length = (to - from).norm();
    for (const BoardPattern& board : boards) {
        double distance = 0.0;
        if (crossesBoard(board, from, to, distance) && distance < length - kOcclusionTolerance)
            return true;
    }
    return false;
}

std::vector<BoardTruth> observeBoards(const Scene& geometry,
                                      const std::vector<BoardPattern>& boards,
                                      const CameraConfig& camera, const Trajectory& trajectory,
                                      double captureTime, double border) {
    std::vector<BoardTruth> result;
    for (std::size_t b = 0; b < boards.size(); ++b) {
        const BoardPattern& board = boards[b];
        const Eigen::Isometry3d& worldFromBoard = board.config().worldFromBoard;
        // The board's z axis in the world, pointing out of the printed face.
        const Eigen::Vector3d normal = worldFromBoard.linear().col(2);
        BoardTruth truth;
        truth.board = static_cast<int>(b);
        for (const BoardCorner& corner : board.corners()) {
            BoardCornerTruth c;
            c.id = corner.id;
            const Eigen::Vector3d world = worldFromBoard * corner.position;
            double depth = 0.0;
            if (projectWorldPoint(trajectory, camera, captureTime, world, c.pixel, &depth, -1e9)) {
                c.depth = depth;
                // The camera centre at the time of the corner's own image line, so that under a
                // rolling shutter the sight line starts where the camera was when that line was
                // captured.
                const Eigen::Vector3d centre =
                    worldFromCamera(trajectory, camera, lineTime(camera, c.pixel, captureTime))
                        .translation();
                const Eigen::Vector3d toCorner = world - centre;
                const double length = toCorner.norm();
                // Only visibility depends on these tests; a projected corner that fails them keeps
                // its pixel and depth.
                bool visible = depth > 0.0 && camera.model.isInside(c.pixel, border) &&
                               (centre - world).dot(normal) > 0.0;
                SurfaceHit hit;
                // The direction is normalized so that the hit distance compares with `length` in
                // metres.
                if (visible && geometry.intersect(centre, toCorner / length, hit))
                    visible = hit.distance >= length - kOcclusionTolerance;
                if (visible) {
                    for (std::size_t o = 0; o < boards.size() && visible; ++o) {
                        double distance = 0.0;
                        // The corner's own board is left out, as the corner lies in its plane.
                        if (o != b && crossesBoard(boards[o], centre, world, distance))
                            visible = distance >= length - kOcclusionTolerance;
                    }
                }
                c.visible = visible;
            } else {
                // Clears whatever the failed projection may have written.
                c.pixel.setZero();
            }
            // Added even when not projected, so the list stays parallel to the board's corners.
            truth.corners.push_back(c);
        }
        result.push_back(std::move(truth));
    }
    return result;
}

double visibleShare(const BoardTruth& truth) {
    // Avoids dividing by zero; otherwise 12 visible corners of 48 give 0.25.
    if (truth.corners.empty())
        return 0.0;
    int visible = 0;
    for (const BoardCornerTruth& c : truth.corners)
        visible += c.visible ? 1 : 0;
    return static_cast<double>(visible) / truth.corners.size();
}

}  // namespace sim
