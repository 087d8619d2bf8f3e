// Frame-set inputs and the completion step every frame path ends with: the
// frame set's time check, frames for the input images, the configuration of
// the set (published anew only when it changes), the rectified-camera
// bookkeeping, the depth frame of a depth pair and the frame-set callback;
// then the set goes to odometry::Control.

#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/types/camera_impl.hpp"
#include "odometry/frame_debug_data.hpp"
#include "tracker/tracker_settings.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace api {

namespace {

// M · E, E the identity with the transpose of the intrinsic matrix K in its
// upper-left block.
void applyIntrinsicMatrix(Eigen::Matrix4d& m, const tavirel::Matrix3x3& k) {
    Eigen::Matrix4d e = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            e(r, c) = k[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)];
    m = m * e;
}

bool holdsObservations(const tracker::FrameSet& frameSet) {
    for (const std::unique_ptr<tracker::Frame>& frame : frameSet.frames) {
        if (frame->image || !frame->features.empty() || !frame->extraFeatures.empty() ||
            !frame->descriptorFeatures.empty())
            return true;
    }
    return false;
}

}  // namespace

int InternalAPIImplementation::registeredColourIndex(const tracker::FrameSet& frameSet,
                                                     std::size_t index) const {
    if (!frameSet.config)
        return -1;
    const tracker::FrameSetConfig::Fields& f = frameSet.config->fields();
    const std::int32_t colour = f.alignedColourIndex;
    if (!f.hasAlignedRgbdPair || f.alignedDepthIndex != static_cast<std::int32_t>(index) ||
        colour < 0 || static_cast<std::size_t>(colour) >= index ||
        index < calibration->getAllExtrinsics().size() || !frameSet.frames[index]->isDepth)
        return -1;
    return colour;
}

void InternalAPIImplementation::addFrameSet(const tavirel::InputFrameSet* input) {
    util::check(input != nullptr, util::kCheckNullFrameSet);
    std::lock_guard<std::mutex> lock(frameMutex);
    const odometry::Parameters& p = debug.parameters;
    // Malformed entries are refused before anything is recorded or queued:
    // taken in, they would fail on the processing thread, from unrelated
    // later calls.
    if (!input->frames || input->frameCount == 0)
        util::throwError("A frame set needs at least one frame (got %zu%s).", input->frameCount,
                         input->frames ? "" : ", no frame list");
    for (std::size_t i = 0; i < input->frameCount; ++i) {
        const tavirel::InputFrame& entry = input->frames[i];
        if (!entry.features && entry.featureCount > 0)
            util::throwError("Frame %zu of the frame set has %zu features but no feature list.", i,
                             entry.featureCount);
        const bool featureRecords =
            entry.features ||
            (entry.extraData && entry.extraDataType == tavirel::kExtraDataDescriptorFeatures);
        if (!entry.data && !featureRecords)
            util::throwError("Frame %zu of the frame set has neither pixels nor features.", i);
        if (entry.isDepth)
            checkDepthScale(entry.depthScale, "addFrame* depthScale");
        else if (entry.data && tracksPixels())
            checkTrackerColorFormat(entry.colorFormat);
    }
    for (std::size_t i = 0; i < input->frameCount; ++i) {
        const tavirel::InputFrame& entry = input->frames[i];
        if (!entry.data || entry.colorFormat == tavirel::ColorFormat::ENCODED_H264)
            continue;
        int channels = 0;
        util::DataType type = util::DataType::UINT8;
        util::colorFormatLayout(entry.colorFormat, channels, type);
        if (entry.width <= 0 || entry.height <= 0)
            util::throwError("A frame input needs pixels of a positive size (got %d x %d).",
                             entry.width, entry.height);
        checkFrameShape(i, entry.width, entry.height, channels);
    }
    if (recorder::Recorder* r = inputRecorder())
        r->recordFrameSet(*input, p.odometry.recordFrameRate);
    bool encoded = false;
    bool exposed = !autoExposure;
    for (std::size_t i = 0; i < input->frameCount; ++i) {
        const tavirel::InputFrame& entry = input->frames[i];
        if (entry.colorFormat == tavirel::ColorFormat::ENCODED_H264) {
            encoded = true;
            continue;
        }
        if (exposed || entry.isDepth || !entry.data)
            continue;
        autoExposure->update(input->time, entry.width, entry.height,
                             static_cast<const std::uint8_t*>(entry.data),
                             static_cast<int>(entry.colorFormat), entry.stride, input->frameNumber);
        exposed = true;
    }
    if (encoded)
        return;
    ++frameCounter;
    if (debug.recordingOnly || frameCounter < p.odometry.leadingFrameCount)
        return;
    util::check(control != nullptr, util::kCheckEngineWithoutOdometry);
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->setInputFrames(*input, frameSetConfigs.newest(), p.tracker.useStereo ? -1 : 1);
    prepareTrackerFrameSet(std::move(frameSet), true, input);
}

