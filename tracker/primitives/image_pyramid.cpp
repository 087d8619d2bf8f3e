#include "tracker/primitives/image_pyramid.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/video/tracking.hpp>

#include "util/allocator.hpp"

namespace tracker {

namespace {

struct CpuImagePyramid : public ImagePyramid {
    std::vector<cv::Mat> pyramidLevels;
    // The bordered matrices the levels are views of, kept between frames.
    std::vector<cv::Mat> buffers;

    const std::vector<cv::Mat>& levels() const override { return pyramidLevels; }
};

// The pyramid cv::buildOpticalFlowPyramid makes for 8-bit grey images (with
// derivatives, image borders reflected without repeating the edge, derivative
// borders zero), built into the record's own matrices so that a steady
// stream of equally sized images allocates nothing. Every value is an exact
// integer, so the levels are identical to the library's:
//   - level k + 1 is level k smoothed by (1 4 6 4 1)ᵀ(1 4 6 4 1) / 256, rounded,
//     at every second pixel;
//   - the derivative image holds per pixel (dI/dx, dI/dy) of the 3 × 3 Scharr
//     operator, (−3 0 3; −10 0 10; −3 0 3) and its transpose;
//   - each matrix is a view into a buffer with `win` pixels of border.
class PyramidBuilder {
public:
    void build(const cv::Mat& image, CpuImagePyramid& record, int win, int maxLevel) {
        std::vector<cv::Mat>& levels = record.pyramidLevels;
        std::vector<cv::Mat>& buffers = record.buffers;
        const std::size_t most = 2 * static_cast<std::size_t>(maxLevel + 1);
        if (buffers.size() < most)
            buffers.resize(most);
        levels.resize(most);

        cv::Size size = image.size();
        for (int level = 0; level <= maxLevel; ++level) {
            const std::size_t k = 2 * static_cast<std::size_t>(level);
            if (level == 0 && hasBorder(image, win)) {
                levels[0] = image;  // the library reuses such an image too
            } else {
                cv::Mat& buffer = bordered(buffers[k], size, win, CV_8UC1);
                levels[k] = buffer(cv::Rect(win, win, size.width, size.height));
                if (level == 0) {
                    reflectBorder(buffer, copyWithSurroundings(image, buffer, win));
                } else {
                    halve(levels[k - 2], levels[k]);
                    reflectBorder(buffer, cv::Rect(win, win, size.width, size.height));
                }
            }
            cv::Mat& derivative = bordered(buffers[k + 1], size, win, CV_16SC2);
            levels[k + 1] = derivative(cv::Rect(win, win, size.width, size.height));
            scharr(levels[k], levels[k + 1]);
            zeroBorder(derivative, size, win);

            size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
            if (size.width <= win || size.height <= win) {
                levels.resize(k + 2);
                return;
            }
        }
    }

private:
    static bool hasBorder(const cv::Mat& image, int win) {
        if (!image.isSubmatrix())
            return false;
        cv::Size whole;
        cv::Point offset;
        image.locateROI(whole, offset);
        return offset.x >= win && offset.y >= win && offset.x + image.cols + win <= whole.width &&
               offset.y + image.rows + win <= whole.height;
    }

    static cv::Mat& bordered(cv::Mat& buffer, cv::Size size, int win, int type) {
        buffer.create(size.height + 2 * win, size.width + 2 * win, type);
        return buffer;
    }

    // Copies `image` into the middle of `buffer` with as much of what
    // surrounds it in its parent matrix as the border has room for (as
    // cv::copyMakeBorder does for a view); the part of the buffer filled.
    static cv::Rect copyWithSurroundings(const cv::Mat& image, cv::Mat& buffer, int win) {
        int top = 0, bottom = 0, left = 0, right = 0;
        if (image.isSubmatrix()) {
            cv::Size whole;
            cv::Point offset;
            image.locateROI(whole, offset);
            top = std::min(offset.y, win);
            bottom = std::min(whole.height - image.rows - offset.y, win);
            left = std::min(offset.x, win);
            right = std::min(whole.width - image.cols - offset.x, win);
        }
        cv::Mat source = image;
        source.adjustROI(top, bottom, left, right);
        const cv::Rect filled(win - left, win - top, source.cols, source.rows);
        for (int y = 0; y < source.rows; ++y)
            std::memcpy(buffer.ptr(filled.y + y) + filled.x, source.ptr(y),
                        static_cast<std::size_t>(source.cols));
        return filled;
    }

