/*
 * Checks how a FaceViewSelector picks camera views for mesh faces, using points on the plane z = 1
 * that are each tagged with a key frame id. A test builds a Scene from such points, sets
 * triangles, cameras and poses, and runs the selection, which takes its candidates from the cell
 * tree and hands views to a RecordingMapper. The mapper keeps those proposals for inspection and
 * also supplies the ranked views that become texture records. Scene changes made between runs
 * count at the next select(), which builds a new selector and view bundle.
 */
#include "reconstruction/view_selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "tests/reconstruction/scenes.hpp"

namespace {

using reconstruction::CellTree;
using reconstruction::FaceTexture;
using reconstruction::SurfacePoint;
using reconstruction::TextureView;
using reconstruction::VertexAttributes;

// Records what the selection proposes; answers with scripted views where a
// test gives them, else with the proposals as they came.
class RecordingMapper : public reconstruction::UVMapper {
public:
    // Empties the proposals but leaves the scripted answers, so a script set once serves several
    // selections.
    void clear() override { proposed.clear(); }
    void addView(std::uint32_t face, const TextureView& view) override {
        proposed[face].push_back(view);
    }
    // A scripted entry replaces the proposals for its face entirely, even when it is an empty
    // list. A face with neither gives an empty list, because the output is cleared first.
    void getViews(std::uint32_t face, std::vector<TextureView>& views) const override {
        views.clear();
        const auto s = scripted.find(face);
        if (s != scripted.end()) {
            views = s->second;
            return;
        }
        const auto p = proposed.find(face);
        if (p != proposed.end())
            views = p->second;
    }
    // Only counts the call and leaves the scores alone, so tests can compare the raw scores that
    // the selector proposed.
    void weightViews(const isoOctree::IsoSurface&) override { ++weighted; }
    // Reports that no key frame was removed; the output must still be cleared, as the caller may
    // pass in a used vector.
    void pruneKeyFrames(std::int32_t, std::vector<std::int32_t>& removed) override {
        removed.clear();
    }

    std::map<std::uint32_t, std::vector<TextureView>> proposed;
    std::map<std::uint32_t, std::vector<TextureView>> scripted;
    int weighted = 0;
};

// A camera that projects every ray onto pixel (1, 1): only the geometry of
// the face decides.
class EverywhereCamera : public tavirel::Camera {
public:
    bool pixelToRay(const tavirel::PixelCoordinates&, tavirel::Vector3d& ray) const override {
        ray = {0, 0, 1};
        return true;
    }
    bool rayToPixel(const tavirel::Vector3d&, tavirel::PixelCoordinates& pixel) const override {
        // Pixel (1, 1) lies well inside the 640 x 480 image, so the image border cannot reject a
        // view either.
        pixel = {1.0f, 1.0f};
        return true;
    }
    tavirel::Matrix3x3 getIntrinsicMatrix() const override { return {}; }
    tavirel::Matrix4x4 getProjectionMatrixOpenGL(double, double) const override { return {}; }
};

// The principal point is the centre of a 640 x 480 image, the size that select() also passes on.
// With the default focal length of 512, a power of two, the border coordinates used below project
// without rounding: 512 * 0.625 + 320 is exactly 640.
std::shared_ptr<const tavirel::Camera> pinhole(double focal = 512.0) {
    tavirel::Matrix3x3 k{};
    k[0][0] = k[1][1] = focal;
    k[0][2] = 320.0;
    k[1][2] = 240.0;
    k[2][2] = 1.0;
    return tavirel::Camera::buildPinhole(k, 640, 480);
}

// World to camera for a camera at `centre` with the given axes (rows).
Eigen::Matrix4f worldToCamera(const Eigen::Matrix3f& axes, const Eigen::Vector3f& centre) {
    Eigen::Matrix4f t = Eigen::Matrix4f::Identity();
    t.topLeftCorner<3, 3>() = axes;
    // A point p must map to axes * (p - centre), so the translation is the centre rotated and
    // negated, not the centre itself.
    t.topRightCorner<3, 1>() = -axes * centre;
    return t;
}

// Points on the plane z = 1 over [-0.8, 0.8] x [-0.6, 0.6], tagged by a rule.
template <class Tag>
std::vector<SurfacePoint> taggedPlane(int count, Tag tag) {
    // The fixed seed makes repeated runs draw the same points, so the cells built from them do not
    // vary between runs.
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> x(-0.8f, 0.8f);
    std::uniform_real_distribution<float> y(-0.6f, 0.6f);
    std::vector<SurfacePoint> points;
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3f p(x(rng), y(rng), 1.0f);
        SurfacePoint s =
            reconstructionTest::seenFrom(p, Eigen::Vector3f(0, 0, -1), Eigen::Vector3f(0, 0, 0));
        s.keyFrameId = tag(p);
        points.push_back(s);
    }
    return points;
}

