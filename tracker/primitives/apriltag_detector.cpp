/*
 * Runs libapriltag on one tag family held in plain C++ data. A family is copied out of the
 * library, may get a wider black border, and is then written back into a library record whose
 * pointers lead into the detector object's own vectors, which therefore must not change while the
 * detector exists. Each detection works on a private copy of the image; the corners found are then
 * converted to OpenCV's pixel coordinates and, where the image was widened in white, moved back
 * out.
 */
#include "tracker/primitives/apriltag_detector.hpp"

#include <cmath>
#include <cstring>

#include <apriltag/apriltag.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h10.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace tracker {
namespace {

// Creator and destroyer are kept side by side because a family must be freed by the function that
// matches its creator.
struct LibraryFamily {
    const char* name;
    apriltag_family_t* (*create)();
    void (*destroy)(apriltag_family_t*);
};

const LibraryFamily kLibraryFamilies[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag36h10", tag36h10_create, tag36h10_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// The side of the square code of a family whose bits fill a square, else 0.
std::int32_t codeSide(const AprilTagFamily& family) {
    // Rounded, then squared again as the test: 36 bits give 6, while 41 bits also round to 6 but
    // 36 differs from 41, so the result is 0. Only the count is looked at: 49 bits give 7 even
    // when the cells form a circle, so blackBorderCells tests the border as well.
    const auto side = static_cast<std::int32_t>(std::lround(std::sqrt(double(family.bits))));
    return side * side == static_cast<std::int32_t>(family.bits) ? side : 0;
}

// The outer edge's offset of a 2×2 maximum filter (it takes pixels x − 1, x
// and y − 1, y): along the unit normal n pointing from black to white, a
// straight edge moves into the black by the largest n·k over those offsets k.
double maximumFilterShift(const Eigen::Vector2d& normal) {
    // For example, the normal (1, 0) gives 0, (-1, 0) gives 1 and (-0.6, -0.8) gives 1.4 pixels.
    return std::max(0.0, -normal.x()) + std::max(0.0, -normal.y());
}

// Moves the four sides of a convex quadrilateral outwards (away from its
// centre) by `shift(normal)` and returns the corners of the moved sides.
template <class Shift>
std::array<Eigen::Vector2d, 4> growQuad(const std::array<Eigen::Vector2d, 4>& quad, Shift shift) {
    const Eigen::Vector2d centre = (quad[0] + quad[1] + quad[2] + quad[3]) / 4.0;
    std::array<Eigen::Vector3d, 4> lines;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector2d& a = quad[k];
        const Eigen::Vector2d along = (quad[(k + 1) % 4] - a).normalized();
        Eigen::Vector2d normal(-along.y(), along.x());
        // Which side the perpendicular points to depends on the winding of the corners. The centre
        // of a convex quadrilateral lies inside every side, so this test turns the normal outwards
        // for either winding.
        if (normal.dot(a - centre) < 0.0)
            normal = -normal;
        // The line n·x = c is stored as (n.x, n.y, -c); raising c by the shift moves it outwards.
        lines[k] = Eigen::Vector3d(normal.x(), normal.y(), -(normal.dot(a) + shift(normal)));
    }
    std::array<Eigen::Vector2d, 4> grown = quad;
    for (int k = 0; k < 4; ++k) {
        // Corner k joins the side ending at it and the side starting at it.
        const Eigen::Vector3d h = lines[(k + 3) % 4].cross(lines[k]);
        // The cross product of two such lines is their intersection in homogeneous form: x = 2 and
        // y = 3 are (1, 0, -2) and (0, 1, -3), which give (2, 3, 1). With unit normals, z is the
        // sine of the angle between the sides; when they are nearly parallel the corner keeps its
        // old place.
        if (std::abs(h.z()) > 1e-12)
            grown[k] = h.head<2>() / h.z();
    }
    return grown;
}

class AprilTagDetectorImpl : public AprilTagDetector {
public:
    AprilTagDetectorImpl(const AprilTagFamily& family, const AprilTagDetectorOptions& options)
        : options(options), name(family.name), codes(family.codes) {
        // Codes are held in 64-bit words, and the library reads one cell per bit from the
        // coordinate arrays, so the counts have to agree.
        if (family.codes.empty() || family.bits == 0 || family.bits > 64 ||
            family.bitCells.size() != family.bits)
            util::throwError(
                "AprilTag family `%s` cannot be decoded: %zu codes of %u bits, %zu "
                "bit cells",
                family.name.c_str(), family.codes.size(), family.bits, family.bitCells.size());
        for (const auto& cell : family.bitCells) {
            // The library's fields are unsigned, so a negative cell wraps around: -2 is stored as
            // 4294967294. libraryAprilTagFamily casts the other way to get -2 back.
            bitX.push_back(static_cast<std::uint32_t>(cell[0]));
            bitY.push_back(static_cast<std::uint32_t>(cell[1]));
        }
        // Also clears the pointer to the decoding table, which the library builds only when it
        // finds none.
        std::memset(&libraryFamily, 0, sizeof libraryFamily);
        libraryFamily.ncodes = static_cast<std::uint32_t>(codes.size());
        libraryFamily.codes = codes.data();
        libraryFamily.width_at_border = family.widthAtBorder;
        libraryFamily.total_width = family.totalWidth;
        libraryFamily.reversed_border = family.reversedBorder;
        libraryFamily.nbits = family.bits;
        libraryFamily.bit_x = bitX.data();
        libraryFamily.bit_y = bitY.data();
        libraryFamily.h = family.minHammingDistance;
        libraryFamily.name = &name[0];
        detector = apriltag_detector_create();
        // One thread: callers detect on several images at once instead.
        detector->nthreads = 1;
        detector->quad_decimate = options.decimate;
        detector->quad_sigma = options.blurSigma;
        detector->refine_edges = options.refineEdges;
        // Comes after the record is complete, since the decoding table is built from the codes in
        // this call. The detector keeps the address of `libraryFamily`, not a copy.
        apriltag_detector_add_family_bits(detector, &libraryFamily, options.correctedBits);
    }

