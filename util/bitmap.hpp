#ifndef TAVIREL_UTIL_BITMAP_HPP
#define TAVIREL_UTIL_BITMAP_HPP

// The engine's image, behind the public tavirel::Bitmap. The pixels sit in one
// OpenCV matrix: owned (reference counted by the matrix), or referring to a
// host buffer that the host keeps alive and unchanged while the engine uses it.
// Rows are getStride() bytes apart, channels interleaved.
//
// Not locked: filled by one thread, afterwards only read (shared owners).

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "tavirel/bitmap.hpp"

namespace util {

// Element types of bitmaps.
enum class DataType : std::int32_t {
    FLOAT32 = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    INT32 = 6,
};

// OpenCV depth of a data type; "Unsupported datatype" for other values.
int toOpenCvDepth(DataType type);
// Bytes of one element; "Invalid data type" for other values.
int elementSize(DataType type);
// Data type of an OpenCV depth; "Unsupported datatype" for double and half float.
DataType fromOpenCvDepth(int depth);

class Bitmap : public tavirel::Bitmap {
public:
    // Drops the pixels; the bitmap becomes empty.
    virtual void clear() = 0;
    virtual bool empty() const = 0;
    // A new owning bitmap with a deep copy of the pixels.
    virtual std::unique_ptr<Bitmap> clone() const = 0;
    virtual int getChannelCount() const = 0;
    virtual DataType getDataType() const = 0;
    // The matrix holding the pixels; writes through it change the bitmap.
    virtual const cv::Mat& getMat() const = 0;
    virtual cv::Mat& getMat() = 0;
    virtual bool isInside(int x, int y) const = 0;
    // The 16-bit value at column x, row y. Outside the image: 0 when
    // `allowOutside`, else "Out of bounds!".
    virtual float getUint16Value(int x, int y, bool allowOutside) const = 0;
    // Refers to the caller's memory from now on (stride <= 0: packed rows).
    virtual void setReference(int width, int height, int channels, DataType type, void* data,
                              int stride) = 0;
    // Writes a PNG file of a GRAY, RGB or RGBA bitmap (row padding dropped).
    // Other formats fail with "Bitmap::write() unsupported color format (%d)";
    // an encoder or file error is warned about and gives false.
    virtual bool write(const std::string& path) const = 0;
    virtual int getStride() const = 0;

    // Owning bitmaps, pixels not initialised (create) or zero.
    static std::unique_ptr<Bitmap> create(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createZeros(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createFromColorFormat(int width, int height,
                                                         tavirel::ColorFormat colorFormat);
    static std::unique_ptr<Bitmap> createEmpty();
    // Owning, not initialised, with the size and pixel type of `mat`.
    static std::unique_ptr<Bitmap> createLike(const cv::Mat& mat);
    // Refers to the caller's pixels (stride <= 0: packed rows); never frees them.
    static std::unique_ptr<Bitmap> createReference(int width, int height,
                                                   tavirel::ColorFormat colorFormat,
                                                   const void* data, int stride);
    // Shares the matrix's buffer (and its reference count when it owns its data).
    static std::unique_ptr<Bitmap> createReference(const cv::Mat& mat);
};

// Channel count and data type of a colour format; "unsupported colorFormat"
// for formats without a bitmap form.
void colorFormatLayout(tavirel::ColorFormat colorFormat, int& channels, DataType& type);

}  // namespace util

#endif
