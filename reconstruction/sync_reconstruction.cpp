/*
 * Rebuilds a whole mesh from a set of key frames in one call, stage after stage on the calling
 * thread. The key frames' points are gathered in world space, indexed in the cell tree and turned
 * into distance samples, from which a surface is extracted, smoothed and coloured. With texturing,
 * views are then chosen for the faces, and the assembly reads those records in step with the
 * triangles. Geometry starts afresh each time, whereas cameras, poses and images persist between
 * calls and are trimmed at the end. Nothing here locks, so calls on one object must not overlap.
 */
#include "reconstruction/sync_reconstruction.hpp"

#include <absl/container/flat_hash_set.h>

#include <time.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include <Eigen/Geometry>

#include "reconstruction/cell_tree.hpp"
#include "reconstruction/sample_integration.hpp"
#include "reconstruction/surface_finishing.hpp"
#include "reconstruction/texture_renderer.hpp"
#include "reconstruction/uv_mapper.hpp"
#include "reconstruction/view_selection.hpp"
#include "util/timer_stats.hpp"
#include "util/warning.hpp"

namespace reconstruction {

SyncReconstruction::~SyncReconstruction() = default;

namespace {

// CPU time of the calling thread: the stages' own cost, whatever else the
// machine runs.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr float kCubeMarginInHalfSides = 4.0f;

// Also moves `start` to now, so that successive calls split the time into adjoining stages with no
// gap between them.
double secondsSince(double& start) {
    const double now = threadSeconds();
    const double s = now - start;
    start = now;
    return s;
}

// Copies element by element because Eigen stores matrices by column by default, while the source
// is indexed row first.
Eigen::Matrix4f toMatrix(const tavirel::Matrix4x4& m) {
    Eigen::Matrix4f out;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c)
            out(r, c) = static_cast<float>(m[r][c]);
    }
    return out;
}

Eigen::Vector3f toVector(const tavirel::Vector3f& v) {
    return {v.x, v.y, v.z};
}

// Holds the parameters by reference, so they must outlive the object. Most containers are members
// only to reuse their storage; the camera, pose and warning tables carry real state from one
// update to the next.
class SyncReconstructionImpl final : public SyncReconstruction {
public:
    // The fixed seed makes a run repeatable. The generator is not reseeded between updates, so
    // with random spacing a second update over the same key frames draws different samples.
    explicit SyncReconstructionImpl(const odometry::ParametersSlam& parameters)
        : parameters_(parameters), random_(0), tree_(parameters), selector_(parameters) {
        // Two to four finest cells: room for the negative band behind a
        // surface that lies on the points' box, a wall seen from inside the
        // room or the extremes of a sphere.
        tree_.setCubeMargin(kCubeMarginInHalfSides * parameters_.denseMinHalfCellSide);
        // Both are created together or not at all, so a non-null renderer_ implies a uvMapper_.
        if (parameters_.denseTexturing) {
            renderer_ = createTextureRenderer(parameters_);
            uvMapper_ = createUVMapper();
        }
    }

    void update(const std::vector<tavirel::mapping::KeyFrame>& keyFrames, Mesh& mesh) override;
    const StageTimes& lastStageTimes() const override { return times_; }

private:
    void collectPoints(const tavirel::mapping::KeyFrame& keyFrame);
    void assembleFaces(Mesh& mesh);
    void updateKeyFrameTables(const std::vector<tavirel::mapping::KeyFrame>& keyFrames);

