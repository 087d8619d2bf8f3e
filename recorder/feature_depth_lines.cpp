// The frames lines of camera inputs with device-tracked features, depth
// images and RGB-D pairs. As for plain images, the pixels go to the videos
// on the caller's thread and the line job holds only sizes, formats and
// features.

#include "recorder/color_format_names.hpp"
#include "recorder/frame_lines.hpp"

namespace recorder {

namespace {

using nlohmann::json;
using tavirel::ColorFormat;

// Splits off one side of the stereo features: `second` picks secondPoint, otherwise firstPoint.
// Ids and order are kept, so entry i of both sides belongs to the same feature. A null array gives
// an empty list, whatever `count` says.
std::vector<tavirel::MonocularFeature> stereoPoints(const tavirel::StereoFeature* features,
                                                    std::size_t count, bool second) {
    std::vector<tavirel::MonocularFeature> out;
    if (!features)
        return out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const tavirel::PixelCoordinates& p =
            second ? features[i].secondPoint : features[i].firstPoint;
        out.push_back({features[i].id, p.x, p.y});
    }
    return out;
}

}  // namespace

// Writes one line with a single camera and no image. The features are copied before the job is
// queued, because the job must not depend on the caller's array still being there when it runs. No
// video is touched, so videoMutex is not taken.
void RecorderImpl::recordMonoFeatures(double time, int width, int height,
                                      const tavirel::MonocularFeature* features,
                                      std::size_t count) {
    CameraObject camera{
        0, width, height, std::nullopt, ColorFormat::NONE, true, featureCopy(features, count)};
    queue([this, time, camera = std::move(camera)] {
        startFramesLine(time);
        // The template is refilled for each camera; push_back stores a copy, so a later refill
        // does not alter objects already in the line.
        fillCameraJson(templates.image, camera);
        templates.frames["frames"].push_back(templates.image);
        finishFramesLine();
    });
}

// Puts both cameras into one line: camera 0 with the first points and camera 1 with the second
// points, each under the same feature ids.
void RecorderImpl::recordStereoFeatures(double time, int width, int height,
                                        const tavirel::StereoFeature* features, std::size_t count) {
    std::vector<CameraObject> cameras = {{0, width, height, std::nullopt, ColorFormat::NONE, true,
                                          stereoPoints(features, count, false)},
                                         {1, width, height, std::nullopt, ColorFormat::NONE, true,
                                          stereoPoints(features, count, true)}};
    queue([this, time, cameras = std::move(cameras)] {
        startFramesLine(time);
        for (const CameraObject& camera : cameras) {
            fillCameraJson(templates.image, camera);
            templates.frames["frames"].push_back(templates.image);
        }
        finishFramesLine();
    });
}

// Appends the depth camera first and its image cameras after it. Call it from a line job, between
// startFramesLine and finishFramesLine, since it works on the shared templates and on the line
// being built.
void RecorderImpl::appendDepthFeaturesObjects(const DepthObject& depth,
                                              const std::vector<CameraObject>& images) {
    // This object is reused from line to line, so each key must be set or erased every time.
    // Without the erase below, an aligned image after an unaligned one would still carry the
    // earlier depthWidth and depthHeight.
    json& d = templates.depth;
    d["cameraInd"] = depth.index;
    d["type"] = "depth";
    if (depth.depthWidth > 0) {
        d["depthWidth"] = depth.depthWidth;
        d["depthHeight"] = depth.depthHeight;
    } else {
        // An aligned depth image has the image's size.
        d.erase("depthWidth");
        d.erase("depthHeight");
    }
    d["width"] = depth.width;
    d["height"] = depth.height;
    d["hasDepth"] = depth.hasDepth;
    // The format is looked up only when there is a depth image: colorFormatToString throws for
    // formats it has no name for, and a line without depth must not fail over an unused format.
    d["colorFormat"] = depth.hasDepth ? colorFormatToString(depth.depthFormat) : "none";
    d["depthScale"] = static_cast<double>(depth.depthScale);
    d["aligned"] = depth.aligned;
    setFeatures(d["features"], depth.features);
    // Read when the job runs, not when the frame was handed in.
    d["number"] = frameCounter;
    json& frames = templates.frames["frames"];
    frames.push_back(d);
    for (const CameraObject& image : images) {
        fillCameraJson(templates.image, image);
        appendCameraNumber(templates.image, image.index);
        frames.push_back(templates.image);
    }
}