struct Scene {
    // The point index has to be filled before rebuildCells(), which makes the cells from it.
    explicit Scene(std::vector<SurfacePoint> points) : tree(parameters) {
        tree.buildPointIndex(std::move(points));
        tree.rebuildCells();
    }

    // One triangle per entry, in the given vertex order, with normals facing
    // the cameras at z < 1.
    void setTriangles(const std::vector<std::array<Eigen::Vector3f, 3>>& triangles) {
        // Replaces the former surface and attributes but leaves the cell tree as built. Vertices
        // are not shared: triangle t owns vertices and attributes 3t to 3t + 2, so a test can
        // change one corner of one face alone.
        surface = {};
        attributes.clear();
        for (const auto& t : triangles) {
            const std::uint64_t first = surface.vertices.size();
            for (const Eigen::Vector3f& p : t) {
                surface.vertices.push_back({p.x(), p.y(), p.z()});
                VertexAttributes a;
                a.normal = Eigen::Vector3f(0, 0, -1);
                // Derived from the triangle's first vertex index, so the three corners share a
                // colour and neighbouring triangles differ: red is 10 for triangle 0 and 13 for
                // triangle 1.
                a.colour = {static_cast<std::uint8_t>(10 + first), 20, 30};
                attributes.push_back(a);
            }
            surface.triangles.push_back({first, first + 1, first + 2});
        }
    }

    // Runs one selection over the scene's present state and returns the records. It also checks
    // that the mapper was asked to weight its views exactly once, then resets the count so that
    // the next call can check the same.
    std::vector<FaceTexture> select() {
        reconstruction::FaceViewSelector selector(parameters);
        const reconstruction::KeyFrameViews views{cameras, poses, 640, 480};
        // Starts with a leftover record on purpose: tests that count the records fail if the
        // selector appends to the list instead of replacing it.
        std::vector<FaceTexture> records = {FaceTexture{}};
        selector.selectFaceViews(tree, views, surface, attributes, mapper, records);
        EXPECT_EQ(mapper.weighted, 1);
        mapper.weighted = 0;
        return records;
    }

