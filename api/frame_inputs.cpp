// The image inputs of one or two cameras. Each runs, in this order: the
// argument checks, recording, auto exposure, the frame counter (with
// recording-only mode and the leading frames), then either the direct path
// (images built here from the caller's pixels) or the copy path (pixels copied
// into the engine's own frame set, which then takes the frame-set path).

#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace api {

namespace {

const char* const kMonoMessage = "Must set parameter `useStereo: False` if using monocular input.";
const char* const kStereoMessage = "Must set parameter `useStereo: True` if using stereo input.";

// The caller's pixels as a bitmap over them (packed rows); "unsupported
// colorFormat" for formats without a bitmap form. An image without pixels
// is refused here rather than read later.
std::unique_ptr<util::Bitmap> wrapPixels(int width, int height, tavirel::ColorFormat colorFormat,
                                         const std::uint8_t* data) {
    int channels = 0;
    util::DataType type = util::DataType::UINT8;
    // Called for its refusal alone: channels and type are not read afterwards. Since it runs
    // before the size test, an unsupported format is reported even when the pixels are missing
    // too.
    util::colorFormatLayout(colorFormat, channels, type);
    if (!data || width <= 0 || height <= 0)
        util::throwError("A frame input needs pixels of a positive size (got %d x %d%s).", width,
                         height, data ? "" : ", no pixel data");
    // The bitmap refers to the caller's buffer and does not own it, so that buffer has to stay
    // valid until the input call that wrapped it returns.
    return util::Bitmap::createReference(width, height, colorFormat, data, 0);
}

recorder::Intrinsics intrinsicsOf(const CameraParameters& p) {
    return {p.focalLengthX, p.focalLengthY, p.principalPointX, p.principalPointY};
}

}  // namespace

void InternalAPIImplementation::addFrameMono(double time, int width, int height,
                                             const std::uint8_t* data,
                                             tavirel::ColorFormat colorFormat, int frameNumber) {
    addFrameMonoWithCameraParameters(time, CameraParameters(), width, height, data, colorFormat,
                                     frameNumber);
}

void InternalAPIImplementation::addFrameMonoWithCameraParameters(
    double time, const CameraParameters& cameraParameters, int width, int height,
    const std::uint8_t* data, tavirel::ColorFormat colorFormat, int frameNumber) {
    // Wrapping reads nothing but the arguments, so it is done before frameMutex is taken, and a
    // refused image never waits for another input.
    std::unique_ptr<util::Bitmap> bitmap = wrapPixels(width, height, colorFormat, data);
    std::lock_guard<std::mutex> lock(frameMutex);
    if (tracksPixels())
        checkTrackerColorFormat(colorFormat);
    // The closing true is rebuildCamera, which addFrame hands on to cameraForFrame; the stereo
    // path passes false there.
    addFrame(time, *bitmap, colorFormat, cameraParameters, frameNumber, true);
}

void InternalAPIImplementation::addFrameStereo(double time, int width, int height,
                                               const std::uint8_t* data0, const std::uint8_t* data1,
                                               tavirel::ColorFormat colorFormat, int frameNumber) {
    // One width, height and colorFormat describe both images, so the two bitmaps of a pair have
    // the same shape and channel count.
    std::unique_ptr<util::Bitmap> bitmap0 = wrapPixels(width, height, colorFormat, data0);
    std::unique_ptr<util::Bitmap> bitmap1 = wrapPixels(width, height, colorFormat, data1);
    std::lock_guard<std::mutex> lock(frameMutex);
    if (tracksPixels())
        checkTrackerColorFormat(colorFormat);
    addStereoFrames(time, time, *bitmap0, *bitmap1, colorFormat, CameraParameters(),
                    CameraParameters(), frameNumber);
}

// Both members are tested because frontendImages moves the front end into the factory on first
// use. With a test of frontend alone, the answer could change after the first direct frame.
bool InternalAPIImplementation::tracksPixels() const {
    // A host front end takes whatever its images are; a recording only keeps them.
    return !debug.recordingOnly && !frontend && !frontendFactory;
}

