// Descriptor kinds whose detectors are OpenCV's ORB and SIFT.

#include <cstring>
#include <vector>

#include <opencv2/features2d.hpp>

#include "slam/descriptors/descriptor_detectors.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

constexpr int kOrbOpenCv = 1;
constexpr int kSift = 2;

class OpenCVDetector : public Descriptors::Detector {
public:
    // The kind decides both the OpenCV algorithm and whether `detect` stores level and angle with
    // each descriptor; a kind other than 1 or 2 ends in the check.
    OpenCVDetector(int maxKeyPoints, const odometry::ParametersSlam& slam) {
        const int kind = static_cast<int>(slam.descriptorType);
        if (kind == kOrbOpenCv) {
            feature = cv::ORB::create(maxKeyPoints, slam.orbScaleFactor,
                                      static_cast<int>(slam.orbPyramidLevels), 31, 0, 2,
                                      cv::ORB::HARRIS_SCORE, 31, 20);
            storesTags = true;
        } else if (kind == kSift) {
            // OpenCV 4.6's six-argument form takes the descriptor type as its
            // sixth argument, where false would mean 8-bit descriptors: the
            // five-argument form keeps floats, without upscaling.
            feature = cv::SIFT::create(maxKeyPoints, 4, 0.0066667, 10.0, 1.6);
            storesTags = false;
        } else {
            util::check(false, util::kCheckOpenCvDetectorKind);
        }
    }

    void detect(const cv::Mat& grey, SingleCameraDescriptorSource& out) override {
        out.clear();
        keyPoints.clear();
        // The empty mask searches the whole image, and the final false makes OpenCV find the key
        // points itself rather than take those in `keyPoints`.
        feature->detectAndCompute(grey, mask, keyPoints, descriptors, false);
        // Bytes in one descriptor row: ORB's 32 byte columns give 32, SIFT's 128 float columns
        // give 128 * 4 = 512.
        const std::size_t rowBytes =
            descriptors.depth() == CV_32F ? descriptors.cols * 4 : descriptors.cols;
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const cv::KeyPoint& k = keyPoints[i];
            DescriptorKeyPoint point;
            // OpenCV reports positions in pixels of the input image whatever the octave, so no
            // scaling by level is needed here.
            point.x = k.pt.x;
            point.y = k.pt.y;
            point.hasResponse = point.hasSize = point.hasAngle = true;
            point.response = k.response;
            point.size = k.size;
            point.angle = k.angle;
            out.addKeyPoint(point);
            // Row i describes key point i; a key point past the last row is still added, but
            // without a descriptor.
            if (i >= static_cast<std::size_t>(descriptors.rows))
                continue;
            int level = 0;
            int angleBits = 0;
            // The angle in degrees travels as the raw bits of its float, not as a rounded integer:
            // 90.0 becomes 0x42B40000. A reader has to copy the bits back into a float. SIFT keeps
            // zeros, as its `octave` packs several values and is no plain level.
            if (storesTags) {
                level = k.octave;
                std::memcpy(&angleBits, &k.angle, sizeof(angleBits));
            }
            out.addDescriptor(descriptors.ptr(static_cast<int>(i)), rowBytes, level, angleBits);
        }
    }

    cv::Mat debugImage() override {
        util::check(false, util::kCheckOpenCvDetectorDebugImage);
        return cv::Mat();
    }

private:
    cv::Ptr<cv::Feature2D> feature;
    bool storesTags = false;
    // Output buffers kept between calls and overwritten by each `detect`, which is why one
    // detector can't serve two calls at once.
    cv::Mat descriptors;
    cv::Mat mask;
    std::vector<cv::KeyPoint> keyPoints;
};

}  // namespace

std::unique_ptr<Descriptors::Detector> createOpenCvDetector(int maxKeyPoints,
                                                            const odometry::ParametersSlam& slam) {
    return std::make_unique<OpenCVDetector>(maxKeyPoints, slam);
}

}  // namespace slam
