// Frame inputs whose features the camera device tracked, optionally with a
// depth image and with images, and colour-plus-depth (RGB-D) frames. Each
// records first (feature inputs after the feature-list check but before
// their other checks), then runs the common frame steps and builds its
// images with the pre-tracked or RGB-D image factories over the caller's
// buffers; the factories copy whatever pixels they keep.

#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/tracker_features.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace api {

namespace {

using tavirel::ColorFormat;

const char* const kMonoMessage = "Must set parameter `useStereo: False` if using monocular input.";
const char* const kStereoMessage = "Must set parameter `useStereo: True` if using stereo input.";

// Depth pixels as a bitmap over them: 8-bit or 16-bit grey.
std::unique_ptr<util::Bitmap> wrapDepthImage(int width, int height, const std::uint8_t* pixels,
                                             ColorFormat format) {
    if (format != ColorFormat::GRAY && format != ColorFormat::GRAY16)
        util::throwError("Unsupported depth format %d", static_cast<int>(format));
    if (!pixels || width <= 0 || height <= 0)
        util::throwError("A depth input needs pixels of a positive size (got %d x %d%s).", width,
                         height, pixels ? "" : ", no pixel data");
    // The bitmap only refers to the caller's pixels, so whatever must outlive the input call has
    // to be copied out of it first.
    return util::Bitmap::createReference(width, height, format, pixels, 0);
}

// Images are optional for the feature inputs, so null pixels give a null bitmap instead of an
// error, and the size is then not looked at. The RGB-D input cannot do without colour and turns
// the null result into its own error.
std::unique_ptr<util::Bitmap> wrapImage(int width, int height, const std::uint8_t* pixels,
                                        ColorFormat format) {
    if (!pixels)
        return nullptr;
    if (width <= 0 || height <= 0)
        util::throwError("A frame input needs pixels of a positive size (got %d x %d).", width,
                         height);
    return util::Bitmap::createReference(width, height, format, pixels, 0);
}

// Refused before anything else: a count would be read from no list.
void checkFeatureList(const void* features, std::size_t count) {
    // Null with a count of 0 passes as a frame without features; null with a count of 5 is
    // refused. The untyped pointer lets mono and stereo feature lists share the check.
    if (!features && count > 0)
        util::throwError("A frame input of %zu features needs the feature list (got none).", count);
}

}  // namespace

void InternalAPIImplementation::addFrameMonoFeatures(double time, int width, int height,
                                                     const tavirel::MonocularFeature* features,
                                                     std::size_t count, const std::uint8_t* image,
                                                     ColorFormat colorFormat, int frameNumber) {
    checkFeatureList(features, count);
    // Held to the end of the call. The camera cache, the pools and the image factories are members
    // shared by the frame inputs, and trackerFeatures must not be refilled by another input before
    // addFrameWithFeatures has used it.
    std::lock_guard<std::mutex> lock(frameMutex);
    if (recorder::Recorder* r = inputRecorder())
        r->recordMonoFrame(time, width, height, features, count, image, nullptr, colorFormat,
                           debug.parameters.odometry.recordFrameRate);
    toTrackerFeatures(features, count, trackerFeatures);
    FeatureFrame f;
    f.time = time;
    f.width = width;
    f.height = height;
    f.depthScale = -1.0;
    f.frameNumber = frameNumber;
    // The image is recorded only: the features are the frame.
    addFrameWithFeatures(f);
}

void InternalAPIImplementation::addFrameMonoFeaturesOnly(double time, int width, int height,
                                                         const tavirel::MonocularFeature* features,
                                                         std::size_t count, int frameNumber) {
    checkFeatureList(features, count);
    // Thrown before the lock and the recorder, so a refused frame leaves nothing in the recording.
    if (debug.parameters.tracker.useStereo)
        util::throwError("%s", kMonoMessage);
    std::lock_guard<std::mutex> lock(frameMutex);
    if (recorder::Recorder* r = inputRecorder())
        r->recordMonoDepthFeatures(time, width, height, features, count, nullptr, ColorFormat::NONE,
                                   nullptr, nullptr, ColorFormat::NONE, 1.0f,
                                   debug.parameters.odometry.recordFrameRate);
    toTrackerFeatures(features, count, trackerFeatures);
    FeatureFrame f;
    f.time = time;
    f.width = width;
    f.height = height;
    f.frameNumber = frameNumber;
    addFrameWithFeatures(f);
}

