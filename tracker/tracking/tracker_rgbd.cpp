/*
 * Tracks and detects in the colour image and derives the second observation of a point from depth
 * instead of searching for it in a second image. Tracking and detection run the same chain: they
 * fill newPositions[0], call project to fill newPositions[1], secondStatus and distances for the
 * same indices, and then write positions, statuses and the measured distance into the records.
 * Because project reads newPositions[0], the colour step has to be finished first.
 */
#include "tracker/tracking/tracker_rgbd.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "tracker/frames/frame_set.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/primitives/feature_detector.hpp"
#include "tracker/primitives/image_pyramid.hpp"
#include "tracker/primitives/optical_flow.hpp"
#include "tracker/primitives/sub_pixel_adjuster.hpp"
#include "tracker/tracker_settings.hpp"
#include "tracker/tracking/point_tracking.hpp"
#include "tracker/tracking/variant_common.hpp"
#include "util/error.hpp"

namespace tracker {

// Lifts each colour pixel to a 3D point through the depth frame, moves it by colourToDepth and
// projects it with the depth camera. Each input yields one entry in each output list, in order, so
// callers can pair them by index.
void projectByDepth(const std::vector<Feature::Point>& colourPoints,
                    std::vector<Feature::Point>& depthPoints, std::vector<std::int32_t>& statuses,
                    const DepthFrame& depthFrame, const Camera& depthCamera,
                    const Eigen::Matrix4d& colourToDepth, std::vector<float>* distances) {
    depthPoints.clear();
    statuses.clear();
    if (distances)
        distances->clear();
    Eigen::Vector3f x;
    Eigen::Vector2d pixel;
    for (const Feature::Point& p : colourPoints) {
        // These values stand when there is no depth at the pixel or the projection fails: lost,
        // the colour pixel itself, and -1 for the distance.
        std::int32_t status = kStatusLost;
        Feature::Point out = p;
        float distance = -1.0f;
        if (depthFrame.getPoint(Eigen::Vector2f(p.x, p.y), x) > 0.0f) {
            const Eigen::Vector4d y = colourToDepth * x.cast<double>().homogeneous();
            if (depthCamera.rayToPixel(y.head<3>() / y.w(), pixel, nullptr)) {
                status = kStatusTracked;
                out = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
                // The straight-line distance to the point before the move, not its depth along the
                // axis: a point at (0, 3, 4) gives 5, not 4.
                distance = x.norm();
            }
        }
        depthPoints.push_back(out);
        statuses.push_back(status);
        if (distances)
            distances->push_back(distance);
    }
}

namespace {

class TrackerRgbdImpl : public TrackerRgbd {
public:
    TrackerRgbdImpl(const odometry::Parameters& parameters, bool alignedPair)
        : parameters(parameters),
          opticalFlow(OpticalFlow::create(opticalFlowSettings(parameters.tracker))),
          pyramidFactory(ImagePyramid::Factory::create(pyramidSettings(parameters.tracker))),
          usesAlignedPair(alignedPair) {
        if (parameters.tracker.subPixelMaxIterations >= 1)
            subPixel = SubPixelAdjuster::create(subPixelSettings(parameters.tracker));
    }

    void trackFeatures(const TrackerInput& input, const FrameSet& previous,
                       const std::vector<Feature>& previousTracks, std::vector<Feature>& tracks,
                       FrameVisualization* visualization) override {
        const auto& tp = parameters.tracker;
        ids.clear();
        previousPositions[0].clear();
        previousPositions[1].clear();
        for (const Feature& track : previousTracks) {
            ids.push_back(track.id);
            previousPositions[0].push_back(track.point[0]);
            previousPositions[1].push_back(track.point[1]);
        }
        const auto before = pairOf(previous);
        const auto now = pairOf(*input.frameSet);
        before[0]->ensureImagePyramid(*pyramidFactory);
        now[0]->ensureImagePyramid(*pyramidFactory);
        trackPoints({previousPositions[0], newPositions[0], ids, firstStatus, *before[0], *now[0],
                     1, 0, *opticalFlow, input.predictor, parameters, 1, visualization});
        project(*now[0], *now[1]);
        // Decided before the records are written, since the loop below copies firstStatus and
        // secondStatus as they stand.
        if (tp.keepOneCameraTracks)
            refuseGainedSecondObservations(previousTracks, firstStatus, secondStatus, tp);
        else
            dropFirstWhereSecondFailed(firstStatus, secondStatus);
        for (std::size_t u = 0; u < firstStatus.size(); ++u) {
            Feature& track = util::at(tracks, u);
            setFirstObservation(track, newPositions[0][u], firstStatus[u]);
            // Reset first, so that a track whose colour point was lost does not keep the distance
            // of an earlier frame set.
            track.stereoDistance = -1.0f;
            if (Feature::isTracked(firstStatus[u])) {
                setSecondObservation(track, newPositions[1][u], secondStatus[u]);
                // Must follow setSecondObservation, as it reads the track's second status.
                setDepthDistance(track, u);
            }
        }
    }

