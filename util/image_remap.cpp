/*
 * Precomputes where each destination pixel samples the source image, then resamples images from
 * that table. Building calls the mapping for each destination pixel and packs the position into a
 * column, a row and four weights; applying walks the entries in the same order and reads the
 * source through them. The source width given at build time also fixes the row stride used when
 * applying, so an image of another width needs a rebuild first. Pixel size and sampling mode
 * become template parameters before the pixel loop starts.
 */
#include "util/image_remap.hpp"
#include "util/check_ids.hpp"

#include <cmath>

#include "util/error.hpp"

namespace util {

namespace {

// Largest source size whose valid columns (up to size − 2) fit below kInvalid.
constexpr int kMaxSourceSize = 65536;

// Leaves the entry marked invalid when the 2 x 2 neighbourhood starting at the upper-left sample
// would not fit in the source. Nearest sampling shares these entries, so it too treats positions
// in the last column or row as having no source.
ImageRemap::Entry makeEntry(ImageRemap::Point p, int sourceWidth, int sourceHeight) {
    ImageRemap::Entry e{ImageRemap::kInvalid, 0, 0, 0, 0, 0};
    const float x = p.x;
    const float y = p.y;
    // Range-check in floating point before narrowing, so that far-away or
    // non-finite positions never wrap into the image. NaN fails every test.
    if (!(x >= 0.0f && y >= 0.0f))
        return e;
    // Column x0 + 1 and row y0 + 1 must exist: with a source width of 640, x = 638.9 passes and x
    // = 639.0 fails. A source one pixel wide or high gives no valid entry.
    if (!(std::trunc(x) < static_cast<float>(sourceWidth - 1) &&
          std::trunc(y) < static_cast<float>(sourceHeight - 1)))
        return e;
    const auto x0 = static_cast<std::uint16_t>(x);
    const auto y0 = static_cast<std::uint16_t>(y);
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    // The first three weights are rounded down and the fourth takes what is left, which keeps the
    // sum at 255. At fx = fy = 0.5 each product is 63.75, giving 63, 63, 63 and 66; at fx = fy = 0
    // the weights are 255, 0, 0, 0 and bilinear sampling returns the pixel unchanged.
    const int w00 = static_cast<int>((1.0f - fx) * (1.0f - fy) * 255.0f);
    const int w10 = static_cast<int>(fx * (1.0f - fy) * 255.0f);
    const int w01 = static_cast<int>((1.0f - fx) * fy * 255.0f);
    const int rest = 255 - w00 - w10 - w01;
    e.x0 = x0;
    e.y0 = y0;
    e.w00 = static_cast<std::uint8_t>(w00);
    e.w10 = static_cast<std::uint8_t>(w10);
    e.w01 = static_cast<std::uint8_t>(w01);
    e.w11 = static_cast<std::uint8_t>(rest > 0 ? rest : 0);
    return e;
}

// One pass over the table at B bytes per pixel. Bilinear weighs the four
// neighbours (one byte per channel); otherwise the upper-left pixel is copied.
template <int B, bool Bilinear>
void applyTable(const std::vector<ImageRemap::Entry>& table, const std::uint8_t* source,
                std::size_t sourceStride, std::uint8_t* destination, std::uint8_t* mask) {
    std::uint8_t* out = destination;
    for (std::size_t i = 0; i < table.size(); ++i, out += B) {
        const ImageRemap::Entry& e = table[i];
        const bool valid = e.x0 != ImageRemap::kInvalid;
        if (mask)
            mask[i] = valid ? 1 : 0;
        if (!valid) {
            for (int k = 0; k < B; ++k)
                out[k] = 0;
            continue;
        }
        // Formed only after the validity test, because the x0 of an invalid entry is a marker and
        // not a column.
        const std::uint8_t* s00 = source + e.y0 * sourceStride + static_cast<std::size_t>(e.x0) * B;
        if constexpr (Bilinear) {
            const std::uint8_t* s01 = s00 + sourceStride;
            for (int k = 0; k < B; ++k) {
                // At most 255 * 255: fits the 16-bit accumulator.
                const std::uint16_t sum = static_cast<std::uint16_t>(
                    e.w00 * s00[k] + e.w10 * s00[B + k] + e.w01 * s01[k] + e.w11 * s01[B + k]);
                // Dividing by the weight sum keeps flat areas at their exact value; other results
                // round down. Samples 100, 101, 102, 103 with weights 63, 63, 63, 66 sum to 25887,
                // which gives 101.
                out[k] = static_cast<std::uint8_t>(sum / 255);
            }
        } else {
            for (int k = 0; k < B; ++k)
                out[k] = s00[k];
        }
    }
}

// Picks the instantiation once per image, so that the pixel loop carries no test of the sampling
// mode.
template <int B>
void applyTable(bool bilinear, const std::vector<ImageRemap::Entry>& table,
                const std::uint8_t* source, std::size_t sourceStride, std::uint8_t* destination,
                std::uint8_t* mask) {
    if (bilinear)
        applyTable<B, true>(table, source, sourceStride, destination, mask);
    else
        applyTable<B, false>(table, source, sourceStride, destination, mask);
}

class ImageRemapImpl : public ImageRemap {
public:
    void build(int sourceWidth, int sourceHeight, int destinationWidth, int destinationHeight,
               const Mapping& mapping) override {
        if (sourceWidth > kMaxSourceSize || sourceHeight > kMaxSourceSize)
            throwError("image remap source size %dx%d exceeds %d", sourceWidth, sourceHeight,
                       kMaxSourceSize);
        this->sourceWidth = sourceWidth;
        this->sourceHeight = sourceHeight;
        this->destinationWidth = destinationWidth;
        this->destinationHeight = destinationHeight;
        // Clearing keeps the storage for the next table. An empty destination leaves no entries,
        // and applying such a table writes nothing.
        entries.clear();
        if (destinationWidth <= 0 || destinationHeight <= 0)
            return;
        entries.reserve(static_cast<std::size_t>(destinationWidth) * destinationHeight);
        // The push order has to match applyTable, which moves its output pointer on by one pixel
        // per entry.
        for (int y = 0; y < destinationHeight; ++y)
            for (int x = 0; x < destinationWidth; ++x)
                entries.push_back(makeEntry(mapping(x, y), sourceWidth, sourceHeight));
    }

