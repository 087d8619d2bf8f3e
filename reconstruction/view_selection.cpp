/*
 * Turns a surface into texture records in two passes over its triangles. The first collects the
 * key frames found in tree cells near a triangle's centroid, scores those whose image holds all
 * three corners and hands these views to the mapper. The second reads back the mapper's ranking
 * and writes the records. The mapper weighs a view against those of neighbouring faces, so the
 * first pass must be complete before weighting starts. The steps share member containers as
 * scratch: the cells' key-frame sets are built once per selection, while the candidates are
 * emptied for each triangle.
 */
#include "reconstruction/view_selection.hpp"

#include <algorithm>

#include <Eigen/Geometry>

namespace reconstruction {

namespace {

// Scores are normalised by at least this, so that all-zero scores stay 0.
constexpr float kSmallestScoreSum = 1e-10f;

Eigen::Vector3f vertexOf(const isoOctree::IsoSurface& surface, std::uint64_t index) {
    const auto& v = surface.vertices[static_cast<std::uint32_t>(index)];
    return {v[0], v[1], v[2]};
}

}  // namespace

FaceViewSelector::FaceViewSelector(const odometry::ParametersSlam& parameters)
    : parameters_(parameters) {}

// Walks each cell's half-open range of points and keeps the distinct key-frame ids. Id 0 is left
// out; colour-only records carry that value in place of a key frame. A cell whose points all have
// id 0 still gets an entry, with an empty set.
void FaceViewSelector::collectCellKeyFrames(const CellTree& tree) {
    cellKeyFrames_.clear();
    cellKeyFrames_.reserve(tree.cells().size());
    for (const auto& entry : tree.cells()) {
        absl::flat_hash_set<std::uint32_t>& ids = cellKeyFrames_[entry.first];
        for (std::uint32_t i = entry.second.begin; i < entry.second.end; ++i) {
            const std::int32_t id = tree.points()[i].keyFrameId;
            if (id != 0)
                ids.insert(static_cast<std::uint32_t>(id));
        }
    }
}

// Returns true only if the camera sees the front of the face and all three corners land inside the
// image. A false return can leave `view` half written, so callers may use it on true only.
bool FaceViewSelector::viewOf(const KeyFrameViews& keyFrames, std::uint32_t keyFrame,
                              const std::array<Eigen::Vector3f, 3>& p, const Eigen::Vector3f& f,
                              const Eigen::Vector3f& centroid, TextureView& view) const {
    const std::int32_t id = static_cast<std::int32_t>(keyFrame);
    const auto pose = keyFrames.worldToCamera.find(id);
    const auto camera = keyFrames.cameras.find(id);
    // Points may name a key frame whose pose or camera the update no longer
    // has; such a key frame cannot texture anything.
    if (pose == keyFrames.worldToCamera.end() || camera == keyFrames.cameras.end() ||
        camera->second == nullptr)
        return false;
    const Eigen::Matrix4f& t = pose->second;
    const Eigen::Vector4f h = t * centroid.homogeneous();
    const Eigen::Vector3f c = h.head<3>() / h[3];
    // Has to precede the score: behind the camera d.z() is negative, and a back face there would
    // multiply two negative factors into a positive w.
    if (c.z() < 0.0f)
        return false;
    const float distance = c.norm();
    const Eigen::Vector3f d = c / distance;
    const Eigen::Vector3f n = t.topLeftCorner<3, 3>() * f;
    // The product of two cosines: between the reversed normal and the viewing direction, and
    // between that direction and the optical axis. A face seen squarely on the axis from distance
    // 1 gets w = 1 and score 1 / (1 + 1) = 0.5; tilted by 60 degrees it gets 0.25.
    const float w = -n.dot(d) * d.z();
    // Also refuses the undefined direction of a centroid at the camera centre.
    if (!(w > 0.0f))
        return false;
    view = TextureView();
    view.keyFrameId = id;
    view.colourOnly = false;
    view.score = w / (distance + 1.0f);
    const float width = static_cast<float>(keyFrames.width);
    const float height = static_cast<float>(keyFrames.height);
    for (int k = 0; k < 3; ++k) {
        const Eigen::Vector4d x = t.cast<double>() * p[k].cast<double>().homogeneous();
        const tavirel::Vector3d ray{x[0] / x[3], x[1] / x[3], x[2] / x[3]};
        tavirel::PixelCoordinates pixel;
        if (!camera->second->rayToPixel(ray, pixel))
            return false;
        if (!(pixel.x >= 0.0f && pixel.x < width && pixel.y >= 0.0f && pixel.y < height))
            return false;
        // Pixel row 0 maps to v = 1, so v runs against the rows: in a 640 x 480 image, pixel (160,
        // 120) becomes uv (0.25, 0.75).
        view.uv[k] = {pixel.x / width, 1.0f - pixel.y / height};
    }
    return true;
}

// Needs candidates_ empty on entry, because a non-empty list is the sign that a level has
// delivered and ends the search.
void FaceViewSelector::candidateViews(const CellTree& tree, const KeyFrameViews& keyFrames,
                                      const std::array<Eigen::Vector3f, 3>& p,
                                      const Eigen::Vector3f& f) {
    const Eigen::Vector3f centroid = (p[0] + p[1] + p[2]) / 3.0f;
    const float coarseLimit = parameters_.denseCoarseLimitFactor * parameters_.denseMinHalfCellSide;
    std::array<CellKey, 8> around;
    TextureView view;
    for (int level = tree.maxLevel(); level >= 0; --level) {
        const std::uint64_t corner = tree.nearestCorner(centroid, level);
        if (!tree.hasCornerAtLevel(corner, level))
            continue;
        // A key frame can fill several of the cells around the corner; merging them in a set gets
        // it tried, and added, at most once per level.
        keyFrameScratch_.clear();
        const int count = cellsAroundCorner(corner, level, around);
        for (int i = 0; i < count; ++i) {
            const auto it = cellKeyFrames_.find(around[i]);
            if (it != cellKeyFrames_.end())
                keyFrameScratch_.insert(it->second.begin(), it->second.end());
        }
        // Cells this coarse would texture from far-off points: colour-only
        // faces are the better answer there.
        if (parameters_.denseColorOnlyFaces && tree.cellSide(level) > coarseLimit)
            return;
        for (const std::uint32_t keyFrame : keyFrameScratch_) {
            if (viewOf(keyFrames, keyFrame, p, f, centroid, view))
                candidates_.push_back(view);
        }
        if (!candidates_.empty())
            return;
    }
}

void FaceViewSelector::appendRecords(std::uint64_t triangle, const isoOctree::IsoSurface& surface,
                                     const std::vector<VertexAttributes>& attributes,
                                     std::vector<FaceTexture>& records) {
    if (ranked_.empty()) {
        if (!parameters_.denseColorOnlyFaces)
            return;
        FaceTexture record;
        record.triangle = triangle;
        record.view.keyFrameId = 0;
        record.view.colourOnly = true;
        record.view.score = 1.0f;
        const auto& t = surface.triangles[triangle];
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t v = static_cast<std::uint32_t>(t[k]);
            if (v < attributes.size())
                record.view.colours[k] = attributes[v].colour;
        }
        records.push_back(record);
        return;
    }
    if (!parameters_.denseViewBlending || ranked_.front().colourOnly) {
        FaceTexture record{triangle, ranked_.front()};
        record.view.score = 1.0f;
        records.push_back(record);
        return;
    }
    float sum = 0.0f;
    for (const TextureView& v : ranked_)
        sum += v.score;
    // Makes the blend weights of a triangle add up to 1: scores 0.3 and 0.1 become 0.75 and 0.25.
    const float divisor = std::max(sum, kSmallestScoreSum);
    for (const TextureView& v : ranked_) {
        FaceTexture record{triangle, v};
        record.view.score = v.score / divisor;
        records.push_back(record);
    }
}