namespace {

// The image cameras of a depth line: none without an image format.
std::vector<CameraObject> depthLineImages(std::initializer_list<int> indices, int width, int height,
                                          ColorFormat imageFormat) {
    std::vector<CameraObject> images;
    // The format alone decides: with any format but NONE, each index gets a camera object.
    if (imageFormat == ColorFormat::NONE)
        return images;
    for (int index : indices)
        images.push_back(imageCamera(index, width, height, std::nullopt, imageFormat));
    return images;
}

}  // namespace

// Depth is camera 0 and carries the features; the images are cameras 1 and 2. The depth image
// shares the images' size, so the DepthObject gets 0 x 0 as its depth size, which leaves the size
// keys out of the line, while the video call is given the full width and height for it.
void RecorderImpl::recordMonoDepthFeatures(double time, int width, int height,
                                           const tavirel::MonocularFeature* features,
                                           std::size_t count, const std::uint8_t* depth,
                                           ColorFormat depthFormat, const std::uint8_t* image0,
                                           const std::uint8_t* image1, ColorFormat imageFormat,
                                           float depthScale, float frameRate) {
    DepthObject d{0,           width,
                  height,      0,
                  0,           depth != nullptr,
                  depthFormat, depthScale,
                  true,        featureCopy(features, count)};
    std::vector<CameraObject> images = depthLineImages({1, 2}, width, height, imageFormat);
    // Held to the end of the function, past queue, so that among callers taking this lock the
    // lines are queued in the order in which their frames reached the videos. It also keeps
    // camerasNotWritten tied to the call just made.
    std::lock_guard<std::mutex> lock(videoMutex);
    // A failed write is passed to frameDrop, and the line is queued nevertheless.
    if (!videos->recordDepthStereoFrames(width, height, width, height, depth, depthFormat, image0,
                                         image1, imageFormat, frameRate))
        frameDrop(time, videos->camerasNotWritten());
    queue([this, time, d = std::move(d), images = std::move(images)] {
        startFramesLine(time);
        appendDepthFeaturesObjects(d, images);
        finishFramesLine();
    });
}

// Handles two depth cameras with one video call but two lines of the same time: depth 0 with
// images 1 and 2, then depth 3 with images 4 and 5. Each depth camera has its own features, and
// its hasDepth follows from its own pointer, so one may be missing while the other is recorded.
void RecorderImpl::recordStereoDepthFeaturePair(
    double time, int width, int height, const tavirel::MonocularFeature* features0,
    std::size_t count0, const tavirel::MonocularFeature* features1, std::size_t count1,
    const std::uint8_t* depth0, const std::uint8_t* depth1, ColorFormat depthFormat,
    const std::uint8_t* imageA1, const std::uint8_t* imageA2, const std::uint8_t* imageB1,
    const std::uint8_t* imageB2, ColorFormat imageFormat, float depthScale, float frameRate) {
    DepthObject first{0,           width,
                      height,      0,
                      0,           depth0 != nullptr,
                      depthFormat, depthScale,
                      true,        featureCopy(features0, count0)};
    DepthObject second{3,           width,
                       height,      0,
                       0,           depth1 != nullptr,
                       depthFormat, depthScale,
                       true,        featureCopy(features1, count1)};
    std::vector<CameraObject> imagesA = depthLineImages({1, 2}, width, height, imageFormat);
    std::vector<CameraObject> imagesB = depthLineImages({4, 5}, width, height, imageFormat);
    std::lock_guard<std::mutex> lock(videoMutex);
    if (!videos->recordDualDepthStereoFrames(width, height, width, height, depth0, depth1,
                                             depthFormat, imageA1, imageA2, imageB1, imageB2,
                                             imageFormat, frameRate))
        frameDrop(time, videos->camerasNotWritten());
    // Both jobs are queued under the one lock, so no other call that takes videoMutex can put its
    // line between the two halves of the pair.
    queue([this, time, first = std::move(first), imagesA = std::move(imagesA)] {
        startFramesLine(time);
        appendDepthFeaturesObjects(first, imagesA);
        finishFramesLine();
    });
    queue([this, time, second = std::move(second), imagesB = std::move(imagesB)] {
        startFramesLine(time);
        appendDepthFeaturesObjects(second, imagesB);
        finishFramesLine();
    });
}

