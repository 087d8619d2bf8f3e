/*
 * Builds the public frames of one key frame from a tracker frame set and serves depth alignment
 * and undistortion on them. Construction fills `working`, and publish() then hands the same Frame
 * objects to the pointers inherited from the public frame set, so the mapper's edits show through
 * both. clone() breaks that link with Frame objects of its own. The two on-demand operations check
 * their input, fetch a helper from the shared cache and run it after the cache's mutex is
 * released.
 */
#include "slam/mapper/frame_set_wrapper.hpp"

#include "slam/frame_set_access.hpp"
#include "tracker/images/depth_frame.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

using Frame = tavirel::mapping::Frame;

std::shared_ptr<Frame> newFrame(std::shared_ptr<const tavirel::Camera> camera,
                                std::shared_ptr<tavirel::Bitmap> image, double depthScale) {
    auto frame = std::make_shared<Frame>();
    frame->cameraPose.camera = std::move(camera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

// Copies the Frame object but only the pointers to its image and camera, so a later pose change on
// one side does not reach the other. An absent frame stays absent.
std::shared_ptr<Frame> copyOf(const std::shared_ptr<const Frame>& frame) {
    return frame ? std::make_shared<Frame>(*frame) : nullptr;
}

// The cached helper for `camera` when it serves these sizes, else a new one
// stored in its place. Built outside the lock: it can take a while, and a
// second thread building the same helper meanwhile only costs time.
template <class Helper, class Make, class Fits>
std::shared_ptr<const Helper> cachedHelper(
    std::mutex& mutex, std::map<FrameHelperCache::CameraKey, std::shared_ptr<const Helper>>& cache,
    const FrameHelperCache::CameraKey& camera, const Fits& fits, const Make& make) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto it = cache.find(camera);
        // The key is the camera alone, so an entry built for other sizes counts as a miss. `fits`
        // runs under the lock and must not take the same mutex.
        if (it != cache.end() && fits(*it->second))
            return it->second;
    }
    std::shared_ptr<const Helper> helper = make();
    const std::lock_guard<std::mutex> lock(mutex);
    // Replaces whatever is stored, so each camera has one helper at a time: requests alternating
    // between 640 × 480 and 320 × 240 rebuild it every time. A replaced helper lives on while a
    // caller still holds its pointer.
    cache[camera] = helper;
    return helper;
}

}  // namespace

FrameSetWrapper::FrameSetWrapper(bool depthAlignedToPrimary,
                                 std::shared_ptr<FrameHelperCache> helpers,
                                 const FrameSetMotion& motion)
    : depthAlignedToPrimary(depthAlignedToPrimary), helpers(std::move(helpers)), motion(motion) {}

FrameSetWrapper::FrameSetWrapper(const tracker::FrameSet& frameSet, const FrameSetCameras& cameras,
                                 bool depthAlignedToPrimary,
                                 std::shared_ptr<FrameHelperCache> helpers,
                                 const FrameSetMotion& motion)
    : FrameSetWrapper(depthAlignedToPrimary, std::move(helpers), motion) {
    FrameScratch scratch;
    const std::size_t count = frameCount(frameSet, scratch);
    const std::shared_ptr<util::Bitmap> image0 =
        count > 0 ? frameImageShared(frameSet, 0) : nullptr;
    // Frames that are not depth images carry a depth scale of -1.0.
    if (image0)
        working.primary = newFrame(cameras.primary, image0, -1.0);
    if (count > 0) {
        if (std::shared_ptr<util::Bitmap> colour = frameColorImage(frameSet, 0, scratch))
            working.rgb = newFrame(cameras.primary, std::move(colour), -1.0);
    }
    if (const std::shared_ptr<tracker::DepthFrame> depthFrame = slam::depthFrame(frameSet, scratch))
        working.depth =
            newFrame(cameras.depth, depthFrame->getDepthBitmap(), depthFrame->getDepthScale());
    if (count > 1) {
        std::shared_ptr<util::Bitmap> image1 = frameImageShared(frameSet, 1);
        // Compares bitmap pointers, not pixels: a frame 1 that shares frame 0's bitmap gives no
        // secondary frame.
        if (image1 && image1 != image0)
            working.secondary = newFrame(cameras.secondary, std::move(image1), -1.0);
    }
    // Must come last: publish() copies the pointers, so a frame put into `working` afterwards
    // would not be visible to hosts.
    publish();
}

