/*
 * Holds the camera images and features of one instant and hands out its frames by the role the
 * configuration gives them. A fill (reset, setInputFrames or copyFrom) stores the configuration
 * and lets each frame overwrite its own state, which also clears the frame's cameraEntry. That
 * entry has to be bound again before the camera getters or getFrameOverlaps are used. The list
 * getters turn the configuration's index lists into raw pointers to frames that the set still
 * owns.
 */
#include "tracker/frames/frame_set.hpp"
#include "util/check_ids.hpp"

#include <cstring>

#include "util/error.hpp"
#include "util/warning.hpp"

namespace tracker {

namespace {

// The setters write the frame's own fields, while the camera getters read the bound cameraEntry. A
// transform passed to setImuToCamera is therefore not what getImuToCamera returns unless the entry
// holds it too. Among the getters, only getWidth, getHeight, isDepthFrame and getDepthScale read
// the frame itself and work without an entry.
class FrameImpl : public Frame {
public:
    void setWidth(int w) override { width = w; }
    void setHeight(int h) override { height = h; }
    void setImuToCamera(const Eigen::Matrix4d& t) override { imuToCamera = t; }
    void setRollingShutter(const RollingShutter& r) override { rollingShutter = r; }
    void setRectified(bool r) override { rectified = r; }
    void setSourceIndex(int i) override { sourceIndex = i; }
    void setDepth(bool d) override { isDepth = d; }
    void setDepthScale(double s) override { depthScale = s; }
    void setCameraValues(const std::vector<std::uint64_t>& values) override {
        cameraValues = values;
    }
    void setHasImage(bool h) override { hasImage = h; }

    void reset() override {
        hasImage = false;
        cameraEntry = nullptr;
        camera.reset();
        image.reset();
        depthFrame.reset();
        pyramid.reset();
        disparityToDepth.setZero();
        imuToCamera.setZero();
        rollingShutter = RollingShutter{};
        features.clear();
        extraFeatures.clear();
        descriptorFeatures.clear();
        cameraValues.clear();
        rectified = false;
        sourceIndex = -1;
        width = -1;
        height = -1;
        isDepth = false;
        depthScale = -1.0;
    }

    // The frame object is reused, so whatever the previous instant left is overwritten or emptied
    // here, except colourImage. The transform, rolling shutter, rectified flag and source index
    // return to their defaults, so their setters have to run after this call, not before it.
    void setFromInput(const tavirel::InputFrame& input) override {
        hasImage = true;
        cameraEntry = nullptr;
        camera.reset();
        pyramid.reset();
        depthFrame.reset();
        // The bitmap refers to the host's pixels, which must stay valid for as long as the image
        // is used. Without data the image is null but hasImage is still true, so the frame keeps
        // its place in the frame lists.
        if (input.data)
            image = util::Bitmap::createReference(input.width, input.height, input.colorFormat,
                                                  input.data, input.stride);
        else
            image.reset();
        width = input.width;
        height = input.height;
        disparityToDepth.setZero();
        imuToCamera.setZero();
        rollingShutter = RollingShutter{};
        rectified = false;
        sourceIndex = -1;
        isDepth = input.isDepth;
        depthScale = static_cast<double>(input.depthScale);
        cameraValues.clear();
        extraFeatures.clear();
        descriptorFeatures.clear();
        if (input.features && input.featureCount > 0)
            features.assign(input.features, input.features + input.featureCount);
        else
            features.clear();
        // Descriptors are optional: each early return from here on leaves descriptorFeatures
        // empty, as cleared above, and keeps the image and features already taken.
        if (!input.extraData)
            return;
        if (input.extraDataType != tavirel::kExtraDataDescriptorFeatures) {
            util::warn(
                "inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type "
                "(%d)! Ignoring it\n",
                input.extraDataType);
            return;
        }
        const auto& list = *static_cast<const tavirel::DescriptorFeatureList*>(input.extraData);
        if (!list.features)
            return;
        // Unlike the pixels, the descriptors are copied, so the frame does not depend on the
        // host's list after the call.
        descriptorFeatures.resize(list.count);
        for (std::size_t i = 0; i < list.count; ++i) {
            const tavirel::DescriptorFeature& in = list.features[i];
            odometry::FreakDescriptorFeature& out = descriptorFeatures[i];
            std::memcpy(out.descriptor, in.descriptor, sizeof(out.descriptor));
            out.x = in.x;
            out.y = in.y;
            out.value = in.value;
            out.size = static_cast<float>(in.size);
            out.extra = -1.0f;
        }
    }

    // Shares the other frame's bitmap but copies its feature lists. The camera, entry, pyramid and
    // depth frame are dropped instead of copied, so the entry must be bound again before the
    // camera getters work on the copy.
    void copyFrom(const Frame& other) override {
        hasImage = true;
        cameraEntry = nullptr;
        camera.reset();
        pyramid.reset();
        depthFrame.reset();
        disparityToDepth.setZero();
        image = other.image;
        // A self-copy can stop here: the state to be dropped is gone and the remaining fields
        // already hold their values.
        if (&other == this)
            return;
        features = other.features;
        extraFeatures = other.extraFeatures;
        descriptorFeatures = other.descriptorFeatures;
        cameraValues = other.cameraValues;
        width = other.width;
        height = other.height;
        imuToCamera = other.imuToCamera;
        rollingShutter = other.rollingShutter;
        rectified = other.rectified;
        sourceIndex = other.sourceIndex;
        isDepth = other.isDepth;
        depthScale = other.depthScale;
    }

