#include "api/output_processor.hpp"
#include "api/types/camera_impl.hpp"
#include "replay/player/internal_replay_impl.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/images/image.hpp"
#include "util/error.hpp"

namespace replay {

namespace {

// Bitmap copies per colour format handed to hosts.
constexpr const char* kCopyPoolName = "Replay API copyBitmap()";
// Frame sets kept for outputs still to come, beyond those the engine may hold
// in its own frame queue while it catches up.
constexpr std::size_t kRecentFrameSets = 5;

std::shared_ptr<const tavirel::Frame> makeFrame(int index, tavirel::CameraPose pose,
                                                std::shared_ptr<util::Bitmap> image) {
    auto frame = std::make_shared<tavirel::Frame>();
    frame->index = index;
    frame->cameraPose = std::move(pose);
    frame->image = std::move(image);
    return frame;
}

// The colour pixels of frame `i` of a set: the kept colour copy, else the
// image the tracker worked on.
std::shared_ptr<util::Bitmap> colourOf(const tracker::FrameSet& set, std::size_t i) {
    if (i < set.frames.size() && set.frames[i]) {
        const tracker::Frame& frame = *set.frames[i];
        if (frame.colourImage)
            return frame.colourImage;
    }
    const std::shared_ptr<tracker::Image>& image = set.images[i];
    if (!image)
        return nullptr;
    if (auto attached = image->getAttachedBitmap())
        return attached;
    return image->getSharedBitmap();
}

// The replay whose output function the calling thread runs, if any.
thread_local const InternalReplayImpl* deliveringReplay = nullptr;

class DeliveryMark {
public:
    explicit DeliveryMark(const InternalReplayImpl* replay) : previous(deliveringReplay) {
        deliveringReplay = replay;
    }
    ~DeliveryMark() { deliveringReplay = previous; }
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

private:
    const InternalReplayImpl* previous;
};

const char* const kEndedMessage = "The replay has ended; its engine takes no output callback.";

}  // namespace

void InternalReplayImpl::setOutputCallback(const OutputCallback& callback) {
    std::lock_guard<std::mutex> lock(engineMutex);
    if (!vio)
        util::throwError("%s", kEndedMessage);
    OutputCallbacks next = outputCallbacks;
    next.output = callback;
    installOutputFunction(next);
    outputCallbacks = std::move(next);
}

void InternalReplayImpl::setExtendedOutputCallback(const ExtendedOutputCallback& callback) {
    std::lock_guard<std::mutex> lock(engineMutex);
    if (!vio)
        util::throwError("%s", kEndedMessage);
    OutputCallbacks next = outputCallbacks;
    next.extended = callback;
    installOutputFunction(next);
    outputCallbacks = std::move(next);
    // An output can trail its frame set by the whole of the engine's frame
    // queue; keeping fewer would hand a lagging engine's outputs no frames.
    const std::size_t kept =
        kRecentFrameSets + static_cast<std::size_t>(parameters->parameters.odometry.frameQueueSize);
    vio->setFrameSetCallback([this, kept](std::shared_ptr<const tracker::FrameSet> set) {
        std::lock_guard<std::mutex> lock(frameSetMutex);
        while (recentFrameSets.size() >= kept)
            recentFrameSets.pop_front();
        recentFrameSets.push_back(std::move(set));
    });
}

void InternalReplayImpl::installOutputFunction(const OutputCallbacks& next) {
    auto host = std::make_shared<const OutputCallbacks>(next);
    vio->setOutputCallback([this, host](std::shared_ptr<const tavirel::VioOutput> output) {
        DeliveryMark mark(this);
        handleOutput(output, *host);
    });
}

bool InternalReplayImpl::onDeliveryThread() const {
    return deliveringReplay == this || api::OutputProcessor::deliveringOnThisThread();
}

void InternalReplayImpl::handleOutput(const std::shared_ptr<const tavirel::VioOutput>& o,
                                      const OutputCallbacks& host) {
    if (latency)
        latency->update(o->tag, o->pose.time, clock.now());
    if (host.output)
        host.output(o);
    if (!host.extended)
        return;
    std::vector<std::shared_ptr<const tavirel::Frame>> frames;
    const int g = o->tag;
    if (g >= 1) {
        if (rgbVideo)
            addRgbFrame(*o, g, frames);
        addCameraFrames(*o, g, frames);
    }
    host.extended(o, frames);
}

void InternalReplayImpl::addRgbFrame(const tavirel::VioOutput& o, int tag,
                                     std::vector<std::shared_ptr<const tavirel::Frame>>& frames) {
    // A trigger numbered for the latency statistics stands for its recorded
    // tag, which counts the colour video's frames.
    const int g = latency && tag >= ReplayLatencyStats::kFirstTriggerTag
                      ? latency->recordedTriggerTag(tag)
                      : tag;
    std::shared_ptr<util::Bitmap> image;
    bool read = false;
    while (rgbFrameNumber <= g) {
        image = rgbVideo->readFrame(rgbFrameNumber - 1);
        read = true;
        ++rgbFrameNumber;
    }
    if (!read || (image && image->empty()))
        image = nullptr;

    tavirel::CameraPose pose;
    pose.pose.time = o.pose.time;
    if (rgbCamera) {
        const tavirel::CameraPose primary = o.getCameraPose(0);
        const tavirel::Matrix4x4 cameraToWorld = primary.pose.asMatrix();
        tavirel::Matrix4x4 product{};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 4; ++k)
                    product[r][c] += cameraToWorld[r][k] * rgbToPrimary[k][c];
        pose.pose = tavirel::Pose::fromMatrix(o.pose.time, product);
        pose.velocity = primary.velocity;
        pose.camera = rgbCamera;
    }
    if (image && rgbModel && parameters->parameters.tracker.undistortColor &&
        rgbModel->getParameters().model != tracker::kPinholeCameraModel) {
        image = undistortColour(*image);
        pose.camera = rgbUndistortedCamera;
    }
    frames.push_back(makeFrame(2, pose, image));
}

