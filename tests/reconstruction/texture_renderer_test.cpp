/*
 * Checks how a texture renderer packs key frame images into one atlas and paints mesh faces into
 * it. The tests pass synthetic images in through add(), call resetTexture() to draw the atlas,
 * then compare its pixels and the results of atlasUv() with values worked out beforehand. The
 * first usable image fixes the atlas and cell size; the grid doubles, halving the images, when
 * images or reserved colour squares no longer fit. Texture coordinates have v pointing up while
 * pixel rows count down, hence the recurring "1 - y" terms.
 */
#include "reconstruction/texture_renderer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using reconstruction::FaceUv;
using reconstruction::TextureRenderer;
using reconstruction::TextureView;

// A smooth colour image: I(x0 + s x, y0 + s y) per pixel (x, y), blue,
// green, red.
cv::Mat smoothImage(int width, int height, double x0 = 0.0, double y0 = 0.0, double s = 1.0) {
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // With s = 0.5 and origin (100, 80), pixel (100, 40) shows the scene at (150, 100), so
            // the image is a part of the scene magnified twice. The rendering test relies on this
            // relation.
            const double u = x0 + s * x;
            const double v = y0 + s * y;
            cv::Vec3b& p = image.at<cv::Vec3b>(y, x);
            // The sums stay inside 0 to 255 (blue 78 to 178, green 60 to 180, red 65 to 155), so
            // saturate_cast rounds and does not clip. The slow waves keep the loss from bilinear
            // resampling small.
            p[0] =
                cv::saturate_cast<std::uint8_t>(128 + 50 * std::sin(u / 22.0) * std::cos(v / 18.0));
            p[1] = cv::saturate_cast<std::uint8_t>(120 + 60 * std::sin((u + v) / 30.0));
            p[2] = cv::saturate_cast<std::uint8_t>(110 + 45 * std::cos(u / 26.0 - v / 35.0));
        }
    }
    return image;
}