void InternalAPIImplementation::addFrameStereoDepth(
    double time, int width, int height, const tavirel::MonocularFeature* features,
    std::size_t count, const std::uint8_t* depth, ColorFormat depthFormat,
    const std::uint8_t* image0, const std::uint8_t* image1, ColorFormat colorFormat,
    float depthScale, int frameNumber) {
    checkFeatureList(features, count);
    // Without a depth image the scale is not held to the depth-scale rules here, but
    // addFrameWithFeatures still refuses one that is not finite. That later check comes after
    // recording, this one before.
    if (depth)
        checkDepthScale(depthScale, "addFrame* depthScale");
    std::lock_guard<std::mutex> lock(frameMutex);
    if (recorder::Recorder* r = inputRecorder())
        r->recordMonoDepthFeatures(time, width, height, features, count, depth, depthFormat, image0,
                                   image1, colorFormat, depthScale,
                                   debug.parameters.odometry.recordFrameRate);
    toTrackerFeatures(features, count, trackerFeatures);
    // Filled by position, so the order of FeatureFrame's fields matters. The depth size repeats
    // the image size, and `true` marks the depth as aligned, which makes it share camera 0. With
    // 640 x 480 features the depth buffer must also hold 640 x 480 pixels.
    FeatureFrame f{time,       width,  height, width,       height, depth,      depthFormat,
                   depthScale, image0, image1, colorFormat, true,   frameNumber};
    addFrameWithFeatures(f);
}

void InternalAPIImplementation::addFrameUnalignedStereoDepth(
    double time, int width, int height, const tavirel::MonocularFeature* features,
    std::size_t count, int depthWidth, int depthHeight, const std::uint8_t* depth,
    ColorFormat depthFormat, float depthScale, const std::uint8_t* image, ColorFormat colorFormat,
    int frameNumber) {
    checkFeatureList(features, count);
    if (depth)
        checkDepthScale(depthScale, "addFrame* depthScale");
    std::lock_guard<std::mutex> lock(frameMutex);
    if (recorder::Recorder* r = inputRecorder())
        r->recordUnalignedStereoDepth(time, width, height, features, count, depthWidth, depthHeight,
                                      depth, depthFormat, depthScale, image, colorFormat,
                                      debug.parameters.odometry.recordFrameRate);
    toTrackerFeatures(features, count, trackerFeatures);
    // The depth has its own size here, and `false` marks it as unaligned, so addFrameWithFeatures
    // asks for a camera 1. Only one image is taken; the second is null.
    FeatureFrame f{time,       width, height,  depthWidth,  depthHeight, depth,      depthFormat,
                   depthScale, image, nullptr, colorFormat, false,       frameNumber};
    addFrameWithFeatures(f);
}

void InternalAPIImplementation::addFrameStereoFeatures(double time, int width, int height,
                                                       const tavirel::StereoFeature* features,
                                                       std::size_t count,
                                                       const std::uint8_t* image0,
                                                       const std::uint8_t* image1,
                                                       ColorFormat colorFormat, int frameNumber) {
    checkFeatureList(features, count);
    if (!debug.parameters.tracker.useStereo)
        util::throwError("%s", kStereoMessage);
    std::lock_guard<std::mutex> lock(frameMutex);
    if (recorder::Recorder* r = inputRecorder())
        r->recordStereoFeatures(time, width, height, features, count);
    toTrackerStereoFeatures(features, count, trackerFeatures);
    FeatureFrame f;
    f.time = time;
    f.width = width;
    f.height = height;
    f.image0 = image0;
    f.image1 = image1;
    f.colorFormat = colorFormat;
    f.frameNumber = frameNumber;
    addStereoFeatureFrames(f);
}

void InternalAPIImplementation::addFrameStereoFeaturesOnly(double time, int width, int height,
                                                           const tavirel::StereoFeature* features,
                                                           std::size_t count, int frameNumber) {
    // No lock is taken here because addFrameStereoFeatures locks frameMutex, and a std::mutex must
    // not be locked twice by one thread. The null images become null bitmaps there, so no colour
    // copies are made.
    addFrameStereoFeatures(time, width, height, features, count, nullptr, nullptr,
                           ColorFormat::NONE, frameNumber);
}

