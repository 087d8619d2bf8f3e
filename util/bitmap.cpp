/*
 * Implements the engine's image on one OpenCV matrix, together with the factories and the mappings
 * between colour formats, data types and OpenCV depths. Factories turn a format into channels and
 * a type, build a matrix from them and wrap it; the colour format is later worked out again from
 * the matrix alone. Whether a bitmap owns its pixels, shares them or merely points at foreign
 * memory depends solely on the matrix it was given. The public class at the end forwards to the
 * same factories.
 */
#include "util/bitmap.hpp"
#include "util/check_ids.hpp"

#include <cstring>
#include <vector>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"
#include "util/warning.hpp"

namespace util {

namespace {

// Three channels of UINT8 give CV_8UC3, for example.
int matType(int channels, DataType type) {
    return CV_MAKETYPE(toOpenCvDepth(type), channels);
}

class BitmapImpl : public Bitmap {
public:
    BitmapImpl() = default;
    // Takes over the matrix header only; no pixels are copied, so a matrix that shares its buffer
    // goes on sharing it.
    explicit BitmapImpl(cv::Mat mat) : mat(std::move(mat)) {}

    int getWidth() const override { return mat.cols; }
    int getHeight() const override { return mat.rows; }

    // Derived from depth and channel count, as channel order is not stored: a bitmap created as
    // BGR or BGRA reports RGB or RGBA.
    tavirel::ColorFormat getColorFormat() const override {
        const int depth = mat.depth();
        const int channels = mat.channels();
        if (depth == CV_8U) {
            if (channels == 1)
                return tavirel::ColorFormat::GRAY;
            if (channels == 3)
                return tavirel::ColorFormat::RGB;
            if (channels == 4)
                return tavirel::ColorFormat::RGBA;
        } else if (depth == CV_16U && channels == 1) {
            return tavirel::ColorFormat::GRAY16;
        } else if (depth == CV_32F) {
            // The channel count is not looked at for float images.
            return tavirel::ColorFormat::GRAY_FLOAT32;
        }
        throwError("unsupported image type");
    }

    const std::uint8_t* getConstData() const override {
        check(!mat.empty(), util::kCheckEmptyBitmap);
        return mat.data;
    }

    std::uint8_t* getMutableData() override {
        check(!mat.empty(), util::kCheckEmptyBitmap);
        return mat.data;
    }

    // Lets go of this matrix's share of the buffer; other matrices on the same buffer keep it, and
    // foreign memory is not freed.
    void clear() override { mat.release(); }
    bool empty() const override { return mat.empty(); }
    // The copy has packed rows even when the source rows are padded.
    std::unique_ptr<Bitmap> clone() const override {
        return std::make_unique<BitmapImpl>(mat.clone());
    }
    int getChannelCount() const override { return mat.channels(); }
    DataType getDataType() const override { return fromOpenCvDepth(mat.depth()); }
    const cv::Mat& getMat() const override { return mat; }
    cv::Mat& getMat() override { return mat; }

    bool isInside(int x, int y) const override {
        return x >= 0 && x < mat.cols && y >= 0 && y < mat.rows;
    }

    // The element type is not checked: the caller must know that the bitmap holds single-channel
    // 16-bit pixels, as x indexes 16-bit values within the row.
    float getUint16Value(int x, int y, bool allowOutside) const override {
        if (!isInside(x, y)) {
            if (allowOutside)
                return 0.0f;
            throwError("Out of bounds!");
        }
        // The step is in bytes and includes row padding, so the row is found on the byte pointer
        // before the cast. With a step of 1280, x = 3 and y = 2 read the two bytes at offset 2566.
        const std::uint8_t* row = mat.data + static_cast<std::size_t>(y) * mat.step[0];
        return static_cast<float>(reinterpret_cast<const std::uint16_t*>(row)[x]);
    }