    const odometry::ParametersSlam& parameters_;
    std::mt19937 random_;
    CellTree tree_;
    // Moved into the tree during an update and taken back at the start of the next one, so the
    // large buffer is handed around rather than allocated anew.
    std::vector<SurfacePoint> points_;
    std::unique_ptr<TextureRenderer> renderer_;
    std::unique_ptr<UVMapper> uvMapper_;
    // Size of the colour image seen last, applied to every key frame when testing whether a pixel
    // lies inside.
    std::int32_t colourWidth_ = -1;
    std::int32_t colourHeight_ = -1;
    // An entry is added together with the renderer's image of that key frame and erased together
    // with it; the two must stay in step.
    std::map<std::int32_t, std::shared_ptr<const tavirel::Camera>> cameras_;
    // Filled only for key frames that have both a primary frame and a point cloud, and rewritten
    // whenever such a key frame is collected.
    std::map<std::int32_t, Eigen::Matrix4f> worldToCamera_;
    isoOctree::IsoSurface surface_;
    std::vector<VertexAttributes> attributes_;
    VertexAdjacency adjacency_;
    std::vector<Eigen::Vector3f> smoothingScratch_;
    FaceViewSelector selector_;
    // Zero or more records per triangle, in ascending triangle order. The first record of a
    // triangle is the view it is textured from.
    std::vector<FaceTexture> faceTextures_;
    std::vector<TextureView> candidates_;
    std::vector<std::int32_t> dropped_;
    absl::flat_hash_set<std::uint32_t> droppedSet_;
    std::set<std::int32_t> currentKeyFrames_;
    // Key frames that came without a point cloud, warned about once each.
    std::set<std::int64_t> warnedWithoutCloud_;
    StageTimes times_;
};

void SyncReconstructionImpl::update(const std::vector<tavirel::mapping::KeyFrame>& keyFrames,
                                    Mesh& mesh) {
    if (const auto stats = util::globalTimerStats(util::TimerArea::Reconstruction))
        stats->nextFrame();
    times_ = StageTimes();
    const double begin = threadSeconds();
    double start = begin;
    // Done before the early returns, so that an update without key frames or without colour data
    // leaves an empty mesh rather than the previous one.
    mesh.clear();
    if (keyFrames.empty())
        return;

    points_ = tree_.takePoints();
    points_.clear();
    std::size_t total = 0;
    for (const tavirel::mapping::KeyFrame& keyFrame : keyFrames)
        total += keyFrame.pointCloud != nullptr ? keyFrame.pointCloud->size() : 0;
    points_.reserve(total);
    for (const tavirel::mapping::KeyFrame& keyFrame : keyFrames)
        collectPoints(keyFrame);
    times_.surfacePoints = points_.size();
    times_.points = secondsSince(start);
    // Checked after collecting, because collectPoints is what registers the cameras. A camera kept
    // from an earlier update is enough to go on.
    if (renderer_ != nullptr && cameras_.empty()) {
        util::warn("no color data for texturization\n");
        return;
    }

    // The order is fixed: cells are built over the indexed points, samples are integrated into
    // those cells, and the surface is extracted from the sampled field.
    tree_.buildPointIndex(std::move(points_));
    tree_.rebuildCells();
    times_.cellCount = tree_.cells().size();
    times_.finestSide = tree_.cellSide(tree_.maxLevel());
    times_.cells = secondsSince(start);
    integrateSurfaceSamples(tree_, parameters_, random_);
    times_.integration = secondsSince(start);

    surface_.triangles.clear();
    surface_.vertices.clear();
    tree_.extract(surface_);
    times_.extraction = secondsSince(start);
    // Runs before the attributes are computed, so that normals and colours are taken at the final
    // vertex positions.
    smoothVertices(tree_, surface_, adjacency_, smoothingScratch_);
    times_.smoothing = secondsSince(start);

    mesh.clear();
    attributes_.clear();
    attributes_.reserve(surface_.vertices.size());
    mesh.positions.reserve(surface_.vertices.size());
    // Positions, colours and attributes_ all get one entry per surface vertex in the same order,
    // which lets assembleFaces use a triangle's indices for all three.
    for (const auto& v : surface_.vertices) {
        const Eigen::Vector3f p(v[0], v[1], v[2]);
        mesh.positions.push_back(p);
        attributes_.push_back(computeVertexAttributes(tree_, parameters_, p));
        mesh.colors.pushRgb(attributes_.back().colour.data());
    }
    times_.attributes = secondsSince(start);

    if (renderer_ != nullptr) {
        const KeyFrameViews views{cameras_, worldToCamera_, colourWidth_, colourHeight_};
        selector_.selectFaceViews(tree_, views, surface_, attributes_, *uvMapper_, faceTextures_);
        // An upper bound: assembleFaces adds at most one colour face per colour-only record, and
        // none for a face it drops.
        std::int32_t colourFaces = 0;
        for (const FaceTexture& record : faceTextures_)
            colourFaces += record.view.colourOnly ? 1 : 0;
        renderer_->reserveColourFaces(colourFaces);
        renderer_->resetTexture();
    }
    times_.views = secondsSince(start);
    assembleFaces(mesh);
    // Copying a cv::Mat shares its pixels. The clone keeps a finished mesh from changing when the
    // renderer draws into its texture during the next update.
    if (renderer_ != nullptr)
        mesh.texture = renderer_->texture().clone();
    // Comes last because view selection and rendering still need the cameras and images that this
    // may remove.
    updateKeyFrameTables(keyFrames);
    times_.assembly = secondsSince(start);
    times_.total = threadSeconds() - begin;
}

