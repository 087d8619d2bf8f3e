// The mapper's frame sets on rendered scenes: depth aligned to another camera
// against that camera's own rendered depth, and undistorted views of a
// checkerboard whose corner rows must come out straight.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "api/types/camera_impl.hpp"
#include "slam/mapper/frame_set_wrapper.hpp"
#include "slam/mapper/mapper.hpp"
#include "tests/slam/mapper_fixtures.hpp"
#include "tests/tracker/sim_frame_stream.hpp"
#include "tools/sim/board.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/renderer.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/sequence.hpp"

namespace {

using mapper_test::RecordingSink;
using tavirel::mapping::Frame;

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat& image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

struct AlignmentScore {
    int seenByTarget = 0;  // target pixels with a surface
    int both = 0;          // of those, pixels the aligned depth fills
    int within = 0;        // of those, within 1 % of the target's own depth
    double median = 0;     // relative error
};

// A depth camera 12 cm to the right of the colour camera, turned 6 degrees
// towards it, in the simulator's room; the mapper gets a frame set of both
// cameras with camera 1's depth image (millimetres), and aligns it to camera 0.
AlignmentScore alignInRoom(const Eigen::Isometry3d& worldFromImu) {
    const sim::CameraModel model = sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 320, 240);
    std::vector<sim::CameraConfig> cameras = sim::stereoRig(model, 0.12);
    Eigen::Isometry3d turn = Eigen::Isometry3d::Identity();
    turn.linear() = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix();
    cameras[1].imuToCamera = turn * cameras[1].imuToCamera;

    sim::SceneConfig sceneConfig;
    sceneConfig.flatTextures = true;
    const auto scene = sim::createScene(sceneConfig);
    sim::RenderOptions options;
    options.threads = 2;
    std::vector<sim::RenderedImage> rendered;
    for (const sim::CameraConfig& camera : cameras)
        rendered.push_back(sim::createRenderer(*scene, camera)->renderAt(worldFromImu, options));

    const double depthScale = 0.001;
    cv::Mat depthMm(rendered[1].depth.size(), CV_16UC1);
    rendered[1].depth.convertTo(depthMm, CV_16UC1, 1.0 / depthScale);

    auto set = std::make_unique<tracker::FrameSet>();
    set->reset(1.0, 1, nullptr);
    set->resize(2);
    std::vector<Eigen::Matrix4d> imuToCamera;
    for (std::size_t i = 0; i < 2; ++i) {
        tracker::Frame& f = *set->frames[i];
        f.reset();
        f.camera = test_support::trackerCamera(cameras[i].model);
        f.image = bitmapOf(rendered[i].image);
        f.hasImage = true;
        imuToCamera.push_back(cameras[i].imuToCamera.matrix());
    }
    const std::shared_ptr<tracker::DepthFrame> depth =
        tracker::DepthFrame::create(odometry::Parameters());
    depth->setup(320, 240, depthScale, false, set->frames[0]->camera, set->frames[1]->camera,
                 std::nullopt, std::nullopt);
    depth->setDepthBitmap(bitmapOf(depthMm), nullptr);
    set->frames[0]->depthFrame = depth;
    auto config = tracker::FrameSetConfig::create();
    tracker::FrameSetConfig::Settings settings;
    settings.overlapMode = 1;
    config->update(*set, imuToCamera, {}, settings);
    set->config = std::move(config);

    const std::unique_ptr<slam::Map> map = slam::createMap();
    slam::KeyFrame& keyFrame = map->addKeyFrame(1);
    const Eigen::Isometry3d worldFromCamera0 = worldFromImu * cameras[0].imuToCamera.inverse();
    keyFrame.pose =
        util::SE3(worldFromCamera0.translation(), Eigen::Quaterniond(worldFromCamera0.linear()));
    RecordingSink sink;
    const std::unique_ptr<slam::Mapper> mapper = slam::createMapper(sink, nullptr, *set);
    mapper->addKeyFrame(*map, keyFrame, *set);
    mapper->update(*map);
    mapper->triggerCallback(false);
    const std::shared_ptr<tavirel::mapping::FrameSet> frames =
        sink.last().map->keyFrames.at(1)->frameSet;
    const std::shared_ptr<const Frame> aligned = frames->getAlignedDepthFrame(frames->primaryFrame);
    EXPECT_NE(aligned, frames->depthFrame);