// Common path of the mono and depth feature inputs. The caller must hold frameMutex and have
// filled trackerFeatures for this frame, since the features are read from that member and not from
// `in`. With stereo on and a depth image it builds a pair of images, otherwise a single one. An
// error thrown on the way means the frame set is not handed on.
void InternalAPIImplementation::addFrameWithFeatures(const FeatureFrame& in) {
    util::check(in.frameNumber >= 0, util::kCheckNegativeFrameNumber);
    checkFiniteInput(in.depthScale, "addFrame* depthScale");
    const odometry::ParametersTracker& t = debug.parameters.tracker;
    const bool useSlam = debug.parameters.slam.useSlam;
    std::unique_ptr<util::Bitmap> bitmap0 =
        wrapImage(in.width, in.height, in.image0, in.colorFormat);
    std::unique_ptr<util::Bitmap> bitmap1 =
        wrapImage(in.width, in.height, in.image1, in.colorFormat);
    // The picture is given to acceptFrame only with SLAM on, although the visualisation below gets
    // the bitmaps either way. A frame that is not accepted is dropped without an error.
    if (!acceptFrame(in.time, useSlam ? bitmap0.get() : nullptr, in.colorFormat, in.frameNumber))
        return;
    std::shared_ptr<const tracker::Camera> camera0 =
        cameraForFrame(0, cameraDefinitionForFrame(CameraParameters(), in.width, in.height, 0),
                       in.width, in.height, false);
    // Aligned depth lies in the view of camera 0 and shares its model, so camera 1 is not looked
    // up here. Unaligned input looks it up even when it brings no depth, and getCamera(1) fails if
    // the calibration has only one camera.
    std::shared_ptr<const tracker::Camera> camera1 =
        in.aligned ? camera0
                   : cameraForFrame(
                         1, cameraDefinitionForFrame(CameraParameters(), in.width, in.height, 1),
                         in.depthWidth, in.depthHeight, false);
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    // A pooled frame set may still hold what an earlier frame left in it, so it is reset before
    // anything is stored.
    frameSet->reset(in.time, in.frameNumber, frameSetConfigs.newest());
    std::unique_ptr<util::Bitmap> depth;
    if (in.depth)
        depth = wrapDepthImage(in.depthWidth, in.depthHeight, in.depth, in.depthFormat);
    // Made by the first feature frame, from the parameters as they stand then, and kept.
    // addStereoFeatureFrames uses the same factory.
    if (!preTrackedImages)
        preTrackedImages = tracker::Image::PreTrackedFactory::create(debug.parameters);
    if (depth && t.useStereo) {
        tracker::Image::PreTrackedFactory::Pair pair;
        // The test on bitmap0 guards the dereference below, so a second image without a first does
        // not reach the factory. bitmap1 may be null and is passed as a pointer.
        if (useSlam && bitmap0) {
            pair = preTrackedImages->createPreTrackedWithDepthAndBitmaps(
                in.width, in.height, trackerFeatures, camera0, camera1, depth.get(), *bitmap0,
                bitmap1.get(), in.depthScale, in.aligned, extrinsics());
            // The copies outlive the caller's pixels. They are attached only where the images were
            // built with bitmaps: with SLAM off there is none, even when colour copies are wanted.
            if (colorCopiesWanted) {
                pair.first->setAttachedBitmap(copyAsColorFrame(*bitmap0, in.colorFormat));
                if (bitmap1)
                    pair.second->setAttachedBitmap(copyAsColorFrame(*bitmap1, in.colorFormat));
            }
        } else {
            pair = preTrackedImages->createPreTrackedWithDepth(
                in.width, in.height, trackerFeatures, camera0, camera1, depth.get(), in.depthScale,
                in.aligned, extrinsics());
        }
        frameSet->images[0] = std::move(pair.first);
        frameSet->images[1] = std::move(pair.second);
    } else {
        // Without stereo any depth is ignored.
        frameSet->images[0] = preTrackedImages->createPreTracked(
            in.width, in.height, trackerFeatures, camera0, extrinsics());
    }
    // An empty matrix stands for missing depth. Depth is shown even with stereo off, when the
    // image above was built without it. Copying a cv::Mat shares its pixels, so no depth data is
    // duplicated here.
    if (VisualizationHelper* helper = visualization(in.width, in.height))
        frameSet->visualization =
            helper->visualizeDepth(depth ? depth->getMat() : cv::Mat(), in.depthScale, in.aligned,
                                   bitmap0.get(), bitmap1.get());
    // Has to precede the hand-over, because the move leaves this pointer empty.
    processFrameSet(frameSet);
    handFramesToControl(std::move(frameSet));
}

