/*
 * Checks a bitmap class that either owns its pixels or refers to a caller's buffer, across seven
 * pixel formats. Pointer comparisons tell a view from a copy, and padded host rows reveal code
 * that confuses the stride with the row width. References and unconverted matrices stay tied to
 * the source memory, while clones are packed and independent. PNG output is checked by decoding
 * the written file with lodepng and comparing it row by row with the source.
 */
#include "util/bitmap.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tavirel::ColorFormat;
using test_support::messageOf;

TEST(Bitmap, FormatsAndLayouts) {
    struct Case {
        ColorFormat format;
        int channels;
        util::DataType type;
        // What the bitmap says its format is. BGR and BGRA come back as RGB and RGBA, so the
        // channel order asked for cannot be read back from the bitmap.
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
        // New pixels must be zero. The reshape to one channel is needed because countNonZero
        // accepts only single-channel matrices.
        EXPECT_EQ(cv::countNonZero(bitmap->getMat().reshape(1)), 0);
    }
    for (ColorFormat bad :
         {ColorFormat::NONE, ColorFormat::RGBA_EXTERNAL, ColorFormat::ENCODED_H264}) {
        // A refused format throws; the caller does not get an empty bitmap back.
        EXPECT_EQ(messageOf([&] { tavirel::Bitmap::create(2, 2, bad); }),
                  "Tavirel error: unsupported colorFormat");
    }
}

TEST(Bitmap, ReferenceSharesHostPixelsWithStride) {
    const int width = 3, height = 2, stride = 8;
    // The stride counts bytes, so 8 bytes make four 16-bit elements per row: three pixels and one
    // of padding. Pixel (x, y) is therefore element y × 4 + x.
    std::vector<std::uint16_t> host(stride / 2 * height, 0);
    host[0 * 4 + 2] = 1234;
    host[1 * 4 + 1] = 65535;
    auto bitmap =
        util::Bitmap::createReference(width, height, ColorFormat::GRAY16, host.data(), stride);
    EXPECT_EQ(bitmap->getStride(), stride);
    EXPECT_EQ(bitmap->getConstData(), reinterpret_cast<const std::uint8_t*>(host.data()));
    EXPECT_EQ(bitmap->getUint16Value(2, 0, false), 1234.0f);
    EXPECT_EQ(bitmap->getUint16Value(1, 1, false), 65535.0f);
    // Column 3 is the first one outside. With `true` such a read yields 0, with `false` it throws.
    EXPECT_EQ(bitmap->getUint16Value(width, 0, true), 0.0f);
    EXPECT_EQ(messageOf([&] { bitmap->getUint16Value(width, 0, false); }),
              "Tavirel error: Out of bounds!");
    // Writes through the matrix view reach the host buffer.
    bitmap->getMat().at<std::uint16_t>(1, 2) = 7;
    // at() takes the row first, unlike getUint16Value(x, y), so the write went to row 1, column 2,
    // which is element 6 of the buffer.
    EXPECT_EQ(host[1 * 4 + 2], 7);
    // A clone owns its pixels.
    const auto copy = bitmap->clone();
    host[0] = 99;
    // The clone was taken while the first pixel was still 0, so the later 99 must not show.
    EXPECT_EQ(copy->getUint16Value(0, 0, false), 0.0f);
}

TEST(Bitmap, OpenCvViewsAndConversion) {
    cv::Mat rgb(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));
    auto bitmap = tavirel::Bitmap::createReference(rgb);
    // The swap of red and blue goes to new memory, which is why `rgb` keeps 10, 20, 30.
    const cv::Mat bgr = bitmap->asOpenCV(true);
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));
    EXPECT_EQ(rgb.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
    cv::Mat view = bitmap->asOpenCV(false);
    view.at<cv::Vec3b>(1, 1) = cv::Vec3b(1, 2, 3);
    EXPECT_EQ(rgb.at<cv::Vec3b>(1, 1), cv::Vec3b(1, 2, 3));

    const auto empty = util::Bitmap::createEmpty();
    EXPECT_TRUE(empty->empty());
    // Asking an empty bitmap for its pixels throws, so callers should test empty() first.
    EXPECT_THROW(empty->getConstData(), std::runtime_error);
}