void InternalAPIImplementation::addTrackerFrameSet(const tracker::FrameSet& frameSet) {
    std::lock_guard<std::mutex> lock(frameMutex);
    // Without odometry there is nothing to give the set to.
    if (!control)
        return;
    addTrackerFrameSetLocked(frameSet);
}

void InternalAPIImplementation::addTrackerFrameSetLocked(const tracker::FrameSet& source) {
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->copyFrom(source, frameSetConfigs.newest(),
                       debug.parameters.tracker.useStereo ? -1 : 1);
    prepareTrackerFrameSet(std::move(frameSet), false);
}

void InternalAPIImplementation::prepareTrackerFrameSet(std::shared_ptr<tracker::FrameSet> frameSet,
                                                       bool convertAll,
                                                       const tavirel::InputFrameSet* input) {
    const odometry::ParametersTracker& t = debug.parameters.tracker;
    for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
        tracker::Frame& frame = *frameSet->frames[i];
        // A pooled set still holds the colour copy of its previous use:
        // stale, and a pooled bitmap the next copy may take.
        frame.colourImage.reset();
        if (!frame.image || (!convertAll && frame.image->getChannelCount() == 1))
            continue;
        const util::Bitmap& bitmap = *frame.image;
        // Entries in blue-first order keep it through the copies' colour
        // conversions, so that colour copies are always red first.
        const tavirel::ColorFormat format =
            input ? input->frames[i].colorFormat : bitmap.getColorFormat();
        if (colorCopiesWanted)
            frame.colourImage = copyAsColorFrame(bitmap, format);
        frame.image = copyAsGrayFrame(bitmap, format);
    }
    for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
        tracker::Frame& frame = *frameSet->frames[i];
        if (t.alreadyRectified)
            frame.setRectified(true);
        if (frame.image) {
            frame.setWidth(frame.image->getWidth());
            frame.setHeight(frame.image->getHeight());
        }
        const int index = static_cast<int>(i);
        const int colour = registeredColourIndex(*frameSet, i);
        if (colour >= 0) {
            // Depth registered to a calibrated camera needs no calibration of
            // its own: it has that camera's geometry and pose.
            const std::size_t c = static_cast<std::size_t>(colour);
            frame.camera = frameSet->frames[c]->camera;
            if (frame.imuToCamera.isZero())
                frame.setImuToCamera(calibration->getAllExtrinsics()[c]);
            continue;
        }
        frame.camera = cameraForFrame(
            index, cameraDefinitionForFrame(CameraParameters(), frame.width, frame.height, index),
            frame.width, frame.height, false);
    }
    if (t.undistort || t.alreadyRectified) {
        if (!frameRectifier)
            frameRectifier =
                tracker::FrameRectifier::create(*frameSet, extrinsics(), debug.parameters);
        frameRectifier->rectify(*frameSet, extrinsics());
    }
    processFrameSet(frameSet);
    // Frame sets take the cell size of their largest frame.
    if (VisualizationHelper* helper = visualization(0, 0))
        frameSet->visualization = helper->visualizeFrameSet(*frameSet);
    // A set that saw nothing (no frames, or feature lists that are all
    // empty and no pixels) has nothing to track: the odometry never sees it.
    if (!holdsObservations(*frameSet))
        return;
    handFramesToControl(std::move(frameSet));
}