// Counterpart of addFrameWithFeatures for stereo features, with the same needs: frameMutex held
// and trackerFeatures filled. It builds two images and reads both cameras from the calibration, so
// a calibration with one camera ends in the error of getCamera.
void InternalAPIImplementation::addStereoFeatureFrames(const FeatureFrame& in) {
    util::check(in.frameNumber >= 0, util::kCheckNegativeFrameNumber);
    std::unique_ptr<util::Bitmap> bitmap0 =
        wrapImage(in.width, in.height, in.image0, in.colorFormat);
    std::unique_ptr<util::Bitmap> bitmap1 =
        wrapImage(in.width, in.height, in.image1, in.colorFormat);
    if (!acceptFrame(in.time, bitmap0.get(), in.colorFormat, in.frameNumber))
        return;
    VisualizationHelper* helper = visualization(in.width, in.height);
    if (!preTrackedImages)
        preTrackedImages = tracker::Image::PreTrackedFactory::create(debug.parameters);
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->reset(in.time, in.frameNumber, frameSetConfigs.newest());
    std::shared_ptr<const tracker::Camera> cameras[2];
    // With an empty camera cache each new model is published as it is built, so the outputs get a
    // list of one camera and then a list of both.
    for (int i = 0; i < 2; ++i)
        cameras[i] =
            cameraForFrame(i, cameraDefinitionForFrame(CameraParameters(), in.width, in.height, i),
                           in.width, in.height, false);
    auto pair = preTrackedImages->createPreTrackedStereo(in.width, in.height, trackerFeatures,
                                                         cameras[0], cameras[1], bitmap0.get(),
                                                         bitmap1.get(), extrinsics());
    // All or nothing: with only one image given, neither frame gets a colour copy. The picture is
    // drawn from the copies, so it too depends on colorCopiesWanted and on both images.
    if (colorCopiesWanted && bitmap0 && bitmap1) {
        std::shared_ptr<util::Bitmap> colour0 = copyAsColorFrame(*bitmap0, in.colorFormat);
        std::shared_ptr<util::Bitmap> colour1 = copyAsColorFrame(*bitmap1, in.colorFormat);
        pair.first->setAttachedBitmap(colour0);
        pair.second->setAttachedBitmap(colour1);
        if (helper)
            frameSet->visualization = helper->visualizeFramePair(*colour0, *colour1);
    }
    frameSet->images[0] = std::move(pair.first);
    frameSet->images[1] = std::move(pair.second);
    processFrameSet(frameSet);
    handFramesToControl(std::move(frameSet));
}

// `aligned` is true although the sizes may differ: the depth is registered to the colour view but
// can have another resolution, such as 640 x 360 depth for 1280 x 720 colour.
void InternalAPIImplementation::addFrameRGBD(double time, int width, int height, int depthWidth,
                                             int depthHeight, const std::uint8_t* color,
                                             const std::uint8_t* depth, ColorFormat colorFormat,
                                             ColorFormat depthFormat, double depthScale,
                                             int frameNumber) {
    addFrameRGBDMaybeAligned(time, width, height, depthWidth, depthHeight, color, depth,
                             colorFormat, depthFormat, depthScale, frameNumber, true);
}

void InternalAPIImplementation::addFrameRGBDSameSize(
    double time, int width, int height, const std::uint8_t* color, const std::uint8_t* depth,
    ColorFormat colorFormat, ColorFormat depthFormat, double depthScale, int frameNumber) {
    addFrameRGBDMaybeAligned(time, width, height, width, height, color, depth, colorFormat,
                             depthFormat, depthScale, frameNumber, true);
}

void InternalAPIImplementation::addFrameRGBDUnaligned(
    double time, int width, int height, int depthWidth, int depthHeight, const std::uint8_t* color,
    const std::uint8_t* depth, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
    int frameNumber) {
    addFrameRGBDMaybeAligned(time, width, height, depthWidth, depthHeight, color, depth,
                             colorFormat, depthFormat, depthScale, frameNumber, false);
}