void FrameSetWrapper::publish() {
    primaryFrame = working.primary;
    secondaryFrame = working.secondary;
    rgbFrame = working.rgb;
    depthFrame = working.depth;
}

std::shared_ptr<FrameSetWrapper> FrameSetWrapper::clone() const {
    // The constructor used here is private, out of reach of std::make_shared. The clone shares the
    // helper cache, so it reuses aligners and undistorters already built.
    std::shared_ptr<FrameSetWrapper> copy(
        new FrameSetWrapper(depthAlignedToPrimary, helpers, motion));
    // From what the frame set shows, which its holder may have replaced.
    copy->working = {copyOf(primaryFrame), copyOf(secondaryFrame), copyOf(rgbFrame),
                     copyOf(depthFrame)};
    copy->publish();
    return copy;
}

// Clears the images inside the shared Frame objects, so the published frames lose them too. Clones
// made earlier keep theirs, having their own Frame objects; a clone made afterwards copies the
// empty image pointers.
void FrameSetWrapper::releaseImages() {
    for (const std::shared_ptr<Frame>* frame :
         {&working.primary, &working.secondary, &working.rgb, &working.depth}) {
        if (*frame)
            (*frame)->image.reset();
    }
}

std::shared_ptr<const Frame> FrameSetWrapper::getAlignedDepthFrame(
    const std::shared_ptr<const Frame>& target) {
    if (!target)
        util::throwError("getAlignedDepthFrame called with null target");
    if (!depthFrame || !depthFrame->image)
        util::throwError("getAlignedDepthFrame called with null depth frame");
    if (!target->image)
        util::throwError("getAlignedDepthFrame called with a target without image");
    if (!target->cameraPose.camera || !depthFrame->cameraPose.camera)
        util::throwError("getAlignedDepthFrame called with a frame without camera");
    const int targetWidth = target->image->getWidth();
    const int targetHeight = target->image->getHeight();
    const int depthWidth = depthFrame->image->getWidth();
    const int depthHeight = depthFrame->image->getHeight();
    // Depth already registered to this very camera object at equal size needs no reprojection, and
    // the depth frame itself is returned, not a copy. A 320 × 240 depth image for a 640 × 480
    // target fails the size test and goes through an aligner.
    if (depthAlignedToPrimary && target->cameraPose.camera == depthFrame->cameraPose.camera &&
        targetWidth == depthWidth && targetHeight == depthHeight)
        return depthFrame;
    // The lambdas capture locals by reference, which is fine because cachedHelper calls them
    // before it returns and stores neither.
    const std::shared_ptr<const Aligner> aligner = cachedHelper<Aligner>(
        helpers->mutex, helpers->aligners, target->cameraPose.camera,
        [&](const Aligner& a) {
            return a.fits(depthWidth, depthHeight, targetWidth, targetHeight);
        },
        [&] {
            return std::make_shared<const Aligner>(depthFrame->cameraPose.camera, depthWidth,
                                                   depthHeight, targetWidth, targetHeight);
        });
    return aligner->align(*target, *depthFrame);
}

std::shared_ptr<const Frame> FrameSetWrapper::getUndistortedFrame(
    const std::shared_ptr<const Frame>& distortedFrame) {
    if (!distortedFrame || !distortedFrame->image)
        util::throwError("getUndistortedFrame called with null distortedFrame");
    if (!distortedFrame->cameraPose.camera)
        util::throwError("getUndistortedFrame called with a frame without camera");
    // The size comes from the image, not the camera, so a frame of the same camera at another
    // resolution gets a new undistorter.
    const int width = distortedFrame->image->getWidth();
    const int height = distortedFrame->image->getHeight();
    const std::shared_ptr<const Undistorter> undistorter = cachedHelper<Undistorter>(
        helpers->mutex, helpers->undistorters, distortedFrame->cameraPose.camera,
        [&](const Undistorter& u) { return u.fits(width, height); },
        [&] {
            return std::make_shared<const Undistorter>(distortedFrame->cameraPose.camera, width,
                                                       height);
        });
    return undistorter->undistort(distortedFrame);
}

}  // namespace slam
