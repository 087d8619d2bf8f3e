#include "reconstruction/uv_mapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using reconstruction::TextureView;

// An n x n grid of vertices, each square split along its diagonal from
// (i, j) to (i + 1, j + 1). Faces 2 (j (n - 1) + i) and 2 (...) + 1 make up
// square (i, j).
struct Grid {
    explicit Grid(int n) : n(n) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i)
                surface.vertices.push_back({static_cast<float>(i), static_cast<float>(j), 0.0f});
        }
        for (int j = 0; j + 1 < n; ++j) {
            for (int i = 0; i + 1 < n; ++i) {
                surface.triangles.push_back({vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)});
                surface.triangles.push_back({vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)});
            }
        }
    }
    std::uint64_t vertex(int i, int j) const { return static_cast<std::uint64_t>(j * n + i); }
    std::uint32_t lowerFace(int i, int j) const {
        return static_cast<std::uint32_t>(2 * (j * (n - 1) + i));
    }
    // The faces of the squares [a, b) x [a, b).
    std::vector<std::uint32_t> block(int a, int b) const {
        std::vector<std::uint32_t> faces;
        for (int j = a; j < b; ++j) {
            for (int i = a; i < b; ++i) {
                faces.push_back(lowerFace(i, j));
                faces.push_back(lowerFace(i, j) + 1);
            }
        }
        return faces;
    }

    int n;
    isoOctree::IsoSurface surface;
};

TextureView view(std::int32_t keyFrame, float score) {
    TextureView v;
    v.keyFrameId = keyFrame;
    v.score = score;
    return v;
}

std::vector<TextureView> viewsOf(const reconstruction::UVMapper& mapper, std::uint32_t face) {
    std::vector<TextureView> views;
    mapper.getViews(face, views);
    return views;
}

TEST(UVMapper, ScoresFallOffTowardsTheBorderOfAKeyFramesRegion) {
    const Grid grid(20);
    auto mapper = reconstruction::createUVMapper();
    // Key frame 3 sees the squares [2, 16)^2 of a larger surface.
    for (const std::uint32_t face : grid.block(2, 16))
        mapper->addView(face, view(3, 0.8f));
    mapper->weightViews(grid.surface);

    // Deep inside, five rings from the border: the score stays.
    const std::vector<TextureView> inner = viewsOf(*mapper, grid.lowerFace(8, 8));
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].score, 0.8f);
    // Vertices (2, 9), (3, 9), (3, 10): rings 0, 1, 1.
    const std::vector<TextureView> strip = viewsOf(*mapper, grid.lowerFace(2, 9));
    ASSERT_EQ(strip.size(), 1u);
    const double factor = 0.0f / 3.0 + 0.2f / 3.0 + 0.2f / 3.0;
    EXPECT_FLOAT_EQ(strip[0].score, 0.8f * static_cast<float>(factor));
    // Vertices (2, 9), (3, 10), (2, 10): two on the border.
    const std::vector<TextureView> edge = viewsOf(*mapper, grid.lowerFace(2, 9) + 1);
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_FLOAT_EQ(edge[0].score, 0.8f * static_cast<float>(0.2f / 3.0));
    // The corner square's lower face: all three vertices on the border.
    EXPECT_TRUE(viewsOf(*mapper, grid.lowerFace(15, 2)).empty());
    // Faces outside the region never had views.
    EXPECT_TRUE(viewsOf(*mapper, grid.lowerFace(0, 0)).empty());
}

TEST(UVMapper, ALoneFaceAndALoneWinnerBehaveAsTheirRingsSay) {
    const Grid grid(6);
    {
        // A single face: its three vertices are the border.
        auto mapper = reconstruction::createUVMapper();
        mapper->addView(grid.lowerFace(2, 2), view(5, 1.0f));
        mapper->weightViews(grid.surface);
        EXPECT_TRUE(viewsOf(*mapper, grid.lowerFace(2, 2)).empty());
    }
    {
        // The key frame sees the whole surface: no border, full weight.
        auto mapper = reconstruction::createUVMapper();
        for (const std::uint32_t face : grid.block(0, 5))
            mapper->addView(face, view(5, 0.25f));
        mapper->weightViews(grid.surface);
        for (const std::uint32_t face : grid.block(0, 5)) {
            const auto views = viewsOf(*mapper, face);
            ASSERT_EQ(views.size(), 1u);
            EXPECT_EQ(views[0].score, 0.25f);
        }
    }
}

