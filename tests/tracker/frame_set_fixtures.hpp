#ifndef TAVIREL_TESTS_TRACKER_FRAME_SET_FIXTURES_HPP
#define TAVIREL_TESTS_TRACKER_FRAME_SET_FIXTURES_HPP

// Frame sets of synthetic camera rigs for the configuration tests.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tests/tracker/camera_cases.hpp"
#include "tracker/frames/frame_set.hpp"

namespace test_support {

struct FrameSpec {
    int imageWidth = 640;  // 0: no bitmap
    int imageHeight = 480;
    bool hasImage = true;
    bool isDepth = false;
    bool rectified = false;
    int sourceIndex = -1;
    int width = -1;  // explicit frame size
    int height = -1;
    std::vector<tavirel::MonocularFeature> features;
};

inline FrameSpec colour(int w = 640, int h = 480) {
    FrameSpec s;
    s.imageWidth = w;
    s.imageHeight = h;
    return s;
}
inline FrameSpec depth(int w = 640, int h = 480) {
    FrameSpec s = colour(w, h);
    s.isDepth = true;
    return s;
}
inline FrameSpec rectifiedCopy(int source) {
    FrameSpec s;
    s.rectified = true;
    s.sourceIndex = source;
    return s;
}

inline void fill(tracker::FrameSet& set, const std::vector<FrameSpec>& specs) {
    set.reset(1.0, 1, nullptr);
    set.resize(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        tracker::Frame& f = *set.frames[i];
        f.reset();
        const FrameSpec& s = specs[i];
        if (s.imageWidth > 0)
            f.image = util::Bitmap::createZeros(
                s.imageWidth, s.imageHeight, 1,
                s.isDepth ? util::DataType::UINT16 : util::DataType::UINT8);
        f.hasImage = s.hasImage;
        f.isDepth = s.isDepth;
        f.rectified = s.rectified;
        f.sourceIndex = s.sourceIndex;
        f.width = s.width;
        f.height = s.height;
        f.features = s.features;
    }
}

// A stand-in image object: only whether the pointer is set matters to the
// configuration and the frame lists.
inline std::shared_ptr<tracker::Image> someImage() {
    static const auto owner = std::make_shared<int>(0);
    return std::shared_ptr<tracker::Image>(owner, reinterpret_cast<tracker::Image*>(owner.get()));
}

// Camera i of a rig sits 0.1 * i metres to the right of camera 0.
inline std::vector<Eigen::Matrix4d> rigTransforms(std::size_t n) {
    std::vector<Eigen::Matrix4d> transforms;
    for (std::size_t i = 0; i < n; ++i) {
        Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
        t(0, 3) = -0.1 * static_cast<double>(i);
        transforms.push_back(t);
    }
    return transforms;
}

// Pinhole cameras matching each frame's bitmap size.
inline void giveCameras(tracker::FrameSet& set) {
    for (auto& f : set.frames) {
        const int w = f->image->getWidth(), h = f->image->getHeight();
        f->camera = tracker::buildCamera(cameraDefinition(0, 500, 500, w / 2.0, h / 2.0, {}), w, h);
    }
}

}  // namespace test_support

#endif
