/*
 * Checks a lookup table that maps each output pixel to a point in a source image, and the routine
 * that resamples an image through it. Building the table calls the mapping for the output pixels
 * and stores, for each, the upper-left source pixel and four integer weights, or a mark that there
 * is no source. Applying it reads only that table, so one table serves images of different pixel
 * sizes. The tests look at the entries first, then at the resampled bytes and the mask, and last
 * at refused input and rebuilding.
 */
#include "util/image_remap.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"

namespace {

using test_support::messageOf;
using util::ImageRemap;

std::vector<std::uint8_t> pattern(int width, int height, int bytesPerPixel) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * bytesPerPixel);
    // Because 37 and 251 have no common factor, values repeat only after 251 bytes. The largest
    // image here has 140, so all its bytes differ and a read from a wrong pixel or channel shows
    // up.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251);
    return pixels;
}

TEST(ImageRemap, WeightsOfSingleMappings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        ImageRemap::Point source;
        bool valid;
        std::uint16_t x0, y0;
        int w00, w10, w01, w11;
    };
    // Three weights are truncated and the last takes what remains of 255. For the quarter case the
    // fractions are 0.25 and 0.75: 47.8, 15.9 and 143.4 become 47, 15 and 143, which leaves 50.
    // The last column and row are invalid even at whole coordinates, since their right or lower
    // neighbour would lie outside the image. A value just below zero must be refused before
    // conversion to an integer, which would turn −0.01 into 0.
    const std::vector<Case> cases = {
        {"integer", {3.0f, 2.0f}, true, 3, 2, 255, 0, 0, 0},
        {"half", {0.5f, 0.5f}, true, 0, 0, 63, 63, 63, 66},
        {"quarter", {4.25f, 1.75f}, true, 4, 1, 47, 15, 143, 50},
        {"negative", {-1.0f, -1.0f}, false, ImageRemap::kInvalid, 0, 0, 0, 0, 0},
        {"slightlyNegative", {-0.01f, 3.0f}, false, ImageRemap::kInvalid, 0, 0, 0, 0, 0},
        {"lastColumn", {9.0f, 3.0f}, false, ImageRemap::kInvalid, 0, 0, 0, 0, 0},
        {"lastRow", {3.0f, 7.2f}, false, ImageRemap::kInvalid, 0, 0, 0, 0, 0},
        {"nan", {nan, 3.0f}, false, ImageRemap::kInvalid, 0, 0, 0, 0, 0},
        // Far beyond the image: would wrap to column 3 if narrowed first.
        {"wrapsIn16Bits", {65539.5f, 2.0f}, false, ImageRemap::kInvalid, 0, 0, 0, 0, 0},
        {"huge", {1e20f, 2.0f}, false, ImageRemap::kInvalid, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto remap = ImageRemap::create(10, 8, 1, 1, [&](int, int) { return c.source; });
        ASSERT_EQ(remap->table().size(), 1u);
        const ImageRemap::Entry& e = remap->table()[0];
        EXPECT_EQ(e.x0, c.x0);
        // Only x0 marks an entry as invalid, so y0 is compared just for valid ones.
        if (c.valid) {
            EXPECT_EQ(e.y0, c.y0);
        }
        EXPECT_EQ(e.w00, c.w00);
        EXPECT_EQ(e.w10, c.w10);
        EXPECT_EQ(e.w01, c.w01);
        EXPECT_EQ(e.w11, c.w11);
        if (c.valid) {
            // A sum of exactly 255 keeps areas of one colour unchanged: 255 · v / 255 is v again,
            // where a smaller sum would darken them.
            EXPECT_EQ(e.w00 + e.w10 + e.w01 + e.w11, 255);
        }
    }
}

TEST(ImageRemap, MappingEvaluatedOncePerPixelRowByRow) {
    std::vector<std::pair<int, int>> calls;
    const auto remap = ImageRemap::create(4, 4, 3, 2, [&](int x, int y) {
        calls.emplace_back(x, y);
        return ImageRemap::Point{static_cast<float>(x), static_cast<float>(y)};
    });
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {2, 0},
                                                       {0, 1}, {1, 1}, {2, 1}};
    // Both the order and the number of calls are fixed, with x running fastest, so a mapping that
    // keeps state between calls sees each output pixel once.
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(remap->table().size(), 6u);
}

// Identity mapping: interior pixels are copied (weight 255 on the upper-left
// sample), the last column and row have no source and become 0.
TEST(ImageRemap, IdentityForEveryPixelSize) {
    // Different sides make a mix-up of width and height visible. Of the 35 pixels, 6 × 4 = 24 have
    // a source and 11 do not.
    const int w = 7, h = 5;
    struct Case {
        int channels, bytesPerChannel;
        bool bilinear;
    };
    const std::vector<Case> cases = {{1, 1, true},  {1, 1, false}, {2, 1, true},
                                     {3, 1, true},  {3, 1, false}, {4, 1, true},
                                     {1, 2, false}, {2, 2, false}, {1, 4, false}};
    const auto remap = ImageRemap::create(w, h, w, h, [](int x, int y) {
        return ImageRemap::Point{static_cast<float>(x), static_cast<float>(y)};
    });
    for (const Case& c : cases) {
        const int b = c.channels * c.bytesPerChannel;
        SCOPED_TRACE("bytes " + std::to_string(b) + (c.bilinear ? " bilinear" : " nearest"));
        const auto source = pattern(w, h, b);
        // Filling the output and the mask with a value other than 0 and 1 proves that pixels
        // without a source are written as 0, not merely skipped.
        std::vector<std::uint8_t> out(source.size(), 0xAB);
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h, 0xAB);
        remap->apply(source.data(), c.channels, c.bytesPerChannel, c.bilinear, out.data(),
                     mask.data());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const bool inside = x < w - 1 && y < h - 1;
                EXPECT_EQ(mask[x + y * w], inside ? 1 : 0);
                for (int k = 0; k < b; ++k) {
                    const std::size_t i = (static_cast<std::size_t>(x) + y * w) * b + k;
                    ASSERT_EQ(out[i], inside ? source[i] : 0) << x << "," << y << "," << k;
                }
            }
        }
    }
}