cv::Mat constantImage(int width, int height, const cv::Vec3b& bgr) {
    return cv::Mat(height, width, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
}

// Three-channel bitmaps hold red, green, blue: the renderer converts back.
void add(TextureRenderer& renderer, std::int32_t id, const cv::Mat& bgr) {
    // The local matrix outlives both the bitmap made from it and the addImage call. Four-channel
    // input is passed on in its own order, so a caller must already supply red, green, blue,
    // alpha.
    cv::Mat rgb;
    if (bgr.channels() == 3)
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    else
        rgb = bgr.clone();
    auto bitmap = tavirel::Bitmap::createReference(rgb);
    renderer.addImage(id, *bitmap);
}

odometry::ParametersSlam atlasOf(unsigned size) {
    odometry::ParametersSlam parameters;
    // This is an upper limit, not the final size: the atlas holds whole cells. With a limit of 9
    // and images 4 pixels wide, 9 / 4 gives 2 cells per side and an atlas of 8 pixels.
    parameters.denseMaxAtlasSize = size;
    return parameters;
}

std::array<Eigen::Vector2f, 3> zeros() {
    // Eigen leaves a default-constructed fixed-size vector uninitialised, so the zeros are written
    // out.
    return {Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero()};
}

double maxDifference(const cv::Mat& a, const cv::Mat& b) {
    double largest = 0.0;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // minMaxLoc with positions or several channels is restrictive, so the channels are laid side
    // by side as one. The result is the worst single channel value, not a sum over a pixel. Both
    // inputs must have the same size and type.
    cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
    return largest;
}

TEST(TextureRenderer, FirstImageSizesTheAtlas) {
    const odometry::ParametersSlam parameters;  // 8192 pixels
    auto renderer = reconstruction::createTextureRenderer(parameters);
    const cv::Mat image = smoothImage(640, 480);
    add(*renderer, 7, image);
    renderer->resetTexture();
    const cv::Mat& texture = renderer->texture();
    // 12 cells of 640 x 480 make 7680 x 5760: the unused remainder of the 8192 limit is not
    // allocated.
    EXPECT_EQ(texture.cols, 7680);
    EXPECT_EQ(texture.rows, 5760);
    EXPECT_EQ(texture.type(), CV_8UC3);
    // G = 8192 / 640 = 12 cells per side, image 0 unscaled at the top left.
    EXPECT_TRUE(
        renderer->atlasUv(7, {1.0f, 0.0f}).isApprox(Eigen::Vector2f(1.0f / 12, 11.0f / 12)));
    EXPECT_EQ(maxDifference(texture(cv::Rect(0, 0, 640, 480)), image), 0.0);
    // Cell 1 has no image and must be black after the reset. The reshape is needed because
    // countNonZero takes a single channel.
    EXPECT_EQ(cv::countNonZero(texture(cv::Rect(640, 0, 640, 480)).reshape(1)), 0);
}

TEST(TextureRenderer, AFullGridDoublesAndHalvesEveryImage) {
    const odometry::ParametersSlam parameters;
    auto renderer = reconstruction::createTextureRenderer(parameters);
    const cv::Mat first = smoothImage(640, 480);
    add(*renderer, 1, first);
    for (std::int32_t id = 2; id <= 144; ++id)
        add(*renderer, id, constantImage(640, 480, cv::Vec3b(id, 255 - id, 7)));
    // 144 cells used: the last at cell (11, 11) of 12.
    EXPECT_TRUE(
        renderer->atlasUv(144, {0.0f, 1.0f}).isApprox(Eigen::Vector2f(11.0f / 12, 1.0f / 12)));
    // The 12 x 12 grid is full, so this image forces the doubling. The atlas keeps its size, since
    // 24 cells of 320 pixels are again 7680.
    add(*renderer, 145, constantImage(640, 480, cv::Vec3b(1, 2, 3)));
    renderer->resetTexture();
    // G = 24: image 0 stays at the top left, at half size.
    EXPECT_TRUE(
        renderer->atlasUv(1, {1.0f, 0.0f}).isApprox(Eigen::Vector2f(1.0f / 24, 23.0f / 24)));
    // The 145th image opens the second block of 12 x 12 cells, to the right.
    EXPECT_TRUE(renderer->atlasUv(145, {0.0f, 1.0f}).isApprox(Eigen::Vector2f(0.5f, 1.0f)));
    const cv::Mat& texture = renderer->texture();
    EXPECT_EQ(texture.cols, 7680);
    EXPECT_EQ(texture.rows, 5760);
    cv::Mat half;
    cv::resize(first, half, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
    // The outer two pixels of the cell are left out and two grey levels of difference allowed, so
    // the test does not depend on the exact filtering at the cell's border.
    const cv::Rect inner(2, 2, 316, 236);
    EXPECT_LE(maxDifference(texture(cv::Rect(0, 0, 320, 240))(inner), half(inner)), 2.0);
    // Image 2 now fills cell 1, [320, 640) x [0, 240).
    EXPECT_EQ(texture.at<cv::Vec3b>(120, 480), cv::Vec3b(2, 253, 7));
    // at() takes row, then column. Column 12 x 320 + 160 = 4000 is the centre of the first cell in
    // the second block, where image 145 went.
    EXPECT_EQ(texture.at<cv::Vec3b>(120, 12 * 320 + 160), cv::Vec3b(1, 2, 3));
    // The right half outside the new image is empty.
    EXPECT_EQ(texture.at<cv::Vec3b>(3000, 5000), cv::Vec3b(0, 0, 0));
}

TEST(TextureRenderer, FreedCellsAreReusedLastFreedFirst) {
    const auto parameters = atlasOf(256);  // 64 x 48 images: G = 4
    auto renderer = reconstruction::createTextureRenderer(parameters);
    for (std::int32_t id = 1; id <= 3; ++id)
        add(*renderer, id, constantImage(64, 48, cv::Vec3b(id, id, id)));
    // The order of the two removals matters: cell 1 is freed last, so image 4 takes it and image 5
    // gets cell 0. Image 3 still holds cell 2, which leaves cell 3, at u = 0.75, for image 6.
    renderer->removeImage(1);  // cell 0
    renderer->removeImage(2);  // cell 1
    // Removing an id that was not added is no error and must not put a cell on the free list;
    // otherwise the placements below would shift.
    renderer->removeImage(99);
    add(*renderer, 4, constantImage(64, 48, cv::Vec3b(4, 4, 4)));
    add(*renderer, 5, constantImage(64, 48, cv::Vec3b(5, 5, 5)));
    add(*renderer, 6, constantImage(64, 48, cv::Vec3b(6, 6, 6)));
    const Eigen::Vector2f topLeft(0.0f, 1.0f);
    EXPECT_TRUE(renderer->atlasUv(4, topLeft).isApprox(Eigen::Vector2f(0.25f, 1.0f)));
    EXPECT_TRUE(renderer->atlasUv(5, topLeft).isApprox(Eigen::Vector2f(0.0f, 1.0f)));
    EXPECT_TRUE(renderer->atlasUv(6, topLeft).isApprox(Eigen::Vector2f(0.75f, 1.0f)));
    renderer->resetTexture();
    EXPECT_EQ(renderer->texture().at<cv::Vec3b>(10, 70), cv::Vec3b(4, 4, 4));
    EXPECT_EQ(renderer->texture().at<cv::Vec3b>(10, 10), cv::Vec3b(5, 5, 5));
    // Image 1 gave up its cell and was not added again, so asking for its coordinates throws
    // instead of returning those of the cell's new owner.
    EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { renderer->atlasUv(1, topLeft); }),
              "invalid unordered_map<K, T> key");
}

