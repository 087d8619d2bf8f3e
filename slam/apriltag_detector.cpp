/*
 * Wraps the AprilTag C library behind an interface of C++ types, and renders single markers to
 * pixels. detect copies the library's results into a vector but keeps the originals alive, because
 * estimatePose needs the native detection behind each copy. The next detect call frees those
 * originals, so poses have to be estimated before it. Failures that the library signals through
 * errno are turned into engine errors.
 */
#include "slam/apriltag_detector.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>
}

#include "util/error.hpp"

namespace slam {

AprilTagDetector::~AprilTagDetector() = default;

namespace {

// Each family of the library has its own pair of functions, and a family must go back to the
// destroy function of its pair.
struct FamilyKind {
    const char* name;
    apriltag_family_t* (*create)();
    void (*destroy)(apriltag_family_t*);
};

const FamilyKind kFamilies[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// The match is exact and case-sensitive.
const FamilyKind& familyKind(const std::string& name) {
    for (const FamilyKind& kind : kFamilies)
        if (name == kind.name)
            return kind;
    util::throwError("Unrecognized tag family name: %s.", name.c_str());
}

// The family, released with its own destroy function.
struct Family {
    // `kind` is declared before `family` and so is initialised first, which lets kind.create() run
    // here. An unknown name throws in familyKind before anything is allocated.
    explicit Family(const std::string& name) : kind(familyKind(name)), family(kind.create()) {}
    ~Family() { kind.destroy(family); }
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    const FamilyKind& kind;
    apriltag_family_t* family;
};

class AprilTagDetectorImpl : public AprilTagDetector {
public:
    AprilTagDetectorImpl(const std::string& name, int threads)
        : family(name), name(name), threads(threads) {
        detector = apriltag_detector_create();
        detector->nthreads = threads;
        detector->refine_edges = true;
        detector->debug = false;
        // The library reports a failed allocation of its decoding table only
        // through errno.
        errno = 0;
        apriltag_detector_add_family_bits(detector, family.family, 2);
        if (errno == ENOMEM) {
            // The destructor does not run when a constructor throws, so the detector is destroyed
            // by hand; the `family` member still releases itself.
            apriltag_detector_destroy(detector);
            util::throwError(
                "April tag: Unable to add family to detector due to insufficient memory to "
                "allocate the tag-family decoder with the default maximum hamming value of 2. "
                "Try choosing an alternative tag family.");
        }
    }

    // The detector refers to the family, so it has to go first. That holds because members are
    // destroyed only after this body has run.
    ~AprilTagDetectorImpl() override {
        release();
        apriltag_detector_destroy(detector);
    }

    const std::vector<AprilTagDetection>& detect(const std::uint8_t* gray, int width, int height,
                                                 int stride) override {
        // Ends the life of the previous call's native detections. The returned vector is a member
        // as well, so the caller's reference shows the new results after the next call.
        release();
        result.clear();
        // The detector reads the pixels and never writes them.
        image_u8_t image{width, height, stride, const_cast<std::uint8_t*>(gray)};
        // Cleared so that a value left by an earlier call is not taken for a thread failure.
        errno = 0;
        detections = apriltag_detector_detect(detector, &image);
        if (errno == EAGAIN) {
            release();
            util::throwError("April tag: Unable to create the %d threads requested.", threads);
        }
        if (detections == nullptr)
            return result;
        for (int i = 0; i < zarray_size(detections); ++i) {
            apriltag_detection_t* d = nullptr;
            // Copies the pointer, not the detection: `d` still belongs to the array and must not
            // be freed on its own.
            zarray_get(detections, i, &d);
            AprilTagDetection out;
            out.id = d->id;
            out.hamming = d->hamming;
            for (int k = 0; k < 4; ++k)
                out.corners[static_cast<std::size_t>(k)] = Eigen::Vector2d(d->p[k][0], d->p[k][1]);
            out.centre = Eigen::Vector2d(d->c[0], d->c[1]);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    out.homography(r, c) = MATD_EL(d->H, r, c);
            out.native = d;
            result.push_back(out);
        }
        return result;
    }

    // `detection` has to come from the latest detect call, as its native pointer dangles after the
    // next one. The translation comes out in the unit of `size`, so a side in metres gives metres.
    // The rotation and translation take marker coordinates to camera coordinates.
    void estimatePose(const AprilTagDetection& detection, double size, double fx, double fy,
                      double cx, double cy, Eigen::Matrix3d& rotation,
                      Eigen::Vector3d& translation) override {
        apriltag_detection_info_t info;
        info.det = static_cast<apriltag_detection_t*>(const_cast<void*>(detection.native));
        info.tagsize = size;
        info.fx = fx;
        info.fy = fy;
        info.cx = cx;
        info.cy = cy;
        apriltag_pose_t pose{nullptr, nullptr};
        estimate_tag_pose(&info, &pose);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                rotation(r, c) = MATD_EL(pose.R, r, c);
            translation(r) = MATD_EL(pose.t, r, 0);
        }
        // The library exports no matrix destructor; its matrices are single
        // allocations (a header with the values in a flexible array).
        std::free(pose.R);
        std::free(pose.t);
    }

    const std::string& familyName() const override { return name; }

private:
    // Resetting the pointer makes repeated calls harmless, so detect and the destructor can both
    // call this without asking whether results exist.
    void release() {
        if (detections != nullptr)
            apriltag_detections_destroy(detections);
        detections = nullptr;
    }

    Family family;
    std::string name;
    int threads;
    apriltag_detector_t* detector = nullptr;
    zarray_t* detections = nullptr;
    std::vector<AprilTagDetection> result;
};

}  // namespace

std::unique_ptr<AprilTagDetector> createAprilTagDetector(const std::string& familyName,
                                                         int threads) {
    return std::make_unique<AprilTagDetectorImpl>(familyName, threads);
}

// Returns the rows packed without padding, one byte per pixel and one pixel per marker cell.
// `width` counts the whole image and `blackWidth` the part up to the marker's border: for tag36h11
// these are 10 and 8, which makes 100 bytes.
std::vector<std::uint8_t> renderAprilTag(const std::string& familyName, int id, int& width,
                                         int& blackWidth) {
    const Family family(familyName);
    // Valid ids run from 0 to ncodes - 1. On a throw the local `family` releases itself.
    if (id < 0 || static_cast<std::uint32_t>(id) >= family.family->ncodes)
        util::throwError("AprilTag: no tag %d in family %s", id, familyName.c_str());
    image_u8_t* image = apriltag_to_image(family.family, id);
    width = image->width;
    blackWidth = family.family->width_at_border;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * image->height));
    // Copied row by row because the library's stride may be larger than the width.
    for (int y = 0; y < image->height; ++y)
        std::memcpy(pixels.data() + static_cast<std::size_t>(y * width),
                    image->buf + static_cast<std::ptrdiff_t>(y * image->stride),
                    static_cast<std::size_t>(width));
    image_u8_destroy(image);
    return pixels;
}

}  // namespace slam
