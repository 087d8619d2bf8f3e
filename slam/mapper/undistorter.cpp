/*
 * Maps frames of a distorted camera into a pinhole camera of equal image size by going from pixel
 * to ray in one camera and from ray to pixel in the other. Construction does the costly part: it
 * builds a provisional pinhole, measures where the source's edges land in it, rebuilds it with the
 * fitted focal length and fills the resampling table. undistort() then only reads that state. For
 * a camera that counts as undistorted neither pinhole nor table exists, and frames pass through
 * unchanged.
 */
#include "slam/mapper/undistorter.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <opencv2/core.hpp>

#include "api/types/camera_impl.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/cameras/camera_definition.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

// A pinhole model counts as distorted as soon as its coefficient list has entries, even if all of
// them are zero.
bool isDistortedModel(const tavirel::Camera& camera) {
    const auto* engineCamera = dynamic_cast<const api::CameraImpl*>(&camera);
    if (!engineCamera || !engineCamera->getModel())
        return false;
    const tracker::CameraDefinition definition = engineCamera->getModel()->getParameters();
    return definition.model != tracker::kPinholeCameraModel ||
           !definition.distortionCoefficients.empty();
}

}  // namespace

Undistorter::Undistorter(std::shared_ptr<const tavirel::Camera> camera, int width, int height)
    : sourceCamera(std::move(camera)), width(width), height(height) {
    util::check(width >= 1, util::kCheckUndistorterWidth);
    util::check(height >= 1, util::kCheckUndistorterHeight);
    distorted = isDistortedModel(*sourceCamera);
    if (!distorted)
        return;
    // The order matters: the first pinhole uses focalScale 1.0 and serves only as the yardstick
    // for the fit, the second replaces it with the fitted scale, and the table must come last
    // because it reads the final pinhole.
    buildPinhole();
    fitFocalScale();
    buildPinhole();
    initUndistortionMap();
}

// The table is made for exactly this image size, so a frame of another size needs another
// undistorter.
bool Undistorter::fits(int w, int h) const {
    return w == width && h == height;
}

void Undistorter::buildPinhole() {
    const tavirel::Matrix3x3 k = sourceCamera->getIntrinsicMatrix();
    tracker::CameraDefinition definition;
    // One focal length serves both axes, giving square pixels: diagonal entries 500 and 510 with a
    // scale of 1.2 give 606.
    definition.focalLengthX = (k[0][0] + k[1][1]) * focalScale * 0.5;
    definition.focalLengthY = definition.focalLengthX;
    // Integer division puts the centre on a whole pixel: a width of 641 gives 320.
    definition.principalPointX = static_cast<double>(width / 2);
    definition.principalPointY = static_cast<double>(height / 2);
    definition.model = tracker::kPinholeCameraModel;
    undistortedCamera =
        std::make_shared<api::CameraImpl>(tracker::buildCamera(definition, width, height));
}

// The result depends on which pinhole is current: the provisional one during the fit, the final
// one afterwards. When false is returned, `undistorted` must not be used.
bool Undistorter::toUndistorted(const tavirel::PixelCoordinates& source,
                                tavirel::PixelCoordinates& undistorted) const {
    tavirel::Vector3d ray;
    return sourceCamera->pixelToRay(source, ray) && undistortedCamera->rayToPixel(ray, undistorted);
}