// Registers the key frame's colour image and camera, then appends its usable points in world
// space. The image part comes first so that it also happens for a key frame without a cloud.
void SyncReconstructionImpl::collectPoints(const tavirel::mapping::KeyFrame& keyFrame) {
    const std::int32_t id = static_cast<std::int32_t>(keyFrame.id);
    const tavirel::mapping::FrameSet* frameSet = keyFrame.frameSet.get();
    const tavirel::mapping::Frame* primary =
        frameSet != nullptr ? frameSet->primaryFrame.get() : nullptr;
    const tavirel::mapping::Frame* rgb = frameSet != nullptr ? frameSet->rgbFrame.get() : nullptr;
    if (renderer_ != nullptr && rgb != nullptr && rgb->image != nullptr) {
        colourWidth_ = rgb->image->getWidth();
        colourHeight_ = rgb->image->getHeight();
        // The image is handed over once per key frame. One whose entry updateKeyFrameTables erased
        // is added again if it still arrives with an image.
        if (cameras_.find(id) == cameras_.end()) {
            renderer_->addImage(id, *rgb->image);
            cameras_[id] = rgb->cameraPose.camera;
        }
    }
    // Looked up in the table rather than taken from this frame set, so a key frame that now comes
    // without its image still finds the camera stored earlier.
    const auto cameraEntry = cameras_.find(id);
    const tavirel::Camera* camera =
        cameraEntry != cameras_.end() ? cameraEntry->second.get() : nullptr;
    if (primary == nullptr || keyFrame.pointCloud == nullptr) {
        // A key frame may still be waiting for its cloud (or never get one);
        // its image above can texture what the other key frames saw.
        if (warnedWithoutCloud_.insert(keyFrame.id).second) {
            util::warn("dense reconstruction: key frame %lld has no %s; skipped\n",
                       static_cast<long long>(keyFrame.id),
                       primary == nullptr ? "primary frame" : "point cloud");
        }
        return;
    }
    const tavirel::Vector3d centre = primary->cameraPose.getPosition();
    const Eigen::Vector3f c(static_cast<float>(centre.x), static_cast<float>(centre.y),
                            static_cast<float>(centre.z));
    const Eigen::Matrix4f m = toMatrix(primary->cameraPose.getCameraToWorldMatrix());
    worldToCamera_[id] = m.inverse();
    const Eigen::Matrix3f r = m.topLeftCorner<3, 3>();

    const tavirel::mapping::PointCloud& cloud = *keyFrame.pointCloud;
    const std::size_t size = cloud.size();
    const bool normals = cloud.hasNormals();
    const bool colours = cloud.hasColors();
    const float minDistance = parameters_.denseMinPointDistance;
    const float maxDistance = parameters_.denseMaxPointDistance;
    for (std::size_t i = 0; i < size; ++i) {
        const Eigen::Vector3f local = toVector(cloud.getPosition(i));
        const Eigen::Vector4f h = m * local.homogeneous();
        const Eigen::Vector3f q = h.head<3>() / h[3];
        const Eigen::Vector3f d = q - c;
        const float distance = d.norm();
        // Also refuses non-finite positions, which no comparison passes.
        if (!(distance >= minDistance && distance <= maxDistance))
            continue;
        SurfacePoint p;
        p.position = q;
        p.viewDirection = d / distance;
        // integrateSurfaceSamples steps along this normal to place its negative samples, so it has
        // to point into the surface. Hence the cloud's normal is reversed, and the viewing
        // direction stands in when there is none. With an identity pose, a cloud normal of (0, 0,
        // -1) becomes (0, 0, 1).
        p.normal = normals ? Eigen::Vector3f(-(r * toVector(cloud.getNormal(i)))) : p.viewDirection;
        p.distance = distance;
        // The point in camera coordinates serves as the ray. The upper bounds are exclusive: with
        // a width of 640, x = 639.9 passes and x = 640 does not.
        const auto inColourImage = [&] {
            tavirel::PixelCoordinates pixel;
            const tavirel::Vector3d ray{local.x(), local.y(), local.z()};
            return camera != nullptr && camera->rayToPixel(ray, pixel) && pixel.x >= 0.0f &&
                   pixel.x < static_cast<float>(colourWidth_) && pixel.y >= 0.0f &&
                   pixel.y < static_cast<float>(colourHeight_);
        };
        if (colours) {
            const std::array<std::uint8_t, 3> rgb24 = cloud.getRGB24(i);
            p.colour = Eigen::Vector3f(rgb24[0], rgb24[1], rgb24[2]) / 255.0f;
            // Black counts as having no colour: computeVertexAttributes passes over such points.
            // Unless they are to be skipped, they still shape the surface.
            const bool black = rgb24[0] == 0 && rgb24[1] == 0 && rgb24[2] == 0;
            if (black && parameters_.denseSkipBlackPoints)
                continue;
            if (parameters_.denseTexturing) {
                if (inColourImage()) {
                    p.keyFrameId = id;
                } else {
                    // The colour image does not see this point, so it keeps its geometry but loses
                    // its colour and gets no key frame id.
                    p.colour.setZero();
                    if (parameters_.denseSkipBlackPoints)
                        continue;
                }
            }
        } else if (parameters_.denseTexturing && inColourImage()) {
            // A depth frame's cloud comes without colours, yet its key frame's
            // colour image sees the point: without the key frame no face
            // near it would find a view, and texturing would drop them all.
            p.keyFrameId = id;
        }
        points_.push_back(p);
    }
}