    // The rest of the buffer from its part `filled`, reflected about the
    // edge pixels without repeating them.
    void reflectBorder(cv::Mat& buffer, const cv::Rect& filled) {
        const int w = filled.width, h = filled.height;
        const int left = filled.x, right = buffer.cols - filled.x - w;
        borderColumns.resize(static_cast<std::size_t>(left + right));
        for (int x = 0; x < left; ++x)
            borderColumns[static_cast<std::size_t>(x)] =
                cv::borderInterpolate(x - left, w, cv::BORDER_REFLECT_101);
        for (int x = 0; x < right; ++x)
            borderColumns[static_cast<std::size_t>(left + x)] =
                cv::borderInterpolate(w + x, w, cv::BORDER_REFLECT_101);
        for (int y = filled.y; y < filled.y + h; ++y) {
            std::uint8_t* row = buffer.ptr<std::uint8_t>(y) + filled.x;
            for (int x = 0; x < left; ++x)
                row[x - left] = row[borderColumns[static_cast<std::size_t>(x)]];
            for (int x = 0; x < right; ++x)
                row[w + x] = row[borderColumns[static_cast<std::size_t>(left + x)]];
        }
        const std::size_t bytes = static_cast<std::size_t>(buffer.cols);
        for (int y = -filled.y; y < 0; ++y)
            std::memcpy(buffer.ptr(filled.y + y),
                        buffer.ptr(filled.y + cv::borderInterpolate(y, h, cv::BORDER_REFLECT_101)),
                        bytes);
        for (int y = h; y < buffer.rows - filled.y; ++y)
            std::memcpy(buffer.ptr(filled.y + y),
                        buffer.ptr(filled.y + cv::borderInterpolate(y, h, cv::BORDER_REFLECT_101)),
                        bytes);
    }

    static void zeroBorder(cv::Mat& buffer, cv::Size size, int win) {
        const std::size_t pixel = buffer.elemSize();
        for (int y = 0; y < buffer.rows; ++y) {
            std::uint8_t* row = buffer.ptr(y);
            if (y < win || y >= win + size.height) {
                std::memset(row, 0, pixel * static_cast<std::size_t>(buffer.cols));
                continue;
            }
            std::memset(row, 0, pixel * static_cast<std::size_t>(win));
            std::memset(row + pixel * static_cast<std::size_t>(win + size.width), 0,
                        pixel * static_cast<std::size_t>(win));
        }
    }

    // `to` (half the size, rounded up) from `from`, reflected at its edges:
    // the five rows of each output row summed with weights 1 4 6 4 1 into
    // column sums (16 bits suffice: at most 16 · 255), then every second
    // column sum with the same weights, rounded and divided by 256.
    void halve(const cv::Mat& from, cv::Mat& to) {
        const int w = from.cols, h = from.rows;
        if (static_cast<int>(columnSums.size()) < w + 8)
            columnSums.resize(static_cast<std::size_t>(w + 8));
        std::uint16_t* sums = columnSums.data() + 2;
        for (int y = 0; y < to.rows; ++y) {
            const std::uint8_t* r[5];
            for (int i = 0; i < 5; ++i)
                r[i] = from.ptr<std::uint8_t>(
                    cv::borderInterpolate(2 * y + i - 2, h, cv::BORDER_REFLECT_101));
            int x = 0;
#if CV_SIMD128
            const cv::v_uint16x8 four = cv::v_setall_u16(4), six = cv::v_setall_u16(6);
            for (; x + 8 <= w; x += 8) {
                const cv::v_uint16x8 a = cv::v_load_expand(r[0] + x) + cv::v_load_expand(r[4] + x);
                const cv::v_uint16x8 b = cv::v_load_expand(r[1] + x) + cv::v_load_expand(r[3] + x);
                cv::v_store(sums + x, a + cv::v_mul_wrap(b, four) +
                                          cv::v_mul_wrap(cv::v_load_expand(r[2] + x), six));
            }
#endif
            for (; x < w; ++x)
                sums[x] = static_cast<std::uint16_t>(r[0][x] + r[4][x] + 4 * (r[1][x] + r[3][x]) +
                                                     6 * r[2][x]);
            for (int e : {-2, -1, w, w + 1})
                sums[e] = sums[cv::borderInterpolate(e, w, cv::BORDER_REFLECT_101)];

            std::uint8_t* out = to.ptr<std::uint8_t>(y);
            x = 0;
#if CV_SIMD128
            // Even and odd column sums: out = E(x−1) + E(x+1) + 4·(O(x−1) + O(x)) + 6·E(x),
            // at most 65280 + 128. (Plain products: the library's vector
            // operator * saturates, which costs several instructions more.)
            const cv::v_uint16x8 half = cv::v_setall_u16(128);
            for (; x + 8 <= to.cols && 2 * x + 18 <= w + 2; x += 8) {
                cv::v_uint16x8 e0, o0, e1, o1, e2, o2;
                cv::v_load_deinterleave(sums + 2 * x - 2, e0, o0);
                cv::v_load_deinterleave(sums + 2 * x, e1, o1);
                cv::v_load_deinterleave(sums + 2 * x + 2, e2, o2);
                const cv::v_uint16x8 v =
                    e0 + e2 + cv::v_mul_wrap(o0 + o1, four) + cv::v_mul_wrap(e1, six) + half;
                cv::v_pack_store(out + x, v >> 8);
            }
#endif
            for (; x < to.cols; ++x) {
                const std::uint16_t* c = sums + 2 * x;
                out[x] = static_cast<std::uint8_t>(
                    (c[-2] + c[2] + 4 * (c[-1] + c[1]) + 6 * c[0] + 128) >> 8);
            }
        }
    }