TEST(UVMapper, KeyFramesKeepWeightOnlyNearTheFacesTheyWin) {
    const Grid grid(16);
    auto mapper = reconstruction::createUVMapper();
    // Key frame 1 sees everything and wins everywhere; key frame 2 sees the
    // middle with lower scores and so wins nothing.
    for (const std::uint32_t face : grid.block(0, 15))
        mapper->addView(face, view(1, 0.9f));
    for (const std::uint32_t face : grid.block(4, 11))
        mapper->addView(face, view(2, 0.5f));
    // Key frame 4 outranks key frame 1 on one square in the middle.
    mapper->addView(grid.lowerFace(7, 7), view(4, 5.0f));
    mapper->addView(grid.lowerFace(7, 7) + 1, view(4, 5.0f));
    for (const std::uint32_t face : grid.block(6, 9)) {
        if (face / 2 != grid.lowerFace(7, 7) / 2)
            mapper->addView(face, view(4, 0.1f));
    }
    mapper->weightViews(grid.surface);
    int keyFrame1 = 0;
    for (std::uint32_t face = 0; face < grid.surface.triangles.size(); ++face) {
        for (const TextureView& v : viewsOf(*mapper, face)) {
            EXPECT_NE(v.keyFrameId, 2) << "face " << face;
            EXPECT_GT(v.score, 0.0f);
            keyFrame1 += v.keyFrameId == 1;
        }
        const auto views = viewsOf(*mapper, face);
        for (std::size_t i = 1; i < views.size(); ++i)
            EXPECT_GE(views[i - 1].score, views[i].score);
    }
    EXPECT_EQ(keyFrame1, 2 * 15 * 15);
    // Key frame 4's region is only the squares [6, 9)^2, so its one winning
    // square lies a ring inside the region's border: it loses the border
    // falloff but keeps its coherence weight of 1 and stays first.
    const auto won = viewsOf(*mapper, grid.lowerFace(7, 7));
    ASSERT_FALSE(won.empty());
    EXPECT_EQ(won[0].keyFrameId, 4);
}

TEST(UVMapper, PruningRemovesTheLeastWinningInnerKeyFrames) {
    const Grid grid(12);
    // Every key frame sees the whole surface (no border falloff); key frame
    // k wins the rows of squares from firstRow[k] to the next one's first
    // row (score 1 against 0.01 elsewhere). Its weak views survive only
    // next to the rows it wins.
    const auto build = [&](const std::vector<std::int32_t>& keyFrames,
                           const std::vector<int>& firstRow) {
        auto mapper = reconstruction::createUVMapper();
        for (std::size_t k = 0; k < keyFrames.size(); ++k) {
            const int end = k + 1 < firstRow.size() ? firstRow[k + 1] : 11;
            for (int j = 0; j < 11; ++j) {
                const float score = j >= firstRow[k] && j < end ? 1.0f : 0.01f;
                for (int i = 0; i < 11; ++i) {
                    mapper->addView(grid.lowerFace(i, j), view(keyFrames[k], score));
                    mapper->addView(grid.lowerFace(i, j) + 1, view(keyFrames[k], score));
                }
            }
        }
        mapper->weightViews(grid.surface);
        return mapper;
    };
    struct Case {
        const char* what;
        std::vector<std::int32_t> keyFrames;
        std::vector<int> firstRow;
        std::int32_t target;
        std::vector<std::int32_t> removed;
    };
    const Case cases[] = {
        // Wins 4, 1, 2, 4 rows: 20 goes, then 30, which has gained at most
        // the one row that 20 left.
        {"fewest first", {10, 20, 30, 40}, {0, 4, 5, 7}, 2, {20, 30}},
        // The first and the last key frame are never removed.
        {"ends stay", {10, 20, 30, 40}, {0, 4, 5, 7}, 1, {20, 30}},
        {"fewest is the last", {10, 20, 30, 40}, {0, 4, 8, 10}, 2, {}},
        {"fewest is the first", {10, 20, 30, 40}, {0, 1, 4, 7}, 2, {}},
        // 20 and 30 both win 2 rows: the lower id goes.
        {"tie", {10, 20, 30, 40}, {0, 4, 6, 8}, 3, {20}},
        {"two key frames", {1, 2}, {0, 5}, 0, {}},
        {"target at the count", {1, 2, 3}, {0, 3, 6}, 3, {}},
        {"target above the count", {1, 2, 3}, {0, 3, 6}, 7, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto mapper = build(c.keyFrames, c.firstRow);
        std::vector<std::int32_t> removed = {99};
        mapper->pruneKeyFrames(c.target, removed);
        EXPECT_EQ(removed, c.removed);
        // The removed key frames are gone from every face.
        for (std::uint32_t face = 0; face < grid.surface.triangles.size(); ++face) {
            for (const TextureView& v : viewsOf(*mapper, face))
                EXPECT_EQ(std::count(c.removed.begin(), c.removed.end(), v.keyFrameId), 0);
        }
    }
}

TEST(UVMapper, ClearForgetsViewsAndForeignFacesAreDropped) {
    const Grid grid(4);
    auto mapper = reconstruction::createUVMapper();
    mapper->addView(1, view(1, 1.0f));
    mapper->clear();
    EXPECT_TRUE(viewsOf(*mapper, 1).empty());
    // A face the surface does not have cannot be weighted.
    mapper->addView(10000, view(1, 1.0f));
    mapper->weightViews(grid.surface);
    EXPECT_TRUE(viewsOf(*mapper, 10000).empty());
}

}  // namespace