    const cv::Mat alignedMm = aligned->image->asOpenCV();
    const cv::Mat& truth = rendered[0].depth;
    AlignmentScore score;
    std::vector<double> errors;
    for (int y = 0; y < truth.rows; ++y) {
        for (int x = 0; x < truth.cols; ++x) {
            const float expected = truth.at<float>(y, x);
            if (expected <= 0)
                continue;
            ++score.seenByTarget;
            const std::uint16_t value = alignedMm.at<std::uint16_t>(y, x);
            if (value == 0)
                continue;
            ++score.both;
            errors.push_back(std::abs(value * depthScale - expected) / expected);
            if (errors.back() <= 0.01)
                ++score.within;
        }
    }
    if (!errors.empty()) {
        std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
        score.median = errors[errors.size() / 2];
    }
    return score;
}

// Facing a wall 1.8 m away (with a box before it), and looking across the
// room with the floor and the ceiling at grazing angles. A sample lands in the
// target pixel its projection truncates to, up to a pixel from where it
// belongs; where the surface's depth changes by more than 1 % per pixel (the
// grazing floor and ceiling, the box's top and sides) that alone puts it
// beyond 1 %.
TEST(MapperRendered, AlignedDepthAgreesWithTheTargetCamerasOwnDepth) {
    struct View {
        const char* name;
        Eigen::Isometry3d worldFromImu;
        double minimumShare;
    };
    const View views[] = {
        {"facing a wall", Eigen::Isometry3d(Eigen::Translation3d(3.2, 0.0, 1.5)), 0.95},
        {"across the room",
         Eigen::Isometry3d(Eigen::Translation3d(-1.5, 0.5, 1.3) *
                           Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ())),
         0.88},
    };
    for (const View& view : views) {
        SCOPED_TRACE(view.name);
        const AlignmentScore s = alignInRoom(view.worldFromImu);
        const double share = static_cast<double>(s.within) / s.both;
        std::printf(
            "aligned depth, %s: %d of %d target pixels filled, %.2f %% of them within 1 %% "
            "of the target camera's own depth (median error %.3f %%)\n",
            view.name, s.both, s.seenByTarget, 100.0 * share, 100.0 * s.median);
        EXPECT_GT(s.both, s.seenByTarget * 8 / 10);
        EXPECT_GT(share, view.minimumShare);
        EXPECT_LT(s.median, 0.005);
    }
}

// One still frame of a checkerboard standing in a plain room, with the
// corners' exact pixels.
struct BoardView {
    cv::Mat image;
    std::vector<sim::BoardCornerTruth> corners;
};

BoardView renderBoard(const sim::BoardConfig& board, const sim::CameraModel& model,
                      const Eigen::Isometry3d& worldFromCamera) {
    sim::SequenceConfig c;
    c.cameras = sim::monoRig(model);
    c.trajectory.kind = sim::TrajectoryKind::Static;
    c.trajectory.duration = 0.05;
    c.trajectory.staticPose = worldFromCamera * c.cameras[0].imuToCamera;
    c.frameRate = 20.0;
    c.imu.rate = 200.0;
    c.scene.flatTextures = true;
    c.scene.flatLevel = 110.0;
    c.scene.boxes.clear();
    c.scene.boards = {board};
    c.features.landmarkCount = 0;
    const std::unique_ptr<sim::Sequence> sequence = sim::createSequence(c);
    sim::RenderOptions options;
    options.depth = false;
    options.threads = 2;
    BoardView view;
    view.image = sequence->render(0, 0, options).image;
    view.corners = sequence->frameTruth(0).cameras[0].boards.at(0).corners;
    return view;
}

