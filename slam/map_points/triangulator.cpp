/*
 * Finds the depth of key points in two ways and writes the results to the map. Against another key
 * frame, descriptor matches are cut down to one-to-one pairs, their rays intersected and the
 * result checked in both views. Within a stereo frame, key points are first sorted into candidates
 * and leftovers, then given a depth from the depth image or by tracking into the second image.
 * Both ways end in createMapPoint and complete the observation it returns. The candidate lists are
 * members, run in parallel, and are valid only within one stereo call.
 */
#include "slam/map_points/triangulator.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <absl/container/flat_hash_set.h>

#include "slam/frame_set_access.hpp"
#include "slam/map_points/epipolar_search.hpp"
#include "slam/map_points/map_point_construction.hpp"
#include "slam/map_points/two_view_triangulation.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/primitives/image_pyramid.hpp"
#include "tracker/primitives/optical_flow.hpp"
#include "tracker/tracker_settings.hpp"

namespace slam {
namespace {

// Compared with a squared length, so it stands for a baseline of 1e-6; with less, the two rays
// share a centre and give no depth.
constexpr double kMinSquaredBaseline = 1e-12;
// A far limit that no real point reaches; the check of the errors in both views does the filtering
// instead.
constexpr double kUnboundedDistance = 1e100;

struct Rect {
    float x0, y0, x1, y1;
    // The right and bottom edges are outside: with x0 = 0 and x1 = 640, x = 0 is in and x = 640 is
    // not.
    bool contains(float x, float y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }
};

// Finds the part of the first image that the second one covers. Without such an entry the result
// is empty, and selectCandidates then sets no key point aside for its position.
std::optional<Rect> stereoOverlap(const tracker::FrameSet& frameSet) {
    tracker::FrameSet::FrameList frames;
    frameSet.getTrackerFrames(frames);
    std::vector<tracker::FrameOverlap> overlaps;
    frameSet.getFrameOverlaps(frames, overlaps);
    for (const tracker::FrameOverlap& o : overlaps)
        if (o.targetPosition == 0 && o.sourcePosition == 1)
            return Rect{o.left, o.top, o.right, o.bottom};
    return std::nullopt;
}

// Dividing by z puts both directions on the plane z = 1, so their lengths do not matter. The ray
// (0, 0, 1) and the point (0.1, 0, 5) are 0.02 apart, which gives 0.0004.
double squaredNormalizedError(const Eigen::Vector3d& ray, const Eigen::Vector3d& point) {
    return (ray.head<2>() / ray.z() - point.head<2>() / point.z()).squaredNorm();
}

class TriangulatorImpl : public Triangulator {
public:
    TriangulatorImpl(const tracker::FrameSet& frameSet, int* idCounter,
                     const odometry::Parameters& parameters)
        : parameters(parameters),
          idCounter(idCounter),
          pyramidFactory(
              tracker::ImagePyramid::Factory::create(tracker::pyramidSettings(parameters.tracker))),
          flow(tracker::OpticalFlow::create(tracker::opticalFlowSettings(parameters.tracker))),
          overlap(stereoOverlap(frameSet)),
          epipolarSearch(createMonoEpipolarReprojectionErrorSearch(this->parameters)) {}