    // Reads what the selector proposed, not the scripted answers. Ids are sorted so that
    // comparisons do not depend on proposal order, and duplicates are kept, so a key frame
    // proposed twice for a face would show.
    std::vector<std::int32_t> proposedKeyFrames(std::uint32_t face) const {
        std::vector<std::int32_t> ids;
        const auto it = mapper.proposed.find(face);
        if (it != mapper.proposed.end()) {
            for (const TextureView& v : it->second)
                ids.push_back(v.keyFrameId);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Must stay declared before the tree: members are initialised in declaration order, and the
    // tree's constructor takes the parameters.
    odometry::ParametersSlam parameters;
    CellTree tree;
    isoOctree::IsoSurface surface;
    std::vector<VertexAttributes> attributes;
    std::map<std::int32_t, std::shared_ptr<const tavirel::Camera>> cameras;
    std::map<std::int32_t, Eigen::Matrix4f> poses;
    RecordingMapper mapper;
};

// Front-facing (normal towards z < 1) triangle around (x, y) on z = 1.
std::array<Eigen::Vector3f, 3> triangleAt(float x, float y, float size = 0.05f) {
    // The vertex order fixes the facing: (0, size, 0) x (size, 0, 0) has z = -size * size, so the
    // face normal is (0, 0, -1).
    return {Eigen::Vector3f(x, y, 1.0f), Eigen::Vector3f(x, y + size, 1.0f),
            Eigen::Vector3f(x + size, y, 1.0f)};
}

TEST(ViewSelection, TheFinestLevelWithAViewDecides) {
    // Key frame 1 alone has points near the triangle, key frame 2 the rest of
    // the plane; both cameras see the triangle.
    Scene scene(taggedPlane(20000, [](const Eigen::Vector3f& p) {
        // Key frame 1 owns x and y from -0.08 to 0.28. The triangle spans 0.08 to 0.13, so a cell
        // of side 0.1 that touches it lies within -0.02 to 0.23 and holds no point of key frame 2.
        return std::fabs(p.x() - 0.1f) < 0.18f && std::fabs(p.y() - 0.1f) < 0.18f ? 1 : 2;
    }));
    scene.setTriangles({triangleAt(0.08f, 0.08f)});
    scene.cameras = {{1, pinhole()}, {2, pinhole()}};
    scene.poses = {{1, Eigen::Matrix4f::Identity()},
                   {2, worldToCamera(Eigen::Matrix3f::Identity(), Eigen::Vector3f(0.3f, 0, 0))}};
    scene.select();
    EXPECT_EQ(scene.proposedKeyFrames(0), (std::vector<std::int32_t>{1}));

    // Key frame 1 turned away: coarser cells bring key frame 2 in.
    Eigen::Matrix3f turned = Eigen::Matrix3f::Identity();
    // Negating the x and z axes is a half turn about y, still a proper rotation, which puts the
    // plane z = 1 at depth -1 behind the camera.
    turned(0, 0) = -1.0f;
    turned(2, 2) = -1.0f;
    scene.poses[1] = worldToCamera(turned, Eigen::Vector3f::Zero());
    scene.select();
    // Key frame 1 must be absent as well, so this also relies on the selector clearing the
    // mapper's earlier proposals.
    EXPECT_EQ(scene.proposedKeyFrames(0), (std::vector<std::int32_t>{2}));

    // A key frame the update has no pose or camera for is no candidate.
    scene.poses.erase(2);
    scene.select();
    // Key frame 1 is still turned away, and key frame 2 keeps its camera, so the missing pose
    // alone rules it out.
    EXPECT_TRUE(scene.proposedKeyFrames(0).empty());
}

TEST(ViewSelection, ScoresAndCoordinatesComeFromTheCamera) {
    Scene scene(taggedPlane(20000, [](const Eigen::Vector3f&) { return 1; }));
    scene.setTriangles({triangleAt(0.1f, -0.2f)});
    scene.cameras = {{1, pinhole()}};
    scene.poses = {{1, Eigen::Matrix4f::Identity()}};
    scene.select();
    const auto& views = scene.mapper.proposed.at(0);
    ASSERT_EQ(views.size(), 1u);
    const Eigen::Vector3f g(0.1f + 0.05f / 3.0f, -0.2f + 0.05f / 3.0f, 1.0f);
    // Face normal (0, 0, -1): w = -(n . d) d.z = d.z^2.
    const float dz = 1.0f / g.norm();
    // The centroid is about (0.117, -0.183, 1), with norm 1.0233. That gives dz * dz = 0.9549 and
    // a score of 0.9549 / 2.0233, about 0.472.
    EXPECT_NEAR(views[0].score, dz * dz / (g.norm() + 1.0f), 1e-6f);
    EXPECT_FALSE(views[0].colourOnly);
    const auto t = triangleAt(0.1f, -0.2f);
    for (int k = 0; k < 3; ++k) {
        const float px = 512.0f * t[k].x() + 320.0f;
        const float py = 512.0f * t[k].y() + 240.0f;
        EXPECT_NEAR(views[0].uv[k].x(), px / 640.0f, 1e-6f);
        // The vertical coordinate is flipped, as pixel rows count downwards. The first corner
        // (0.1, -0.2) lands on pixel (371.2, 137.6), which gives uv (0.58, 0.7133).
        EXPECT_NEAR(views[0].uv[k].y(), 1.0f - py / 480.0f, 1e-6f);
    }
}

TEST(ViewSelection, BackFacesAndFacesInTheCameraPlaneGetNoView) {
    Scene scene(taggedPlane(20000, [](const Eigen::Vector3f&) { return 3; }));
    const auto front = triangleAt(0.1f, 0.1f);
    scene.setTriangles({front, front});
    // The second triangle's first vertex normal points away from its face.
    scene.attributes[3].normal = Eigen::Vector3f(0, 0, 1);
    scene.cameras = {{3, std::make_shared<EverywhereCamera>()}};
    // A camera looking along +x from the centroid's x, less an offset: the
    // centroid lies at camera depth `offset`.
    Eigen::Matrix3f alongX;
    // The rows are the camera axes, so camera depth is the world x distance from the camera. The
    // centroid comes out at (0, 1, offset) in camera coordinates.
    alongX << 0, 1, 0, 0, 0, 1, 1, 0, 0;
    const Eigen::Vector3f g = (front[0] + front[1] + front[2]) / 3.0f;
    struct Case {
        float offset;
        bool view;
    };
    // At offset 0.01 the two corners at x = 0.1 lie at depth -0.0067, behind the camera, yet a
    // view is expected: the centroid's depth decides, not that of each corner. Depth 0 itself is
    // rejected.
    for (const Case c : {Case{0.0f, false}, Case{0.01f, true}, Case{-0.01f, false}}) {
        SCOPED_TRACE(c.offset);
        scene.poses = {{3, worldToCamera(alongX, g - Eigen::Vector3f(c.offset, 0.0f, 1.0f))}};
        scene.select();
        EXPECT_EQ(scene.proposedKeyFrames(0).size(), c.view ? 1u : 0u);
        // Same geometry as face 0, so the one flipped vertex normal is enough to refuse the view
        // at every offset.
        EXPECT_TRUE(scene.proposedKeyFrames(1).empty());
        for (const auto& entry : scene.mapper.proposed) {
            for (const TextureView& v : entry.second)
                EXPECT_GT(v.score, 0.0f);
        }
    }
}

// fx = fy = 512, principal point (320, 240): x = 0.625 at depth 1 is pixel
// column 640, y = 0.46875 pixel row 480.
TEST(ViewSelection, PixelsOnTheRightOrBottomBorderRejectTheView) {
    struct Case {
        Eigen::Vector3f vertex;
        bool view;
    };
    const Case cases[] = {
        {{0.625f, 0.0f, 1.0f}, false},        // column 640
        {{0.6240234375f, 0.0f, 1.0f}, true},  // column 639.5
        {{0.5f, 0.46875f, 1.0f}, false},      // row 480
        {{0.5f, -0.46875f, 1.0f}, true},      // row 0
        {{-0.625f, 0.0f, 1.0f}, true},        // column 0
    };
    Scene scene(taggedPlane(20000, [](const Eigen::Vector3f&) { return 1; }));
    scene.cameras = {{1, pinhole()}};
    scene.poses = {{1, Eigen::Matrix4f::Identity()}};
    std::vector<std::array<Eigen::Vector3f, 3>> triangles;
    for (const Case& c : cases) {
        // The other two corners towards the image centre, front-facing.
        const Eigen::Vector3f inward(0.8f * c.vertex.x(), 0.8f * c.vertex.y(), 1.0f);
        const Eigen::Vector3f a = inward - Eigen::Vector3f(0.03f, 0.0f, 0.0f);
        const Eigen::Vector3f b = inward - Eigen::Vector3f(0.0f, 0.03f, 0.0f);
        // Depending on the side of the image, a and b may wind either way, so the cross product
        // picks the order that faces the camera. For column 640 its z is 0.00465 and they are
        // swapped; for column 0 it is -0.00285 and they are not. The tested vertex stays first,
        // which the uv[0] checks below rely on.
        const Eigen::Vector3f f = (a - c.vertex).cross(b - c.vertex);
        triangles.push_back(f.z() < 0.0f ? std::array<Eigen::Vector3f, 3>{c.vertex, a, b}
                                         : std::array<Eigen::Vector3f, 3>{c.vertex, b, a});
    }
    scene.setTriangles(triangles);
    scene.select();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto ids = scene.proposedKeyFrames(static_cast<std::uint32_t>(i));
        EXPECT_EQ(ids.size(), cases[i].view ? 1u : 0u);
        if (cases[i].view) {
            const TextureView& v = scene.mapper.proposed.at(static_cast<std::uint32_t>(i))[0];
            const Eigen::Vector3f& p = cases[i].vertex;
            EXPECT_NEAR(v.uv[0].x(), (512.0f * p.x() + 320.0f) / 640.0f, 1e-6f);
            EXPECT_NEAR(v.uv[0].y(), 1.0f - (512.0f * p.y() + 240.0f) / 480.0f, 1e-6f);
            // Only the horizontal coordinate is held below 1. Row 0 is accepted and flips to a
            // vertical coordinate of exactly 1.
            EXPECT_GE(v.uv[0].x(), 0.0f);
            EXPECT_LT(v.uv[0].x(), 1.0f);
        }
    }
}

TEST(ViewSelection, ColourOnlyFacesInCoarseCells) {
    struct Case {
        const char* what;
        int points;
        bool colourOnly;
        bool expectColourRecord;
    };
    const Case cases[] = {
        // 40 points: the root alone, side 1.6 > 0.4.
        {"coarse, colour-only faces", 40, true, true},
        {"coarse, views", 40, false, false},
        // Dense points: cells of 0.1 around the face.
        {"fine, colour-only faces", 20000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene(taggedPlane(c.points, [](const Eigen::Vector3f&) { return 1; }));
        // Set after the tree is built but before select(), whose new selector is given the
        // parameters as they stand then.
        scene.parameters.denseColorOnlyFaces = c.colourOnly;
        scene.setTriangles({triangleAt(0.1f, 0.1f)});
        scene.cameras = {{1, pinhole()}};
        scene.poses = {{1, Eigen::Matrix4f::Identity()}};
        const std::vector<FaceTexture> records = scene.select();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].triangle, 0u);
        EXPECT_EQ(records[0].view.colourOnly, c.expectColourRecord);
        // Holds for both kinds of record: a colour-only record carries full weight, and so does a
        // face's single view.
        EXPECT_EQ(records[0].view.score, 1.0f);
        if (c.expectColourRecord) {
            // Id 0 marks a record without a key frame; its colours come from the face's vertices
            // instead.
            EXPECT_EQ(records[0].view.keyFrameId, 0);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(records[0].view.colours[k], scene.attributes[k].colour);
        } else {
            EXPECT_EQ(records[0].view.keyFrameId, 1);
        }
    }
}