    std::uint32_t getCameraIndex() const override {
        return static_cast<std::uint32_t>(entry().index);
    }
    int getCameraWidth() const override { return entry().width; }
    int getCameraHeight() const override { return entry().height; }
    int getWidth() const override { return width; }
    int getHeight() const override { return height; }
    const Eigen::Matrix4d& getImuToCamera() const override { return entry().imuToCamera; }
    const RollingShutter& getRollingShutter() const override { return entry().rollingShutter; }
    bool isCameraRectified() const override { return entry().rectified; }
    int getCameraSourceIndex() const override { return entry().sourceIndex; }
    bool isDepthFrame() const override { return isDepth; }
    double getDepthScale() const override { return depthScale; }

private:
    // Each fill sets the entry to null, so this check catches a camera getter used before the
    // entry was bound for the current instant.
    const FrameSetConfig::CameraEntry& entry() const {
        util::check(cameraEntry != nullptr, util::kCheckFrameCameraEntry);
        return *cameraEntry;
    }
};

}  // namespace

Frame::~Frame() = default;

std::unique_ptr<Frame> Frame::create() {
    return std::make_unique<FrameImpl>();
}

// An existing pyramid is kept even if `image` has been replaced since. Code that swaps the image
// of a filled frame must reset the pyramid first, or later stages work on the old pixels.
void Frame::ensureImagePyramid(ImagePyramid::Factory& factory) {
    if (pyramid)
        return;
    util::check(image != nullptr, util::kCheckFramePyramidImage);
    pyramid = factory.createFromBitmap(*image);
}

FrameSet::FrameSet() = default;

// For the images, debug data and configuration the set gives up only its own reference; other
// owners keep them alive. The frames are destroyed here, so raw pointers from the frame lists end
// with the set.
FrameSet::~FrameSet() {
    // Release order: images, auxiliary groups, frames, visualisation, configuration.
    images[0].reset();
    images[1].reset();
    auxiliaryGroups.clear();
    frames.clear();
    visualization.reset();
    debugData.reset();
    config.reset();
}

// The Frame objects survive and are emptied in place, so pointers to them stay valid. The tag and
// the visualisation are left as they were.
void FrameSet::reset(double t, int number, ConfigPtr c) {
    config = std::move(c);
    time = t;
    frameTime = t;
    frameNumber = number;
    for (auto& frame : frames)
        frame->reset();
    auxiliaryGroups.clear();
    images[0].reset();
    images[1].reset();
    debugData.reset();
}

void FrameSet::setInputFrames(const tavirel::InputFrameSet& input, ConfigPtr c, int count) {
    config = std::move(c);
    time = input.time;
    frameTime = input.time;
    frameNumber = input.frameNumber;
    // A negative count takes every entry. With 3 host entries and count 2, n is 2 and the third
    // entry is ignored; count 4 is out of range. An empty input may have a null frame array.
    const std::size_t n = count < 0 ? input.frameCount : static_cast<std::size_t>(count);
    if (n > input.frameCount || (n > 0 && !input.frames))
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    resize(n);
    for (std::size_t i = 0; i < n; ++i)
        frames[i]->setFromInput(input.frames[i]);
    images[0].reset();
    images[1].reset();
}

void FrameSet::copyFrom(const FrameSet& other, ConfigPtr c, int count) {
    config = std::move(c);
    time = other.time;
    frameTime = other.time;
    frameNumber = other.frameNumber;
    // Same rule as for host input: a negative count takes all frames, and a larger count than the
    // source has is an error, raised before any frame is changed.
    const std::size_t n = count < 0 ? other.frames.size() : static_cast<std::size_t>(count);
    if (n > other.frames.size())
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    resize(n);
    for (std::size_t i = 0; i < n; ++i)
        frames[i]->copyFrom(*other.frames[i]);
    if (&other != this)
        auxiliaryGroups = other.auxiliaryGroups;
    images = other.images;
}

// Shrinks and grows at the end only, so the remaining frames keep their index, which is their
// camera index. Their contents are not reset; the fills overwrite them afterwards. Pointers to
// removed frames become invalid.
void FrameSet::resize(std::size_t n) {
    while (frames.size() > n)
        frames.pop_back();
    while (frames.size() < n)
        frames.push_back(Frame::create());
}

const FrameSetConfig::Fields& FrameSet::configFields() const {
    util::check(config != nullptr, util::kCheckFrameSetConfig);
    return config->fields();
}

// Keeps one entry per index so that positions in the result match the configured list. Indices {0,
// 2} with no image in frame 2 give {frame 0, null}. It appends, so the callers clear the list
// first.
void FrameSet::appendListed(const FrameSetConfig::FrameList& indices, FrameList& out) const {
    for (std::uint64_t index : indices) {
        Frame* frame = util::at(frames, index).get();
        out.push_back(frame->hasImage ? frame : nullptr);
    }
}

// The first role that applies wins: descriptors, then the aligned pair, the unaligned pair, camera
// frames and finally image frames. The two pair branches take their frames without the hasImage
// test that the other branches apply through appendListed.
void FrameSet::getTrackerFrames(FrameList& out) const {
    out.clear();
    const auto& f = configFields();
    if (f.descriptorKind != FrameDescriptorKind::NONE) {
        appendListed(f.allFrames, out);
    } else if (f.hasAlignedRgbdPair) {
        const auto pair = getAlignedRgbdPair();
        out.assign(pair.begin(), pair.end());
    } else if (f.hasUnalignedRgbdPair) {
        const auto pair = getUnalignedRgbdPair();
        out.assign(pair.begin(), pair.end());
    } else if (f.hasCameraFrames) {
        appendListed(f.cameraFrames, out);
    } else {
        appendListed(f.imageFrames, out);
    }
}

void FrameSet::getCameraFrames(FrameList& out) const {
    out.clear();
    appendListed(configFields().cameraFrames, out);
}

void FrameSet::getRectifiedFrames(FrameList& out) const {
    out.clear();
    appendListed(configFields().rectifiedFrames, out);
}

void FrameSet::getExtraFrames(FrameList& out) const {
    out.clear();
    appendListed(configFields().extraFrames, out);
}

void FrameSet::getImageFrames(FrameList& out) const {
    out.clear();
    appendListed(configFields().imageFrames, out);
}

void FrameSet::getAllFrames(FrameList& out) const {
    out.clear();
    appendListed(configFields().allFrames, out);
}

namespace {

// The pair indices are signed. A negative one is rejected before the cast, which would turn -1
// into the largest size_t value.
Frame* frameAt(const std::vector<std::unique_ptr<Frame>>& frames, std::int32_t index) {
    if (index < 0)
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    return util::at(frames, static_cast<std::size_t>(index)).get();
}

}  // namespace

std::array<Frame*, 2> FrameSet::getAlignedRgbdPair() const {
    const auto& f = configFields();
    return {frameAt(frames, f.alignedColourIndex), frameAt(frames, f.alignedDepthIndex)};
}

std::array<Frame*, 2> FrameSet::getUnalignedRgbdPair() const {
    const auto& f = configFields();
    return {frameAt(frames, f.unalignedColourIndex), frameAt(frames, f.unalignedDepthIndex)};
}

bool FrameSet::hasAlignedRgbdPair() const {
    return configFields().hasAlignedRgbdPair;
}
bool FrameSet::hasUnalignedRgbdPair() const {
    return configFields().hasUnalignedRgbdPair;
}
bool FrameSet::hasCameraFrames() const {
    return configFields().hasCameraFrames;
}
bool FrameSet::hasRectifiedFrames() const {
    return configFields().hasRectifiedFrames;
}
bool FrameSet::hasExtraFrames() const {
    return configFields().hasExtraFrames;
}
bool FrameSet::hasImageFrames() const {
    return configFields().hasImageFrames;
}

int FrameSet::getDescriptorKind() const {
    return static_cast<int>(configFields().descriptorKind);
}

// Agrees with the test in getTrackerFrames only as long as FrameDescriptorKind::NONE has the value
// 0.
bool FrameSet::usesDescriptors() const {
    return getDescriptorKind() != 0;
}

// Rectified and extra frames do not count, since getTrackerFrames never picks its list from them.
bool FrameSet::hasFrameSelection() const {
    const auto& f = configFields();
    return f.descriptorKind != FrameDescriptorKind::NONE || f.hasCameraFrames ||
           f.hasAlignedRgbdPair || f.hasUnalignedRgbdPair || f.hasImageFrames;
}

// Null entries are skipped but still counted in the positions. For the list {camera 0, null,
// camera 1}, a rectangle of camera 0 with target 1 gives source position 0 and target position 2.
// Every frame that is not null needs a bound entry, as a source and as a target.
void FrameSet::getFrameOverlaps(const FrameList& list, std::vector<FrameOverlap>& out) const {
    out.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Frame* source = list[i];
        if (!source)
            continue;
        util::check(source->cameraEntry != nullptr, util::kCheckFrameCameraEntry);
        for (const OverlapRect& rect : source->cameraEntry->overlaps) {
            // The search stops at the first match, so a rectangle yields at most one overlap even
            // if its target camera is listed twice. A rectangle whose target is not in the list
            // yields none.
            for (std::size_t j = 0; j < list.size(); ++j) {
                const Frame* target = list[j];
                if (j == i || !target || target->getCameraIndex() != rect.targetIndex)
                    continue;
                out.push_back({source, target, rect.left, rect.top, rect.right, rect.bottom, i, j});
                break;
            }
        }
    }
}

}  // namespace tracker