    // Writes a map point for every pair that passes all checks, seen by the key frame and, if it
    // has an id, by the other one. Points are worked out in the key frame's camera coordinates.
    // Returns the number of points made; failed pairs are skipped without a trace in the map.
    int triangulateWithKeyFrame(Map& map, const Camera& camera, float focalLength,
                                int otherKeyFrameId, int keyFrameId,
                                const SingleCameraDescriptorSource& otherKeyPoints,
                                const SingleCameraDescriptorSource& keyFrameKeyPoints,
                                const util::SE3& relativePose) override {
        // The limit is squared once so that the squared errors can be compared without roots.
        const double maxError = squared(parameters.slam.maxTriangulationError);
        // relativePose joins body frames, but the rays are in camera coordinates: from right to
        // left this goes from the other camera to its body, to the key frame's body and into the
        // key frame's camera.
        const util::SE3 otherInKeyFrame = util::SE3::compose(
            util::SE3::compose(camera.pose, relativePose), util::SE3::inverse(camera.pose));
        if (otherInKeyFrame.translation.squaredNorm() < kMinSquaredBaseline)
            return 0;
        const Eigen::Matrix4d bInA = util::SE3::matrix(otherInKeyFrame);
        const util::SE3 keyFrameInOther = util::SE3::inverse(otherInKeyFrame);

        const std::vector<cv::DMatch>& found = epipolarSearch->computeMatches(
            map, keyFrameId, otherKeyPoints, keyFrameKeyPoints, camera, focalLength, relativePose);
        // Copies the matches into pairs, since the list in found lasts only until the next search.
        oneToOne(found);

        const KeyFrame& keyFrame = map.getKeyFrame(keyFrameId, true);
        int count = 0;
        for (const cv::DMatch& m : pairs) {
            const DescriptorKeyPoint& q = keyFrameKeyPoints.keyPoint(m.queryIdx);
            const DescriptorKeyPoint& o = otherKeyPoints.keyPoint(m.trainIdx);
            Eigen::Vector3d rayA, rayB;
            Eigen::Vector2f pixelA, pixelB;
            if (!camera.model->imagePixelToRay(Eigen::Vector2f(q.x, q.y), rayA, &pixelA) ||
                !camera.model->imagePixelToRay(Eigen::Vector2f(o.x, o.y), rayB, &pixelB))
                continue;
            Eigen::Vector3d x;
            if (!triangulateTwoView(rayA, rayB, bInA, 0.0, kUnboundedDistance, x))
                continue;
            const Eigen::Vector3d xB = util::SE3::transformPoint(keyFrameInOther, x);
            Eigen::Vector2f image;
            // The projected position is not used; the calls only test that the point can be
            // projected in both views.
            if (!camera.model->pointToImagePixel(x, image) ||
                !camera.model->pointToImagePixel(xB, image))
                continue;
            // The worse view decides. With a limit of 0.01, squared 0.0001, errors of 0.00005 and
            // 0.0002 reject the point.
            if (std::max(squaredNormalizedError(rayA, x), squaredNormalizedError(rayB, xB)) >
                maxError)
                continue;
            // Read before createMapPoint moves the counter on; the other key frame's observation
            // needs the same id.
            const int id = *idCounter;
            MapPointObservation& observation =
                createMapPoint(map, idCounter, parameters, keyFrame, camera, x, keyFrameKeyPoints,
                               static_cast<std::size_t>(m.queryIdx), focalLength);
            observation.depth = static_cast<float>(x.norm());
            observation.useDepth = false;
            observation.keyPoints.assign(1, KeyPointReference{camera.id, pixelA.x(), pixelA.y()});
            // A negative id means that the other view gets no observation. The key frame's own
            // observation is already complete at this point, so its reference is no longer needed
            // if adding another one moves the records.
            if (otherKeyFrameId >= 0) {
                MapPointObservation& other = map.addObservation(otherKeyFrameId, id);
                other.depth = static_cast<float>(xB.norm());
                other.useDepth = false;
                other.keyPoints.assign(1, KeyPointReference{camera.id, pixelB.x(), pixelB.y()});
            }
            ++count;
        }
        return count;
    }