// RMS distance of points from their total-least-squares line.
double lineResidual(const std::vector<cv::Point2f>& points) {
    Eigen::Vector2d mean = Eigen::Vector2d::Zero();
    for (const cv::Point2f& p : points)
        mean += Eigen::Vector2d(p.x, p.y);
    mean /= static_cast<double>(points.size());
    Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
    for (const cv::Point2f& p : points) {
        const Eigen::Vector2d d = Eigen::Vector2d(p.x, p.y) - mean;
        scatter += d * d.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(scatter);
    return std::sqrt(solver.eigenvalues()(0) / static_cast<double>(points.size()));
}

// A 13 x 9 checkerboard filling the middle of the view, seen through a
// radial-tangential and a fisheye lens: in the undistorted frame the refined
// corners of every board row and column lie on straight lines.
TEST(MapperRendered, UndistortedGridHasStraightLines) {
    sim::BoardConfig board;
    board.kind = sim::BoardKind::Checkerboard;
    board.cols = 13;
    board.rows = 9;
    board.squareSize = 0.06;
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    const Eigen::Vector3d centre = board.worldFromBoard * sim::boardCentre(board);
    const Eigen::Matrix3d axes = board.worldFromBoard.linear();
    std::printf(
        "undistorted 13x9 checkerboard, 640x480: line-fit residual of refined corners (px)\n");
    for (const sim::CameraModelKind kind :
         {sim::CameraModelKind::BrownConrady, sim::CameraModelKind::KannalaBrandt4}) {
        const bool fisheye = kind == sim::CameraModelKind::KannalaBrandt4;
        SCOPED_TRACE(fisheye ? "fisheye" : "radial-tangential");
        const sim::CameraModel model = sim::defaultCameraModel(kind, 640, 480);
        // Looking at the board's centre along its normal, from where it spans
        // about 60 % of the undistorted width.
        Eigen::Isometry3d view = Eigen::Isometry3d::Identity();
        const Eigen::Vector3d forward = -axes.col(2);
        const Eigen::Vector3d down = -axes.col(1);
        view.linear() << down.cross(forward), down, forward;
        view.translation() = centre + (fisheye ? 0.6 : 0.75) * axes.col(2);
        const BoardView seen = renderBoard(board, model, view);

        const auto camera = std::make_shared<api::CameraImpl>(test_support::trackerCamera(model));
        auto frame = std::make_shared<Frame>();
        frame->cameraPose.camera = camera;
        frame->image = bitmapOf(seen.image);
        mapper_test::TestRig rig;
        slam::FrameSetWrapper frames(*rig.frameSet(1), {camera, nullptr, nullptr}, false,
                                     std::make_shared<slam::FrameHelperCache>(), {});
        const std::shared_ptr<const Frame> undistorted = frames.getUndistortedFrame(frame);
        ASSERT_NE(undistorted, frame);
        const tavirel::Camera& pinhole = *undistorted->cameraPose.camera;
        const cv::Mat straight = undistorted->image->asOpenCV();

        // Each corner where the pinhole sees it, refined in the undistorted image.
        std::vector<cv::Point2f> guesses;
        std::vector<int> ids;
        for (const sim::BoardCornerTruth& corner : seen.corners) {
            tavirel::Vector3d ray;
            tavirel::PixelCoordinates pixel;
            if (!corner.visible ||
                !camera->pixelToRay(
                    {static_cast<float>(corner.pixel.x()), static_cast<float>(corner.pixel.y())},
                    ray) ||
                !pinhole.rayToPixel(ray, pixel) || pixel.x < 8 || pixel.y < 8 ||
                pixel.x > straight.cols - 9 || pixel.y > straight.rows - 9)
                continue;
            guesses.emplace_back(pixel.x, pixel.y);
            ids.push_back(corner.id);
        }
        ASSERT_EQ(guesses.size(), 13u * 9u);
        std::vector<cv::Point2f> refined = guesses;
        cv::cornerSubPix(
            straight, refined, cv::Size(5, 5), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 100, 1e-4));
        double moved = 0;
        for (std::size_t i = 0; i < refined.size(); ++i)
            moved = std::max(moved, static_cast<double>(cv::norm(refined[i] - guesses[i])));

        std::vector<std::vector<cv::Point2f>> rows(9), columns(13);
        for (std::size_t i = 0; i < refined.size(); ++i) {
            rows[static_cast<std::size_t>(ids[i] / 13)].push_back(refined[i]);
            columns[static_cast<std::size_t>(ids[i] % 13)].push_back(refined[i]);
        }
        double sumSquares = 0, worst = 0;
        int lines = 0;
        for (const auto* group : {&rows, &columns}) {
            for (const std::vector<cv::Point2f>& line : *group) {
                const double r = lineResidual(line);
                sumSquares += r * r;
                worst = std::max(worst, r);
                ++lines;
            }
        }
        // The distorted image itself, for scale: the same corners there.
        std::vector<std::vector<cv::Point2f>> distortedRows(9);
        for (const sim::BoardCornerTruth& corner : seen.corners)
            distortedRows[static_cast<std::size_t>(corner.id / 13)].emplace_back(
                static_cast<float>(corner.pixel.x()), static_cast<float>(corner.pixel.y()));
        double before = 0;
        for (const auto& line : distortedRows)
            before = std::max(before, lineResidual(line));
        std::printf(
            "  %-17s focal scale %.4f: RMS %.4f, worst line %.4f (%d lines; %.2f before "
            "undistortion; corners moved at most %.3f px from the pinhole's projection)\n",
            fisheye ? "fisheye" : "radial-tangential",
            pinhole.getIntrinsicMatrix()[0][0] / (0.5 * (model.fx + model.fy)),
            std::sqrt(sumSquares / lines), worst, lines, before, moved);
        EXPECT_LT(worst, 0.1);
        EXPECT_GT(before, 1.0);
    }
}

}  // namespace
