/*
 * Resamples images by looking up, for each target pixel, where its viewing ray falls in the source
 * image. The first call to undistort fixes the channel count, the source camera and the lookup
 * table; later calls only apply that table. The two factory functions differ in where the target
 * camera comes from, and both return null when there is nothing to undistort, so callers must test
 * the result.
 */
#include "tracker/stereo/undistorter.hpp"

#include <cmath>
#include <utility>

#include "util/allocator.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/image_remap.hpp"
#include "util/repeated_warning.hpp"
#include "util/warning.hpp"

namespace tracker {

namespace {

constexpr double kFocalLengthTolerance = 1e-6;

class UndistorterImplementation : public Undistorter {
public:
    explicit UndistorterImplementation(std::shared_ptr<const Camera> target)
        : targetCamera(std::move(target)) {
        targetCamera->getImageSize(targetWidth, targetHeight);
    }

    const Camera* getTargetCamera() const override { return targetCamera.get(); }

    Result undistort(const util::Bitmap& image,
                     const std::shared_ptr<const Camera>& camera) override {
        const int channels = image.getChannelCount();
        // Created on the first call because the channel count is known only from an image. The
        // size is copied into locals so that the factory does not capture this object.
        if (!imagePool) {
            const int w = targetWidth, h = targetHeight;
            imagePool = std::make_unique<util::Allocator<util::Bitmap>>(
                [w, h, channels] {
                    return util::Bitmap::createZeros(w, h, channels, util::DataType::UINT8);
                },
                "Undistorter image");
        }
        std::shared_ptr<util::Bitmap> output = imagePool->next();

        if (sourceCamera) {
            const double diff = std::abs(sourceCamera->getFocalLength() - camera->getFocalLength());
            if (diff > kFocalLengthTolerance)
                util::warnRepeated(differingCameras,
                                   "Per-frame camera parameters ignored in undistortion (diff %g)",
                                   diff);
        } else {
            // The camera must be stored before the table is built, since buildTable reads it from
            // the member.
            sourceCamera = camera;
            buildTable(image.getWidth(), image.getHeight());
        }

        // The table reads tightly packed rows; referenced host pixels may not be.
        const cv::Mat& source = image.getMat();
        // Continuous images are used in place, without a copy; otherwise clone yields a packed
        // one, which this local keeps alive until the remap is done.
        const cv::Mat packed = source.isContinuous() ? source : source.clone();
        remap->apply(packed.data, channels, static_cast<int>(packed.elemSize1()), true,
                     output->getMat().data, nullptr);
        // The returned camera describes the new pixels; rays for the output must come from it, not
        // from the source camera.
        return {targetCamera, output};
    }

private:
    // Going from target to source gives every target pixel exactly one entry, where the opposite
    // direction would leave holes. Both cameras must express rays in the same frame; a rectified
    // target carries its rotation itself, so none is applied here.
    void buildTable(int sourceWidth, int sourceHeight) {
        const Camera& target = *targetCamera;
        const Camera& source = *sourceCamera;
        remap = util::ImageRemap::create(
            sourceWidth, sourceHeight, targetWidth, targetHeight,
            [&target, &source](int x, int y) -> util::ImageRemap::Point {
                Eigen::Vector3d ray;
                Eigen::Vector2d pixel;
                // The point (-1, -1) lies outside any image and stands for a target pixel that has
                // no ray or that the source camera does not see.
                if (!target.pixelToRay(Eigen::Vector2d(x, y), ray) ||
                    !source.rayToPixel(ray, pixel))
                    return {-1.0f, -1.0f};
                return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
            });
    }

    int targetWidth = 0;
    int targetHeight = 0;
    std::unique_ptr<util::Allocator<util::Bitmap>> imagePool;
    std::shared_ptr<const Camera> sourceCamera;
    util::RepeatedWarning differingCameras;
    std::shared_ptr<const Camera> targetCamera;
    std::unique_ptr<util::ImageRemap> remap;
};

}  // namespace

Undistorter::~Undistorter() = default;

std::unique_ptr<Undistorter> Undistorter::create(int width, int height, float focalLength,
                                                 const odometry::ParametersTracker& p,
                                                 bool allowRectifiedInput) {
    if (!p.undistort)
        return nullptr;
    // Tested only after the early return, so with undistortion off a declared-rectified input
    // passes without a failure.
    util::check(allowRectifiedInput || !p.alreadyRectified, util::kCheckUndistortRectifiedInput);
    int targetWidth = width, targetHeight = height;
    float scale = 1.0f;
    // Height follows width to keep the aspect ratio, and adding 0.5 before the cast rounds to
    // nearest: 1280 x 720 with a configured width of 640 gives scale 0.5 and 640 x 360.
    if (p.rectifiedImageWidth > 0) {
        targetWidth = p.rectifiedImageWidth;
        scale = static_cast<float>(p.rectifiedImageWidth) / static_cast<float>(width);
        targetHeight = static_cast<int>(static_cast<float>(height) * scale + 0.5f);
    }
    CameraDefinition definition;
    // The focal length shrinks with the image, which preserves the field of view: 700 at scale 0.5
    // becomes 350. An undistortFocalScale below 1 widens the view.
    definition.focalLengthX = definition.focalLengthY =
        static_cast<double>(focalLength * p.undistortFocalScale * scale);
    definition.principalPointX = 0.5 * targetWidth;
    definition.principalPointY = 0.5 * targetHeight;
    definition.model = p.cylindricalRectification ? kCylindricalCameraModel : kPinholeCameraModel;
    std::shared_ptr<const Camera> target = buildCamera(definition, targetWidth, targetHeight);
    return std::make_unique<UndistorterImplementation>(std::move(target));
}

std::unique_ptr<Undistorter> Undistorter::createForCamera(int, int,
                                                          std::shared_ptr<const Camera> target,
                                                          const odometry::ParametersTracker& p) {
    // Declared-rectified input yields null here, whereas create may treat it as a failed check.
    if (!p.undistort || p.alreadyRectified)
        return nullptr;
    return std::make_unique<UndistorterImplementation>(std::move(target));
}

}  // namespace tracker
