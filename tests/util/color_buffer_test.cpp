/*
 * Checks how colours are stored as bytes and read back, for one and three channels, and that a
 * point cloud is copied together with its colours. The first push decides the channel count, and
 * later reads use that count to find a colour by its index. Float input is converted to bytes on
 * the way in and back to the 0 to 1 range on the way out.
 */
#include "util/color_buffer.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "util/point_cloud.hpp"

namespace {

TEST(ColorBuffer, FirstPushFixesChannelsUntilClear) {
    util::ColorBuffer colors;
    EXPECT_TRUE(colors.empty());
    EXPECT_EQ(colors.size(), 0u);
    const std::uint8_t rgb[3] = {1, 2, 3};
    colors.pushRgb(rgb);
    EXPECT_FALSE(colors.empty());
    EXPECT_EQ(colors.channels, 3);
    EXPECT_EQ(colors.size(), 1u);
    colors.clear();
    EXPECT_TRUE(colors.empty());
    colors.pushGray(0x180);  // low 8 bits kept
    EXPECT_EQ(colors.channels, 1);
    EXPECT_EQ(colors.bytes, (std::vector<std::uint8_t>{0x80}));
}

TEST(ColorBuffer, FloatColoursAreTruncatedAndClamped) {
    struct Case {
        std::array<float, 3> rgb;
        std::vector<std::uint8_t> bytes;
    };
    // Values are scaled by 255 and cut, not rounded: 0.5 gives 127.5 and becomes 127, 0.0039 gives
    // 0.99 and becomes 0, 0.0040 gives 1.02 and becomes 1. NaN and out-of-range values need
    // handling before the cast, as converting them straight to a byte is undefined.
    const Case cases[] = {
        {{1.0f, 0.5f, -0.2f}, {255, 127, 0}},
        {{1.2f, 0.0f, 0.0f}, {255, 0, 0}},
        {{0.999f, 0.0039f, 0.0040f}, {254, 0, 1}},
        {{std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f}, {0, 255, 0}},
    };
    for (const Case& c : cases) {
        util::ColorBuffer colors;
        colors.pushRgbFloat(c.rgb.data());
        EXPECT_EQ(colors.bytes, c.bytes) << c.rgb[0] << " " << c.rgb[1] << " " << c.rgb[2];
    }
}

TEST(ColorBuffer, GreyReadsBackOnAllThreeChannels) {
    util::ColorBuffer colors;
    colors.pushGray(10);
    colors.pushGray(128);
    std::uint8_t out[3] = {0, 0, 0};
    // The index counts colours, not bytes: index 1 is byte 1 in a grey buffer but bytes 3 to 5 in
    // the RGB buffer below.
    colors.getRGB24(out, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), (std::vector<std::uint8_t>{128, 128, 128}));
    const std::array<float, 3> expected = {128 / 255.0f, 128 / 255.0f, 128 / 255.0f};
    EXPECT_EQ(colors.getRgbFloat(1), expected);

    util::ColorBuffer rgbColors;
    const std::uint8_t a[3] = {1, 2, 3}, b[3] = {40, 50, 60};
    rgbColors.pushRgb(a);
    rgbColors.pushRgb(b);
    rgbColors.getRGB24(out, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), (std::vector<std::uint8_t>{40, 50, 60}));
}

TEST(ColorBuffer, ReadsBeyondTheBufferAreOutOfRange) {
    util::ColorBuffer colors;
    // The sevens are markers that reveal whether the call wrote anything.
    std::uint8_t out[3] = {7, 7, 7};
    colors.getRGB24(out, 0);  // no channels: untouched
    EXPECT_EQ(out[0], 7);
    const std::uint8_t rgb[3] = {1, 2, 3};
    colors.pushRgb(rgb);
    try {
        colors.getRGB24(out, 1);
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    EXPECT_THROW(colors.getRgbFloat(1), std::out_of_range);
}

TEST(PointCloud, CopyAssignmentCopiesEverything) {
    util::PointCloud source;
    for (int i = 0; i < 10; ++i) {
        source.positions.emplace_back(i, 2.0f * i, -1.0f);
        source.normals.emplace_back(0.0f, 0.0f, 1.0f);
        const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(i), 20, 30};
        source.colors.pushRgb(rgb);
    }
    // This is the mean of the ten positions: i averages 4.5 and 2 * i averages 9.
    source.centre = Eigen::Vector3f(4.5f, 9.0f, -1.0f);

    util::PointCloud copy;
    copy = source;
    EXPECT_EQ(copy.positions, source.positions);
    EXPECT_EQ(copy.normals, source.normals);
    EXPECT_EQ(copy.colors.channels, 3);
    EXPECT_EQ(copy.colors.bytes, source.colors.bytes);
    EXPECT_EQ(copy.centre, source.centre);

    // Assigns the cloud to itself through a second name; an assignment that emptied its target
    // first would lose the points here.
    const util::PointCloud& alias = copy;
    copy = alias;
    EXPECT_EQ(copy.positions.size(), 10u);
}

}  // namespace