    void detectFeatures(const TrackerInput& input, const std::vector<Feature>& previousTracks,
                        std::vector<Feature>& candidates, int minDistance,
                        FrameVisualization* visualization) override {
        const auto& tp = parameters.tracker;
        const auto now = pairOf(*input.frameSet);
        Frame& colour = *now[0];
        candidates.clear();
        // From here on previousPositions[0] serves as the list of points that new detections must
        // stay away from; lost tracks are not in it.
        previousPositions[0].clear();
        for (const Feature& track : previousTracks)
            if (Feature::isTracked(track.status[0]))
                previousPositions[0].push_back(track.point[0]);
        if (visualization)
            visualization->debugImages.resize(2);
        // Made on first use, when a colour frame gives the image size; later calls go on with that
        // size.
        if (!detector)
            detector = FeatureDetector::create(colour.getCameraWidth(), colour.getCameraHeight(),
                                               featureDetectorSettings(tp), nullptr, 0);
        util::check(colour.image != nullptr, util::kCheckFramePyramidImage);
        detector->detectInBitmap(*colour.image, newPositions[0], previousPositions[0], minDistance,
                                 visualization);
        // Refined before project runs, so that depth is looked up at the refined pixel.
        if (subPixel)
            subPixel->refine(colour.image->getMat(), newPositions[0]);
        for (const Feature::Point& p : newPositions[0]) {
            candidates.emplace_back();
            candidates.back().point[0] = p;
        }
        firstStatus.assign(newPositions[0].size(), kStatusTracked);
        project(colour, *now[1]);
        for (std::size_t u = 0; u < candidates.size(); ++u) {
            Feature& c = candidates[u];
            c.point[1] = newPositions[1][u];
            // A candidate with no usable depth ends as {lost, none} with cameras {0, -1} when
            // keepOneCameraTracks is off, and as {tracked, lost} with cameras {0, 1} and distance
            // -1 when it is on.
            if (!tp.keepOneCameraTracks && !Feature::isTracked(secondStatus[u]))
                firstStatus[u] = kStatusLost;
            c.status[0] = firstStatus[u];
            c.status[1] = kStatusNone;
            c.cameraIndex = {0, -1};
            if (Feature::isTracked(firstStatus[u])) {
                c.status[1] = secondStatus[u];
                c.cameraIndex[1] = 1;
                setDepthDistance(c, u);
            }
        }
    }

private:
    // Entry 0 is the colour frame and entry 1 the depth frame; the set must supply both, as the
    // callers dereference them.
    std::array<Frame*, 2> pairOf(const FrameSet& set) const {
        return usesAlignedPair ? set.getAlignedRgbdPair() : set.getUnalignedRgbdPair();
    }

    // Second positions of the current colour points, through the depth frame.
    void project(const Frame& colour, const Frame& depth) {
        if (!depth.depthFrame || !depth.camera) {
            // No depth this time: every second observation is lost.
            newPositions[1] = newPositions[0];
            // Filled to full length so that index u stays usable in the callers' loops.
            secondStatus.assign(newPositions[0].size(), kStatusLost);
            distances.assign(newPositions[0].size(), -1.0f);
            return;
        }
        // From the colour camera to the IMU by the inverse, then from the IMU to the depth camera.
        // With pure shifts along x of 0.1 for colour and 0.3 for depth, a point moves by -0.1 +
        // 0.3 = 0.2.
        const Eigen::Matrix4d colourToDepth =
            depth.getImuToCamera() * colour.getImuToCamera().inverse();
        projectByDepth(newPositions[0], newPositions[1], secondStatus, *depth.depthFrame,
                       *depth.camera, colourToDepth, &distances);
    }

    // The measured distance travels with the track: the second view of an
    // aligned pair is the colour pixel itself, with no parallax for the
    // odometry to triangulate from.
    void setDepthDistance(Feature& track, std::size_t u) const {
        // Here u must index the lists of the latest project call.
        track.stereoDistance = Feature::isTracked(track.status[1]) ? util::at(distances, u) : -1.0f;
    }

    const odometry::Parameters& parameters;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<SubPixelAdjuster> subPixel;
    std::unique_ptr<FeatureDetector> detector;
    const bool usesAlignedPair;
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> firstStatus;
    std::vector<std::int32_t> secondStatus;
    std::array<std::vector<Feature::Point>, 2> previousPositions;
    // Entry 0 holds colour positions, entry 1 those in the depth frame; both have the same length
    // after project.
    std::array<std::vector<Feature::Point>, 2> newPositions;
    std::vector<float> distances;  // per new position, from the depth frame; −1 none
};

}  // namespace

TrackerRgbd::~TrackerRgbd() = default;

std::unique_ptr<TrackerRgbd> TrackerRgbd::create(const odometry::Parameters& parameters,
                                                 bool alignedPair) {
    return std::make_unique<TrackerRgbdImpl>(parameters, alignedPair);
}

}  // namespace tracker
