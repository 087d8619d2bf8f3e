/*
 * Colours depth clouds, builds lidar clouds and gathers the world points of current tracks, behind
 * one implementation class local to this source. Depth comes from the frame set's first input
 * image or, without one, from a depth frame chosen among its frames. Colours come from projecting
 * a cloud into an image and are handed to the depth frame, matched to the points by index. Feature
 * depths are read only after stereo depth has been computed in the same call.
 */
#include "odometry/point_clouds/point_cloud_handler.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <Eigen/Geometry>

#include "odometry/camera_trail.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/point_clouds/image_color.hpp"
#include "odometry/point_clouds/lidar_calibration.hpp"
#include "odometry/point_clouds/lidar_filter.hpp"
#include "odometry/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/images/image.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

// Where a frame set's depth comes from and what colours it.
struct DepthSource {
    std::shared_ptr<tracker::DepthFrame> depth;
    cv::Mat colour;
};

// Prefers the colour image and falls back to `image`. An empty matrix means neither has pixels,
// and `colourPoints` then paints the points black.
cv::Mat frameImage(const tracker::Frame* frame) {
    if (!frame)
        return cv::Mat();
    if (frame->colourImage && !frame->colourImage->empty())
        return frame->colourImage->getMat();
    if (frame->image && !frame->image->empty())
        return frame->image->getMat();
    return cv::Mat();
}

// Gives pixels only for a `CpuImage`; another kind fails the cast and yields an empty matrix, so
// its points come out black instead of failing.
cv::Mat inputImageColour(const tracker::Image& image) {
    if (auto* cpu = dynamic_cast<const tracker::CpuImage*>(&image))
        return cpu->getMat();
    return cv::Mat();
}

// The depth of a frame set without input image: the depth frame of the RGB-D
// pair, else of the camera pair's second frame, else of the first tracker
// frame. Stereo depth of a camera pair lives on its first frame (the tracker
// frames' first), so a pair whose second frame has no depth frame gives the
// first tracker frame's.
DepthSource frameDepthSource(const tracker::FrameSet& frameSet,
                             const PointCloudHandler::TrackerFrames& trackerFrames) {
    DepthSource source;
    std::array<tracker::Frame*, 2> pair = {nullptr, nullptr};
    // The aligned pair wins over the unaligned one, and both over plain camera frames. `config` is
    // tested first in each branch, so a set without configuration goes straight to the tracker
    // frame below.
    if (frameSet.config && frameSet.hasAlignedRgbdPair()) {
        pair = frameSet.getAlignedRgbdPair();
    } else if (frameSet.config && frameSet.hasUnalignedRgbdPair()) {
        pair = frameSet.getUnalignedRgbdPair();
    } else if (frameSet.config && frameSet.hasCameraFrames()) {
        tracker::FrameSet::FrameList cameras;
        frameSet.getCameraFrames(cameras);
        if (cameras.size() >= 2)
            pair = {cameras[0], cameras[1]};
    }
    // Depth and colour come from different frames of the pair: the second supplies the depth, the
    // first the picture.
    if (pair[1] && pair[1]->depthFrame) {
        source.depth = pair[1]->depthFrame;
        source.colour = frameImage(pair[0]);
    } else if (!trackerFrames.empty() && trackerFrames[0]) {
        source.depth = trackerFrames[0]->depthFrame;
        source.colour = frameImage(trackerFrames[0]);
    }
    return source;
}

// Colours `positions` by projecting them with `camera` into `image`.
void colourPoints(const std::vector<Eigen::Vector3f>& positions, const tracker::Camera& camera,
                  const cv::Mat& image, bool swap, util::ColorBuffer& colors) {
    colors.clear();
    // Chosen once per image, so the buffer holds a single format. An empty matrix has one channel
    // and gives grey zeros.
    const bool rgb = image.channels() > 1;
    // Each position adds exactly one colour, projectable or not: colour k belongs to position k,
    // and a skipped point would shift the later ones.
    for (const Eigen::Vector3f& p : positions) {
        std::uint8_t colour[4] = {0, 0, 0, 0};
        Eigen::Vector2d pixel;
        // Outside the image or not projectable: black. Integer coordinates
        // are pixel centres, and a depth cloud's points project onto them
        // give or take rounding: the nearest pixel, not the truncated one,
        // is the point's own.
        if (!image.empty() && camera.rayToPixel(p.cast<double>(), pixel))
            sampleImageColor(image, static_cast<int>(std::lround(pixel.x())),
                             static_cast<int>(std::lround(pixel.y())), colour, swap);
        if (rgb)
            colors.pushRgb(colour);
        else
            colors.pushGray(colour[0]);
    }
}