    // Source and destination must not overlap, since pixels are written while later ones are still
    // to be read.
    void apply(const std::uint8_t* source, int channels, int bytesPerChannel, bool bilinear,
               std::uint8_t* destination, std::uint8_t* validMask) const override {
        check(!bilinear || bytesPerChannel == 1, util::kCheckRemapBilinearChannels);
        // Nearest sampling sees a pixel as plain bytes, so two channels of two bytes and four
        // channels of one byte take the same path with b = 4.
        const int b = channels * bytesPerChannel;
        if (b < 1 || b > 4)
            throwError("unsupported bytes per pixel");
        const std::size_t stride = static_cast<std::size_t>(sourceWidth) * b;
        switch (b) {
            case 1:
                applyTable<1>(bilinear, entries, source, stride, destination, validMask);
                break;
            case 2:
                applyTable<2>(bilinear, entries, source, stride, destination, validMask);
                break;
            case 3:
                applyTable<3>(bilinear, entries, source, stride, destination, validMask);
                break;
            default:
                applyTable<4>(bilinear, entries, source, stride, destination, validMask);
                break;
        }
    }

    const std::vector<Entry>& table() const override { return entries; }

private:
    int sourceWidth = -1;
    int sourceHeight = -1;
    int destinationWidth = -1;
    int destinationHeight = -1;
    std::vector<Entry> entries;
};

}  // namespace

ImageRemap::~ImageRemap() = default;

std::unique_ptr<ImageRemap> ImageRemap::create(int sourceWidth, int sourceHeight,
                                               int destinationWidth, int destinationHeight,
                                               const Mapping& mapping) {
    auto remap = std::make_unique<ImageRemapImpl>();
    remap->build(sourceWidth, sourceHeight, destinationWidth, destinationHeight, mapping);
    return remap;
}

}  // namespace util
