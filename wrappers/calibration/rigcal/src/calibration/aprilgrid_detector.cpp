#include "wrappers/calibration/rigcal/src/calibration/aprilgrid_detector.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <opencv2/imgproc.hpp>

#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"

namespace rigcal {

// libapriltag's detector with the tag36h11 codes laid out for the AprilGrid's
// print: the codes sit inside a black border two cells wide instead of one, so
// the outline the detector finds is 10 cells across and every bit lies one
// cell further in.
struct AprilGridTagDetector::Kit {
    Kit() : base(tag36h11_create()) {
        family = *base;
        family.width_at_border = base->width_at_border + 2;
        family.total_width = base->total_width + 2;
        bitX.resize(base->nbits);
        bitY.resize(base->nbits);
        for (std::uint32_t i = 0; i < base->nbits; ++i) {
            bitX[i] = base->bit_x[i] + 1;
            bitY[i] = base->bit_y[i] + 1;
        }
        family.bit_x = bitX.data();
        family.bit_y = bitY.data();
        family.impl = nullptr;
        detector = apriltag_detector_create();
        // One thread: the calibration already detects on several images at once.
        detector->nthreads = 1;
        detector->quad_decimate = 1.0f;
        // One corrected bit: the decoding table for two takes 0.2 s to build,
        // and a detector is made for every image.
        apriltag_detector_add_family_bits(detector, &family, 1);
    }
    ~Kit() {
        // The detector frees its decoding tables of the family.
        apriltag_detector_destroy(detector);
        tag36h11_destroy(base);
    }
    Kit(const Kit&) = delete;
    Kit& operator=(const Kit&) = delete;

    apriltag_family_t* base;
    apriltag_family_t family;
    std::vector<std::uint32_t> bitX, bitY;
    apriltag_detector_t* detector = nullptr;
};

AprilGridTagDetector::AprilGridTagDetector(std::int32_t tagCount)
    : tagCount(tagCount), kit(std::make_unique<Kit>()) {}

AprilGridTagDetector::~AprilGridTagDetector() = default;

namespace {

struct Tag {
    int id = 0;
    cv::Point2f corners[4];
    double perimeter = 0.0;
};

// libapriltag's corners run counter-clockwise from the tag's lower left as
// the print shows it, which is the grid's own corner order.
std::vector<Tag> findTags(AprilGridTagDetector& detector, cv::Mat& grey) {
    image_u8_t image{grey.cols, grey.rows, static_cast<std::int32_t>(grey.step), grey.data};
    zarray_t* detections = apriltag_detector_detect(detector.kit->detector, &image);
    std::vector<Tag> tags;
    for (int i = 0; i < zarray_size(detections); ++i) {
        apriltag_detection_t* d = nullptr;
        zarray_get(detections, i, &d);
        Tag tag;
        tag.id = d->id;
        for (int k = 0; k < 4; ++k)
            tag.corners[k] =
                cv::Point2f(static_cast<float>(d->p[k][0]), static_cast<float>(d->p[k][1]));
        for (int k = 0; k < 4; ++k)
            tag.perimeter += cv::norm(tag.corners[(k + 1) % 4] - tag.corners[k]);
        tags.push_back(tag);
    }
    apriltag_detections_destroy(detections);
    return tags;
}

bool insideBorder(const Tag& tag, double border, int cols, int rows) {
    for (const cv::Point2f& p : tag.corners) {
        const double x = p.x, y = p.y;
        if (!(x >= border && x <= cols - border && y >= border && y <= rows - border))
            return false;
    }
    return true;
}

void clear(CornerObservations& observations) {
    observations.corners.clear();
    observations.corner_ids.clear();
    observations.radii.clear();
}

}  // namespace

void detectAprilGridCorners(AprilGridTagDetector& detector,
                            const ManagedImage<std::uint16_t>& image, CornerObservations& corners,
                            CornerObservations& rejected) {
    clear(corners);
    clear(rejected);
    cv::Mat grey = highByteImage(image);
    cv::Mat separated;
    cv::dilate(grey, separated, cv::Mat::ones(2, 2, CV_8U));
    std::vector<Tag> tags = findTags(detector, separated);
    tags.erase(std::remove_if(tags.begin(), tags.end(),
                              [&](const Tag& tag) {
                                  return tag.id < 0 || tag.id >= detector.tagCount ||
                                         !insideBorder(tag, detector.minBorderDistance, grey.cols,
                                                       grey.rows);
                              }),
               tags.end());
    if (tags.size() < detector.minTagCount)
        return;
    std::stable_sort(tags.begin(), tags.end(),
                     [](const Tag& a, const Tag& b) { return a.id < b.id; });
    for (std::size_t i = 1; i < tags.size(); ++i) {
        if (tags[i].id == tags[i - 1].id) {
            std::cerr << "Wild Apriltag detected. Hide them!" << std::endl;
            return;
        }
    }
    for (const Tag& tag : tags) {
        // A window that grows with the tag's size but stays inside its border.
        const double radius = std::max(tag.perimeter * 0.25 * 0.075 - 1.0, 2.0);
        const int window = static_cast<int>(std::ceil(radius + 1.0));
        // libapriltag places the corners of tags whose corners touch the gap
        // squares a pixel or two off; the refinement finds the saddle point
        // anywhere inside its window, so that is how far it may move them.
        const double limit = window;
        std::vector<cv::Point2f> refined(tag.corners, tag.corners + 4);
        if (detector.refineCorners) {
            cv::cornerSubPix(
                grey, refined, cv::Size(window, window), cv::Size(-1, -1),
                cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.01));
        }
        for (int k = 0; k < 4; ++k) {
            const double dx = refined[k].x - tag.corners[k].x, dy = refined[k].y - tag.corners[k].y;
            CornerObservations& out = dx * dx + dy * dy <= limit * limit ? corners : rejected;
            out.corners.emplace_back(refined[k].x, refined[k].y);
            out.corner_ids.push_back(4 * tag.id + k);
            out.radii.push_back(radius);
        }
    }
}

}  // namespace rigcal