class PointCloudHandlerImpl : public PointCloudHandler {
public:
    explicit PointCloudHandlerImpl(const Parameters& parameters)
        : parameters(parameters), lidarSettings(LidarFilterSettings::fromParameters(parameters)) {}

    // Example: with sweeps ending at 1.0, 1.1 and 1.2 s, a frame at 1.05 drops the first, uses the
    // second and leaves the third for later frames.
    void computeLidarCloud(const VioAdapter& adapter, LidarSamples& buffer, util::PointCloud& out,
                           int frameNumber, double time,
                           const Eigen::Matrix4d& cameraPose) override {
        // Cleared before the early returns, so a frame without a usable sweep yields an empty
        // cloud and not the previous one.
        out.positions.clear();
        out.normals.clear();
        out.colors.clear();
        if (time < 0) {
            while (buffer.size() > 1)
                buffer.pop_front();
        } else {
            // The size test keeps the last sweep even if it ended before `time`, so the frame
            // still gets the newest data there is.
            while (buffer.size() >= 2 && buffer.front()->endTime < time)
                buffer.pop_front();
        }
        if (buffer.empty())
            return;
        // Both cases return before the pop. Motion compensation interpolates poses from the trail,
        // so the sweep waits until there is one.
        if (buffer.front()->points.empty() || adapter.getTrailLength() == 0)
            return;
        // Taken out before anything can fail: a sweep left in the buffer would
        // fail every later cloud as well.
        const std::shared_ptr<const util::LidarSample> sample = buffer.front();
        // The shared pointer taken above keeps the sweep alive after the pop, for the filter and
        // the raw debug cloud.
        buffer.pop_front();
        const Eigen::Matrix4d* imuToLidar = findLidarCalibration(parameters, sample->model);
        if (!imuToLidar)
            util::throwError("%s", missingLidarCalibrationMessage(sample->model).c_str());
        filterLidarSample(*sample, cameraPose, out, *imuToLidar, adapter, lidarSettings,
                          lidarScratch);
        if (debug) {
            debug->publishPointCloud(frameNumber, out, &out.colors, false);
            publishRawLidarCloud(frameNumber, time, *sample, *imuToLidar, adapter);
        }
    }

    void process(std::vector<PointFeature>&, const VioAdapter&, tracker::FrameSet& frameSet,
                 const TrackerFrames& trackerFrames) override {
        if (!parameters.odometry.computeDepthClouds)
            return;
        colourDepthCloud(frameSet, trackerFrames, true);
    }

    void colourKeyFrameCloud(tracker::FrameSet& frameSet,
                             const TrackerFrames& trackerFrames) override {
        colourDepthCloud(frameSet, trackerFrames, false);
    }

    void computeDepth(tracker::FrameSet& frameSet, const TrackerFrames&,
                      TrackerControl::Output&) override {
        if (frameSet.images[0] && frameSet.images[1]) {
            frameSet.images[0]->computeStereoDepth(*frameSet.images[1]);
            return;
        }
        frameSet.getTrackerFrames(frameList);
        if (!depthFactory)
            depthFactory = tracker::DepthFrameFactory::create(parameters);
        // Only the first two tracker frames form a pair; with fewer, the factory is still called,
        // with an empty list.
        std::vector<std::pair<tracker::Frame*, tracker::Frame*>> pairs;
        if (frameList.size() >= 2)
            pairs.emplace_back(frameList[0], frameList[1]);
        depthFactory->attachStereoDepth(std::move(pairs));
    }