    // Scharr derivatives of `image` into `out` (two 16-bit values per pixel),
    // rows and columns reflected at the edges.
    void scharr(const cv::Mat& image, cv::Mat& out) {
        const int w = image.cols, h = image.rows;
        if (static_cast<int>(smooth.size()) < w + 2) {
            smooth.resize(static_cast<std::size_t>(w + 2));
            difference.resize(static_cast<std::size_t>(w + 2));
        }
        std::int16_t* s = smooth.data() + 1;
        std::int16_t* d = difference.data() + 1;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* above = image.ptr<std::uint8_t>(y > 0 ? y - 1 : h > 1 ? 1 : 0);
            const std::uint8_t* row = image.ptr<std::uint8_t>(y);
            const std::uint8_t* below = image.ptr<std::uint8_t>(y < h - 1 ? y + 1
                                                                : h > 1   ? h - 2
                                                                          : 0);
            int x = 0;
#if CV_SIMD128
            // 16 pixels at a time; the products by 3 and 10 as shifts and
            // wrapping sums (no value leaves 16 bits).
            for (; x + 16 <= w; x += 16) {
                cv::v_uint16x8 a[2], b[2], c[2];
                cv::v_expand(cv::v_load(above + x), a[0], a[1]);
                cv::v_expand(cv::v_load(row + x), b[0], b[1]);
                cv::v_expand(cv::v_load(below + x), c[0], c[1]);
                for (int half = 0; half < 2; ++half) {
                    const cv::v_int16x8 ac =
                        cv::v_reinterpret_as_s16(cv::v_add_wrap(a[half], c[half]));
                    const cv::v_int16x8 bb = cv::v_reinterpret_as_s16(b[half]);
                    cv::v_store(s + x + 8 * half, cv::v_add_wrap(cv::v_add_wrap(ac, ac << 1),
                                                                 cv::v_add_wrap(bb << 3, bb << 1)));
                    cv::v_store(d + x + 8 * half,
                                cv::v_reinterpret_as_s16(cv::v_sub_wrap(c[half], a[half])));
                }
            }
#endif
            for (; x < w; ++x) {
                s[x] = static_cast<std::int16_t>((above[x] + below[x]) * 3 + row[x] * 10);
                d[x] = static_cast<std::int16_t>(below[x] - above[x]);
            }
            const int first = w > 1 ? 1 : 0, last = w > 1 ? w - 2 : 0;
            s[-1] = s[first];
            s[w] = s[last];
            d[-1] = d[first];
            d[w] = d[last];

            std::int16_t* o = out.ptr<std::int16_t>(y);
            x = 0;
#if CV_SIMD128
            for (; x + 8 <= w; x += 8) {
                const cv::v_int16x8 dx =
                    cv::v_sub_wrap(cv::v_load(s + x + 1), cv::v_load(s + x - 1));
                const cv::v_int16x8 sides =
                    cv::v_add_wrap(cv::v_load(d + x + 1), cv::v_load(d + x - 1));
                const cv::v_int16x8 centre = cv::v_load(d + x);
                const cv::v_int16x8 dy = cv::v_add_wrap(cv::v_add_wrap(sides, sides << 1),
                                                        cv::v_add_wrap(centre << 3, centre << 1));
                cv::v_store_interleave(o + 2 * x, dx, dy);
            }
#endif
            for (; x < w; ++x) {
                o[2 * x] = static_cast<std::int16_t>(s[x + 1] - s[x - 1]);
                o[2 * x + 1] = static_cast<std::int16_t>((d[x + 1] + d[x - 1]) * 3 + d[x] * 10);
            }
        }
    }

    std::vector<std::uint16_t> columnSums;
    std::vector<int> borderColumns;
    std::vector<std::int16_t> smooth, difference;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const ImagePyramid::Settings& settings)
        : settings(settings), pool("CPU image pyramid") {}

    std::shared_ptr<ImagePyramid> createFromMat(const cv::Mat& image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.next();
        if (image.type() == CV_8UC1 && settings.windowSize > 2 && settings.maxLevel >= 0) {
            builder.build(image, *pyramid, settings.windowSize, settings.maxLevel);
            return pyramid;
        }
        cv::buildOpticalFlowPyramid(
            image, pyramid->pyramidLevels, cv::Size(settings.windowSize, settings.windowSize),
            settings.maxLevel, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> createFromBitmap(const util::Bitmap& image) override {
        return createFromMat(image.getMat());
    }

    void draw(const ImagePyramid&, cv::Mat&) override {}

private:
    ImagePyramid::Settings settings;
    util::Allocator<CpuImagePyramid> pool;
    PyramidBuilder builder;
};

}  // namespace

ImagePyramid::~ImagePyramid() = default;
ImagePyramid::Factory::~Factory() = default;

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::create(const Settings& settings) {
    return std::make_unique<CpuImagePyramidFactory>(settings);
}

}  // namespace tracker