// Decides whether a frame goes on to tracking. False is no error: the frame was used for exposure,
// counted or recorded as configured, and the caller simply returns. It expects frameMutex to be
// held, as it changes frameCounter and the exposure state.
bool InternalAPIImplementation::acceptFrame(double time, const util::Bitmap* image,
                                            tavirel::ColorFormat colorFormat, int frameNumber) {
    const odometry::ParametersOdometry& o = debug.parameters.odometry;
    if (autoExposure && image) {
        const util::Bitmap& bitmap = *image;
        autoExposure->update(time, bitmap.getWidth(), bitmap.getHeight(), bitmap.getConstData(),
                             static_cast<int>(colorFormat), 0, frameNumber);
        // Frames dropped here return before the counter moves, so the leading frames are counted
        // from the first frame after exposure has converged.
        if (o.waitForAutoExposure && !autoExposure->isConverged())
            return false;
    }
    ++frameCounter;
    // The counter was raised just before, so with leadingFrameCount 3 the frames counted 1 and 2
    // stop here and the third goes on; 0 and 1 both drop nothing. Recording-only mode leaves
    // before the check below, so it can run without a control object.
    if (debug.recordingOnly || frameCounter < o.leadingFrameCount)
        return false;
    util::check(control != nullptr, util::kCheckEngineWithoutOdometry);
    return true;
}

// Runs with frameMutex held by the caller. The bitmap may lie over the caller's own pixels, so
// what has to outlast the call is built or copied from it here.
void InternalAPIImplementation::addFrame(double time, util::Bitmap& bitmap,
                                         tavirel::ColorFormat colorFormat,
                                         const CameraParameters& cameraParameters, int frameNumber,
                                         bool rebuildCamera) {
    util::check(frameNumber >= 0, util::kCheckNegativeFrameNumber);
    const odometry::ParametersTracker& t = debug.parameters.tracker;
    if (t.useStereo)
        util::throwError("%s", kMonoMessage);
    // Shape and mode are checked ahead of the recorder, so a refused frame leaves nothing in the
    // recording.
    checkFrameShape(0, bitmap.getWidth(), bitmap.getHeight(), bitmap.getChannelCount());
    // Recording precedes acceptFrame, so frames held back for auto exposure or as leading frames
    // are still recorded.
    if (inputRecorder())
        recordFramesLocked(time, &cameraParameters, nullptr, colorFormat, &bitmap, nullptr);
    if (!acceptFrame(time, &bitmap, colorFormat, frameNumber))
        return;
    if (!t.directImages) {
        const util::Bitmap* bitmaps[] = {&bitmap};
        addCopiedFrames(time, frameNumber, bitmaps, 1, colorFormat, "API copy addFrame()");
        return;
    }
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();
    std::shared_ptr<const tracker::Camera> camera =
        cameraForFrame(0, cameraDefinitionForFrame(cameraParameters, width, height, 0), width,
                       height, rebuildCamera);
    // Frame sets come from a pool and may have been used before, so reset gives this one its time,
    // number and newest configuration before anything is stored in it.
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->reset(time, frameNumber, frameSetConfigs.newest());
    std::shared_ptr<tracker::Image> image;
    if (tracker::Image::FrontendFactory* f = frontendImages(bitmap)) {
        image = f->createFrontendImage(bitmap, camera, 0, extrinsics());
    } else {
        image = imageFactory->createImage(bitmap, camera, 0, extrinsics());
    }
    std::shared_ptr<util::Bitmap> colour;
    // The copy made here is reused for the picture below when rectification is off, so one
    // conversion serves both.
    if (colorCopiesWanted) {
        colour = copyAsColorFrame(bitmap, colorFormat);
        image->setAttachedBitmap(colour);
    }
    if (VisualizationHelper* helper = visualization(width, height)) {
        // With rectification the picture shows the image the tracker sees.
        if (t.undistort || !colour)
            colour = copyAsColorFrame(t.undistort ? image->getBitmap() : bitmap, colorFormat);
        frameSet->visualization = helper->visualizeFrame(*colour);
    }
    // The image must be in place before processFrameSet, which takes the frame count, sizes and
    // cameras from images[0] and images[1].
    frameSet->images[0] = std::move(image);
    processFrameSet(frameSet);
    // The set is given away here and goes on to odometry, so it must not be touched afterwards.
    handFramesToControl(std::move(frameSet));
}

