#include "util/bitmap.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"

namespace {

using tavirel::ColorFormat;
using test_support::messageOf;

TEST(Bitmap, FormatsAndLayouts) {
    struct Case {
        ColorFormat format;
        int channels;
        util::DataType type;
        ColorFormat reported;
    };
    const std::vector<Case> cases = {
        {ColorFormat::GRAY, 1, util::DataType::UINT8, ColorFormat::GRAY},
        {ColorFormat::RGB, 3, util::DataType::UINT8, ColorFormat::RGB},
        {ColorFormat::BGR, 3, util::DataType::UINT8, ColorFormat::RGB},
        {ColorFormat::RGBA, 4, util::DataType::UINT8, ColorFormat::RGBA},
        {ColorFormat::BGRA, 4, util::DataType::UINT8, ColorFormat::RGBA},
        {ColorFormat::GRAY16, 1, util::DataType::UINT16, ColorFormat::GRAY16},
        {ColorFormat::GRAY_FLOAT32, 1, util::DataType::FLOAT32, ColorFormat::GRAY_FLOAT32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        const auto bitmap = util::Bitmap::createFromColorFormat(5, 3, c.format);
        EXPECT_EQ(bitmap->getWidth(), 5);
        EXPECT_EQ(bitmap->getHeight(), 3);
        EXPECT_EQ(bitmap->getChannelCount(), c.channels);
        EXPECT_EQ(bitmap->getDataType(), c.type);
        EXPECT_EQ(bitmap->getColorFormat(), c.reported);
        EXPECT_EQ(cv::countNonZero(bitmap->getMat().reshape(1)), 0);
    }
    for (ColorFormat bad :
         {ColorFormat::NONE, ColorFormat::RGBA_EXTERNAL, ColorFormat::ENCODED_H264}) {
        EXPECT_EQ(messageOf([&] { tavirel::Bitmap::create(2, 2, bad); }),
                  "Tavirel error: unsupported colorFormat");
    }
}

TEST(Bitmap, ReferenceSharesHostPixelsWithStride) {
    const int width = 3, height = 2, stride = 8;
    std::vector<std::uint16_t> host(stride / 2 * height, 0);
    host[0 * 4 + 2] = 1234;
    host[1 * 4 + 1] = 65535;
    auto bitmap =
        util::Bitmap::createReference(width, height, ColorFormat::GRAY16, host.data(), stride);
    EXPECT_EQ(bitmap->getStride(), stride);
    EXPECT_EQ(bitmap->getConstData(), reinterpret_cast<const std::uint8_t*>(host.data()));
    EXPECT_EQ(bitmap->getUint16Value(2, 0, false), 1234.0f);
    EXPECT_EQ(bitmap->getUint16Value(1, 1, false), 65535.0f);
    EXPECT_EQ(bitmap->getUint16Value(width, 0, true), 0.0f);
    EXPECT_EQ(messageOf([&] { bitmap->getUint16Value(width, 0, false); }),
              "Tavirel error: Out of bounds!");
    // Writes through the matrix view reach the host buffer.
    bitmap->getMat().at<std::uint16_t>(1, 2) = 7;
    EXPECT_EQ(host[1 * 4 + 2], 7);
    // A clone owns its pixels.
    const auto copy = bitmap->clone();
    host[0] = 99;
    EXPECT_EQ(copy->getUint16Value(0, 0, false), 0.0f);
}

TEST(Bitmap, OpenCvViewsAndConversion) {
    cv::Mat rgb(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));
    auto bitmap = tavirel::Bitmap::createReference(rgb);
    const cv::Mat bgr = bitmap->asOpenCV(true);
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(rgb.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
    cv::Mat view = bitmap->asOpenCV(false);
    view.at<cv::Vec3b>(1, 1) = cv::Vec3b(1, 2, 3);
    EXPECT_EQ(rgb.at<cv::Vec3b>(1, 1), cv::Vec3b(1, 2, 3));

    const auto empty = util::Bitmap::createEmpty();
    EXPECT_TRUE(empty->empty());
    EXPECT_THROW(empty->getConstData(), std::runtime_error);
}

}  // namespace
