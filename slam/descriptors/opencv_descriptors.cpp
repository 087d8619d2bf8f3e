// Descriptor kinds whose detectors are OpenCV's ORB and SIFT.

#include <cstring>
#include <vector>

#include <opencv2/features2d.hpp>

#include "slam/descriptors/descriptors.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

constexpr int kOrb = 0;
constexpr int kOrbOpenCv = 1;
constexpr int kSift = 2;
constexpr int kFloatExternal = 8;

class OpenCVDetector : public Descriptors::Detector {
public:
    OpenCVDetector(int kind, int maxKeyPoints, const odometry::ParametersSlam& slam)
        : orb(kind != kSift) {
        if (orb) {
            feature = cv::ORB::create(maxKeyPoints, slam.orbScaleFactor,
                                      static_cast<int>(slam.orbPyramidLevels));
        } else {
            feature = cv::SIFT::create(maxKeyPoints);
        }
    }

    void detect(const cv::Mat& grey, SingleCameraDescriptorSource& out) override {
        out.clear();
        keyPoints.clear();
        feature->detectAndCompute(grey, cv::noArray(), keyPoints, descriptors);
        const std::size_t rowBytes =
            descriptors.empty() ? 0 : descriptors.cols * descriptors.elemSize();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const cv::KeyPoint& k = keyPoints[i];
            DescriptorKeyPoint point;
            point.x = k.pt.x;
            point.y = k.pt.y;
            point.hasResponse = point.hasSize = point.hasAngle = true;
            point.response = k.response;
            point.size = k.size;
            point.angle = k.angle;
            out.addKeyPoint(point);
            if (i >= static_cast<std::size_t>(descriptors.rows))
                continue;
            int level = 0;
            int angleBits = 0;
            if (orb) {
                level = k.octave;
                std::memcpy(&angleBits, &k.angle, sizeof(angleBits));
            }
            out.addDescriptor(descriptors.ptr(static_cast<int>(i)), rowBytes, level, angleBits);
        }
    }

private:
    bool orb;
    cv::Ptr<cv::Feature2D> feature;
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
};

class DescriptorsOpenCV : public Descriptors {
public:
    DescriptorsOpenCV(int kind, const odometry::ParametersSlam& slam) : kind(kind), slam(slam) {}

    std::unique_ptr<Detector> createDetector(int, int, int maxKeyPoints,
                                             const odometry::Parameters&) override {
        return std::make_unique<OpenCVDetector>(kind, maxKeyPoints, slam);
    }

private:
    int kind;
    odometry::ParametersSlam slam;
};

}  // namespace

std::unique_ptr<Descriptors> createDescriptors(const odometry::ParametersSlam& parameters) {
    const int kind = parameters.descriptorType;
    if (kind == kOrb || kind == kOrbOpenCv || kind == kSift)
        return std::make_unique<DescriptorsOpenCV>(kind, parameters);
    if (kind > kSift && kind < kFloatExternal)
        util::check(false, util::kCheckDescriptorKindUnavailable);
    if (kind == kFloatExternal)
        util::throwError("not supported in the build");
    util::check(false, util::kCheckDescriptorKind);
    return nullptr;
}

}  // namespace slam
