#ifndef TAVIREL_TOOLS_DENSE_EVAL_DENSE_KEY_FRAMES_HPP
#define TAVIREL_TOOLS_DENSE_EVAL_DENSE_KEY_FRAMES_HPP

// Rendered views as the key frames the SLAM side hands to dense
// reconstruction: a frame set whose primary frame has the view's pose and a
// pinhole camera, the view's colour image as its colour frame, and the depth
// image's cloud in the camera's frame.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "reconstruction/mesh.hpp"
#include "tavirel/mapping.hpp"
#include "tools/dense_eval/dense_metrics.hpp"
#include "tools/dense_eval/dense_scenes.hpp"

namespace denseEval {

class CloudRecord final : public tavirel::mapping::PointCloud {
public:
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3f> normals;  // empty or one per position
    std::vector<std::uint8_t> rgb;         // empty or three per position

    std::size_t size() const override { return positions.size(); }
    bool empty() const override { return positions.empty(); }
    bool hasNormals() const override { return !normals.empty(); }
    bool hasColors() const override { return !rgb.empty(); }
    tavirel::Vector3f getPosition(std::size_t i) const override;
    tavirel::Vector3f getNormal(std::size_t i) const override;
    std::array<std::uint8_t, 3> getRGB24(std::size_t i) const override;
    const float* getPositionData() const override { return positions.front().data(); }
    const float* getNormalData() const override {
        return normals.empty() ? nullptr : normals.front().data();
    }
    const std::uint8_t* getRGB24Data() override { return rgb.empty() ? nullptr : rgb.data(); }
};

// A frame set with no distortion or alignment to do.
class PlainFrameSet final : public tavirel::mapping::FrameSet {
public:
    std::shared_ptr<const tavirel::mapping::Frame> getAlignedDepthFrame(
        const std::shared_ptr<const tavirel::mapping::Frame>&) override {
        return depthFrame;
    }
    std::shared_ptr<const tavirel::mapping::Frame> getUndistortedFrame(
        const std::shared_ptr<const tavirel::mapping::Frame>& frame) override {
        return frame;
    }
};

struct KeyFrameContent {
    bool image = true;    // a colour frame with the view's image
    bool normals = true;  // the cloud's normals
    bool colours = true;  // the cloud's colours
};

std::shared_ptr<const tavirel::Camera> pinholeCamera(const Intrinsics& intrinsics);

tavirel::mapping::KeyFrame makeKeyFrame(std::int64_t id, const View& view,
                                        const Intrinsics& intrinsics,
                                        const KeyFrameContent& content = {});

// The key frames of every pose of the scene, rendered with `noise` (its seed
// advanced per view).
std::vector<tavirel::mapping::KeyFrame> sceneKeyFrames(const Scene& scene,
                                                       const std::vector<Eigen::Matrix4d>& poses,
                                                       const Intrinsics& intrinsics,
                                                       const Noise& noise,
                                                       const KeyFrameContent& content = {});

TriangleMesh triangleMesh(const reconstruction::Mesh& mesh);

}  // namespace denseEval

#endif