struct FormatCase {
    ColorFormat format;
    int channels;
    // Bytes of one channel, not of a pixel: a pixel takes channels × elementBytes.
    int elementBytes;
    ColorFormat reported;
};

const std::vector<FormatCase> kBitmapFormats = {
    {ColorFormat::GRAY, 1, 1, ColorFormat::GRAY},
    {ColorFormat::RGB, 3, 1, ColorFormat::RGB},
    {ColorFormat::BGR, 3, 1, ColorFormat::RGB},
    {ColorFormat::RGBA, 4, 1, ColorFormat::RGBA},
    {ColorFormat::BGRA, 4, 1, ColorFormat::RGBA},
    {ColorFormat::GRAY16, 1, 2, ColorFormat::GRAY16},
    {ColorFormat::GRAY_FLOAT32, 1, 4, ColorFormat::GRAY_FLOAT32},
};

// A host image of `width` × `height` pixels with 16 bytes of padding per row,
// every byte numbered.
std::vector<std::uint8_t> paddedHostImage(int rowBytes, int height, int& stride) {
    // The stride goes back through the parameter because the caller needs it to find the rows.
    // Five RGB pixels give 15 + 16 = 31 bytes.
    stride = rowBytes + 16;
    std::vector<std::uint8_t> host(static_cast<std::size_t>(stride) * height);
    // The step of 7 shares no factor with 256, so values repeat only after 256 bytes. A row read
    // from a slightly wrong offset therefore differs from the expected one.
    for (std::size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return host;
}

TEST(Bitmap, WrapCopyAndConvertEveryFormat) {
    const int width = 5, height = 3;
    for (const FormatCase& c : kBitmapFormats) {
        SCOPED_TRACE(static_cast<int>(c.format));
        // The 16 bytes of padding keep the stride a multiple of the element size, as OpenCV
        // requires: 26 for GRAY16 and 36 for GRAY_FLOAT32.
        const int rowBytes = width * c.channels * c.elementBytes;
        int stride = 0;
        std::vector<std::uint8_t> host = paddedHostImage(rowBytes, height, stride);
        // Wrapping refers to the host's pixels with their stride.
        auto wrapped = util::Bitmap::createReference(width, height, c.format, host.data(), stride);
        EXPECT_EQ(wrapped->getConstData(), host.data());
        EXPECT_EQ(wrapped->getStride(), stride);
        EXPECT_EQ(wrapped->getColorFormat(), c.reported);
        EXPECT_EQ(wrapped->getChannelCount(), c.channels);

        // A copy owns packed pixels of the same values.
        const auto copy = wrapped->clone();
        EXPECT_NE(copy->getConstData(), host.data());
        // The clone drops the padding. Its rows start at other offsets than the host's, so they
        // have to be compared one at a time.
        EXPECT_EQ(copy->getStride(), rowBytes);
        for (int y = 0; y < height; ++y) {
            EXPECT_EQ(std::memcmp(copy->getConstData() + y * rowBytes, &host[y * stride], rowBytes),
                      0);
        }
        // Flipping all bits is sure to change the byte, here from 3 to 252. The checks below read
        // through the wrapped bitmap and see the new value on both sides.
        host[0] ^= 0xff;
        EXPECT_NE(copy->getConstData()[0], host[0]);

        // Without conversion the matrix aliases the pixels.
        const cv::Mat view = wrapped->asOpenCV(false);
        EXPECT_EQ(view.data, host.data());
        EXPECT_EQ(view.cols, width);
        EXPECT_EQ(view.rows, height);
        EXPECT_EQ(view.channels(), c.channels);
        EXPECT_EQ(static_cast<int>(view.elemSize1()), c.elementBytes);

        // With it: RGB(A) swap red and blue, other formats are copied, the
        // float format is not touched.
        const cv::Mat converted = wrapped->asOpenCV(true);
        EXPECT_EQ(converted.type(), view.type());
        // For floats the result still shares the host's pixels even though a conversion was asked
        // for, so writing to it changes the image. Comparing the bytes would only compare the
        // memory with itself.
        if (c.format == ColorFormat::GRAY_FLOAT32) {
            EXPECT_EQ(converted.data, host.data());
            continue;
        }
        EXPECT_NE(converted.data, host.data());
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // ptr(y) follows each matrix's own row step, so the padded input and the converted
                // output can be compared without knowing either stride.
                const std::uint8_t* in = view.ptr(y) + x * view.elemSize();
                const std::uint8_t* out = converted.ptr(y) + x * converted.elemSize();
                // BGR and BGRA take this branch too. Their bytes were wrapped unchanged, and the
                // same swap of the first and third channel applies to them.
                if (c.channels >= 3) {
                    EXPECT_EQ(out[0], in[2]);
                    EXPECT_EQ(out[1], in[1]);
                    EXPECT_EQ(out[2], in[0]);
                    if (c.channels == 4) {
                        EXPECT_EQ(out[3], in[3]);
                    }
                } else {
                    // GRAY and GRAY16 pixels are compared whole, as one or two bytes.
                    EXPECT_EQ(std::memcmp(in, out, view.elemSize()), 0);
                }
            }
        }
    }
}

