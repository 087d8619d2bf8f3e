#include "wrappers/calibration/rigcal/src/calibration/aprilgrid_detector.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"

namespace rigcal {
namespace {

const tracker::AprilTagFamily kTagCodes = tracker::libraryAprilTagFamily("tag36h11");

// The tag's corners, in the record's order, as the detector saw them.
using Tag = const tracker::AprilTagDetection*;

bool insideBorder(const tracker::AprilTagDetection& tag, double border, int cols, int rows) {
    for (const cv::Point2f& p : tag.corners) {
        const double x = p.x, y = p.y;
        if (!(x >= border && x <= cols - border && y >= border && y <= rows - border))
            return false;
    }
    return true;
}

// The tags that can be trusted to belong to the grid, in ascending id order;
// empty when too few remain or when two carry the same id.
std::vector<Tag> gridTags(const AprilGridTagDetector& detector,
                          const std::vector<tracker::AprilTagDetection>& detections, int cols,
                          int rows) {
    std::vector<Tag> tags;
    for (const tracker::AprilTagDetection& d : detections) {
        // Ids outside the grid come from other tags in view.
        if (d.good && d.id >= 0 && d.id < detector.tagCount &&
            insideBorder(d, detector.minBorderDistance, cols, rows))
            tags.push_back(&d);
    }
    if (tags.size() < detector.minTagCount)
        return {};
    std::stable_sort(tags.begin(), tags.end(), [](Tag a, Tag b) { return a->id < b->id; });
    for (std::size_t i = 1; i < tags.size(); ++i) {
        if (tags[i]->id == tags[i - 1]->id) {
            // A second print of a grid tag would give its corners two places.
            std::cerr << "Wild Apriltag detected. Hide them!" << std::endl;
            return {};
        }
    }
    return tags;
}

}  // namespace

const tracker::AprilTagFamily& aprilGridTagCodes() {
    return kTagCodes;
}

AprilGridTagDetector::AprilGridTagDetector(std::int32_t tagCount)
    : tagCodes(kTagCodes), tagCount(tagCount) {
    tracker::AprilTagDetectorOptions options;
    // One corrected bit: a detector is made for every image, and the
    // library's table for two bits takes 0.2 s to build.
    options.correctedBits = 1;
    // The grid's black squares between the tags touch each tag's corners.
    options.separateTouchingCorners = true;
    tagDetector =
        tracker::createAprilTagDetector(tracker::withBlackBorder(tagCodes, blackBorder), options);
}

double aprilGridTagRadius(double perimeter) {
    return std::max(perimeter * 0.25 * 0.075 - 1.0, 2.0);
}

int aprilGridRefinementHalfWindow(double radius) {
    return static_cast<int>(std::ceil(radius + 1.0));
}

void detectAprilGridCorners(AprilGridTagDetector& detector,
                            const ManagedImage<std::uint16_t>& image, PixelPositions& corners,
                            std::vector<int>& cornerIds, std::vector<double>& radii,
                            PixelPositions& rejectedCorners, std::vector<int>& rejectedIds,
                            std::vector<double>& rejectedRadii) {
    corners.clear();
    cornerIds.clear();
    radii.clear();
    rejectedCorners.clear();
    rejectedIds.clear();
    rejectedRadii.clear();
    const cv::Mat grey = highByteImage(image);
    if (grey.empty())
        return;
    const std::vector<tracker::AprilTagDetection> detections = detector.tagDetector->detect(grey);
    const std::vector<Tag> tags = gridTags(detector, detections, grey.cols, grey.rows);
    if (tags.empty())
        return;

    // Row 4 i + k: corner k of tag i.
    cv::Mat refined(static_cast<int>(4 * tags.size()), 2, CV_32F);
    for (std::size_t i = 0; i < tags.size(); ++i) {
        for (int k = 0; k < 4; ++k) {
            refined.at<float>(static_cast<int>(4 * i) + k, 0) = tags[i]->corners[k].x;
            refined.at<float>(static_cast<int>(4 * i) + k, 1) = tags[i]->corners[k].y;
        }
    }
    const cv::Mat found = refined.clone();
    std::vector<double> tagRadius(tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        tagRadius[i] = aprilGridTagRadius(tags[i]->perimeter);
        if (!detector.refineCorners)
            continue;
        // Each tag on its own: the window grows with the tag's size.
        const int w = aprilGridRefinementHalfWindow(tagRadius[i]);
        cv::Mat four = refined.rowRange(static_cast<int>(4 * i), static_cast<int>(4 * i) + 4);
        cv::cornerSubPix(
            grey, four, cv::Size(w, w), cv::Size(-1, -1),
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.01));
    }

    const double maxSquared =
        detector.maxRefinementDisplacement * detector.maxRefinementDisplacement;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const double r = tagRadius[i];
        const double limit = maxSquared > 0.0 ? std::min(r * r, maxSquared) : r * r;
        for (int k = 0; k < 4; ++k) {
            const int row = static_cast<int>(4 * i) + k;
            const double x = refined.at<float>(row, 0), y = refined.at<float>(row, 1);
            const double dx = x - found.at<float>(row, 0), dy = y - found.at<float>(row, 1);
            // A displacement that is not a number fails the test too.
            const bool accepted = dx * dx + dy * dy <= limit;
            (accepted ? corners : rejectedCorners).emplace_back(x, y);
            (accepted ? cornerIds : rejectedIds).push_back(4 * tags[i]->id + k);
            (accepted ? radii : rejectedRadii).push_back(r);
        }
    }
}

}  // namespace rigcal