    // Goes through three stages: selectCandidates splits the key points, the second positions or
    // depths are obtained, and the loop turns each tracked candidate into a map point. The three
    // output lists are emptied first, so they describe this call only. Returns the number of new
    // points.
    int triangulateStereo(Map& map, const tracker::FrameSet& frameSet, const Camera& camera,
                          const Camera& secondCamera, float focalLength,
                          const SingleCameraDescriptorSource& keyFrameKeyPoints,
                          SingleCameraDescriptorSource& leftover, std::vector<int>& newMapPointIds,
                          std::vector<int>& newMapPointKeyPoints, KeyFrame& keyFrame) override {
        const auto& slam = parameters.slam;
        const double maxError = squared(slam.maxTriangulationError);
        // From the first camera back to the shared body frame, then into the second camera.
        const util::SE3 firstToSecond =
            util::SE3::compose(secondCamera.pose, util::SE3::inverse(camera.pose));
        const Eigen::Matrix4d secondInFirst = util::SE3::matrix(util::SE3::inverse(firstToSecond));
        // A depth image is passed over when observations in the second view are wanted, since it
        // cannot supply a pixel there; the points then come from tracking.
        const bool depthMode = hasDepthFrame(frameSet, frames) && !slam.useSecondViewObservations;
        std::shared_ptr<tracker::DepthFrame> depth;
        if (depthMode)
            depth = depthFrame(frameSet, frames);

        leftover.clear();
        newMapPointIds.clear();
        newMapPointKeyPoints.clear();
        selectCandidates(keyFrameKeyPoints, depthMode, depth.get(), firstToSecond, camera,
                         secondCamera, leftover);
        // Nothing is tracked in depth mode: selectCandidates has already marked its candidates as
        // tracked, and the loop does not read the second positions.
        if (depthMode)
            secondPixels = candidatePixels;
        else
            trackIntoSecondImage(frameSet);

        const double nearest = parameters.odometry.minTrackPointDistance;
        const double farthest = parameters.odometry.maxTrackPointDistance;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if (statuses[c] != tracker::kStatusTracked)
                continue;
            const std::size_t k = candidates[c];
            const tracker::Feature::Point& p = candidatePixels[c];
            Eigen::Vector3d ray1;
            Eigen::Vector2f pixel1;
            if (!camera.model->imagePixelToRay(Eigen::Vector2f(p.x, p.y), ray1, &pixel1))
                continue;
            Eigen::Vector3d x;
            Eigen::Vector2f pixel2;
            if (depthMode) {
                const double d = depth ? depth->getDepthAt(Eigen::Vector2f(p.x, p.y)) : -1.0;
                // The near limit is excluded and the far one included. A missing depth image gives
                // −1 and fails here, and the negated form also rejects NaN.
                if (!(nearest < d && d <= farthest))
                    continue;
                // The depth is used as a length along the ray, not as a z coordinate.
                x = ray1 * d;
            } else {
                const tracker::Feature::Point& s = secondPixels[c];
                Eigen::Vector3d ray2;
                if (!secondCamera.model->imagePixelToRay(Eigen::Vector2f(s.x, s.y), ray2, &pixel2))
                    continue;
                if (!triangulateTwoView(ray1, ray2, secondInFirst, nearest, farthest, x))
                    continue;
                // Both errors compare unit directions, so for small angles they are close to the
                // squared angle: 0.01 rad gives about 0.0001. This differs from the temporal case,
                // which measures on the plane z = 1.
                const double e1 = (x.normalized() - ray1).squaredNorm();
                const double e2 =
                    (util::SE3::transformPoint(firstToSecond, x).normalized() - ray2).squaredNorm();
                if (std::max(e1, e2) > maxError)
                    continue;
            }
            const int id = *idCounter;
            MapPointObservation& observation = createMapPoint(
                map, idCounter, parameters, keyFrame, camera, x, keyFrameKeyPoints, k, focalLength);
            observation.depth = static_cast<float>(x.norm());
            observation.keyPoints.assign(1, KeyPointReference{camera.id, pixel1.x(), pixel1.y()});
            // What the second view contributed is stored once: as a second pixel when second-view
            // observations are on, otherwise as the depth, which is then marked for use.
            if (depthMode) {
                observation.useDepth = true;
            } else if (slam.useSecondViewObservations) {
                observation.useDepth = false;
                observation.keyPoints.push_back(
                    KeyPointReference{secondCamera.id, pixel2.x(), pixel2.y()});
            } else {
                observation.useDepth = true;
            }
            // Both lists grow together, and k indexes the key-point list passed in, not the
            // candidates; the caller must use it before replacing that list.
            newMapPointIds.push_back(id);
            newMapPointKeyPoints.push_back(static_cast<int>(k));
        }
        return static_cast<int>(newMapPointIds.size());
    }

    cv::Mat debugImage(const cv::Mat& image) const override { return image.clone(); }

private:
    static double squared(double v) { return v * v; }

    // The best match per key point on either side, in ascending distance.
    void oneToOne(const std::vector<cv::DMatch>& found) {
        pairs.assign(found.begin(), found.end());
        // The stable sort keeps matches of equal distance in the order they were found, so the
        // same input gives the same pairs.
        std::stable_sort(pairs.begin(), pairs.end(), [](const cv::DMatch& a, const cv::DMatch& b) {
            return a.distance < b.distance;
        });
        usedQueries.clear();
        usedTrains.clear();
        std::size_t kept = 0;
        for (const cv::DMatch& m : pairs) {
            // A match is dropped when either of its key points is taken by a closer one. From (q1,
            // t5, 10), (q1, t6, 12), (q2, t5, 15) and (q2, t6, 20) the first and last remain, so
            // q2 ends up with its second choice.
            if (usedQueries.contains(m.queryIdx) || usedTrains.contains(m.trainIdx))
                continue;
            usedQueries.insert(m.queryIdx);
            usedTrains.insert(m.trainIdx);
            // Kept matches move to the front in place; the write position never passes the one
            // being read.
            pairs[kept++] = m;
        }
        pairs.resize(kept);
    }

