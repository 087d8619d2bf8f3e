/*
 * Turns rendered views of a scene into key frames, and copies a reconstructed mesh into the type
 * the metrics use. sceneKeyFrames renders one view per pose and hands it to makeKeyFrame, which
 * takes pose, camera and image for the frame set and the cloud from viewCloud. KeyFrameContent
 * decides which optional parts are filled; a part left out stays null or an empty vector.
 */
#include "tools/dense_eval/dense_key_frames.hpp"

#include <cstring>

#include "util/error.hpp"

namespace denseEval {

tavirel::Vector3f CloudRecord::getPosition(std::size_t i) const {
    const Eigen::Vector3f& p = util::at(positions, i);
    return {p.x(), p.y(), p.z()};
}

tavirel::Vector3f CloudRecord::getNormal(std::size_t i) const {
    const Eigen::Vector3f& n = util::at(normals, i);
    return {n.x(), n.y(), n.z()};
}

std::array<std::uint8_t, 3> CloudRecord::getRGB24(std::size_t i) const {
    // Testing the last of the three bytes covers the other two: with 6 bytes, i = 1 reaches index
    // 5 and passes, while i = 2 reaches index 8 and throws.
    if (3 * i + 2 >= rgb.size())
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    return {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
}

std::shared_ptr<const tavirel::Camera> pinholeCamera(const Intrinsics& k) {
    const tavirel::Matrix3x3 matrix = {{{k.fx, 0.0, k.cx}, {0.0, k.fy, k.cy}, {0.0, 0.0, 1.0}}};
    return tavirel::Camera::buildPinhole(matrix, k.width, k.height);
}

tavirel::mapping::KeyFrame makeKeyFrame(std::int64_t id, const View& view, const Intrinsics& k,
                                        const KeyFrameContent& content) {
    auto frame = std::make_shared<tavirel::mapping::Frame>();
    tavirel::Matrix4x4 m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[r][c] = view.cameraToWorld(r, c);
    frame->cameraPose.pose = tavirel::Pose::fromMatrix(0.0, m);
    frame->cameraPose.camera = pinholeCamera(k);
    auto frameSet = std::make_shared<PlainFrameSet>();
    frameSet->primaryFrame = frame;
    if (content.image) {
        // Copied only after pose and camera are set, so the colour frame carries both. The image
        // goes on the copy alone.
        auto colour = std::make_shared<tavirel::mapping::Frame>(*frame);
        std::shared_ptr<tavirel::Bitmap> image =
            tavirel::Bitmap::create(k.width, k.height, tavirel::ColorFormat::RGB);
        // The byte count comes from the view, so the view must have the width and height in k that
        // sized the bitmap.
        std::memcpy(image->getMutableData(), view.rgb.data(), view.rgb.size());
        colour->image = image;
        frameSet->rgbFrame = colour;
    }
    const Cloud cloud = viewCloud(view, k);
    auto record = std::make_shared<CloudRecord>();
    record->positions = cloud.positions;
    if (content.normals)
        record->normals = cloud.normals;
    if (content.colours)
        record->rgb = cloud.rgb;
    tavirel::mapping::KeyFrame keyFrame;
    keyFrame.id = id;
    keyFrame.frameSet = frameSet;
    keyFrame.pointCloud = record;
    return keyFrame;
}

std::vector<tavirel::mapping::KeyFrame> sceneKeyFrames(const Scene& scene,
                                                       const std::vector<Eigen::Matrix4d>& poses,
                                                       const Intrinsics& k, const Noise& noise,
                                                       const KeyFrameContent& content) {
    std::vector<tavirel::mapping::KeyFrame> keyFrames;
    for (std::size_t i = 0; i < poses.size(); ++i) {
        Noise n = noise;
        // A seed per view keeps the views from sharing one noise seed, yet a rerun repeats them:
        // with base seed 7, pose index 2 gets seed 9 and id 3.
        n.seed = noise.seed + static_cast<std::uint32_t>(i);
        keyFrames.push_back(makeKeyFrame(static_cast<std::int64_t>(i + 1),
                                         renderView(scene, poses[i], k, n), k, content));
    }
    return keyFrames;
}

TriangleMesh triangleMesh(const reconstruction::Mesh& mesh) {
    TriangleMesh out;
    out.positions = mesh.positions;
    out.faces.assign(mesh.faces.begin(), mesh.faces.end());
    return out;
}

}  // namespace denseEval
