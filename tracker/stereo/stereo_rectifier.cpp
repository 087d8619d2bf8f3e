#include "tracker/stereo/stereo_rectifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include "util/error.hpp"
#include "util/warning.hpp"

namespace tracker {

namespace {

// Shortest baseline that counts as one, metres: far below any real stereo rig,
// far above what rounding leaves of identical transforms.
constexpr double kMinBaseline = 1e-6;
// How far, in pixels, declared-rectified images may be from a rectified pair
// before block matching on their rows gives wrong depths: a fraction of the
// matcher's disparity step would go unnoticed, a pixel would not.
constexpr double kDeclaredRectifiedTolerance = 0.5;
// Samples per image side when checking a declared-rectified pair.
constexpr int kDeclaredRectifiedSamples = 9;

// The definition's intrinsics without lens distortion.
CameraDefinition idealPinhole(const CameraDefinition& d) {
    CameraDefinition ideal = d;
    ideal.model = kPinholeCameraModel;
    ideal.distortionCoefficients.clear();
    return ideal;
}

// Against a rectified pair, the largest pixel offset of a declared-rectified
// one: of each camera from its ideal pinhole (lens distortion), and of where
// the second camera sees the first one's rays at infinity from the first
// one's pixels (relative rotation, differing intrinsics). Infinite when a ray
// has no pinhole pixel at all. An unequal horizontal and vertical focal
// length is no offset: it scales the depths by their ratio, nothing more.
double rectificationOffset(const CameraDefinition& primary, const CameraDefinition& secondary,
                           const Eigen::Matrix3d& primaryToSecondary, bool stereo, int width,
                           int height) {
    const std::unique_ptr<Camera> camera0 = buildCamera(primary, width, height);
    const std::unique_ptr<Camera> camera1 = buildCamera(secondary, width, height);
    const std::unique_ptr<Camera> ideal0 = buildCamera(idealPinhole(primary), width, height);
    const std::unique_ptr<Camera> ideal1 = buildCamera(idealPinhole(secondary), width, height);
    const double step = 1.0 / (kDeclaredRectifiedSamples - 1);
    double worst = 0.0;
    for (int i = 0; i < kDeclaredRectifiedSamples; ++i) {
        for (int j = 0; j < kDeclaredRectifiedSamples; ++j) {
            const Eigen::Vector2d pixel(i * step * (width - 1), j * step * (height - 1));
            for (int c = 0; c < (stereo ? 2 : 1); ++c) {
                const Camera& camera = c == 0 ? *camera0 : *camera1;
                const Camera& ideal = c == 0 ? *ideal0 : *ideal1;
                Eigen::Vector3d ray;
                if (!camera.pixelToRay(pixel, ray))
                    continue;
                Eigen::Vector2d there;
                if (!ideal.rayToPixel(ray, there))
                    return std::numeric_limits<double>::infinity();
                worst = std::max(worst, (there - pixel).norm());
                // A ray the second camera does not see tells nothing.
                if (c == 0 && stereo && camera1->rayToPixel(primaryToSecondary * ray, there))
                    worst = std::max(worst, (there - pixel).norm());
            }
        }
    }
    return worst;
}

cv::Mat intrinsicMatrix(const CameraDefinition& d, float scale) {
    cv::Mat k = cv::Mat::zeros(3, 3, CV_64F);
    k.at<double>(0, 0) = scale * d.focalLengthX;
    k.at<double>(1, 1) = scale * d.focalLengthY;
    k.at<double>(0, 2) = d.principalPointX;
    k.at<double>(1, 2) = d.principalPointY;
    k.at<double>(2, 2) = 1.0;
    return k;
}

class RectifierImplementation : public StereoRectifier {
public:
    RectifierImplementation(int width, int height, const CameraDefinition& primary,
                            const CameraDefinition& secondary,
                            const std::vector<Eigen::Matrix4d>& imuToCameras,
                            const odometry::Parameters& parameters) {
        const odometry::ParametersTracker& p = parameters.tracker;
        const float focalScale = p.rectificationFocalScale;
        const cv::Mat k0 = intrinsicMatrix(primary, focalScale);
        const cv::Mat k1 = p.useStereo ? intrinsicMatrix(secondary, focalScale)
                                       : cv::Mat(cv::Mat::zeros(3, 3, CV_64F));

        const Eigen::Matrix4d relative =
            util::at(imuToCameras, 1) * util::at(imuToCameras, 0).inverse();
        const Eigen::Matrix3d rotation = relative.topLeftCorner<3, 3>();
        const Eigen::Vector3d translation = relative.topRightCorner<3, 1>();
        // Identical transforms (one camera's calibration pasted for the
        // other) leave rounding noise, not a baseline: rectified over it, the
        // cameras would be garbage with no error at all.
        if (!(translation.norm() >= kMinBaseline))
            util::throwError("Stereo rectifier requires non-zero translation between cameras.");
        // Along the optical axis the epipoles lie inside the images, where
        // rectification stretches the pictures beyond use.
        if (std::abs(translation.z()) > translation.head<2>().norm())
            util::warn(
                "The stereo baseline (%.4f, %.4f, %.4f) m lies mostly along the optical axis: "
                "stereo rectification will distort the images badly.",
                translation.x(), translation.y(), translation.z());

        cv::Mat r, t;
        cv::eigen2cv(rotation, r);
        cv::eigen2cv(translation, t);
        const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);
        cv::Mat r0, r1, p0, p1, q;
        cv::stereoRectify(k0, noDistortion, k1, noDistortion, cv::Size(width, height), r, t, r0, r1,
                          p0, p1, q, cv::CALIB_ZERO_DISPARITY, -1.0, cv::Size(0, 0));
        const double q32 = q.at<double>(3, 2);