// Bilinear sampling weighs each byte of the four neighbours separately and
// truncates the 16-bit sum divided by 255.
TEST(ImageRemap, BilinearBlendsEachByte) {
    const int w = 6, h = 4;
    const ImageRemap::Point at{2.3f, 1.6f};
    const auto remap = ImageRemap::create(w, h, 1, 1, [&](int, int) { return at; });
    // The expected bytes are computed from the table's own weights, so this test checks the
    // blending apart from how the weights are rounded.
    const ImageRemap::Entry e = remap->table()[0];
    for (int b = 1; b <= 4; ++b) {
        SCOPED_TRACE(b);
        const auto source = pattern(w, h, b);
        std::vector<std::uint8_t> out(b);
        // The mask is optional: a null pointer leaves it out.
        remap->apply(source.data(), b, 1, true, out.data(), nullptr);
        const auto s = [&](int x, int y, int k) { return source[(x + y * w) * b + k]; };
        for (int k = 0; k < b; ++k) {
            const int sum =
                e.w00 * s(2, 1, k) + e.w10 * s(3, 1, k) + e.w01 * s(2, 2, k) + e.w11 * s(3, 2, k);
            EXPECT_EQ(out[k], sum / 255);
            // Close to exact bilinear interpolation (weights lose < 1 level each).
            const double fx = 0.3, fy = 0.6;
            const double exact = (1 - fx) * (1 - fy) * s(2, 1, k) + fx * (1 - fy) * s(3, 1, k) +
                                 (1 - fx) * fy * s(2, 2, k) + fx * fy * s(3, 2, k);
            // At this point the truncated weights lose 0.4, 0.6 and 0.1, which the fourth gains.
            // That moves a byte by at most about 1.1 levels, and the division truncates less than
            // one more, so 3 is enough.
            EXPECT_NEAR(out[k], exact, 3.0);
        }
    }
}

TEST(ImageRemap, RefusedLayouts) {
    const auto remap = ImageRemap::create(4, 4, 2, 2, [](int x, int y) {
        return ImageRemap::Point{static_cast<float>(x), static_cast<float>(y)};
    });
    // Eight bytes per pixel cover the largest layout requested below, four channels of two bytes.
    std::vector<std::uint8_t> source(4 * 4 * 8), out(2 * 2 * 8);
    struct Case {
        int channels, bytesPerChannel;
        bool bilinear;
        std::string message;
    };
    // The first two layouts have 4 bytes per pixel, a size that is accepted without blending. They
    // are refused because blending works on single bytes, which would break values spanning
    // several. The other three fail on the size itself: 5, 8 and 0 bytes.
    const std::vector<Case> cases = {
        {2, 2, true, "Tavirel error: x:" + std::to_string(util::kCheckRemapBilinearChannels)},
        {1, 4, true, "Tavirel error: x:" + std::to_string(util::kCheckRemapBilinearChannels)},
        {5, 1, false, "Tavirel error: unsupported bytes per pixel"},
        {4, 2, false, "Tavirel error: unsupported bytes per pixel"},
        {0, 1, false, "Tavirel error: unsupported bytes per pixel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] {
                      remap->apply(source.data(), c.channels, c.bytesPerChannel, c.bilinear,
                                   out.data(), nullptr);
                  }),
                  c.message);
    }
}

TEST(ImageRemap, SourceTooWideForSixteenBits) {
    const auto mapping = [](int, int) { return ImageRemap::Point{0.0f, 0.0f}; };
    EXPECT_EQ(messageOf([&] { ImageRemap::create(70000, 2, 1, 1, mapping); }),
              "Tavirel error: image remap source size 70000x2 exceeds 65536");
    // The limit itself is allowed: with a width of 65536 the largest valid x0 is 65534, as its
    // right neighbour must exist, and this fits in 16 bits.
    EXPECT_NO_THROW(ImageRemap::create(65536, 2, 1, 1, mapping));
}

TEST(ImageRemap, RebuildReplacesTable) {
    auto remap = ImageRemap::create(4, 4, 2, 2, [](int, int) { return ImageRemap::Point{1, 1}; });
    // The new output has three pixels where the old had four, and none has a source, so an entry
    // left from the first table would show in the size or as a valid x0.
    remap->build(4, 4, 3, 1, [](int, int) { return ImageRemap::Point{-1, -1}; });
    ASSERT_EQ(remap->table().size(), 3u);
    for (const auto& e : remap->table())
        EXPECT_EQ(e.x0, ImageRemap::kInvalid);
}

}  // namespace