// The RGB-D inputs end here and take one of three ways. Stereo without directImages copies both
// images into ownFrameSet; stereo with directImages builds a pair with the RGB-D factory; without
// stereo only the colour image is built. Frame number, scale and, when pixels are tracked, colour
// format are checked before recording; missing pixels, sizes and depth format after it.
void InternalAPIImplementation::addFrameRGBDMaybeAligned(
    double time, int width, int height, int depthWidth, int depthHeight, const std::uint8_t* color,
    const std::uint8_t* depth, ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
    int frameNumber, bool aligned) {
    util::check(frameNumber >= 0, util::kCheckNegativeFrameNumber);
    checkDepthScale(depthScale, "addFrame* depthScale");
    std::lock_guard<std::mutex> lock(frameMutex);
    if (tracksPixels())
        checkTrackerColorFormat(colorFormat);
    if (recorder::Recorder* r = inputRecorder())
        r->recordRGBDFrame(time, width, height, depthWidth, depthHeight, color, depth, colorFormat,
                           depthFormat, static_cast<float>(depthScale),
                           debug.parameters.odometry.recordFrameRate, aligned);
    std::unique_ptr<util::Bitmap> colorBitmap = wrapImage(width, height, color, colorFormat);
    if (!colorBitmap)
        util::throwError("An RGB-D input needs its colour pixels.");
    if (!acceptFrame(time, colorBitmap.get(), colorFormat, frameNumber))
        return;
    const odometry::ParametersTracker& t = debug.parameters.tracker;
    // Camera 0 has to be checked before camera 1, because its check clears the shapes left
    // pending. A frame that differs from the camera's kept shape throws here, before an image is
    // built from it.
    checkFrameShape(0, width, height, colorBitmap->getChannelCount());
    std::shared_ptr<const tracker::Camera> camera0 = cameraForFrame(
        0, cameraDefinitionForFrame(CameraParameters(), width, height, 0), width, height, false);
    // Wrapped even without stereo, so an accepted RGB-D frame that lacks depth pixels, or whose
    // depth is neither 8-bit nor 16-bit grey, is refused in all modes.
    std::unique_ptr<util::Bitmap> depthBitmap =
        wrapDepthImage(depthWidth, depthHeight, depth, depthFormat);
    if (!t.directImages && t.useStereo) {
        checkFrameShape(1, depthWidth, depthHeight, 1);
        addCopiedRgbdFrames(time, frameNumber, *colorBitmap, colorFormat, *depthBitmap, depthScale,
                            aligned);
        return;
    }
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->reset(time, frameNumber, frameSetConfigs.newest());
    VisualizationHelper* helper = visualization(width, height);
    if (t.useStereo) {
        if (!rgbdImages)
            rgbdImages = tracker::Image::RGBDFactory::create(debug.parameters, extrinsics());
        // Stays null for aligned depth and is passed on as null; the factory gets a second camera
        // only when the depth has a view of its own.
        std::shared_ptr<const tracker::Camera> camera1;
        if (!aligned)
            camera1 = cameraForFrame(
                1, cameraDefinitionForFrame(CameraParameters(), depthWidth, depthHeight, 1),
                depthWidth, depthHeight, false);
        auto pair = rgbdImages->createRgbd(camera0, *colorBitmap, camera1, *depthBitmap, depthScale,
                                           extrinsics());
        const util::Bitmap& input = *colorBitmap;
        std::shared_ptr<util::Bitmap> colour;
        if (colorCopiesWanted) {
            colour = copyAsColorFrame(t.undistort ? pair.first->getBitmap() : input, colorFormat);
            pair.first->setAttachedBitmap(colour);
        }
        if (helper) {
            // A copy made above is reused only when undistort is off; otherwise the picture comes
            // from the built image. Reassigning `colour` moves just this local pointer, not the
            // bitmap attached above.
            if (t.undistort || !colour)
                colour = copyAsColorFrame(pair.first->getBitmap(), colorFormat);
            // The depth picture needs depth visualisation; without it the
            // colour image is shown alone rather than failing every frame.
            frameSet->visualization =
                debug.parameters.odometry.depthVisualization
                    ? helper->visualizeRgbd(colour->getMat(), depthBitmap->getMat(), depthScale,
                                            aligned)
                    : helper->visualizeFrame(*colour);
        }
        // Has to come before the moves below, which take the colour image out of the pair.
        handRgbdPairToFrames(*frameSet, *pair.first, depthScale, aligned);
        frameSet->images[0] = std::move(pair.first);
        frameSet->images[1] = std::move(pair.second);
    } else {
        // Without stereo the depth has been checked but goes no further.
        frameSet->images[0] = imageFactory->createImage(*colorBitmap, camera0, 0, extrinsics());
        if (colorCopiesWanted)
            frameSet->images[0]->setAttachedBitmap(copyAsColorFrame(*colorBitmap, colorFormat));
    }
    processFrameSet(frameSet);
    handFramesToControl(std::move(frameSet));
}