void FaceViewSelector::selectFaceViews(const CellTree& tree, const KeyFrameViews& keyFrames,
                                       const isoOctree::IsoSurface& surface,
                                       const std::vector<VertexAttributes>& attributes,
                                       UVMapper& mapper, std::vector<FaceTexture>& records) {
    mapper.clear();
    collectCellKeyFrames(tree);
    for (std::size_t t = 0; t < surface.triangles.size(); ++t) {
        const auto& triangle = surface.triangles[t];
        const std::array<Eigen::Vector3f, 3> p = {vertexOf(surface, triangle[0]),
                                                  vertexOf(surface, triangle[1]),
                                                  vertexOf(surface, triangle[2])};
        Eigen::Vector3f f = (p[1] - p[0]).cross(p[2] - p[0]);
        const float length = f.norm();
        // A triangle without area keeps f at zero, which makes w zero in viewOf, so no key frame
        // is accepted for it.
        if (length != 0.0f)
            f /= length;
        candidates_.clear();
        const std::uint32_t first = static_cast<std::uint32_t>(triangle[0]);
        // Only the first corner's normal is compared. A zero normal gives a dot product of 0 and
        // does not count as facing away. A triangle that does face away adds no views, so it ends
        // up colour-only or without a record.
        const bool facesAway = first < attributes.size() && attributes[first].normal.dot(f) < 0.0f;
        if (!facesAway)
            candidateViews(tree, keyFrames, p, f);
        for (const TextureView& view : candidates_)
            mapper.addView(static_cast<std::uint32_t>(t), view);
    }
    mapper.weightViews(surface);
    records.clear();
    for (std::size_t t = 0; t < surface.triangles.size(); ++t) {
        mapper.getViews(static_cast<std::uint32_t>(t), ranked_);
        appendRecords(t, surface, attributes, records);
    }
}

}  // namespace reconstruction