    void collectTrackPoints(const VioAdapter& adapter, const CameraTrail& trail,
                            const tracker::Camera& camera, const TrackerFrames& trackerFrames,
                            const tracker::FrameSet& frameSet,
                            std::vector<PointFeature>& out) override {
        util::check(!trackerFrames.empty() && trackerFrames[0],
                    util::kCheckPointCloudTrackerFrames);
        Eigen::Matrix4d worldToCamera;
        adapter.getCurrentInverseCameraPose(worldToCamera, frameImuToCamera(*trackerFrames[0]));
        out.clear();
        const CameraTrail::TrailFrame* newest =
            trail.getFrameCount() > 0 ? trail.getFrame(0) : nullptr;
        // Without a trail frame the list stays empty, and the hook still gets an empty cloud.
        if (newest) {
            for (const auto& entry : newest->observations) {
                const TrackObservation& observation = entry.second;
                if (observation.cameraIndex[0] != 0)
                    continue;
                const Eigen::Vector2d& pixel = observation.cameras[0].pixel;
                Eigen::Vector3d ray;
                Eigen::Vector3d point;
                // The ray itself is not used: the conversion only rejects pixels the camera model
                // cannot map. It runs first, so the point lookup is skipped for them.
                if (!camera.pixelToRay(pixel, ray) ||
                    !adapter.getTrackPointWithLimits(entry.first, parameters, true, point))
                    continue;
                if ((worldToCamera * point.homogeneous()).isZero(0))
                    continue;
                PointFeature feature;
                feature.id = entry.first;
                feature.status = 1;
                feature.pixel = pixel.cast<float>();
                feature.position = point;
                out.push_back(feature);
            }
        }
        publishTrackPointCloud(out, worldToCamera, frameSet, trackerFrames);
    }

    void assignFeatureDepths(tracker::FrameSet& frameSet, const TrackerFrames& trackerFrames,
                             TrackerControl::Output& trackerOutput) override {
        // All three are needed: the feature switch, a second frame to match against, and at least
        // one of the two stereo switches. Otherwise the tracks keep the distances they came with.
        if (!parameters.tracker.stereoFeatureDepths || trackerFrames.size() < 2 ||
            !(parameters.tracker.computeStereoPointCloud || parameters.tracker.computeStereoDepth))
            return;
        // Must come before the lookup below, which reads the depth that this call produces.
        computeDepth(frameSet, trackerFrames, trackerOutput);
        std::shared_ptr<tracker::DepthFrame> depth;
        if (frameSet.images[0])
            depth = frameSet.images[0]->getDepthFrame();
        else
            depth = frameDepthSource(frameSet, trackerFrames).depth;
        if (!depth)
            return;
        for (tracker::Feature& track : trackerOutput.tracks) {
            if (track.cameraIndex[0] != 0)
                continue;
            track.stereoDistance =
                depth->getDepthAt(Eigen::Vector2f(track.point[0].x, track.point[0].y));
        }
    }

    void connectDebugAPI(DebugAPI* hook) override { debug = hook; }

private:
    // Colours the frame set's depth cloud from its colour image and leaves the
    // colours with the depth frame, where SLAM and the mapper take the cloud.
    void colourDepthCloud(tracker::FrameSet& frameSet, const TrackerFrames& trackerFrames,
                          bool publish) {
        util::check(!trackerFrames.empty() && trackerFrames[0] && trackerFrames[0]->camera,
                    util::kCheckPointCloudTrackerFrames);
        // Cloud points are projected with no transform in between, so they have to be in this
        // camera's coordinates, whichever source supplied them.
        const tracker::Camera& camera = *trackerFrames[0]->camera;
        DepthSource source;
        std::shared_ptr<const util::PointCloud> cloud;
        if (const std::shared_ptr<tracker::Image>& image = frameSet.images[0]) {
            if (image->hasDepth())
                cloud = image->getPointCloud();
            source.depth = image->getDepthFrame();
            source.colour = inputImageColour(*image);
        } else {
            source = frameDepthSource(frameSet, trackerFrames);
            if (source.depth && source.depth->hasDepth())
                cloud = source.depth->getPointCloud();
        }
        publish = publish && debug != nullptr;
        if (!cloud || !source.depth) {
            // An empty cloud reports the frame as having no depth instead of leaving it out.
            if (publish)
                debug->publishPointCloud(frameSet.frameNumber, util::PointCloud(), nullptr, false);
            return;
        }
        // The source cloud is shared and const, so the colours are built on a copy and handed back
        // through `setPointCloudColors`, in the order of the positions.
        work = *cloud;
        colourPoints(work.positions, camera, source.colour, false, work.colors);
        source.depth->setPointCloudColors(work.colors);
        if (publish)
            debug->publishPointCloud(frameSet.frameNumber, work, &work.colors, false);
    }

