#ifndef TAVIREL_TRACKER_FEATURE_HPP
#define TAVIREL_TRACKER_FEATURE_HPP

// The track record every tracker of the front end exchanges, and the input of
// one tracking call.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/overlap_rect.hpp"

namespace tracker {

class Frame;
class FrameSet;

// Observation status codes. Only kTracked and kValid count as tracked.
enum FeatureStatus : std::int32_t {
    kStatusNone = 0,             // no observation in this slot
    kStatusTracked = 1,          // tracked or freshly detected
    kStatusValid = 2,            // second observation gained later
    kStatusLost = 3,             // flow failed, no depth, or rejected
    kStatusRansacOutlier = 4,    // rejected by geometric verification
    kStatusOutsideImage = 5,     // flow ended outside the image
    kStatusOutsideRegion = 6,    // outside the usable region or overlap rectangle
    kStatusEpipolarOutlier = 7,  // failed the stereo epipolar check
    kStatusCulled = 8,           // removed by culling
    kStatusMasked = 9,           // inside a masked image region
};

// A track: up to two observations of one scene point, in two tracker frames.
// A default record is what producers start from when they have nothing for a
// field. Copies are deep (the record holds no pointers).
struct Feature {
    struct Point {
        float x = -1.0f;
        float y = -1.0f;
    };

    std::int32_t id = -1;                             // unique over the tracker's life, from 1
    std::array<std::int32_t, 2> cameraIndex{-1, -1};  // tracker frame per observation; −1 none
    std::array<std::int32_t, 2> status{kStatusNone, kStatusNone};
    std::array<Point, 2> point{};
    // Distance (m) of the point from the first observation's camera when the
    // producer knows it, negative otherwise. The front end carries it unchanged;
    // the odometry's trail intake fills it from the stereo triangulation.
    float stereoDistance = -1.0f;
    std::uint64_t age = 0;         // frame sets the track was handed out, capped
    std::int32_t frameIndex = -1;  // tag of the frame set that last updated it
    std::array<std::int32_t, 2> featureIndex{-1, -1};  // descriptor feature index; −1 none

    static bool isTracked(std::int32_t status) {
        return status == kStatusTracked || status == kStatusValid;
    }
};

static_assert(sizeof(Feature::Point) == 2 * sizeof(float), "points are packed float pairs");

// Predicts where points of frame A appear in frame B: (points, their track ids,
// frame A, frame B, a, b, out points), with a and b 1 for a frame of the
// previous frame set and 0 for the current one; one output per input, in order.
using PointPredictor = std::function<void(
    const std::vector<Feature::Point>& points, const std::vector<std::int32_t>& ids,
    const Frame& frameA, const Frame& frameB, int a, int b, std::vector<Feature::Point>& out)>;

// The argument of one tracking call.
struct TrackerInput {
    std::shared_ptr<FrameSet> frameSet;
    const std::vector<OverlapRect>* overlapRects = nullptr;
    const PointPredictor* predictor = nullptr;
    // Previous and current camera poses when pose prediction is on, else null.
    const std::array<Eigen::Matrix4d, 2>* posePrediction = nullptr;
};

}  // namespace tracker

#endif