// Turns the surface's triangles into mesh faces, dropping those of low quality, those facing the
// wrong way and, with texturing, those without a view. Vertices of dropped faces stay in the mesh,
// so indices need no remapping.
void SyncReconstructionImpl::assembleFaces(Mesh& mesh) {
    const bool texturing = parameters_.denseTexturing;
    const float threshold = parameters_.denseFaceQualityThreshold;
    std::size_t cursor = 0;
    for (std::size_t t = 0; t < surface_.triangles.size(); ++t) {
        const auto& triangle = surface_.triangles[t];
        const Mesh::Face face = {static_cast<std::uint32_t>(triangle[0]),
                                 static_cast<std::uint32_t>(triangle[1]),
                                 static_cast<std::uint32_t>(triangle[2])};
        // Index of the normal pushed at the end of this round. Each kept face has one flat normal,
        // shared by its three corners.
        const std::uint32_t n = static_cast<std::uint32_t>(mesh.normals.size());
        const Eigen::Vector3f& p0 = mesh.positions[face[0]];
        Eigen::Vector3f f = (mesh.positions[face[1]] - p0).cross(mesh.positions[face[2]] - p0);
        const float length = f.norm();
        // A triangle without area keeps a zero normal, which leaves facing at 0 and so drops the
        // face.
        if (length != 0.0f)
            f /= length;
        float facing = 0.0f;
        float vertexQuality = 0.0f;
        for (int k = 0; k < 3; ++k) {
            const VertexAttributes& a = attributes_[face[k]];
            // The best agreement among the three vertices counts. It is full up to 60 degrees,
            // where the dot product of unit normals is 0.5; a dot product of 0.3 gives 0.6, and an
            // opposed normal gives nothing.
            facing = std::max(facing, std::min(1.0f, 2.0f * f.dot(a.normal)));
            vertexQuality += a.quality / 3.0f;
        }
        // With a facing of 0.6 and vertex qualities of 1, 1 and 0.625, the mean is 0.875 and the
        // face's quality 0.525.
        const float quality = facing * vertexQuality;
        // A face none of whose vertices agrees with the local surface
        // estimate lies on the far side of the field's negative band, where
        // the values of cells no sample reached turn positive again: a
        // second, inward-facing copy of the surface behind it.
        bool keep = quality > threshold && facing > 0.0f;
        FaceUv primary;
        if (texturing) {
            candidates_.clear();
            if (cursor == faceTextures_.size() || faceTextures_[cursor].triangle != t)
                keep = false;
            else if (keep) {
                // From here on keep no longer changes, so the coordinates and the flag pushed
                // below are matched by exactly one face at the end of the round.
                const TextureView& view = faceTextures_[cursor].view;
                const std::uint32_t firstUv =
                    static_cast<std::uint32_t>(mesh.textureCoordinates.size());
                if (view.colourOnly) {
                    std::array<Eigen::Vector2f, 3> uv;
                    renderer_->addColourFace(uv, view);
                    for (const Eigen::Vector2f& u : uv)
                        mesh.textureCoordinates.push_back(u);
                    // Zero means that no source image is used, which also keeps renderFace from
                    // being called for this face.
                    primary.keyFrameId = 0;
                } else {
                    for (int k = 0; k < 3; ++k)
                        mesh.textureCoordinates.push_back(
                            renderer_->atlasUv(view.keyFrameId, view.uv[k]));
                    primary.keyFrameId = view.keyFrameId;
                    primary.uv = view.uv;
                }
                mesh.textureCoordinateIndices.push_back({firstUv, firstUv + 1, firstUv + 2});
                mesh.textured.push_back(true);
            }
            // Consumes all of this triangle's records even when the face is dropped. Otherwise the
            // cursor would stay behind and every later triangle would seem to have no view. The
            // candidates include the primary view itself.
            while (cursor < faceTextures_.size() && faceTextures_[cursor].triangle == t) {
                if (keep)
                    candidates_.push_back(faceTextures_[cursor].view);
                ++cursor;
            }
        }
        if (!keep)
            continue;
        if (renderer_ != nullptr && parameters_.denseViewBlending && primary.keyFrameId != 0)
            renderer_->renderFace(primary, candidates_);
        mesh.normals.push_back(f);
        mesh.faces.push_back(face);
        mesh.normalIndices.push_back({n, n, n});
        mesh.colorIndices.push_back(face);
        mesh.qualities.push_back(quality);
    }
}