// Here the depth image has its own size and is marked as not aligned. With 640 x 480 images and
// 320 x 240 depth, the line's depth object gets width 640 and depthWidth 320. There is one image
// camera, index 1, so the second image passed to the videos is null.
void RecorderImpl::recordUnalignedStereoDepth(double time, int width, int height,
                                              const tavirel::MonocularFeature* features,
                                              std::size_t count, int depthWidth, int depthHeight,
                                              const std::uint8_t* depth, ColorFormat depthFormat,
                                              float depthScale, const std::uint8_t* image,
                                              ColorFormat imageFormat, float frameRate) {
    DepthObject d{0,           width,
                  height,      depthWidth,
                  depthHeight, depth != nullptr,
                  depthFormat, depthScale,
                  false,       featureCopy(features, count)};
    std::vector<CameraObject> images = depthLineImages({1}, width, height, imageFormat);
    std::lock_guard<std::mutex> lock(videoMutex);
    if (!videos->recordDepthStereoFrames(width, height, depthWidth, depthHeight, depth, depthFormat,
                                         image, nullptr, imageFormat, frameRate))
        frameDrop(time, videos->camerasNotWritten());
    queue([this, time, d = std::move(d), images = std::move(images)] {
        startFramesLine(time);
        appendDepthFeaturesObjects(d, images);
        finishFramesLine();
    });
}

// Writes the colour camera as index 0 and depth as index 1, the reverse of the depth-feature
// lines, where depth comes first.
void RecorderImpl::recordRGBDFrame(double time, int width, int height, int depthWidth,
                                   int depthHeight, const std::uint8_t* color,
                                   const std::uint8_t* depth, ColorFormat colorFormat,
                                   ColorFormat depthFormat, float depthScale, float frameRate,
                                   bool aligned) {
    std::lock_guard<std::mutex> lock(videoMutex);
    if (!videos->recordRgbdFrames(width, height, depthWidth, depthHeight, color, depth, colorFormat,
                                  depthFormat, frameRate))
        frameDrop(time, videos->camerasNotWritten());
    // The default capture copies only what the body uses, namely sizes, formats, scale and flags;
    // the two pixel pointers are not among them, so the job does not need the caller's images.
    queue([=] {
        startFramesLine(time);
        json& frames = templates.frames["frames"];
        json& c = templates.image;
        c["cameraInd"] = 0;
        c["type"] = "depth";
        c["width"] = width;
        c["height"] = height;
        // The colour format goes through recordedFormat before it is named, whereas the depth
        // format below is named as passed in.
        c["colorFormat"] = colorFormatToString(recordedFormat(colorFormat));
        frames.push_back(c);
        json& d = templates.depth;
        d["cameraInd"] = 1;
        d["type"] = "depth";
        // The depth size goes into width and height here, so the separate size keys are removed; a
        // line from appendDepthFeaturesObjects may have left them in the shared template.
        d.erase("depthWidth");
        d.erase("depthHeight");
        d["width"] = depthWidth;
        d["height"] = depthHeight;
        d["hasDepth"] = true;
        d["colorFormat"] = colorFormatToString(depthFormat);
        d["depthScale"] = static_cast<double>(depthScale);
        d["aligned"] = aligned;
        d["number"] = frameCounter;
        frames.push_back(d);
        finishFramesLine();
    });
}

}  // namespace recorder
