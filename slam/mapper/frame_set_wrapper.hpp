#ifndef TAVIREL_SLAM_MAPPER_FRAME_SET_WRAPPER_HPP
#define TAVIREL_SLAM_MAPPER_FRAME_SET_WRAPPER_HPP

// The public frame set of one key frame: its primary, secondary, RGB and depth
// frames over the images of the tracker frame set it was made from (shared,
// never copied), with depth alignment and undistortion on demand.
//
// The mapper keeps one wrapper per key frame as its working record and changes
// that record's frames (poses, features, markers, images); hosts only ever get
// clones, which nobody changes. The per-camera aligners and undistorters live
// in one cache shared by every frame set of a mapper, guarded by the cache's
// own (leaf) mutex, so hosts may call the two operations from any thread.

#include <map>
#include <memory>
#include <mutex>

#include <Eigen/Core>

#include "slam/mapper/aligner.hpp"
#include "slam/mapper/undistorter.hpp"
#include "tavirel/camera.hpp"
#include "tavirel/mapping.hpp"
#include "tracker/frames/frame_set.hpp"

namespace slam {

// Aligners by target camera and undistorters by source camera (ordered by
// pointer value), shared by the frame sets of one mapper.
struct FrameHelperCache {
    using CameraKey = std::shared_ptr<const tavirel::Camera>;

    std::mutex mutex;
    std::map<CameraKey, std::shared_ptr<const Aligner>> aligners;
    std::map<CameraKey, std::shared_ptr<const Undistorter>> undistorters;
};

// The key frame's motion at its time, primary-camera coordinates.
struct FrameSetMotion {
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
};

// The public cameras of a mapper's frames; any may be empty.
struct FrameSetCameras {
    std::shared_ptr<const tavirel::Camera> primary;
    std::shared_ptr<const tavirel::Camera> secondary;
    std::shared_ptr<const tavirel::Camera> depth;
};

class FrameSetWrapper : public tavirel::mapping::FrameSet {
public:
    using Frame = tavirel::mapping::Frame;

    // Frames from the tracker frame set: primary (frame 0's image), RGB (frame
    // 0's colour image, else the same image), depth (the depth frame's image
    // and scale) and secondary (frame 1's image when it is another image than
    // frame 0's), each with its camera and a zero pose. The caller has checked
    // that a depth frame carries an image.
    FrameSetWrapper(const tracker::FrameSet& frameSet, const FrameSetCameras& cameras,
                    bool depthAlignedToPrimary, std::shared_ptr<FrameHelperCache> helpers,
                    const FrameSetMotion& motion);

    // Engine errors "getAlignedDepthFrame called with null target", "...with
    // null depth frame" (no depth frame or one without image), and for a target
    // without image or camera.
    std::shared_ptr<const Frame> getAlignedDepthFrame(
        const std::shared_ptr<const Frame>& target) override;
    // Engine error "getUndistortedFrame called with null distortedFrame" for an
    // empty frame or one without image, and for a frame without camera; the
    // undistorter's internal checks.
    std::shared_ptr<const Frame> getUndistortedFrame(
        const std::shared_ptr<const Frame>& distortedFrame) override;

    // A new wrapper with the same cameras, caches and motion and independent
    // copies of the existing frames (sharing their images and cameras).
    std::shared_ptr<FrameSetWrapper> clone() const;

    // The working record's frames, for the mapper; empty when absent.
    const std::shared_ptr<Frame>& primary() const { return working.primary; }
    const std::shared_ptr<Frame>& secondary() const { return working.secondary; }
    const std::shared_ptr<Frame>& rgb() const { return working.rgb; }
    const std::shared_ptr<Frame>& depth() const { return working.depth; }
    // Drops the images of the four frames (the caller serialises this with
    // clone()).
    void releaseImages();

    const FrameSetMotion& getMotion() const { return motion; }
    bool isDepthAlignedToPrimary() const { return depthAlignedToPrimary; }

private:
    struct Frames {
        std::shared_ptr<Frame> primary;
        std::shared_ptr<Frame> secondary;
        std::shared_ptr<Frame> rgb;
        std::shared_ptr<Frame> depth;
    };

    FrameSetWrapper(bool depthAlignedToPrimary, std::shared_ptr<FrameHelperCache> helpers,
                    const FrameSetMotion& motion);
    void publish();

    Frames working;
    bool depthAlignedToPrimary;
    std::shared_ptr<FrameHelperCache> helpers;
    FrameSetMotion motion;
};

}  // namespace slam

#endif