TEST(ViewSelection, RecordsFollowTheRankedViews) {
    Scene scene(taggedPlane(2000, [](const Eigen::Vector3f&) { return 1; }));
    scene.setTriangles({triangleAt(0.1f, 0.1f), triangleAt(0.2f, 0.1f), triangleAt(0.3f, 0.1f),
                        triangleAt(0.4f, 0.1f)});
    // No cameras: every answer is scripted.
    const auto view = [](std::int32_t id, float score) {
        TextureView v;
        v.keyFrameId = id;
        v.score = score;
        return v;
    };
    scene.mapper.scripted[0] = {view(4, 0.3f), view(2, 0.1f)};
    scene.mapper.scripted[1] = {view(5, 0.0f), view(6, 0.0f)};
    scene.mapper.scripted[3] = {view(7, 2.0f), view(8, 1.0f), view(9, 1.0f)};
    for (const bool blending : {true, false}) {
        SCOPED_TRACE(blending ? "blending" : "best view only");
        scene.parameters.denseViewBlending = blending;
        const std::vector<FaceTexture> records = scene.select();
        std::map<std::uint64_t, std::vector<TextureView>> byTriangle;
        std::uint64_t previous = 0;
        for (const FaceTexture& r : records) {
            // Records must be grouped by ascending triangle. Equal neighbours are allowed, since
            // with blending a triangle has one record per view.
            EXPECT_GE(r.triangle, previous);
            previous = r.triangle;
            byTriangle[r.triangle].push_back(r.view);
        }
        // Triangle 2 has no view and no colour-only record.
        EXPECT_EQ(byTriangle.count(2), 0u);
        if (!blending) {
            for (const auto& entry : byTriangle) {
                ASSERT_EQ(entry.second.size(), 1u);
                // This includes triangle 1, whose scripted scores are both 0: without blending the
                // first ranked view gets weight 1 whatever its score.
                EXPECT_EQ(entry.second[0].score, 1.0f);
                EXPECT_EQ(entry.second[0].keyFrameId,
                          scene.mapper.scripted.at(static_cast<std::uint32_t>(entry.first))[0]
                              .keyFrameId);
            }
            continue;
        }
        ASSERT_EQ(byTriangle[0].size(), 2u);
        // Scores are divided by their sum over the face: 0.3 / (0.3 + 0.1) = 0.75.
        EXPECT_FLOAT_EQ(byTriangle[0][0].score, 0.75f);
        EXPECT_FLOAT_EQ(byTriangle[0][1].score, 0.25f);
        EXPECT_EQ(byTriangle[0][0].keyFrameId, 4);
        // All-zero scores stay zero rather than dividing by zero.
        ASSERT_EQ(byTriangle[1].size(), 2u);
        EXPECT_EQ(byTriangle[1][0].score, 0.0f);
        EXPECT_EQ(byTriangle[1][1].score, 0.0f);
        ASSERT_EQ(byTriangle[3].size(), 3u);
        float sum = 0.0f;
        for (const TextureView& v : byTriangle[3])
            sum += v.score;
        // 2, 1 and 1 become 0.5, 0.25 and 0.25.
        EXPECT_FLOAT_EQ(sum, 1.0f);
    }
}