std::shared_ptr<util::Bitmap> InternalReplayImpl::undistortColour(const util::Bitmap& image) {
    if (!rgbUndistorter) {
        // The colour video is undistorted on its own request, whether or not
        // the tracker's frames are.
        odometry::ParametersTracker settings = parameters->parameters.tracker;
        settings.undistort = true;
        rgbUndistorter = tracker::Undistorter::create(
            image.getWidth(), image.getHeight(), static_cast<float>(rgbModel->getFocalLength()),
            settings, true);
    }
    tracker::Undistorter::Result result = rgbUndistorter->undistort(image, rgbModel);
    // The pinhole (or cylindrical) camera the pixels now follow.
    if (!rgbUndistortedCamera)
        rgbUndistortedCamera = std::make_shared<api::InternalAPI::CameraImpl>(result.camera);
    return result.image;
}

void InternalReplayImpl::addCameraFrames(
    const tavirel::VioOutput& o, int g,
    std::vector<std::shared_ptr<const tavirel::Frame>>& frames) {
    std::shared_ptr<const tracker::FrameSet> set;
    {
        std::lock_guard<std::mutex> lock(frameSetMutex);
        while (!recentFrameSets.empty() && recentFrameSets.front()->frameNumber < g)
            recentFrameSets.pop_front();
        if (recentFrameSets.empty() || recentFrameSets.front()->frameNumber != g)
            return;
        set = recentFrameSets.front();
        recentFrameSets.pop_front();
    }
    const tracker::FrameSet& S = *set;
    if (!S.images[0]) {
        // Frame sets of the frame-set modes: the frames of the configured
        // camera list, or of the image frames when it marks none.
        if (!S.config)
            return;
        if (S.hasCameraFrames())
            S.getCameraFrames(work.frameList);
        else if (S.hasImageFrames())
            S.getImageFrames(work.frameList);
        else
            return;
        for (std::size_t i = 0; i < work.frameList.size(); ++i) {
            const tracker::Frame* frame = work.frameList[i];
            if (!frame)
                continue;
            const std::shared_ptr<util::Bitmap>& image =
                frame->colourImage ? frame->colourImage : frame->image;
            if (!image)
                continue;
            const int index = static_cast<int>(i);
            frames.push_back(makeFrame(index, o.getCameraPose(index), copyBitmap(*image)));
        }
        return;
    }
    const std::shared_ptr<tracker::DepthFrame> depth = S.images[0]->getDepthFrame();
    const std::shared_ptr<util::Bitmap> depthBitmap = depth ? depth->getDepthBitmap() : nullptr;
    if (depthBitmap && depthBitmap->getDataType() == util::DataType::UINT16) {
        if (!work.depthFeatures) {
            const std::shared_ptr<util::Bitmap> colour = colourOf(S, 0);
            if (colour)
                frames.push_back(makeFrame(0, o.getCameraPose(0), copyBitmap(*colour)));
        }
        frames.push_back(
            makeFrame(1, o.getCameraPose(work.alignedDepth ? 0 : 1), copyBitmap(*depthBitmap)));
        return;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (i == 1 && !S.images[1])
            break;
        const std::shared_ptr<util::Bitmap> image = colourOf(S, i);
        if (image)
            frames.push_back(makeFrame(static_cast<int>(i), o.getCameraPose(static_cast<int>(i)),
                                       copyBitmap(*image)));
    }
}

std::shared_ptr<util::Bitmap> InternalReplayImpl::copyBitmap(const util::Bitmap& b) {
    const tavirel::ColorFormat format = b.getColorFormat();
    const int width = b.getWidth();
    const int height = b.getHeight();
    // One pool per shape: the cameras of a set may differ in size, and a
    // copy must have the size of its source.
    std::unique_ptr<util::Allocator<util::Bitmap>>& pool =
        bitmapPools[std::make_tuple(format, width, height)];
    if (!pool) {
        pool = std::make_unique<util::Allocator<util::Bitmap>>(
            [width, height, format] {
                return util::Bitmap::createFromColorFormat(width, height, format);
            },
            kCopyPoolName, 0);
    }
    // A host may keep every frame it is given: past the pool's capacity the
    // copies come from outside it rather than ending the replay.
    std::shared_ptr<util::Bitmap> copy = pool->nextOrUnpooled();
    b.getMat().copyTo(copy->getMat());
    return copy;
}

}  // namespace replay
