#ifndef TAVIREL_BITMAP_HPP
#define TAVIREL_BITMAP_HPP

// The image type of the programming interface. A bitmap owns its pixels or
// refers to pixels owned by someone else (a host buffer, an OpenCV matrix), so
// that frames enter the engine without a copy.

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

namespace tavirel {

enum class ColorFormat : std::int32_t {
    NONE = 0,
    GRAY = 1,           // 8-bit, 1 channel
    RGB = 2,            // 8-bit, 3 channels
    RGBA = 3,           // 8-bit, 4 channels
    RGBA_EXTERNAL = 4,  // no bitmap form
    BGR = 5,            // 8-bit, 3 channels; reported back as RGB
    BGRA = 6,           // 8-bit, 4 channels; reported back as RGBA
    GRAY16 = 7,         // 16-bit unsigned, 1 channel
    GRAY_FLOAT32 = 8,   // 32-bit float, 1 channel
    ENCODED_H264 = 9,   // no bitmap form
};

class Bitmap {
public:
    virtual ~Bitmap();

    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    // From the pixel type; fails with "unsupported image type" for types that
    // have no colour format.
    virtual ColorFormat getColorFormat() const = 0;
    // The first pixel; an empty bitmap fails an internal check.
    virtual const std::uint8_t* getConstData() const = 0;
    virtual std::uint8_t* getMutableData() = 0;

    // A matrix over the pixels (no copy). With `convertColor`, RGB and RGBA
    // bitmaps give a new matrix in B, G, R (, A) order and other formats a
    // copy; GRAY_FLOAT32 ignores the flag.
    cv::Mat asOpenCV(bool convertColor = false);

    // An owning bitmap of the format's channels and element type; pixels are
    // not initialised. Fails with "unsupported colorFormat" for formats
    // without a bitmap form.
    static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);
    // A bitmap sharing the matrix's pixels.
    static std::unique_ptr<Bitmap> createReference(cv::Mat& mat);
};

}  // namespace tavirel

#endif