        float outputScale = 1.0f;
        int outWidth = width, outHeight = height;
        if (p.rectifiedImageWidth > 0) {
            outputScale = static_cast<float>(p.rectifiedImageWidth) / static_cast<float>(width);
            outWidth = p.rectifiedImageWidth;
            outHeight =
                static_cast<int>(std::floor(static_cast<float>(height) * outputScale + 0.5f));
        }

        const cv::Mat* projections[2] = {&p0, &p1};
        const cv::Mat* rectifications[2] = {&r0, &r1};
        CameraDefinition rectified[2];
        Eigen::Matrix3d primaryRotation = Eigen::Matrix3d::Identity();
        for (int i = 0; i < 2; ++i) {
            const cv::Mat& proj = *projections[i];
            const double k = outputScale;
            CameraDefinition& d = rectified[i];
            d.model = kPinholeCameraModel;
            d.focalLengthX = k * proj.at<double>(0, 0);
            d.focalLengthY = k * proj.at<double>(1, 1);
            const double sign = i == 0 ? 1.0 : -1.0;
            d.principalPointX =
                k * proj.at<double>(0, 2) +
                sign * static_cast<double>(p.rectifiedPrincipalPointShiftX) * d.focalLengthX;
            d.principalPointY =
                k * proj.at<double>(1, 2) +
                static_cast<double>(p.rectifiedPrincipalPointShiftY) * d.focalLengthY;
            Eigen::Matrix3d toRectified;
            cv::cv2eigen(*rectifications[i], toRectified);
            if (i == 0)
                primaryRotation = toRectified.transpose();
            cameras[i] = buildRectifiedCamera(p, d, outWidth, outHeight, toRectified.transpose());
        }

        const CameraDefinition& d0 = rectified[0];
        Eigen::Matrix4d qRectified;
        qRectified << 1, 0, 0, -d0.principalPointX,  //
            0, 1, 0, -d0.principalPointY,            //
            0, 0, 0, d0.focalLengthX,                //
            0, 0, q32, (d0.principalPointX - rectified[1].principalPointX) * -q32;
        Eigen::Matrix4d toPrimary = Eigen::Matrix4d::Identity();
        toPrimary.topLeftCorner<3, 3>() = primaryRotation;
        disparityToDepth = toPrimary * qRectified;

        // Declared-rectified images are matched as they come, so the matrix
        // holds only when they already are a rectified pair's images.
        // When the calibration says otherwise, every depth would be off by
        // the rows' misalignment with nothing to tell: better none at all.
        if (p.alreadyRectified) {
            const double offset =
                rectificationOffset(primary, secondary, rotation, p.useStereo, width, height);
            if (!(offset <= kDeclaredRectifiedTolerance)) {
                util::warn(
                    "The frames are declared rectified (alreadyRectified), but the calibrated "
                    "cameras are %.1f pixels from a rectified pair (lens distortion, relative "
                    "rotation or differing intrinsics): no stereo depth is computed from them. "
                    "Give the calibration of the rectified images, or set undistort instead.",
                    offset);
                disparityToDepth.setZero();
            }
        }
    }

    std::array<std::shared_ptr<const Camera>, 2> getRectifiedCameras() const override {
        return cameras;
    }
    Eigen::Matrix4d getDisparityToDepth() const override { return disparityToDepth; }

private:
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Identity();
    std::array<std::shared_ptr<const Camera>, 2> cameras;
};

}  // namespace

StereoRectifier::~StereoRectifier() = default;

std::unique_ptr<StereoRectifier> StereoRectifier::create(
    int width, int height, const CameraDefinition& primary, const CameraDefinition& secondary,
    const std::vector<Eigen::Matrix4d>& imuToCameras, const odometry::Parameters& parameters) {
    return std::make_unique<RectifierImplementation>(width, height, primary, secondary,
                                                     imuToCameras, parameters);
}

std::shared_ptr<const Camera> buildRectifiedCamera(const odometry::ParametersTracker& parameters,
                                                   const CameraDefinition& definition, int width,
                                                   int height, const Eigen::Matrix3d& rotation) {
    CameraDefinition d = definition;
    if (parameters.cylindricalRectification)
        d.model = kCylindricalCameraModel;
    return buildCamera(d, width, height, rotation);
}

}  // namespace tracker