TEST(TextureRenderer, AtlasCoordinatesOfCellCorners) {
    const auto parameters = atlasOf(256);
    auto renderer = reconstruction::createTextureRenderer(parameters);
    for (std::int32_t id = 1; id <= 6; ++id)
        add(*renderer, id, constantImage(64, 48, cv::Vec3b(1, 1, 1)));
    // Id 0 has no image here, yet it yields zero coordinates without the exception that a removed
    // id causes.
    EXPECT_EQ(renderer->atlasUv(0, {0.3f, 0.7f}), Eigen::Vector2f::Zero());
    // Cell 5 of a 4 x 4 grid is (1, 1).
    EXPECT_TRUE(renderer->atlasUv(6, {0.0f, 1.0f}).isApprox(Eigen::Vector2f(0.25f, 0.75f)));
    // Images 7 to 16 fill the 4 x 4 grid and the 17th doubles it.
    for (std::int32_t id = 7; id <= 17; ++id)
        add(*renderer, id, constantImage(64, 48, cv::Vec3b(1, 1, 1)));
    // Now G = 8 in blocks of 4 x 4 cells in Z-order.
    struct Case {
        std::int32_t id;  // cell id - 1
        // Column and row of the cell in the 8 x 8 grid, counted from the top left.
        int cx;
        int cy;
    };
    // Inside a block the cells run row by row: cell 5 = 1 x 4 + 1 is (1, 1), just as before the
    // doubling. Cell 16 is the first of the next block, which lies to the right, hence (4, 0). Old
    // images thus keep their column and row, and only the cell size changes.
    for (const Case c : {Case{1, 0, 0}, Case{6, 1, 1}, Case{16, 3, 3}, Case{17, 4, 0}}) {
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(renderer->atlasUv(c.id, {0.0f, 1.0f})
                        .isApprox(Eigen::Vector2f(c.cx / 8.0f, 1.0f - c.cy / 8.0f)));
        // A point off the corner checks the scaling within a cell: v = 0.25 is three quarters
        // down. For image 17 this gives (4.5 / 8, 1 - 0.75 / 8) = (0.5625, 0.90625).
        EXPECT_TRUE(
            renderer->atlasUv(c.id, {0.5f, 0.25f})
                .isApprox(Eigen::Vector2f((c.cx + 0.5f) / 8.0f, 1.0f - (0.75f + c.cy) / 8.0f)));
    }
}