    // Replaces the matrix header; the old pixels are released, not overwritten. The new matrix
    // does not manage the memory, so the caller must keep it alive.
    void setReference(int width, int height, int channels, DataType type, void* data,
                      int stride) override {
        const int t = matType(channels, type);
        if (stride <= 0)
            mat = cv::Mat(height, width, t, data);
        else
            mat = cv::Mat(height, width, t, data, static_cast<std::size_t>(stride));
    }

    // Only 8-bit formats get through, which is why the encoder is given a fixed bit depth of 8.
    bool write(const std::string& path) const override {
        const tavirel::ColorFormat format = getColorFormat();
        LodePNGColorType colorType = LCT_GREY;
        switch (format) {
            case tavirel::ColorFormat::GRAY:
                colorType = LCT_GREY;
                break;
            case tavirel::ColorFormat::RGB:
                colorType = LCT_RGB;
                break;
            case tavirel::ColorFormat::RGBA:
                colorType = LCT_RGBA;
                break;
            default:
                throwError("Bitmap::write() unsupported color format (%d)",
                           static_cast<int>(format));
        }
        // The encoder expects rows without gaps, while matrix rows may be further apart. An RGB
        // image 638 pixels wide has 1914 bytes per row, and just those are copied even if the step
        // is 1920.
        const std::size_t rowBytes = static_cast<std::size_t>(mat.cols) * mat.elemSize();
        std::vector<unsigned char> packed(rowBytes * static_cast<std::size_t>(mat.rows));
        for (int y = 0; y < mat.rows; ++y)
            std::memcpy(packed.data() + rowBytes * y, mat.ptr(y), rowBytes);
        const unsigned error =
            lodepng_encode_file(path.c_str(), packed.data(), static_cast<unsigned>(mat.cols),
                                static_cast<unsigned>(mat.rows), colorType, 8);
        if (error != 0) {
            warn("Failed to save bitmap: %s", lodepng_error_text(error));
            return false;
        }
        return true;
    }

    int getStride() const override { return static_cast<int>(mat.step[0]); }

private:
    cv::Mat mat;
};

}  // namespace

// Has no default case, so compilers that warn about enum switches can point out a new type left
// out here. Values outside the enum reach the error at the end.
int toOpenCvDepth(DataType type) {
    switch (type) {
        case DataType::FLOAT32:
            return CV_32F;
        case DataType::UINT8:
            return CV_8U;
        case DataType::INT8:
            return CV_8S;
        case DataType::UINT16:
            return CV_16U;
        case DataType::INT16:
            return CV_16S;
        case DataType::INT32:
            return CV_32S;
    }
    throwError("Unsupported datatype");
}

// Counts one channel, not a whole pixel: an RGBA pixel of UINT8 takes 4 of these elements.
int elementSize(DataType type) {
    switch (type) {
        case DataType::UINT8:
        case DataType::INT8:
            return 1;
        case DataType::UINT16:
        case DataType::INT16:
            return 2;
        case DataType::FLOAT32:
        case DataType::INT32:
            return 4;
    }
    throwError("Invalid data type");
}

// The inverse of toOpenCvDepth; a type added to one must be added to the other, or bitmaps of that
// type can be created but not queried.
DataType fromOpenCvDepth(int depth) {
    switch (depth) {
        case CV_32F:
            return DataType::FLOAT32;
        case CV_8U:
            return DataType::UINT8;
        case CV_8S:
            return DataType::INT8;
        case CV_16U:
            return DataType::UINT16;
        case CV_16S:
            return DataType::INT16;
        case CV_32S:
            return DataType::INT32;
        default:
            throwError("Unsupported datatype");
    }
}

// The outputs are written only for a supported format; on an error they keep their old values. RGB
// and BGR share a layout, so their difference is lost from here on.
void colorFormatLayout(tavirel::ColorFormat colorFormat, int& channels, DataType& type) {
    switch (colorFormat) {
        case tavirel::ColorFormat::GRAY:
            channels = 1;
            type = DataType::UINT8;
            return;
        case tavirel::ColorFormat::RGB:
        case tavirel::ColorFormat::BGR:
            channels = 3;
            type = DataType::UINT8;
            return;
        case tavirel::ColorFormat::RGBA:
        case tavirel::ColorFormat::BGRA:
            channels = 4;
            type = DataType::UINT8;
            return;
        case tavirel::ColorFormat::GRAY16:
            channels = 1;
            type = DataType::UINT16;
            return;
        case tavirel::ColorFormat::GRAY_FLOAT32:
            channels = 1;
            type = DataType::FLOAT32;
            return;
        default:
            throwError("unsupported colorFormat");
    }
}

// OpenCV takes rows before columns, hence height comes first.
std::unique_ptr<Bitmap> Bitmap::create(int width, int height, int channels, DataType type) {
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, matType(channels, type)));
}

