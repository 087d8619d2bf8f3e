#ifndef TAVIREL_MAPPING_HPP
#define TAVIREL_MAPPING_HPP

// The mapper's outputs as the host receives them through its mapper callback:
// the key-frame map with camera frames, point clouds and an optional dense
// mesh. Shared, immutable objects once handed over; the SLAM side implements
// the abstract types.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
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

// The camera frames of one key frame. The two operations build per-camera
// undistortion and alignment helpers on first use and keep them for every
// frame set of the same mapper; they may be called from several threads.
class FrameSet {
public:
    // The depth image rendered at `target`'s camera and pose, or `depthFrame`
    // itself when it is already aligned to that camera. Engine errors
    // "getAlignedDepthFrame called with null target" for an empty target and
    // "getAlignedDepthFrame called with null depth frame" when there is no
    // depth image.
    virtual std::shared_ptr<const Frame> getAlignedDepthFrame(
        const std::shared_ptr<const Frame>& target) = 0;
    // `frame` itself when its camera has no distortion, otherwise a new frame
    // over the undistorted pinhole camera. Engine error "getUndistortedFrame
    // called with null distortedFrame" for an empty frame or one without image.
    virtual std::shared_ptr<const Frame> getUndistortedFrame(
        const std::shared_ptr<const Frame>& frame) = 0;
    virtual ~FrameSet();

    // Empty when that camera is absent.
    std::shared_ptr<const Frame> primaryFrame;
    std::shared_ptr<const Frame> secondaryFrame;
    std::shared_ptr<const Frame> rgbFrame;
    std::shared_ptr<const Frame> depthFrame;
};

// The points a key frame contributes to the map, in primary-camera
// coordinates, with optional normals and colours. The single-point getters
// throw std::out_of_range ("invalid vector subscript") for an index beyond the
// stored data; the bulk getters give null where the data is missing.
class PointCloud {
public:
    virtual std::size_t size() const = 0;
    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual bool hasColors() const = 0;
    virtual Vector3f getPosition(std::size_t index) const = 0;
    virtual Vector3f getNormal(std::size_t index) const = 0;
    // Red, green, blue; a grey colour repeated three times.
    virtual std::array<std::uint8_t, 3> getRGB24(std::size_t index) const = 0;
    // size() × 3 values per array.
    virtual const float* getPositionData() const = 0;
    virtual const float* getNormalData() const = 0;
    // Packed on the first call and kept.
    virtual const std::uint8_t* getRGB24Data() = 0;
    virtual ~PointCloud();
};

// A dense surface reconstructed from the key frames: vertices, optional
// normals and triangles indexing them. Bulk getters give null where the data
// is missing.
class Mesh {
public:
    // One face: its corners' positions and normals.
    struct Triangle {
        std::array<Vector3f, 3> positions;
        std::array<Vector3f, 3> normals;
    };

    virtual bool empty() const = 0;
    virtual bool hasNormals() const = 0;
    virtual std::size_t vertexCount() const = 0;
    virtual std::size_t normalCount() const = 0;  // 0 without normals
    virtual std::size_t faceCount() const = 0;
    // Face `face`; with per-face normal indices its three normals are the unit
    // normal of the face's plane, without them zero. An index beyond the faces
    // throws std::out_of_range ("invalid vector subscript").
    virtual Triangle getTriangle(std::size_t face) const = 0;
    // vertexCount() × 3 positions, normalCount() × 3 normals, faceCount() × 3
    // vertex and normal indices.
    virtual const float* getPositionData() const = 0;
    virtual const float* getNormalData() const = 0;
    virtual const std::uint32_t* getFaceVertices() const = 0;
    virtual const std::uint32_t* getFaceNormals() const = 0;
    // Writes a Wavefront OBJ file (with its material and texture files when
    // the mesh is textured); nothing for an empty mesh.
    virtual void writeObj(const std::string& path) const = 0;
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