TEST(TextureRenderer, ColourSquaresFillFreeCellsTwoByTwo) {
    const auto parameters = atlasOf(256);
    auto renderer = reconstruction::createTextureRenderer(parameters);
    add(*renderer, 1, constantImage(64, 48, cv::Vec3b(9, 9, 9)));
    renderer->resetTexture();
    TextureView view;
    view.colourOnly = true;
    // One colour per face corner, red first, while the atlas stores blue first: {10, 20, 30} is
    // read back as (30, 20, 10).
    view.colours = {{{10, 20, 30}, {1, 3, 255}, {3, 255, 255}}};
    std::array<Eigen::Vector2f, 3> uv = zeros();
    renderer->addColourFace(uv, view);
    // Square 1 of cell 1 (the first unused): pixels (66, 0) to (67, 1).
    const cv::Mat& texture = renderer->texture();
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 66), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 67), cv::Vec3b(255, 3, 1));
    EXPECT_EQ(texture.at<cv::Vec3b>(1, 66), cv::Vec3b(255, 255, 3));
    // Halves rounded to even, then added with saturation: 128 + 128, 2 + 128,
    // 0 + 2.
    EXPECT_EQ(texture.at<cv::Vec3b>(1, 67), cv::Vec3b(255, 130, 2));
    // Coordinates point at pixel centres, hence the halves; 192 is the atlas height, 4 cells of
    // 48.
    EXPECT_TRUE(uv[0].isApprox(Eigen::Vector2f(66.5f / 256, 1.0f - 0.5f / 192)));
    EXPECT_TRUE(uv[1].isApprox(Eigen::Vector2f(67.5f / 256, 1.0f - 0.5f / 192)));
    EXPECT_TRUE(uv[2].isApprox(Eigen::Vector2f(66.5f / 256, 1.0f - 1.5f / 192)));
    renderer->addColourFace(uv, view);
    EXPECT_TRUE(uv[0].isApprox(Eigen::Vector2f(68.5f / 256, 1.0f - 0.5f / 192)));

    // A freed cell is used first; a reset starts over and wipes the squares.
    renderer->removeImage(1);
    renderer->resetTexture();
    // The reference taken before the reset still shows the current atlas, because the renderer
    // redraws the same matrix object.
    EXPECT_EQ(texture.at<cv::Vec3b>(0, 66), cv::Vec3b(0, 0, 0));
    renderer->addColourFace(uv, view);
    // Cell 0 is now free and comes before the unused cell 1. Counting again starts at square 1,
    // two pixels in, so the centre is at 2.5.
    EXPECT_TRUE(uv[0].isApprox(Eigen::Vector2f(2.5f / 256, 1.0f - 0.5f / 192)));
}

TEST(TextureRenderer, ColourSquaresBeyondTheGridAndReservations) {
    // 4 x 4 images in an atlas of 9: G = 2, 8 x 8 pixels, four squares a
    // cell.
    const auto parameters = atlasOf(9);
    auto renderer = reconstruction::createTextureRenderer(parameters);
    add(*renderer, 1, constantImage(4, 4, cv::Vec3b(9, 9, 9)));
    renderer->resetTexture();
    TextureView view;
    view.colours = {{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}};
    std::array<Eigen::Vector2f, 3> uv = zeros();
    // Squares 1-3 of cell 1, then cells 2 and 3: eleven squares.
    for (int i = 0; i < 11; ++i) {
        renderer->addColourFace(uv, view);
        // The centre of pixel (0, 0) is what a face gets when no square is left, so none of these
        // eleven may have it.
        EXPECT_FALSE(uv[0].isApprox(Eigen::Vector2f(0.5f / 8, 1.0f - 0.5f / 8))) << i;
    }
    // The twelfth face finds no room. Painting does not enlarge the grid: room has to be reserved
    // beforehand with reserveColourFaces.
    renderer->addColourFace(uv, view);
    EXPECT_TRUE(uv[0].isApprox(Eigen::Vector2f(0.5f / 8, 1.0f - 0.5f / 8)));

    // Room for 3 free cells x 4 squares: 12 need no growth, 13 do.
    renderer->reserveColourFaces(12);
    EXPECT_TRUE(renderer->atlasUv(1, {1.0f, 0.0f}).isApprox(Eigen::Vector2f(0.5f, 0.5f)));
    // Doubling to 4 x 4 cells leaves 15 free ones of 2 x 2 pixels, one square each, which is
    // enough for 13. Image 1 shrinks to a quarter of the atlas side.
    renderer->reserveColourFaces(13);
    EXPECT_TRUE(renderer->atlasUv(1, {1.0f, 0.0f}).isApprox(Eigen::Vector2f(0.25f, 0.75f)));
    // Cells of 2 pixels hold one square: they are not halved again.
    renderer->reserveColourFaces(100000);
    EXPECT_TRUE(renderer->atlasUv(1, {1.0f, 0.0f}).isApprox(Eigen::Vector2f(0.25f, 0.75f)));
}

