#include "tracker/stereo/stereo_rectifier.hpp"

#include <cmath>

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
