#ifndef TAVIREL_RECONSTRUCTION_VIEW_SELECTION_HPP
#define TAVIREL_RECONSTRUCTION_VIEW_SELECTION_HPP

// Decides which key-frame colour images can texture each triangle of the
// extracted surface. The candidates of a triangle are the key frames whose
// points fill the cells around its centroid, searched from the finest level
// up so that the finest level with a usable view decides; each candidate is
// scored by how squarely and how near the optical axis its camera sees the
// face. The UV mapper then re-weights and ranks the views, and the result
// becomes one face texture record per kept view, ordered by triangle.
//
// Owned by the mesh update and used by its worker thread only.

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "reconstruction/cell_tree.hpp"
#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/texture_view.hpp"
#include "reconstruction/uv_mapper.hpp"
#include "tavirel/camera.hpp"

namespace reconstruction {

// Per surface vertex, from the local surface estimate and the points'
// colours.
struct VertexAttributes {
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();  // unit or zero
    float quality = 0.0f;                              // 0 ... 1
    std::array<std::uint8_t, 3> colour{};              // red, green, blue
};

// One kept view of a triangle of the iso-surface.
struct FaceTexture {
    std::uint64_t triangle = 0;
    TextureView view;
};

// What the mesh update knows of its key frames' colour images.
struct KeyFrameViews {
    // The colour camera of each key frame with an image.
    const std::map<std::int32_t, std::shared_ptr<const tavirel::Camera>>& cameras;
    // World to the key frame's camera frame.
    const std::map<std::int32_t, Eigen::Matrix4f>& worldToCamera;
    // Size of the colour images, in pixels.
    int width;
    int height;
};

class FaceViewSelector {
public:
    // The parameters must outlive the selector.
    explicit FaceViewSelector(const odometry::ParametersSlam& parameters);

    // Fills `records` for every triangle of `surface`, through `mapper`
    // (cleared, fed, weighted and read here). `attributes` has one entry per
    // surface vertex.
    void selectFaceViews(const CellTree& tree, const KeyFrameViews& keyFrames,
                         const isoOctree::IsoSurface& surface,
                         const std::vector<VertexAttributes>& attributes, UVMapper& mapper,
                         std::vector<FaceTexture>& records);

    // The key frames whose coloured points lie in each cell, as of the last
    // selection.
    const absl::flat_hash_map<CellKey, absl::flat_hash_set<std::uint32_t>>& cellKeyFrames() const {
        return cellKeyFrames_;
    }

private:
    void collectCellKeyFrames(const CellTree& tree);
    void candidateViews(const CellTree& tree, const KeyFrameViews& keyFrames,
                        const std::array<Eigen::Vector3f, 3>& p, const Eigen::Vector3f& f);
    bool viewOf(const KeyFrameViews& keyFrames, std::uint32_t keyFrame,
                const std::array<Eigen::Vector3f, 3>& p, const Eigen::Vector3f& f,
                const Eigen::Vector3f& centroid, TextureView& view) const;
    void appendRecords(std::uint64_t triangle, const isoOctree::IsoSurface& surface,
                       const std::vector<VertexAttributes>& attributes,
                       std::vector<FaceTexture>& records);

    const odometry::ParametersSlam& parameters_;
    absl::flat_hash_map<CellKey, absl::flat_hash_set<std::uint32_t>> cellKeyFrames_;
    std::vector<TextureView> candidates_;
    absl::flat_hash_set<std::uint32_t> keyFrameScratch_;
    std::vector<TextureView> ranked_;
};

}  // namespace reconstruction

#endif
