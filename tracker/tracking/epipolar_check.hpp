#ifndef TAVIREL_TRACKER_EPIPOLAR_CHECK_HPP
#define TAVIREL_TRACKER_EPIPOLAR_CHECK_HPP

// Stereo consistency of two observations of one point: the image, in a target
// camera, of the source pixel's ray sampled at doubling depths (the epipolar
// curve, exact for any camera model), and whether the target point lies near
// that polyline. Shared by the variant trackers and the descriptor tracker.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_visualization.hpp"

namespace tracker {

class Frame;

// Target-camera images of the source pixel's ray at depths d, 2d, 4d, ... (at
// most 12, d = max(minDistance, 0.1)), ending once two successive images are
// less than a pixel apart. `sourceToTarget` takes source-camera coordinates to
// target-camera coordinates. An unprojectable pixel gives an empty curve.
void sampleEpipolarCurve(const Feature::Point& pixel, const Camera& source, const Camera& target,
                         const Eigen::Matrix4d& sourceToTarget, std::vector<Feature::Point>& curve,
                         float minDistance);

// Whether `point` lies strictly within `tolerance` pixels of a curve point or
// of the inside of a curve segment. An empty curve is never near.
bool isNearPolyline(const Feature::Point& point, const std::vector<Feature::Point>& curve,
                    float tolerance);

// Replaces the record's stereo lists with the pairs whose status is valid (all
// pairs when `statuses` is empty) and their epipolar curves.
void recordStereoCurves(const std::vector<Feature::Point>& first,
                        const std::vector<Feature::Point>& second, const Frame& firstFrame,
                        const Frame& secondFrame, const std::vector<std::int32_t>& statuses,
                        FrameVisualization& visualization, float minDistance);

// Rejects pairs (both statuses valid) whose target point is not within the
// epipolar tolerance (scaled from a 720-pixel image to the source frame) of the
// source point's curve: target status 7, and source status 7 unless
// `keepSource`. Off when the tolerance parameter is 0 or less.
void checkStereoConsistency(const std::vector<Feature::Point>& sourcePoints,
                            const std::vector<Feature::Point>& targetPoints,
                            const Frame& sourceFrame, const Frame& targetFrame,
                            std::vector<std::int32_t>& sourceStatuses,
                            std::vector<std::int32_t>& targetStatuses,
                            std::vector<Feature::Point>& curveScratch,
                            const odometry::Parameters& parameters, bool keepSource,
                            FrameVisualization* visualization);

}  // namespace tracker

#endif