TEST(Bitmap, WritesPngWithoutRowPadding) {
    const test_support::TempDir dir;
    struct Case {
        ColorFormat format;
        int channels;
        LodePNGColorType type;
    };
    const Case cases[] = {{ColorFormat::GRAY, 1, LCT_GREY},
                          {ColorFormat::RGB, 3, LCT_RGB},
                          {ColorFormat::RGBA, 4, LCT_RGBA}};
    const int width = 7, height = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        int stride = 0;
        // Each row carries 16 bytes that must not reach the file: an RGB row has 21 bytes of
        // pixels in a stride of 37.
        const std::vector<std::uint8_t> host = paddedHostImage(width * c.channels, height, stride);
        const auto bitmap =
            util::Bitmap::createReference(width, height, c.format, host.data(), stride);
        const std::string path = dir.file("image" + std::to_string(c.channels) + ".png");
        ASSERT_TRUE(bitmap->write(path));

        unsigned char* decoded = nullptr;
        unsigned w = 0, h = 0;
        // Decoding to the same colour type at 8 bits yields packed rows, so row y starts at y ×
        // rowBytes here but at y × stride in the host buffer. On an error the assertion leaves the
        // test before `decoded` is read.
        ASSERT_EQ(lodepng_decode_file(&decoded, &w, &h, path.c_str(), c.type, 8), 0u);
        EXPECT_EQ(w, static_cast<unsigned>(width));
        EXPECT_EQ(h, static_cast<unsigned>(height));
        const int rowBytes = width * c.channels;
        for (int y = 0; y < height; ++y)
            EXPECT_EQ(std::memcmp(decoded + y * rowBytes, &host[y * stride], rowBytes), 0) << y;
        // lodepng allocates the decoded pixels and leaves them to the caller to free.
        std::free(decoded);
    }

    const auto depth = util::Bitmap::createFromColorFormat(4, 4, ColorFormat::GRAY16);
    // An unsupported format throws, with the format's number in the message, whereas a file that
    // cannot be opened only makes write() return false.
    EXPECT_EQ(messageOf([&] { depth->write(dir.file("depth.png")); }),
              "Tavirel error: Bitmap::write() unsupported color format (7)");
    const auto floats = util::Bitmap::createFromColorFormat(4, 4, ColorFormat::GRAY_FLOAT32);
    EXPECT_EQ(messageOf([&] { floats->write(dir.file("floats.png")); }),
              "Tavirel error: Bitmap::write() unsupported color format (8)");

    // A file that cannot be written is a warning and false.
    const auto gray = util::Bitmap::createFromColorFormat(4, 4, ColorFormat::GRAY);
    testing::internal::CaptureStderr();
    // The folder does not exist and write() does not create it. A caller that ignores the result
    // would learn of the failure only from the log.
    EXPECT_FALSE(gray->write(dir.file("missing/folder/x.png")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Failed to save bitmap: failed to open file for writing\n");
}

}  // namespace