void InternalAPIImplementation::handRgbdPairToFrames(tracker::FrameSet& frameSet,
                                                     const tracker::Image& colour,
                                                     double depthScale, bool aligned) {
    // The tracker follows an RGB-D pair on its frames: the colour frame gets
    // the grey pixels the colour image was built from (converted and
    // undistorted once, shared), the depth frame the colour image's depth
    // copy, and the configuration names the pair as the copy path does. The
    // images alone would leave two camera frames without pixels.
    frameSetConfigs.markRgbdPair(0, 1, aligned);
    frameSet.resize(2);
    // The frame shares the bitmap with the colour image, so no pixels are copied.
    frameSet.frames[0]->image = colour.getSharedBitmap();
    tracker::Frame& depthFrame = *frameSet.frames[1];
    depthFrame.image = colour.getSharedDepthBitmap();
    depthFrame.setDepth(true);
    depthFrame.setDepthScale(depthScale);
}

// Copies the caller's pixels into pooled bitmaps, so the frames do not depend on the caller's
// buffers after the input call. The caller must hold frameMutex, because ownFrameSet and the pools
// are members reused from call to call.
void InternalAPIImplementation::addCopiedRgbdFrames(double time, int frameNumber,
                                                    const util::Bitmap& colour,
                                                    ColorFormat colorFormat,
                                                    const util::Bitmap& depth, double depthScale,
                                                    bool aligned) {
    if (!colorCopyPool) {
        colorCopyPool = inputPool(colour, colorFormat, "API copy color addFrameRGBDMaybeAligned()");
        inputCopyPool =
            inputPool(depth, depth.getColorFormat(), "API copy depth addFrameRGBDMaybeAligned()");
    }
    // The block above is skipped when colorCopyPool already exists, for example from
    // copyAsColorFrame, so the depth pool needs its own test before it is used below.
    if (!inputCopyPool)
        inputCopyPool =
            inputPool(depth, depth.getColorFormat(), "API copy depth addFrameRGBDMaybeAligned()");
    // Marked whenever the newest configuration lacks the pair (not only when
    // this path fills the colour-copy slot, which an earlier input may have
    // filled): the frame sizes alone would take a registered depth image of
    // another size for an unaligned one.
    frameSetConfigs.markRgbdPair(0, 1, aligned);
    ownFrameSet.resize(2);
    ownFrameSet.reset(time, frameNumber, nullptr);
    tracker::Frame& colourFrame = *ownFrameSet.frames[0];
    colourFrame.setHasImage(true);
    colourFrame.image = colorCopyPool->nextOrUnpooled();
    // BGR and BGRA input is reordered to RGB and RGBA. An alpha channel is kept here: four
    // channels stay four, whereas copyAsColorFrame turns BGRA into three.
    copyInRedFirstOrder(colour, colorFormat, *colourFrame.image);
    tracker::Frame& depthFrame = *ownFrameSet.frames[1];
    depthFrame.setHasImage(true);
    depthFrame.image = inputCopyPool->nextOrUnpooled();
    depthFrame.setDepth(true);
    depthFrame.setDepthScale(depthScale);
    // copyTo gives the target the size and type of the source where they differ, so 16-bit depth
    // stays 16-bit.
    depth.getMat().copyTo(depthFrame.image->getMat());
    addTrackerFrameSetLocked(ownFrameSet);
}

}  // namespace api