void InternalAPIImplementation::processFrameSet(const std::shared_ptr<tracker::FrameSet>& shared) {
    tracker::FrameSet& frameSet = *shared;
    checkFiniteInput(frameSet.time, "addFrame* timestamp");
    if (frameSet.images[0]) {
        frameSet.resize(frameSet.images[1] ? 2 : 1);
        for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
            tracker::Frame& frame = *frameSet.frames[i];
            const tracker::Image& image = *frameSet.images[i];
            frame.setHasImage(true);
            frame.camera = image.getCamera();
            // The depth frame of an RGB-D pair is as large as its depth image.
            const util::Bitmap* own = frame.isDepth ? frame.image.get() : nullptr;
            frame.setWidth(own ? own->getWidth() : image.getWidth());
            frame.setHeight(own ? own->getHeight() : image.getHeight());
            // The second image of registered RGB-D shares the colour camera
            // and needs no calibration of its own.
            if (i > 0 && i >= calibration->getAllExtrinsics().size() &&
                frame.camera == frameSet.images[0]->getCamera() && frame.imuToCamera.isZero())
                frame.setImuToCamera(calibration->getAllExtrinsics()[0]);
        }
    }
    frameSetConfigs.apply(frameSet, calibration->getAllExtrinsics(),
                          calibration->getRollingShutterSettings(),
                          tracker::frameSetConfigSettings(debug.parameters.tracker));
    if (debug.parameters.tracker.undistort) {
        if (frameSet.images[0] && !cameraCache.empty()) {
            util::check(rectifiedCameras.size() >= cameraCache.size(),
                        util::kCheckRectifiedCameraIndex);
            const std::size_t images = frameSet.images[1] ? 2 : 1;
            for (std::size_t i = 0; i < cameraCache.size() && i < images; ++i) {
                if (rectifiedCameras[i])
                    continue;
                rectifiedCameras[i] = std::make_shared<CameraImpl>(frameSet.images[i]->getCamera());
                applyIntrinsicMatrix(cameraMatrices[i], rectifiedCameras[i]->getIntrinsicMatrix());
            }
        } else if (!frameSet.images[0]) {
            for (const std::unique_ptr<tracker::Frame>& frame : frameSet.frames) {
                if (frame->sourceIndex >= 0) {
                    const std::size_t j = static_cast<std::size_t>(frame->sourceIndex);
                    util::check(j < cameraCache.size() && j < rectifiedCameras.size(),
                                util::kCheckRectifiedCameraIndex);
                    if (rectifiedCameras[j])
                        continue;
                    rectifiedCameras[j] = std::make_shared<CameraImpl>(frame->camera);
                    applyIntrinsicMatrix(cameraMatrices[j],
                                         rectifiedCameras[j]->getIntrinsicMatrix());
                } else if (frame->isDepthFrame()) {
                    const std::size_t k = frame->getCameraIndex();
                    util::check(k < cameraCache.size() && k < rectifiedCameras.size(),
                                util::kCheckRectifiedCameraIndex);
                    if (!rectifiedCameras[k])
                        rectifiedCameras[k] = cameraCache[k];
                }
            }
        }
    }
    std::array<tracker::Frame*, 2> pair{nullptr, nullptr};
    bool aligned = false;
    if (frameSet.hasAlignedRgbdPair()) {
        pair = frameSet.getAlignedRgbdPair();
        aligned = true;
    } else if (frameSet.hasUnalignedRgbdPair()) {
        pair = frameSet.getUnalignedRgbdPair();
    }
    if (pair[0] && pair[1]) {
        std::shared_ptr<tracker::DepthFrame> depth = depthFramePool.next();
        int width = 0;
        int height = 0;
        pair[0]->camera->getImageSize(width, height);
        // Depth registered to the colour image is read through the colour
        // camera (as the direct path's images do): the depth frame's own
        // camera, made for the depth image's size, would put its points
        // on other rays.
        depth->setup(width, height, pair[1]->getDepthScale(), aligned, pair[0]->camera,
                     aligned ? pair[0]->camera : pair[1]->camera, pair[0]->getImuToCamera(),
                     pair[1]->getImuToCamera());
        depth->setDepthBitmap(pair[1]->image, nullptr);
        pair[1]->depthFrame = std::move(depth);
    }
    if (frameSetCallback)
        frameSetCallback(shared);
}

void InternalAPIImplementation::handFramesToControl(std::shared_ptr<tracker::FrameSet> frameSet) {
    keepFrameShapes();
    // A picture is drawn over with what the odometry did with the instant
    // (its tracks, where SLAM's map points fall), so it gets the odometry's
    // record along.
    if (visualizationEnabled && frameSet->visualization)
        frameSet->debugData = std::make_shared<odometry::FrameDebugData>();
    control->addFrames(std::move(frameSet));
    control->processOutputs();
    outputProcessor->rethrowCallbackError();
}

std::uint64_t InternalAPIImplementation::frameCount() const {
    return frameCounter;
}

std::size_t InternalAPIImplementation::frameSetConfigurationCount() const {
    return frameSetConfigs.publishedCount();
}

}  // namespace api
