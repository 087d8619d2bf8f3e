/*
 * Resolves a frame index to an image, matrix, camera or depth frame, whichever of its two stores
 * the frame set has filled. Apart from frameCamera, the public lookups first ask onSourcePath and
 * then read either the source slots or the tracker frames. trackerFrame has the set write the
 * scratch list on each call, so one list can serve successive lookups. Missing frames and images
 * pass through as null, while a bad index fails in util::at.
 */
#include "slam/frame_set_access.hpp"

#include "tracker/images/image.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

// Slot 0 alone decides: a set with only slot 1 filled is read through its tracker frames. Callers
// that dereference images[0] rely on this check.
bool onSourcePath(const tracker::FrameSet& frameSet) {
    return frameSet.images[0] != nullptr;
}

// Source `index` (0 or 1, else "invalid vector subscript"), possibly null.
const tracker::Image* source(const tracker::FrameSet& frameSet, std::size_t index) {
    return util::at(frameSet.images, index).get();
}

// Tracker frame `index` ("invalid vector subscript" past the list), possibly null.
const tracker::Frame* trackerFrame(const tracker::FrameSet& frameSet, std::size_t index,
                                   FrameScratch& scratch) {
    frameSet.getTrackerFrames(scratch);
    return util::at(scratch, index);
}

// A CPU image gives its own matrix without hasBitmap being asked, so a null from frameImage does
// not imply one from frameImageMatrix.
const cv::Mat* sourceMatrix(const tracker::Image& image) {
    if (const auto* cpu = dynamic_cast<const tracker::CpuImage*>(&image))
        return &cpu->getMat();
    return image.hasBitmap() ? &image.getBitmap().getMat() : nullptr;
}

std::shared_ptr<tracker::DepthFrame> depthOf(const tracker::Frame* frame) {
    return frame ? frame->depthFrame : nullptr;
}

}  // namespace

const util::Bitmap* frameImage(const tracker::FrameSet& frameSet, std::size_t index,
                               FrameScratch& scratch) {
    if (onSourcePath(frameSet)) {
        const tracker::Image* image = source(frameSet, index);
        return image && image->hasBitmap() ? &image->getBitmap() : nullptr;
    }
    const tracker::Frame* frame = trackerFrame(frameSet, index, scratch);
    return frame ? frame->image.get() : nullptr;
}

// The index counts tracker frames even when the source slots are filled, so frameCount is then no
// bound for it.
std::shared_ptr<const tracker::Camera> frameCamera(const tracker::FrameSet& frameSet,
                                                   std::size_t index, FrameScratch& scratch) {
    const tracker::Frame* frame = trackerFrame(frameSet, index, scratch);
    return frame ? frame->camera : nullptr;
}

std::shared_ptr<tracker::DepthFrame> depthFrame(const tracker::FrameSet& frameSet,
                                                FrameScratch& scratch) {
    if (onSourcePath(frameSet))
        return frameSet.images[0]->getDepthFrame();
    // A configured pair ends the search even if its depth is null; the first tracker frame is not
    // tried after it.
    if (frameSet.hasAlignedRgbdPair())
        return depthOf(frameSet.getAlignedRgbdPair()[1]);
    if (frameSet.hasUnalignedRgbdPair())
        return depthOf(frameSet.getUnalignedRgbdPair()[1]);
    // With no tracker frames at all, index 0 is already past the list, and this fails instead of
    // returning null.
    return depthOf(trackerFrame(frameSet, 0, scratch));
}

std::size_t frameCount(const tracker::FrameSet& frameSet, FrameScratch& scratch) {
    if (onSourcePath(frameSet))
        return frameSet.images[1] ? 2 : 1;
    frameSet.getTrackerFrames(scratch);
    return scratch.size();
}

const cv::Mat* frameImageMatrix(const tracker::FrameSet& frameSet, std::size_t index,
                                FrameScratch& scratch) {
    if (onSourcePath(frameSet)) {
        const tracker::Image* image = source(frameSet, index);
        return image ? sourceMatrix(*image) : nullptr;
    }
    const tracker::Frame* frame = trackerFrame(frameSet, index, scratch);
    return frame && frame->image ? &frame->image->getMat() : nullptr;
}

std::shared_ptr<util::Bitmap> frameImageShared(const tracker::FrameSet& frameSet,
                                               std::size_t index) {
    if (onSourcePath(frameSet)) {
        const tracker::Image* image = source(frameSet, index);
        return image && image->hasBitmap() ? image->getSharedBitmap() : nullptr;
    }
    // A local list is enough, since the returned shared pointer keeps the bitmap alive after the
    // list is gone.
    FrameScratch scratch;
    const tracker::Frame* frame = trackerFrame(frameSet, index, scratch);
    return frame ? frame->image : nullptr;
}

std::shared_ptr<util::Bitmap> frameColorImage(const tracker::FrameSet& frameSet, std::size_t index,
                                              FrameScratch& scratch) {
    if (onSourcePath(frameSet)) {
        const tracker::Image* image = source(frameSet, index);
        if (!image)
            return nullptr;
        // An attached bitmap wins and is returned without asking hasBitmap; the source's own
        // bitmap is only the fallback.
        if (std::shared_ptr<util::Bitmap> colour = image->getAttachedBitmap())
            return colour;
        return image->hasBitmap() ? image->getSharedBitmap() : nullptr;
    }
    const tracker::Frame* frame = trackerFrame(frameSet, index, scratch);
    if (!frame)
        return nullptr;
    return frame->colourImage ? frame->colourImage : frame->image;
}

bool hasDepthFrame(const tracker::FrameSet& frameSet, FrameScratch& scratch) {
    if (onSourcePath(frameSet))
        return frameSet.images[0]->hasDepth();
    // After a true from here, the result of depthFrame still has to be checked for null.
    if (frameSet.hasAlignedRgbdPair() || frameSet.hasUnalignedRgbdPair())
        return true;
    return depthOf(trackerFrame(frameSet, 0, scratch)) != nullptr;
}

}  // namespace slam