// Each edge of the source is mapped into the first pinhole; the focal length
// is then scaled so that the edge's 95th-percentile innermost point, less a
// 2-pixel margin, lands on the pinhole's edge. Pixels whose conversion fails
// (outside a fisheye's field, behind the pinhole) carry no information and
// are left out; an edge without any converted pixel sets no bound.
void Undistorter::fitFocalScale() {
    // The converted coordinate of the edge's pixels, sorted, at the 95th
    // percentile; false without any.
    const auto edgeValue = [this](int count,
                                  const std::function<tavirel::PixelCoordinates(int)>& at,
                                  bool takeY, bool ascending, float& value) {
        samples.clear();
        for (int i = 0; i < count; ++i) {
            tavirel::PixelCoordinates converted;
            if (toUndistorted(at(i), converted))
                samples.push_back(takeY ? converted.y : converted.x);
        }
        if (samples.empty())
            return false;
        // The sort runs from the outermost to the innermost coordinate: ascending for the top and
        // left edges, descending for the bottom and right ones.
        if (ascending)
            std::sort(samples.begin(), samples.end());
        else
            std::sort(samples.begin(), samples.end(), std::greater<float>());
        // Truncation keeps the index in range: 11 samples give index 9, a single sample gives 0.
        // The few samples beyond it are ignored as outliers.
        const auto index = static_cast<std::size_t>(0.95f * static_cast<float>(samples.size() - 1));
        value = samples[index];
        return true;
    };
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float halfH = h * 0.5f;
    const float halfW = w * 0.5f;
    const auto pixel = [](int x, int y) {
        return tavirel::PixelCoordinates{static_cast<float>(x), static_cast<float>(y)};
    };

    double smallest = std::numeric_limits<double>::infinity();
    bool bounded = false;
    const auto bound = [&](double factor) {
        // The smallest factor gives the largest focal scale, so the edge that landed closest to
        // the centre decides.
        smallest = std::min(smallest, factor);
        bounded = true;
    };
    float value = 0;
    // With h = 480 and value = 28 the factor is (240 - 30) / 240 = 0.875. The scale 1 / 0.875,
    // about 1.143, then moves that row from 210 to 240 pixels off centre.
    if (edgeValue(
            width, [&](int x) { return pixel(x, 0); }, true, true, value))
        bound(static_cast<double>((halfH - (value + 2.0f)) / halfH));
    if (edgeValue(
            width, [&](int x) { return pixel(x, height - 1); }, true, false, value))
        bound(static_cast<double>(((value - 2.0f) - h - 1.0f + halfH) / halfH));
    if (edgeValue(
            height, [&](int y) { return pixel(0, y); }, false, true, value))
        bound(static_cast<double>((halfW - (value + 2.0f)) / halfW));
    if (edgeValue(
            height, [&](int y) { return pixel(width - 1, y); }, false, false, value))
        bound(static_cast<double>(((value - 2.0f) - w - 1.0f + halfW) / halfW));

    // NaN makes the check below fail when no edge gave a bound; a zero or negative factor fails it
    // too.
    focalScale = bounded ? 1.0 / smallest : std::numeric_limits<double>::quiet_NaN();
    util::check(std::isfinite(focalScale) && focalScale > 0.0, util::kCheckUndistorterFocalScale);
}

void Undistorter::initUndistortionMap() {
    // The table runs backwards, from each pinhole pixel to the source position it is sampled from,
    // so every output pixel gets one entry. (-1, -1) marks a pixel without a source, including
    // those whose ray does not point forward.
    remap = util::ImageRemap::create(width, height, width, height, [this](int x, int y) {
        tavirel::Vector3d ray;
        tavirel::PixelCoordinates source;
        const tavirel::PixelCoordinates pixel{static_cast<float>(x), static_cast<float>(y)};
        if (undistortedCamera->pixelToRay(pixel, ray) && ray.z > 0.0 &&
            sourceCamera->rayToPixel(ray, source))
            return util::ImageRemap::Point{source.x, source.y};
        return util::ImageRemap::Point{-1.0f, -1.0f};
    });
}

std::shared_ptr<const tavirel::mapping::Frame> Undistorter::undistort(
    const std::shared_ptr<const tavirel::mapping::Frame>& frame) const {
    if (!distorted)
        return frame;
    // From here on the frame must still hold its image; only the pass-through above works without
    // one.
    tavirel::Bitmap& image = *frame->image;
    cv::Mat source = image.asOpenCV();
    // The table reads packed rows; a bitmap over a padded host buffer is
    // packed first.
    if (!source.isContinuous())
        source = source.clone();
    std::shared_ptr<tavirel::Bitmap> result =
        tavirel::Bitmap::create(width, height, image.getColorFormat());
    // This matrix has to view the bitmap's own memory, since the table writes through it and
    // `result` is what gets published.
    cv::Mat destination = result->asOpenCV();
    const int bytesPerChannel = static_cast<int>(source.elemSize1());
    remap->apply(source.data, source.channels(), bytesPerChannel, bytesPerChannel == 1,
                 destination.data, nullptr);

    auto out = std::make_shared<tavirel::mapping::Frame>();
    // Pose and velocity carry over because rays pass between the two cameras unrotated, so both
    // share one centre and orientation.
    out->cameraPose.pose = frame->cameraPose.pose;
    out->cameraPose.velocity = frame->cameraPose.velocity;
    out->cameraPose.camera = undistortedCamera;
    out->image = std::move(result);
    out->depthScale = frame->depthScale;
    for (const tavirel::FeaturePoint& feature : frame->sparseFeatures) {
        tavirel::FeaturePoint moved = feature;
        if (toUndistorted(feature.pixelCoordinates, moved.pixelCoordinates))
            out->sparseFeatures.push_back(moved);
    }
    for (const tavirel::VisualMarker& marker : frame->visualMarkers) {
        tavirel::VisualMarker moved = marker;
        // A marker is kept whole or not at all: the first corner that fails to convert ends the
        // loop and drops it.
        bool converts = toUndistorted(marker.center, moved.center);
        for (std::size_t k = 0; k < marker.corners.size() && converts; ++k)
            converts = toUndistorted(marker.corners[k], moved.corners[k]);
        if (converts)
            out->visualMarkers.push_back(moved);
    }
    return out;
}

}  // namespace slam