// Two-camera counterpart of addFrame, also run with frameMutex held. Both images are taken as one
// instant: time stamps the whole set and secondTime is not used.
void InternalAPIImplementation::addStereoFrames(double time, double secondTime,
                                                util::Bitmap& bitmap0, util::Bitmap& bitmap1,
                                                tavirel::ColorFormat colorFormat,
                                                const CameraParameters& cameraParameters0,
                                                const CameraParameters& cameraParameters1,
                                                int frameNumber) {
    (void)secondTime;
    const odometry::ParametersTracker& t = debug.parameters.tracker;
    if (!t.useStereo)
        util::throwError("%s", kStereoMessage);
    checkFrameShape(0, bitmap0.getWidth(), bitmap0.getHeight(), bitmap0.getChannelCount());
    checkFrameShape(1, bitmap1.getWidth(), bitmap1.getHeight(), bitmap1.getChannelCount());
    if (inputRecorder())
        recordFramesLocked(time, &cameraParameters0, &cameraParameters1, colorFormat, &bitmap0,
                           &bitmap1);
    // Only the first image drives auto exposure, and the pair counts as one frame.
    if (!acceptFrame(time, &bitmap0, colorFormat, frameNumber))
        return;
    if (!t.directImages) {
        const util::Bitmap* bitmaps[] = {&bitmap0, &bitmap1};
        addCopiedFrames(time, frameNumber, bitmaps, 2, colorFormat, "API copy addStereoFrames()");
        return;
    }
    // Both cameras are made before any image, because createStereo takes the two together. Index i
    // selects the same camera for the parameters, the definition and the image.
    std::shared_ptr<const tracker::Camera> cameras[2];
    const CameraParameters* given[] = {&cameraParameters0, &cameraParameters1};
    util::Bitmap* bitmaps[] = {&bitmap0, &bitmap1};
    for (int i = 0; i < 2; ++i) {
        const int width = bitmaps[i]->getWidth();
        const int height = bitmaps[i]->getHeight();
        cameras[i] = cameraForFrame(i, cameraDefinitionForFrame(*given[i], width, height, i), width,
                                    height, false);
    }
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->reset(time, frameNumber, frameSetConfigs.newest());
    std::shared_ptr<tracker::Image> images[2];
    // Asking with the first image is enough for pairs from addFrameStereo, whose two bitmaps share
    // one format and so one channel count.
    if (tracker::Image::FrontendFactory* f = frontendImages(bitmap0)) {
        for (int i = 0; i < 2; ++i)
            images[i] = f->createFrontendImage(*bitmaps[i], cameras[i], i, extrinsics());
    } else {
        auto pair =
            imageFactory->createStereo(bitmap0, bitmap1, cameras[0], cameras[1], extrinsics());
        images[0] = std::move(pair.first);
        images[1] = std::move(pair.second);
    }
    VisualizationHelper* helper = visualization(bitmap0.getWidth(), bitmap0.getHeight());
    // One colour copy per image serves as attachment and as picture source, so it is made if
    // either is wanted. With undistort both show the rectified image, otherwise the input.
    if (colorCopiesWanted || helper) {
        std::shared_ptr<util::Bitmap> colour[2];
        for (int i = 0; i < 2; ++i) {
            const util::Bitmap& source = t.undistort
                                             ? images[i]->getBitmap()
                                             : static_cast<const util::Bitmap&>(*bitmaps[i]);
            colour[i] = copyAsColorFrame(source, colorFormat);
            if (colorCopiesWanted)
                images[i]->setAttachedBitmap(colour[i]);
        }
        if (helper)
            frameSet->visualization = helper->visualizeFramePair(*colour[0], *colour[1]);
    }
    frameSet->images[0] = std::move(images[0]);
    // A filled images[1] is what makes processFrameSet size the set for two frames instead of one.
    frameSet->images[1] = std::move(images[1]);
    processFrameSet(frameSet);
    handFramesToControl(std::move(frameSet));
}

std::unique_ptr<util::Allocator<util::Bitmap>> inputPool(const util::Bitmap& like,
                                                         tavirel::ColorFormat format,
                                                         const char* name) {
    const int width = like.getWidth();
    const int height = like.getHeight();
    // The lambda is kept by the allocator and runs long after this call, so it captures the size
    // and format by value; a reference to the sample bitmap would dangle.
    return std::make_unique<util::Allocator<util::Bitmap>>(
        [width, height, format] {
            return util::Bitmap::createFromColorFormat(width, height, format);
        },
        name);
}

// Null means no host front end is set, and the caller then uses imageFactory. Otherwise the result
// stays owned by frontendFactory and must not be deleted.
tracker::Image::FrontendFactory* InternalAPIImplementation::frontendImages(
    const util::Bitmap& first) {
    if (!frontend && !frontendFactory)
        return nullptr;
    // Tested before the factory is created, so a refused first image leaves the host's front end
    // where it was.
    if (first.getChannelCount() != 1)
        util::throwError("Frontend tracker requires single-channel images");
    // The factory takes the host's front end over on first use.
    if (!frontendFactory)
        frontendFactory =
            tracker::Image::FrontendFactory::create(std::move(frontend), debug.parameters);
    return frontendFactory.get();
}

