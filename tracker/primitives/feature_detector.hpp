#ifndef TAVIREL_TRACKER_FEATURE_DETECTOR_HPP
#define TAVIREL_TRACKER_FEATURE_DETECTOR_HPP

// Finds new feature points in an image, away from the points already tracked:
// a per-camera detection mask is blanked in a square around every existing
// point before detecting. "FAST" selects FAST corners (those OpenCV's FAST
// finds, see fast_corners.hpp) followed by a strongest-first, distance-limited
// selection (with an optional self-adjusting threshold); "GFTT" selects
// OpenCV's good-features-to-track detector.
//
// A detector serves one camera and image size and is used by one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/check_ids.hpp"

namespace tracker {

class FeatureDetector {
public:
    // The tracker parameters of the detectors.
    struct Settings {
        std::string kind = "FAST";  // "FAST" or "GFTT"
        int fastThreshold = 10;
        bool adaptFastThreshold = false;
        float fastTargetFactor = 1.0f;
        int maxTracks = 200;
        double gfttQualityLevel = 0.01;
        // Minimum distance for an image whose smaller side is 720 pixels.
        double gfttMinDistance = 50.0;
        int gfttBlockSize = 3;
        double gfttK = 0.04;
        bool showMasks = false;  // copy detection masks into the visualisation record
    };

    // By `settings.kind`; any other text fails with "invalid feature detector %s".
    // `mask` (8-bit, width x height, non-zero where detection is allowed) may be null.
    static std::unique_ptr<FeatureDetector> create(int width, int height, const Settings& settings,
                                                   const cv::Mat* mask, unsigned cameraIndex);
    static std::unique_ptr<FeatureDetector> createFast(int width, int height,
                                                       const Settings& settings,
                                                       const cv::Mat* mask, unsigned cameraIndex);
    static std::unique_ptr<FeatureDetector> createGftt(int width, int height,
                                                       const Settings& settings,
                                                       const cv::Mat* mask, unsigned cameraIndex);

    virtual ~FeatureDetector();

    // Detects in the bitmap's matrix, keeping `minDistance` pixels (square)
    // away from `existing`; `out` is cleared and filled, strongest first.
    virtual void detectInBitmap(const util::Bitmap& bitmap, std::vector<Feature::Point>& out,
                                const std::vector<Feature::Point>& existing, int minDistance,
                                tracker::FrameVisualization* visualization) = 0;
    // The same on an 8-bit grey matrix.
    virtual void detectInMat(const cv::Mat& image, std::vector<Feature::Point>& out,
                             const std::vector<Feature::Point>& existing, int minDistance,
                             tracker::FrameVisualization* visualization) = 0;

    // The working mask of the last detection.
    virtual const cv::Mat& workingMask() const = 0;
    // The FAST threshold the next detection uses (GFTT: 0).
    virtual int currentThreshold() const = 0;
};

}  // namespace tracker

#endif