TEST(TextureRenderer, WithoutAnAtlasNothingIsDrawn) {
    const odometry::ParametersSlam parameters;
    auto renderer = reconstruction::createTextureRenderer(parameters);
    TextureView view;
    view.colours = {{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}};
    // Starting from ones shows that addColourFace really writes zeros when there is no atlas, and
    // does not just leave the coordinates alone.
    std::array<Eigen::Vector2f, 3> uv = {Eigen::Vector2f(1, 1), Eigen::Vector2f(1, 1),
                                         Eigen::Vector2f(1, 1)};
    renderer->reserveColourFaces(10);
    renderer->resetTexture();
    renderer->addColourFace(uv, view);
    for (const Eigen::Vector2f& v : uv)
        EXPECT_EQ(v, Eigen::Vector2f::Zero());
    renderer->renderFace(FaceUv{}, {view});
    EXPECT_TRUE(renderer->texture().empty());
}

TEST(TextureRenderer, ImagesOfEveryFormatAndSize) {
    const auto parameters = atlasOf(256);
    {
        // A first image as large as the atlas: no atlas is made.
        auto renderer = reconstruction::createTextureRenderer(parameters);
        // The limit itself already counts as too large: a width of 256 in an atlas of 256 fails
        // the check.
        EXPECT_EQ(test_support::messageOf(
                      [&] { add(*renderer, 1, constantImage(256, 10, cv::Vec3b(1, 1, 1))); }),
                  "Tavirel error: x:" + std::to_string(util::kCheckAtlasImageSize));
        EXPECT_TRUE(renderer->texture().empty());
        // The failed call must leave the renderer usable, so that the next image sizes the atlas:
        // 4 cells of 64 are 256.
        add(*renderer, 2, constantImage(64, 48, cv::Vec3b(1, 1, 1)));
        EXPECT_EQ(renderer->texture().cols, 256);
    }
    auto renderer = reconstruction::createTextureRenderer(parameters);
    // An unusable image takes no cell.
    cv::Mat twoChannels(48, 64, CV_8UC2, cv::Scalar(1, 2));
    auto bitmap = tavirel::Bitmap::createReference(twoChannels);
    EXPECT_EQ(test_support::messageOf([&] { renderer->addImage(9, *bitmap); }),
              "Tavirel error: unsupported image type");
    EXPECT_TRUE(renderer->texture().empty());
    // One channel is an accepted count, so this case is refused for its 16-bit depth.
    cv::Mat deep(48, 64, CV_16UC1, cv::Scalar(1000));
    bitmap = tavirel::Bitmap::createReference(deep);
    EXPECT_EQ(test_support::messageOf([&] { renderer->addImage(9, *bitmap); }),
              "Tavirel error: unsupported image type");

    add(*renderer, 1, cv::Mat(48, 64, CV_8UC1, cv::Scalar(77)));
    cv::Mat rgba(48, 64, CV_8UC4, cv::Scalar(10, 20, 30, 40));  // red, green, blue, alpha
    add(*renderer, 2, rgba);
    // At scale 1 an image of another size is resized into its cell.
    const cv::Mat small = smoothImage(32, 24);
    add(*renderer, 3, small);
    renderer->resetTexture();
    const cv::Mat& texture = renderer->texture();
    // Image 1 sits in cell 0, which shows that neither refused image used up a cell.
    EXPECT_TRUE(renderer->atlasUv(1, {0.0f, 1.0f}).isApprox(Eigen::Vector2f(0.0f, 1.0f)));
    EXPECT_EQ(texture.at<cv::Vec3b>(5, 5), cv::Vec3b(77, 77, 77));
    // Column 69 is the sixth pixel of cell 1. The colour comes back blue first and alpha is
    // dropped without scaling the colour.
    EXPECT_EQ(texture.at<cv::Vec3b>(5, 69), cv::Vec3b(30, 20, 10));
    cv::Mat expected;
    cv::resize(small, expected, cv::Size(64, 48), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(maxDifference(texture(cv::Rect(128, 0, 64, 48)), expected), 0.0);
}

// PSNR of `actual` against `expected` over the pixels at least `margin`
// inside the triangle.
double psnrInside(const cv::Mat& actual, const cv::Mat& expected,
                  const std::array<cv::Point2f, 3>& t, double margin, int* count) {
    double squared = 0.0;
    *count = 0;
    for (int y = 0; y < actual.rows; ++y) {
        for (int x = 0; x < actual.cols; ++x) {
            bool inside = true;
            for (int k = 0; k < 3 && inside; ++k) {
                const cv::Point2f a = t[k];
                const cv::Point2f b = t[(k + 1) % 3];
                const cv::Point2f c = t[(k + 2) % 3];
                const cv::Point2f e = b - a;
                const double length = std::hypot(e.x, e.y);
                // The cross product divided by the edge length is the pixel's signed distance from
                // the edge's line, in pixels.
                const double side = (e.x * (y - a.y) - e.y * (x - a.x)) / length;
                // The opposite corner's distance has the sign of the inner side, so either winding
                // works. For the edge (150, 99) to (250, 109) and corner (170, 189) it is 8800 /
                // 100.5, about 87.6, so pixels need a distance of at least +margin.
                const double reference = (e.x * (c.y - a.y) - e.y * (c.x - a.x)) / length;
                inside = reference > 0 ? side >= margin : side <= -margin;
            }
            if (!inside)
                continue;
            for (int ch = 0; ch < 3; ++ch) {
                const double d = actual.at<cv::Vec3b>(y, x)[ch] - expected.at<cv::Vec3b>(y, x)[ch];
                squared += d * d;
            }
            ++*count;
        }
    }
    const double mse = squared / (3.0 * std::max(*count, 1));
    // 99 stands for identical pixels, where the logarithm would be infinite. A triangle without
    // any counted pixel gives 99 as well, so callers must check the count too.
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(TextureRenderer, RenderedFacesReproduceTheirTriangle) {
    // 320 x 240 images in an atlas of 1024: G = 3. Key frame 1 holds the
    // scene, key frame 2 the same scene magnified twice from (100, 80), key
    // frame 3 one flat colour.
    const auto parameters = atlasOf(1024);
    auto renderer = reconstruction::createTextureRenderer(parameters);
    const cv::Mat scene = smoothImage(320, 240);
    add(*renderer, 1, scene);
    add(*renderer, 2, smoothImage(320, 240, 100.0, 80.0, 0.5));
    add(*renderer, 3, constantImage(320, 240, cv::Vec3b(200, 40, 90)));
    renderer->resetTexture();
    // texture() refers to the live atlas that renderFace paints into, so the comparison needs a
    // deep copy.
    const cv::Mat before = renderer->texture().clone();

    const cv::Point2f a[3] = {{150, 100}, {250, 110}, {170, 190}};
    FaceUv primary;
    primary.keyFrameId = 1;
    TextureView same;
    same.keyFrameId = 1;
    TextureView magnified;
    magnified.keyFrameId = 2;
    TextureView flat;
    flat.keyFrameId = 3;
    std::array<cv::Point2f, 3> destination;
    for (int k = 0; k < 3; ++k) {
        primary.uv[k] = {a[k].x / 320.0f, 1.0f - a[k].y / 240.0f};
        same.uv[k] = primary.uv[k];
        // The inverse of the magnified image's mapping: (150, 100) becomes (100, 40). All three
        // corners stay inside 320 x 240, so the view covers the whole face.
        const cv::Point2f b = 2.0f * (a[k] - cv::Point2f(100, 80));
        magnified.uv[k] = {b.x / 320.0f, 1.0f - b.y / 240.0f};
        flat.uv[k] = primary.uv[k];
        // Where the face lands in the atlas (row 1 less, as the atlas
        // pixel of a coordinate is).
        destination[k] = {a[k].x, a[k].y - 1.0f};
    }
    struct Case {
        const char* what;
        std::vector<TextureView> views;
        std::vector<float> scores;
        // In decibels: 60 means a root mean square error of about 0.26 grey levels, 40 about 2.55.
        // The looser limit is for cases that resample the magnified image.
        double minimumPsnr;
    };
    const Case cases[] = {
        {"its own view", {same}, {1.0f}, 60.0},
        {"a magnified view from another cell", {magnified}, {1.0f}, 40.0},
        {"two views of the same scene", {same, magnified}, {0.5f, 0.5f}, 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Redraws the atlas from the images, so a triangle painted by the previous case cannot
        // make this one pass.
        renderer->resetTexture();
        std::vector<TextureView> views = c.views;
        for (std::size_t i = 0; i < views.size(); ++i)
            views[i].score = c.scores[i];
        renderer->renderFace(primary, views);
        int count = 0;
        const double psnr = psnrInside(renderer->texture(), before, destination, 2.0, &count);
        if (psnr >= 99.0)
            std::printf("[ figures  ] renderFace, %s: identical over %d pixels\n", c.what, count);
        else
            std::printf("[ figures  ] renderFace, %s: PSNR %.1f dB over %d pixels\n", c.what, psnr,
                        count);
        // The triangle covers 4400 pixels, of which roughly 3800 lie two or more inside its edges.
        // The count guards against a good PSNR over next to nothing.
        EXPECT_GT(count, 3000);
        EXPECT_GT(psnr, c.minimumPsnr);
        // Outside the triangle nothing changes.
        cv::Mat mask = cv::Mat::zeros(before.size(), CV_8UC1);
        cv::Point corners[3];
        for (int k = 0; k < 3; ++k)
            corners[k] = {static_cast<int>(destination[k].x), static_cast<int>(destination[k].y)};
        cv::fillConvexPoly(mask, corners, 3, cv::Scalar(255));
        // Two passes of the default 3 x 3 kernel widen the mask by two pixels, so pixels touched
        // along the triangle's edges are not held against the renderer.
        cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), 2);
        cv::Mat changed;
        cv::absdiff(renderer->texture(), before, changed);
        cv::cvtColor(changed, changed, cv::COLOR_BGR2GRAY);
        // Blanks the differences within the mask; whatever remains was painted outside the face.
        changed.setTo(0, mask);
        EXPECT_EQ(cv::countNonZero(changed), 0);
    }

    // Half the scene and half a flat colour: the mean of the two, within
    // the rounding of each weighted term.
    renderer->resetTexture();
    // The cases above hold their own copies of this view, so changing the score here does not
    // affect them.
    same.score = 0.5f;
    flat.score = 0.5f;
    renderer->renderFace(primary, {same, flat});
    // A point well inside the triangle, away from its edges. The flat view has the same colour
    // everywhere, so the expected value needs no mapping for it.
    const cv::Point probe(180, 130);
    const cv::Vec3b got = renderer->texture().at<cv::Vec3b>(probe);
    const cv::Vec3b was = before.at<cv::Vec3b>(probe);
    const cv::Vec3b colour(200, 40, 90);
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(got[ch], 0.5 * was[ch] + 0.5 * colour[ch], 1.0);
}

}  // namespace
