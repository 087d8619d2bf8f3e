/*
 * Collects the command-line options of calibration sequences, checks them and writes them into a
 * sequence configuration. Parsing only stores values, one option at a time; ranges and
 * combinations are judged later, once the whole command line is known. The check and the final
 * application both build the board through the same helper, so what was checked is what gets
 * placed. The check belongs before the application, because only the check turns a bad target into
 * a usage error.
 */
#include "tools/sim/board_options.hpp"

#include <cmath>
#include <exception>

#include "tools/sim/excitation.hpp"

namespace sim_command {

// Returning false consumes nothing from `arguments`, so the caller can offer the same option to
// another parser.
bool parseBoardOption(const std::string& option, tools::ArgumentReader& arguments,
                      BoardOptions& o) {
    if (option == "--target") {
        o.target = arguments.value();
    } else if (option == "--tag-size") {
        o.tagSize = arguments.number();
    } else if (option == "--tag-spacing") {
        o.tagSpacing = arguments.number();
    } else if (option == "--gap-squares") {
        o.gapSquares = true;
    } else if (option == "--square-size") {
        o.squareSize = arguments.number();
    } else if (option == "--board-background") {
        o.background = arguments.value();
    } else if (option == "--board-levels") {
        const std::string text = arguments.value();
        // Splits at the first comma: "20,220" gives black 20 and white 220.
        const std::size_t comma = text.find(',');
        if (comma == std::string::npos)
            throw tools::UsageError("--board-levels needs BLACK,WHITE");
        o.blackLevel = tools::toNumber(option, text.substr(0, comma).c_str());
        o.whiteLevel = tools::toNumber(option, text.substr(comma + 1).c_str());
    } else if (option == "--excitation-distance") {
        o.excitationDistance = arguments.number();
    } else if (option == "--xi") {
        o.xi = arguments.number();
    } else if (option == "--alpha") {
        o.alpha = arguments.number();
    } else if (option == "--beta") {
        o.beta = arguments.number();
    } else if (option == "--lossless") {
        o.lossless = true;
    } else if (option == "--single-video") {
        o.singleVideo = true;
    } else {
        return false;
    }
    return true;
}

namespace {

// The target string settles the kind and the counts; the sizes and levels then come from the
// options. The one square size also serves as the circle spacing, since a board uses just one of
// the two.
sim::BoardConfig boardOf(const BoardOptions& o) {
    sim::BoardConfig board = sim::boardFromTarget(o.target);
    board.tagSize = o.tagSize;
    board.tagSpacing = o.tagSpacing;
    board.gapSquares = o.gapSquares;
    board.squareSize = o.squareSize;
    board.pointDistance = o.squareSize;
    board.blackLevel = o.blackLevel;
    board.whiteLevel = o.whiteLevel;
    // Keeps at least one and a half gap widths of white around the tags: size 0.1 with spacing 0.3
    // asks for 0.045 m.
    if (board.kind == sim::BoardKind::AprilGrid)
        board.margin = std::max(board.margin, 1.5 * o.tagSize * o.tagSpacing);
    // Facing the room's centre from 2 m along +y, centre 1.3 m up.
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    return board;
}

}  // namespace

void checkBoardOptions(const BoardOptions& o, const std::string& trajectory) {
    if (!o.target.empty()) {
        try {
            // Construction is the test: the constructor throws on bad dimensions or levels, and
            // the object is then discarded.
            sim::BoardPattern check(boardOf(o));
        } catch (const std::exception& e) {
            throw tools::UsageError(std::string("--target: ") + e.what());
        }
    }
    if (trajectory == "excitation" && o.target.empty())
        throw tools::UsageError("--trajectory excitation needs a --target to move in front of");
    if (o.background != "plain" && o.background != "room")
        throw tools::UsageError("--board-background must be plain or room");
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected
    // too.
    if (!(o.excitationDistance >= 0.6 && o.excitationDistance <= 1.5))
        throw tools::UsageError("--excitation-distance must be within 0.6 to 1.5");
}

void applyBoardOptions(const BoardOptions& o, sim::SequenceConfig& c) {
    for (sim::CameraConfig& camera : c.cameras) {
        sim::CameraModel& m = camera.model;
        // A copy of the present coefficients, so that an option left at NaN keeps the model's own
        // value.
        std::vector<double> k = m.coefficients;
        if (m.kind == sim::CameraModelKind::DoubleSphere) {
            k = {std::isnan(o.xi) ? k[0] : o.xi, std::isnan(o.alpha) ? k[1] : o.alpha};
        } else if (m.kind == sim::CameraModelKind::ExtendedUnified) {
            k = {std::isnan(o.alpha) ? k[0] : o.alpha, std::isnan(o.beta) ? k[1] : o.beta};
        } else if (!std::isnan(o.xi) || !std::isnan(o.alpha) || !std::isnan(o.beta)) {
            throw tools::UsageError(
                "--xi, --alpha and --beta need --model double-sphere or "
                "extended-unified");
        }
        try {
            // Rebuilt from its parameters instead of patched in place, and before the target test
            // below, so the sphere parameters also take effect without a board.
            m = sim::makeCameraModel(m.kind, m.width, m.height, m.fx, m.fy, m.cx, m.cy, k);
        } catch (const std::exception& e) {
            throw tools::UsageError(e.what());
        }
    }
    if (o.target.empty())
        return;
    const sim::BoardConfig board = boardOf(o);
    if (o.background == "plain") {
        c.scene.flatTextures = true;
        c.scene.flatLevel = 110.0;
        c.scene.boxes.clear();
        c.scene.plainRegions.clear();
    }
    c.scene.boards.push_back(board);
    // The excitation is derived from the board's pose, so it needs the finished board.
    if (c.trajectory.kind == sim::TrajectoryKind::Excitation)
        c.trajectory.excitation = sim::excitationFacing(board, o.excitationDistance);
}

}  // namespace sim_command
