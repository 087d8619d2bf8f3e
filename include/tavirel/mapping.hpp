#ifndef TAVIREL_MAPPING_HPP
#define TAVIREL_MAPPING_HPP

// The mapper's outputs as the host receives them through its mapper callback:
// the key-frame map with camera frames, point clouds and an optional dense
// mesh. Shared, immutable objects once handed over; the SLAM side implements
// the abstract types.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tavirel/bitmap.hpp"
#include "tavirel/camera.hpp"
#include "tavirel/types.hpp"

namespace tavirel {
namespace mapping {

// One camera image of a key frame with its pose and observations.
struct Frame {
    CameraPose cameraPose;
    std::shared_ptr<Bitmap> image;  // empty when the frame has no image
    double depthScale = -1.0;       // metres per depth unit; −1 for other images
    std::vector<FeaturePoint> sparseFeatures;
    std::vector<VisualMarker> visualMarkers;
};

// The camera frames of one key frame.
class FrameSet {
public:
    virtual ~FrameSet();

    std::shared_ptr<Frame> primaryFrame;
    std::shared_ptr<Frame> secondaryFrame;
    std::shared_ptr<Frame> rgbFrame;
    std::shared_ptr<Frame> depthFrame;
};

// The points a key frame contributes to the map.
class PointCloud {
public:
    virtual ~PointCloud();
};

// A dense surface reconstructed from the key frames.
class Mesh {
public:
    virtual ~Mesh();
};

struct KeyFrame {
    std::int64_t id = 0;
    std::shared_ptr<FrameSet> frameSet;
    std::shared_ptr<PointCloud> pointCloud;  // may be empty
    Vector3d angularVelocity;
};

struct Map {
    // In ascending id order.
    std::map<std::int64_t, std::shared_ptr<KeyFrame>> keyFrames;
    std::map<std::int64_t, Vector3d> mapPoints;
};

// One mapper output: the whole map and what changed since the previous one.
struct MapperOutput {
    std::shared_ptr<Map> map;
    std::vector<std::int64_t> updatedKeyFrames;
    std::vector<std::int64_t> updatedMapPoints;
    std::shared_ptr<Mesh> mesh;  // may be empty
    // The last output of the engine, sent when it shuts down.
    bool finalMap = false;
};

}  // namespace mapping
}  // namespace tavirel

#endif