std::unique_ptr<Bitmap> Bitmap::createZeros(int width, int height, int channels, DataType type) {
    return std::make_unique<BitmapImpl>(cv::Mat::zeros(height, width, matType(channels, type)));
}

// Pixels start at zero here, unlike in the public create that also takes a colour format.
std::unique_ptr<Bitmap> Bitmap::createFromColorFormat(int width, int height,
                                                      tavirel::ColorFormat colorFormat) {
    int channels = 0;
    DataType type = DataType::UINT8;
    colorFormatLayout(colorFormat, channels, type);
    return createZeros(width, height, channels, type);
}

std::unique_ptr<Bitmap> Bitmap::createEmpty() {
    return std::make_unique<BitmapImpl>();
}

// Takes only size and type from the matrix; the new buffer is separate, and packed even if the
// matrix is a view into a larger one.
std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat& mat) {
    return std::make_unique<BitmapImpl>(cv::Mat(mat.rows, mat.cols, mat.type()));
}

std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height,
                                                tavirel::ColorFormat colorFormat, const void* data,
                                                int stride) {
    int channels = 0;
    DataType type = DataType::UINT8;
    colorFormatLayout(colorFormat, channels, type);
    auto bitmap = std::make_unique<BitmapImpl>();
    // The host's pixels are read-only to the engine's readers, but OpenCV
    // headers carry non-const pointers.
    bitmap->setReference(width, height, channels, type, const_cast<void*>(data), stride);
    return bitmap;
}

// Copies the header, so writes through either side show in both. If the matrix itself points at
// foreign memory, this bitmap does not keep that memory alive.
std::unique_ptr<Bitmap> Bitmap::createReference(const cv::Mat& mat) {
    return std::make_unique<BitmapImpl>(mat);
}

}  // namespace util

namespace tavirel {

Bitmap::~Bitmap() = default;

// The cast relies on the object being a util::Bitmap; a class derived directly from the public one
// would break it. Without conversion, and for float images, the result shares this bitmap's pixels
// and writes to it change the bitmap. Otherwise it is an independent copy, with red and blue
// swapped for colour images to match OpenCV's usual order.
cv::Mat Bitmap::asOpenCV(bool convertColor) {
    const cv::Mat& mat = static_cast<util::Bitmap&>(*this).getMat();
    if (!convertColor || mat.depth() == CV_32F)
        return mat;
    cv::Mat out;
    const ColorFormat format = getColorFormat();
    if (format == ColorFormat::RGB)
        cv::cvtColor(mat, out, cv::COLOR_RGB2BGR);
    else if (format == ColorFormat::RGBA)
        cv::cvtColor(mat, out, cv::COLOR_RGBA2BGRA);
    else
        out = mat.clone();
    return out;
}

// The pixels are left uninitialised, so the caller must fill them before reading.
std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
    int channels = 0;
    util::DataType type = util::DataType::UINT8;
    util::colorFormatLayout(colorFormat, channels, type);
    return util::Bitmap::create(width, height, channels, type);
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat& mat) {
    return util::Bitmap::createReference(mat);
}

}  // namespace tavirel
