#ifndef TAVIREL_TRACKER_FRAME_SET_HPP
#define TAVIREL_TRACKER_FRAME_SET_HPP

// One instant of camera input: a frame per camera image (image, depth, host
// features, camera model, IMU-to-camera transform), the time and frame number,
// and the shared configuration that says which frames play which role.
//
// Frame sets are pooled: filling a set again reuses its Frame objects and the
// capacity of their lists, and host pixels are referenced, not copied. A set
// is filled by one thread and afterwards only read through shared owners.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tavirel/input_frame.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/descriptor_features.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/frames/frame_visualization.hpp"
#include "tracker/frames/overlap_rect.hpp"
#include "tracker/primitives/image_pyramid.hpp"
#include "util/bitmap.hpp"
#include "util/check_ids.hpp"
#include "util/lidar_sample.hpp"

namespace odometry {
struct FrameDebugData;
}  // namespace odometry

namespace tracker {

class DepthFrame;
class Image;

// One camera image of a frame set. Data members are public: the front end
// reads and writes them directly. The camera-entry accessors need the
// configuration's `update` (or `bindFrames`) to have run for this frame set.
class Frame {
public:
    std::shared_ptr<const Camera> camera;
    std::shared_ptr<util::Bitmap> image;  // what the tracker works on
    std::shared_ptr<DepthFrame> depthFrame;
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    std::shared_ptr<util::Bitmap> colourImage;
    std::shared_ptr<ImagePyramid> pyramid;  // built lazily from `image`
    std::vector<tavirel::MonocularFeature> features;
    std::vector<OrbDescriptorFeature> extraFeatures;
    std::vector<odometry::FreakDescriptorFeature> descriptorFeatures;
    const FrameSetConfig::CameraEntry* cameraEntry = nullptr;  // not owned
    bool hasImage = false;                                     // filled for the current instant
    std::int32_t width = -1;
    std::int32_t height = -1;
    // All zeros: the calibration's transform applies.
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    RollingShutter rollingShutter;
    bool rectified = false;
    std::int32_t sourceIndex = -1;  // frame a rectified copy was made from
    bool isDepth = false;
    double depthScale = -1.0;  // metres per depth unit
    std::vector<std::uint64_t> cameraValues;

    virtual void setWidth(int width) = 0;
    virtual void setHeight(int height) = 0;
    virtual void setImuToCamera(const Eigen::Matrix4d& imuToCamera) = 0;
    virtual void setRollingShutter(const RollingShutter& rollingShutter) = 0;
    virtual void setRectified(bool rectified) = 0;
    virtual void setSourceIndex(int sourceIndex) = 0;
    virtual void setDepth(bool isDepth) = 0;
    virtual void setDepthScale(double depthScale) = 0;
    virtual void setCameraValues(const std::vector<std::uint64_t>& values) = 0;
    virtual void setHasImage(bool hasImage) = 0;
    // Empties the frame for a new instant (the colour image stays).
    virtual void reset() = 0;
    // Fills the frame from one host entry, referencing its pixels.
    virtual void setFromInput(const tavirel::InputFrame& input) = 0;
    // Takes another frame's contents, sharing its image.
    virtual void copyFrom(const Frame& other) = 0;
    virtual std::uint32_t getCameraIndex() const = 0;
    virtual int getCameraWidth() const = 0;
    virtual int getCameraHeight() const = 0;
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    virtual const Eigen::Matrix4d& getImuToCamera() const = 0;
    virtual const RollingShutter& getRollingShutter() const = 0;
    virtual bool isCameraRectified() const = 0;
    virtual int getCameraSourceIndex() const = 0;
    virtual bool isDepthFrame() const = 0;
    virtual double getDepthScale() const = 0;
    virtual ~Frame();

    // Builds the pyramid from `image` unless one exists.
    void ensureImagePyramid(ImagePyramid::Factory& factory);

    // A frame with the defaults of a new frame.
    static std::unique_ptr<Frame> create();
};

// One overlap rectangle between two frames of a frame list.
struct FrameOverlap {
    const Frame* source = nullptr;
    const Frame* target = nullptr;
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
    std::uint64_t sourcePosition = 0;  // positions in the given list
    std::uint64_t targetPosition = 0;
};

class FrameSet {
public:
    using ConfigPtr = std::shared_ptr<const FrameSetConfig>;
    using FrameList = std::vector<Frame*>;

    FrameSet();
    ~FrameSet();
    FrameSet(const FrameSet&) = delete;
    FrameSet& operator=(const FrameSet&) = delete;

    ConfigPtr config;
    double time = 0.0;       // seconds
    double frameTime = 0.0;  // seconds; set equal to `time` by every fill
    std::int32_t frameNumber = -1;
    std::int32_t tag = 0;  // running count of frame sets accepted by the odometry
    std::unique_ptr<tracker::FrameVisualization> visualization;
    // The odometry's record of what it did with this instant, attached by
    // whoever wants to look at it (null otherwise) and filled by the back end.
    // Dropped by `reset`, so that a pooled set never carries an old one.
    std::shared_ptr<odometry::FrameDebugData> debugData;
    std::vector<std::unique_ptr<Frame>> frames;  // index = camera index
    std::vector<util::LidarSample> auxiliaryGroups;
    std::array<std::shared_ptr<Image>, 2> images;

    // Starts a new instant with the same number of frames.
    void reset(double time, int frameNumber, ConfigPtr config);
    // Fills the set from host input; count −1 uses every entry.
    void setInputFrames(const tavirel::InputFrameSet& input, ConfigPtr config, int count = -1);
    // Fills the set from another set; count −1 uses all its frames.
    void copyFrom(const FrameSet& other, ConfigPtr config, int count = -1);
    void resize(std::size_t n);

    // Frame lists: cleared and filled; a listed frame without image for this
    // instant is a null entry. Frames stay owned by the set.
    void getTrackerFrames(FrameList& out) const;
    void getCameraFrames(FrameList& out) const;
    void getRectifiedFrames(FrameList& out) const;
    void getExtraFrames(FrameList& out) const;
    void getImageFrames(FrameList& out) const;
    void getAllFrames(FrameList& out) const;

    // (colour, depth) frames of the configured pair.
    std::array<Frame*, 2> getAlignedRgbdPair() const;
    std::array<Frame*, 2> getUnalignedRgbdPair() const;

    bool hasAlignedRgbdPair() const;
    bool hasUnalignedRgbdPair() const;
    bool hasCameraFrames() const;
    bool hasRectifiedFrames() const;
    bool hasExtraFrames() const;
    bool hasImageFrames() const;
    int getDescriptorKind() const;
    bool usesDescriptors() const;
    bool hasFrameSelection() const;

    // Overlap rectangles between the listed frames: for each listed frame and
    // each rectangle of its camera entry, the first other listed frame of the
    // rectangle's target camera.
    void getFrameOverlaps(const FrameList& frames, std::vector<FrameOverlap>& out) const;

private:
    const FrameSetConfig::Fields& configFields() const;
    void appendListed(const FrameSetConfig::FrameList& indices, FrameList& out) const;
};

}  // namespace tracker

#endif