// Forgets key frames that have left the map, and the images of those the UV mapper gives up, so
// that the tables do not grow with every key frame ever seen.
void SyncReconstructionImpl::updateKeyFrameTables(
    const std::vector<tavirel::mapping::KeyFrame>& keyFrames) {
    currentKeyFrames_.clear();
    for (const tavirel::mapping::KeyFrame& k : keyFrames)
        currentKeyFrames_.insert(static_cast<std::int32_t>(k.id));
    dropped_.clear();
    droppedSet_.clear();
    if (uvMapper_ != nullptr) {
        // The product is truncated: 10 key frames with a fraction of 0.25 give 2.
        const auto target = static_cast<std::int32_t>(static_cast<float>(keyFrames.size()) *
                                                      parameters_.denseViewKeepFraction);
        uvMapper_->pruneKeyFrames(target, dropped_);
        for (const std::int32_t id : dropped_)
            droppedSet_.insert(static_cast<std::uint32_t>(id));
    }
    // erase returns the next valid iterator, so the loop advances by itself only when it keeps an
    // entry. The renderer's image goes first, while the id can still be read from the entry.
    for (auto it = cameras_.begin(); it != cameras_.end();) {
        if (currentKeyFrames_.count(it->first) == 0 ||
            droppedSet_.contains(static_cast<std::uint32_t>(it->first))) {
            if (renderer_ != nullptr)
                renderer_->removeImage(it->first);
            it = cameras_.erase(it);
        } else {
            ++it;
        }
    }
    // Poses of key frames the UV mapper dropped are kept as long as the key frame is in the map;
    // only its camera and image go.
    for (auto it = worldToCamera_.begin(); it != worldToCamera_.end();) {
        if (currentKeyFrames_.count(it->first) == 0)
            it = worldToCamera_.erase(it);
        else
            ++it;
    }
}

}  // namespace

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(
    const odometry::ParametersSlam& parameters) {
    return std::make_unique<SyncReconstructionImpl>(parameters);
}

}  // namespace reconstruction
