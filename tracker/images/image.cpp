/*
 * Supplies the default answers of images without depth, and the depth-carrying image that
 * overrides them. The defaults come in two kinds: null or false where a caller may simply ask, and
 * an exception where no sensible value can be returned. ImageWithDepthMap takes a depth frame from
 * its shared data when constructed and forwards depth and camera questions to it, so that state
 * lives in the frame and not in the image.
 */
#include "tracker/images/image.hpp"

#include "tracker/images/depth_frame.hpp"
#include "tracker/images/image_shared_data.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// Marked noreturn so that a caller with a return type, such as getDepthScale, needs no return
// statement after it.
[[noreturn]] void depthNotSupported() {
    util::throwError("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

}  // namespace

Image::~Image() = default;

void Image::computeStereoDepth(Image&) {}

bool Image::hasDepth() const {
    return false;
}

std::shared_ptr<const util::PointCloud> Image::getPointCloud() const {
    util::throwInternalError(util::kCheckImageWithoutDepthFrame);
}

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() const {
    util::throwError("This image type doesn't support bitmap!");
}

std::shared_ptr<util::Bitmap> Image::getAttachedBitmap() const {
    return attachedBitmap;
}

void Image::setAttachedBitmap(std::shared_ptr<util::Bitmap> bitmap) {
    attachedBitmap = std::move(bitmap);
}

std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const {
    return nullptr;
}

double Image::getDepthScale() const {
    depthNotSupported();
}

std::shared_ptr<const Camera> Image::getDepthCamera() const {
    return nullptr;
}

ImageWithDepthMap::ImageWithDepthMap(int width, int height, int cameraIndex,
                                     std::shared_ptr<const Camera> camera,
                                     std::shared_ptr<const Camera> depthCamera, double depthScale,
                                     bool aligned, std::shared_ptr<SharedDataBase> sharedDataIn)
    : CpuImage(width, height, cameraIndex), sharedData(std::move(sharedDataIn)) {
    const Image::Transforms& transforms = sharedData->transforms;
    // The first transform is required and belongs to the colour camera; a second, when given,
    // belongs to the depth camera. Without it the depth frame uses the identity between the two.
    const Eigen::Matrix4d& first = util::at(transforms, 0);
    std::optional<Eigen::Matrix4d> second;
    if (transforms.size() >= 2)
        second = transforms[1];
    depthFrame = sharedData->nextDepthFrame();
    // With no depth camera given, the colour camera serves as both. This must happen before camera
    // is moved into setup.
    std::shared_ptr<const Camera> depthCam = depthCamera ? std::move(depthCamera) : camera;
    depthFrame->setup(width, height, depthScale, aligned, std::move(camera), std::move(depthCam),
                      first, second);
}

ImageWithDepthMap::~ImageWithDepthMap() = default;

bool ImageWithDepthMap::hasDepth() const {
    return depthFrame->hasDepth();
}

std::shared_ptr<const util::PointCloud> ImageWithDepthMap::getPointCloud() const {
    return depthFrame->getPointCloud();
}

float ImageWithDepthMap::getDepthAt(const Eigen::Vector2f& pixel) const {
    return depthFrame->getDepthAt(pixel);
}

std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const {
    return depthFrame->getDepthBitmap();
}

double ImageWithDepthMap::getDepthScale() const {
    return depthFrame->getDepthScale();
}

std::shared_ptr<const Camera> ImageWithDepthMap::getCamera() const {
    return depthFrame->getColourCamera();
}

std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const {
    return depthFrame->getDepthCamera();
}

std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const {
    // Null until a depth bitmap is set, so one pointer test tells callers whether there is depth
    // to read.
    return depthFrame->hasDepth() ? depthFrame : nullptr;
}

// Cannot report a miss, since it returns nothing; getDepthPointAndDepth shows one through its
// result.
void ImageWithDepthMap::getDepthPoint(int x, int y, Eigen::Vector3f& point) const {
    depthFrame->getDepthPoint(x, y, point);
}

float ImageWithDepthMap::getDepthPointAndDepth(int x, int y, Eigen::Vector3f& point) const {
    return depthFrame->getDepthPointAndDepth(x, y, point);
}

Image::Factory::~Factory() = default;
Image::PreTrackedFactory::~PreTrackedFactory() = default;
Image::RGBDFactory::~RGBDFactory() = default;
Image::FrontendFactory::~FrontendFactory() = default;

}  // namespace tracker