TEST(ViewSelection, CellKeyFrameSetsUniteTheirChildren) {
    Scene scene(taggedPlane(20000, [](const Eigen::Vector3f& p) {
        // Points with id 0 fill the strip x < -0.4, so cells that hold only those points should
        // end up with an empty set.
        return p.x() < -0.4f ? 0 : (p.x() < 0.0f ? 1 : 2);
    }));
    scene.setTriangles({triangleAt(0.1f, 0.1f)});
    scene.select();
    // The sets are read from the selector itself, and the one inside select() is gone when that
    // returns, so this test keeps its own. No cameras or poses are given: the sets depend on the
    // points' tags alone.
    reconstruction::FaceViewSelector selector(scene.parameters);
    const reconstruction::KeyFrameViews views{scene.cameras, scene.poses, 640, 480};
    std::vector<FaceTexture> records;
    selector.selectFaceViews(scene.tree, views, scene.surface, scene.attributes, scene.mapper,
                             records);
    const auto& sets = selector.cellKeyFrames();
    EXPECT_EQ(sets.size(), scene.tree.cells().size());
    EXPECT_EQ(sets.at(reconstruction::CellKey{}),
              (absl::flat_hash_set<std::uint32_t>{1u, 2u}));  // never the id 0
    for (const auto& entry : scene.tree.cells()) {
        if (!entry.second.refined)
            continue;
        absl::flat_hash_set<std::uint32_t> children;
        for (int i = 0; i < 8; ++i) {
            // at() throws when the key is absent, so this also demands an entry for each of the
            // eight children, including those with no key frame.
            const auto& child = sets.at(reconstruction::childKey(entry.first, i));
            children.insert(child.begin(), child.end());
        }
        EXPECT_EQ(sets.at(entry.first), children);
    }
}

}  // namespace