    // Shows the sweep without the filter's selection and with one trail pose for all its points,
    // so the sensor's motion during the sweep stays uncorrected. The caller has to make sure of a
    // hook and a non-empty trail.
    void publishRawLidarCloud(int frameNumber, double time, const util::LidarSample& sample,
                              const Eigen::Matrix4d& imuToLidar, const VioAdapter& adapter) {
        const int i = time > 0 ? adapter.findTrailIndex(time) : 0;
        // Read right to left: the inverse calibration takes a point from lidar to IMU coordinates,
        // then the trail pose is applied. Composed in double and cast to float once, for the float
        // points.
        const Eigen::Matrix4f t = (util::poseToMatrix(adapter.getTrailPosePosition(i),
                                                      adapter.getTrailPoseOrientation(i)) *
                                   imuToLidar.inverse())
                                      .cast<float>();
        work.positions.clear();
        work.normals.clear();
        work.colors.clear();
        for (const util::LidarSample::Point& p : sample.points) {
            work.positions.push_back(t.topLeftCorner<3, 3>() * Eigen::Vector3f(p.x, p.y, p.z) +
                                     t.topRightCorner<3, 1>());
            // Without the switch the colour buffer stays empty. The cast drops the fraction: 17.9
            // becomes 17.
            if (parameters.tracker.lidarIntensityColors)
                work.colors.pushGray(static_cast<int>(p.intensity));
        }
        debug->publishPointCloud(frameNumber, work, &work.colors, true);
    }

    void publishTrackPointCloud(const std::vector<PointFeature>& points,
                                const Eigen::Matrix4d& worldToCamera,
                                const tracker::FrameSet& frameSet,
                                const TrackerFrames& trackerFrames) {
        if (!debug)
            return;
        work.positions.clear();
        // Needed because `work` may still hold a depth cloud's normals; its colours are cleared by
        // `colourPoints`.
        work.normals.clear();
        for (const PointFeature& point : points)
            work.positions.push_back(
                (worldToCamera * point.position.homogeneous()).head<3>().cast<float>());
        cv::Mat image;
        if (frameSet.images[0])
            image = inputImageColour(*frameSet.images[0]);
        else if (!trackerFrames.empty())
            image = frameImage(trackerFrames[0]);
        // `collectTrackPoints` has checked this frame, and the points are already in its camera's
        // coordinates, as the projection needs.
        colourPoints(work.positions, *trackerFrames[0]->camera, image, true, work.colors);
        debug->publishPointCloud(frameSet.frameNumber, work, &work.colors, false);
    }

    // A copy: the handler may outlive the record it was made from.
    const Parameters parameters;
    const LidarFilterSettings lidarSettings;
    std::unique_ptr<tracker::DepthFrameFactory> depthFactory;
    DebugAPI* debug = nullptr;
    // Scratch for the depth, raw lidar and track clouds; each use overwrites the last.
    util::PointCloud work;
    std::vector<FilteredLidarPoint> lidarScratch;
    tracker::FrameSet::FrameList frameList;
};

}  // namespace

PointCloudHandler::~PointCloudHandler() = default;

std::unique_ptr<PointCloudHandler> PointCloudHandler::create(const Parameters& parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

}  // namespace odometry