    ~AprilTagDetectorImpl() override {
        // Also frees the decoding table that the library hung on the family.
        apriltag_detector_destroy(detector);
    }

    // A copy would hold pointers into the first object's vectors and would destroy the same
    // library detector twice.
    AprilTagDetectorImpl(const AprilTagDetectorImpl&) = delete;
    AprilTagDetectorImpl& operator=(const AprilTagDetectorImpl&) = delete;

    std::vector<AprilTagDetection> detect(const cv::Mat& grey) override {
        // A default-constructed matrix counts as CV_8UC1, so it passes here and yields an empty
        // result below.
        if (grey.type() != CV_8UC1)
            util::throwError("AprilTag detection needs an 8-bit grey image");
        std::vector<AprilTagDetection> result;
        if (grey.empty())
            return result;
        if (options.separateTouchingCorners)
            cv::dilate(grey, work, cv::Mat::ones(2, 2, CV_8U));
        else
            grey.copyTo(work);  // the library takes a mutable image
        // A view of `work`, not another copy; the step is passed because rows may be padded.
        image_u8_t image{work.cols, work.rows, static_cast<std::int32_t>(work.step), work.data};
        zarray_t* detections = apriltag_detector_detect(detector, &image);
        for (int i = 0; i < zarray_size(detections); ++i) {
            apriltag_detection_t* d = nullptr;
            // The array holds pointers, so this fetches an address. convert() copies the values
            // out before the detections are destroyed.
            zarray_get(detections, i, &d);
            result.push_back(convert(*d));
        }
        apriltag_detections_destroy(detections);
        return result;
    }

private:
    AprilTagDetection convert(const apriltag_detection_t& d) const {
        AprilTagDetection out;
        out.good = d.hamming <= options.correctedBits;
        out.id = d.id;
        out.hamming = d.hamming;
        out.decisionMargin = d.decision_margin;
        // The library puts pixel centres at half-integer coordinates.
        std::array<Eigen::Vector2d, 4> quad;
        // A corner at 10.5 in the library's coordinates becomes 10.0.
        for (int k = 0; k < 4; ++k)
            quad[k] = Eigen::Vector2d(d.p[k][0] - 0.5, d.p[k][1] - 0.5);
        // Depends on the same option as the dilation in detect(): growing the corners without it,
        // or leaving them after it, would misplace them.
        if (options.separateTouchingCorners)
            quad = growQuad(quad, maximumFilterShift);
        for (int k = 0; k < 4; ++k)
            out.corners[k] =
                cv::Point2f(static_cast<float>(quad[k].x()), static_cast<float>(quad[k].y()));
        for (int k = 0; k < 4; ++k)
            out.perimeter +=
                static_cast<float>(cv::norm(out.corners[(k + 1) % 4] - out.corners[k]));
        return out;
    }