// Copies the caller's pixels into ownFrameSet, then joins the frame-set path. That set is one
// member reused by each call, which is why frameMutex must be held throughout.
void InternalAPIImplementation::addCopiedFrames(double time, int frameNumber,
                                                const util::Bitmap* const* bitmaps,
                                                std::size_t count, tavirel::ColorFormat colorFormat,
                                                const char* poolName) {
    const util::Bitmap& first = *bitmaps[0];
    // Made once, from the first frame to come this way; the size, format and poolName of later
    // calls do not alter it.
    if (!inputCopyPool)
        inputCopyPool = inputPool(first, first.getColorFormat(), poolName);
    ownFrameSet.resize(count);
    // No configuration is given here, as addTrackerFrameSetLocked supplies the newest one when it
    // copies the set.
    ownFrameSet.reset(time, frameNumber, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        tracker::Frame& frame = *ownFrameSet.frames[i];
        frame.setHasImage(true);
        frame.image = inputCopyPool->nextOrUnpooled();
        // The later conversion gets no input description on this path and reads the format from
        // the bitmap itself, so the channel order has to be settled during this copy.
        copyInRedFirstOrder(*bitmaps[i], colorFormat, *frame.image);
    }
    // The Locked variant is required: addTrackerFrameSet would lock frameMutex again on the thread
    // that already holds it.
    addTrackerFrameSetLocked(ownFrameSet);
}

// A missing bitmap1 selects a mono record. There bitmap0 may be null too, giving a record of size
// 0 x 0 without pixels, but camera0 is needed in both cases.
void InternalAPIImplementation::recordFramesLocked(double time, const CameraParameters* camera0,
                                                   const CameraParameters* camera1,
                                                   tavirel::ColorFormat colorFormat,
                                                   const util::Bitmap* bitmap0,
                                                   const util::Bitmap* bitmap1) {
    recorder::Recorder* r = inputRecorder();
    util::check(r != nullptr, util::kCheckRecordFramesWithoutRecorder);
    util::check(camera0 != nullptr, util::kCheckRecordFramesArguments);
    const int width = bitmap0 ? bitmap0->getWidth() : 0;
    const int height = bitmap0 ? bitmap0->getHeight() : 0;
    const recorder::Intrinsics intrinsics0 = intrinsicsOf(*camera0);
    const float frameRate = debug.parameters.odometry.recordFrameRate;
    if (!bitmap1) {
        r->recordMonoFrame(time, width, height, bitmap0 ? bitmap0->getConstData() : nullptr,
                           &intrinsics0, colorFormat, frameRate);
        return;
    }
    // A pair needs both bitmaps and both cameras. Width and height come from bitmap0 and are
    // recorded for the two images alike.
    util::check(bitmap0 != nullptr && camera1 != nullptr, util::kCheckRecordFramesArguments);
    const recorder::Intrinsics intrinsics1 = intrinsicsOf(*camera1);
    r->recordStereoFrame(time, width, height, bitmap0->getConstData(), bitmap1->getConstData(),
                         &intrinsics0, &intrinsics1, colorFormat, frameRate);
}

// Locking entry for callers outside the input paths. Those paths ask for a recorder first, whereas
// here a missing one fails the check in recordFramesLocked.
void InternalAPIImplementation::recordFrames(double time, double /*secondTime*/,
                                             const CameraParameters* camera0,
                                             const CameraParameters* camera1,
                                             tavirel::ColorFormat colorFormat, int /*unused*/,
                                             const util::Bitmap* bitmap0,
                                             const util::Bitmap* bitmap1) {
    std::lock_guard<std::mutex> lock(frameMutex);
    recordFramesLocked(time, camera0, camera1, colorFormat, bitmap0, bitmap1);
}

void InternalAPIImplementation::recordFramesWithFocalLengths(
    double time, double secondTime, double focalLength0, double focalLength1,
    tavirel::ColorFormat colorFormat, int unused, const util::Bitmap* bitmap0,
    const util::Bitmap* bitmap1) {
    // Each focal length is used for x and y, and the other parameters keep their defaults. No lock
    // is taken here, since recordFrames takes it. Without bitmap1, camera1 is ignored.
    CameraParameters camera0;
    camera0.focalLengthX = camera0.focalLengthY = focalLength0;
    CameraParameters camera1;
    camera1.focalLengthX = camera1.focalLengthY = focalLength1;
    recordFrames(time, secondTime, &camera0, &camera1, colorFormat, unused, bitmap0, bitmap1);
}

}  // namespace api