    // Fills the four candidate lists in step, so that index c means the same key point in each of
    // them. A key point ends up as a candidate, in leftover, or, when its start position cannot be
    // predicted, in neither.
    void selectCandidates(const SingleCameraDescriptorSource& keyPoints, bool depthMode,
                          const tracker::DepthFrame* depth, const util::SE3& firstToSecond,
                          const Camera& camera, const Camera& secondCamera,
                          SingleCameraDescriptorSource& leftover) {
        const auto& slam = parameters.slam;
        // Setting key points aside makes sense only if a later step will use them; with both
        // settings off every key point is tried here.
        const bool setAside = slam.stereoLocalMapSearch || slam.stereoTemporalTriangulation;
        const bool guess = !depthMode && slam.stereoInitialGuess;
        candidates.clear();
        candidatePixels.clear();
        secondPixels.clear();
        statuses.clear();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const DescriptorKeyPoint& k = keyPoints.keyPoint(i);
            if (setAside) {
                // In depth mode a key point goes aside without a positive depth, and all of them
                // do when the depth image is missing. Otherwise it goes aside when it lies outside
                // the known overlap.
                const bool aside =
                    depthMode ? !(depth && depth->getDepthAt(Eigen::Vector2f(k.x, k.y)) > 0.0f)
                              : (overlap && !overlap->contains(k.x, k.y));
                if (aside) {
                    leftover.appendKeyPointFrom(keyPoints, i);
                    continue;
                }
            }
            tracker::Feature::Point start{k.x, k.y};
            // The start position is where the point would appear in the second image if it lay at
            // stereoInitialDepth along its ray. Without the guess, tracking starts from the same
            // coordinates as in the first image.
            if (guess) {
                Eigen::Vector3d ray;
                Eigen::Vector2f predicted;
                if (!camera.model->imagePixelToRay(Eigen::Vector2f(k.x, k.y), ray) ||
                    !secondCamera.model->pointToImagePixel(
                        util::SE3::transformPoint(firstToSecond,
                                                  ray * parameters.tracker.stereoInitialDepth),
                        predicted))
                    continue;
                start = {predicted.x(), predicted.y()};
            }
            candidates.push_back(i);
            candidatePixels.push_back({k.x, k.y});
            secondPixels.push_back(start);
            // Outside depth mode each candidate starts as not tracked, and only
            // trackIntoSecondImage can change that.
            statuses.push_back(depthMode ? tracker::kStatusTracked : tracker::kStatusNone);
        }
    }

    // The tracker's optical flow from the first image into the second; the
    // frames' own pyramids when the tracker built them, else ours.
    void trackIntoSecondImage(const tracker::FrameSet& frameSet) {
        if (candidates.empty())
            return;
        std::shared_ptr<tracker::ImagePyramid> first = pyramidOf(frameSet, 0);
        std::shared_ptr<tracker::ImagePyramid> second = pyramidOf(frameSet, 1);
        // Without both pyramids the statuses stay as they were set, so the stereo loop skips every
        // candidate and makes no points.
        if (!first || !second)
            return;
        // secondPixels goes in with the start positions and is read afterwards as the positions
        // found in the second image.
        flow->track(*first, *second, candidatePixels, secondPixels, flowStatuses,
                    parameters.slam.stereoInitialGuess);
        // Any other outcome of the flow is reduced to not tracked, the one distinction the stereo
        // loop makes.
        for (std::size_t c = 0; c < candidates.size(); ++c)
            statuses[c] = flowStatuses[c] == tracker::kStatusTracked ? tracker::kStatusTracked
                                                                     : tracker::kStatusNone;
    }

    // Returns null when the index has no image or the image is empty. The frames' own pyramids are
    // considered only if the frame set has no image of its own at index 0; in the other cases one
    // is built anew at each call.
    std::shared_ptr<tracker::ImagePyramid> pyramidOf(const tracker::FrameSet& frameSet,
                                                     std::size_t index) {
        if (frameSet.images[0] == nullptr) {
            frameSet.getTrackerFrames(frames);
            if (index < frames.size() && frames[index] != nullptr && frames[index]->pyramid)
                return frames[index]->pyramid;
        }
        if (index >= frameCount(frameSet, frames))
            return nullptr;
        const util::Bitmap* image = frameImage(frameSet, index, frames);
        if (image == nullptr || image->empty())
            return nullptr;
        return pyramidFactory->createFromBitmap(*image);
    }

    // A copy of its own, which the epipolar search is built from, so neither depends on the
    // caller's object afterwards.
    const odometry::Parameters parameters;
    // The caller's counter, advanced by createMapPoint for each point, so ids stay distinct among
    // all users of that counter.
    int* const idCounter;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<tracker::OpticalFlow> flow;
    // Worked out once from the frame set given at construction and used for every later frame.
    const std::optional<Rect> overlap;
    std::unique_ptr<MonoEpipolarReprojectionErrorSearch> epipolarSearch;
    FrameScratch frames;
    // Indices into the key-point list of the current stereo call; the next three lists are
    // parallel to it.
    std::vector<std::size_t> candidates;
    std::vector<tracker::Feature::Point> candidatePixels;
    std::vector<tracker::Feature::Point> secondPixels;
    std::vector<std::int32_t> statuses;
    std::vector<std::int32_t> flowStatuses;
    std::vector<cv::DMatch> pairs;
    absl::flat_hash_set<int> usedQueries;
    absl::flat_hash_set<int> usedTrains;
};

}  // namespace

Triangulator::~Triangulator() = default;

std::unique_ptr<Triangulator> createTriangulator(const tracker::FrameSet& frameSet,
                                                 int* mapPointIdCounter,
                                                 const odometry::Parameters& parameters) {
    return std::make_unique<TriangulatorImpl>(frameSet, mapPointIdCounter, parameters);
}

}  // namespace slam