    AprilTagDetectorOptions options;
    // What the library's family record points into; it lives as long as the detector.
    std::string name;
    std::vector<std::uint64_t> codes;
    std::vector<std::uint32_t> bitX, bitY;
    // Its arrays belong to the vectors above, so no library family destroyer may be called on it.
    apriltag_family_t libraryFamily;
    apriltag_detector_t* detector = nullptr;
    // Kept between calls so that images of equal size reuse its memory.
    cv::Mat work;
};

}  // namespace

AprilTagFamily libraryAprilTagFamily(const std::string& name) {
    for (const LibraryFamily& entry : kLibraryFamilies) {
        if (name != entry.name)
            continue;
        // Everything is copied into `family` before the library's record is destroyed, so the
        // result holds no pointer into it.
        apriltag_family_t* f = entry.create();
        AprilTagFamily family;
        family.name = f->name;
        family.bits = f->nbits;
        family.minHammingDistance = f->h;
        family.codes.assign(f->codes, f->codes + f->ncodes);
        family.widthAtBorder = f->width_at_border;
        family.totalWidth = f->total_width;
        family.reversedBorder = f->reversed_border;
        for (std::uint32_t i = 0; i < f->nbits; ++i)
            family.bitCells.push_back(
                {static_cast<std::int32_t>(f->bit_x[i]), static_cast<std::int32_t>(f->bit_y[i])});
        entry.destroy(f);
        return family;
    }
    util::throwError("unknown AprilTag family `%s`", name.c_str());
}

std::int32_t blackBorderCells(const AprilTagFamily& family) {
    const std::int32_t side = codeSide(family);
    const std::int32_t border = (family.widthAtBorder - side) / 2;
    // tag36h11 is 8 cells wide with a code side of 6, so the border is 1. The last test catches an
    // odd difference, which the division rounds: 9 and 6 also give 1, but 6 + 2 is not 9.
    if (family.reversedBorder || side == 0 || border < 1 ||
        family.widthAtBorder != side + 2 * border)
        util::throwError("AprilTag family `%s` has no square code inside a black border",
                         family.name.c_str());
    return border;
}

AprilTagFamily withBlackBorder(const AprilTagFamily& family, std::int32_t cells) {
    // Negative when the border gets narrower. Widening tag36h11 to 2 cells gives 1: the width goes
    // from 8 to 10, the total from 10 to 12.
    const std::int32_t grow = cells - blackBorderCells(family);
    if (cells < 1)
        util::throwError("an AprilTag border needs at least one cell, not %d", cells);
    AprilTagFamily widened = family;
    widened.widthAtBorder += 2 * grow;
    widened.totalWidth += 2 * grow;
    // Cells are counted from the border's outer corner, which moves out by `grow`, so the code's
    // cell (1, 1) becomes (2, 2) when `grow` is 1.
    for (auto& cell : widened.bitCells) {
        cell[0] += grow;
        cell[1] += grow;
    }
    return widened;
}

// The detector copies what it needs from both arguments, so neither has to outlive this call.
std::unique_ptr<AprilTagDetector> createAprilTagDetector(const AprilTagFamily& family,
                                                         const AprilTagDetectorOptions& options) {
    return std::make_unique<AprilTagDetectorImpl>(family, options);
}

}  // namespace tracker
