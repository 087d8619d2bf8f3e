/*
 * Wraps OpenCV's block matcher and turns its output into points and pictures. computeDisparity
 * produces a 16-bit image in which sixteen steps make one pixel of disparity; the other methods
 * take that image back as an argument, so nothing about the last match is remembered here. Points
 * and depth colours go through the same matrix, kept in float for single lookups and in double for
 * whole images.
 */
#include "tracker/stereo/stereo_disparity.hpp"

#include <cmath>
#include <cstdint>

#include <opencv2/calib3d.hpp>

#include "util/allocator.hpp"

namespace tracker {

namespace {

// StereoBM accepts only odd block sizes, and the block must be smaller than the image in both
// directions.
constexpr int kBlockSize = 21;
constexpr int kSpeckleWindowSize = 500;
constexpr int kSpeckleRange = 10;
// A raw value of 24 means 1.5 pixels. The two visualizations divide by a literal 16.0, so the
// scale has to stay the same in all three places.
constexpr float kFixedPointScale = 16.0f;

int clampByte(double v) {
    if (v <= 0)
        return 0;
    if (v > 254)
        return 255;
    return static_cast<int>(v);
}

void setPixel(std::uint8_t* p, int a, int b, int c) {
    p[0] = static_cast<std::uint8_t>(a);
    p[1] = static_cast<std::uint8_t>(b);
    p[2] = static_cast<std::uint8_t>(c);
    p[3] = 255;
}

// Grey where nothing was measured, blue below the first level.
bool setSpecialPixel(std::uint8_t* p, double value) {
    // The matcher marks unmatched pixels with a negative value, so they land here together with
    // zero. The return value tells the caller that the pixel is finished.
    if (value <= 0) {
        setPixel(p, 170, 170, 170);
        return true;
    }
    if (value < 1) {
        setPixel(p, 0, 0, 255);
        return true;
    }
    return false;
}

class OpenCvStereoDisparity : public StereoDisparity {
public:
    // The disparity count is a multiple of 32 because StereoBM demands a multiple of 16: width 752
    // gives 75.2 / 32 = 2.35, rounded up to 3, hence 96 levels. The pool's factory copies the size
    // and so needs no pointer to this object.
    OpenCvStereoDisparity(int width, int height, const Eigen::Matrix4d& q)
        : width(width),
          height(height),
          q(q),
          qf(q.cast<float>()),
          disparityCount(32 *
                         static_cast<int>(std::ceil(static_cast<float>(width) * 0.1f / 32.0f))),
          pool([width,
                height] { return util::Bitmap::create(width, height, 1, util::DataType::INT16); },
               "disparity image factory") {}

    std::unique_ptr<util::Bitmap> createVisualization() const override {
        return util::Bitmap::create(width, height, 4, util::DataType::UINT8);
    }

    std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap& first,
                                                   const util::Bitmap& second) override {
        if (!matcher) {
            matcher = cv::StereoBM::create(disparityCount, kBlockSize);
            matcher->setSpeckleWindowSize(kSpeckleWindowSize);
            matcher->setSpeckleRange(kSpeckleRange);
        }
        std::shared_ptr<util::Bitmap> out = pool.next();
        // The pooled bitmap already has the size and type the matcher writes, so the result lands
        // in it without another allocation.
        matcher->compute(first.getMat(), second.getMat(), out->getMat());
        return out;
    }

    float distanceAt(const util::Bitmap& disparity, int x, int y) const override {
        Eigen::Vector3f point;
        const float s = pointAt(disparity, x, y, point);
        // The −1 marker must bypass the square root, which would turn it into NaN.
        return s >= 0 ? std::sqrt(s) : s;
    }

    float pointAt(const util::Bitmap& disparity, int x, int y,
                  Eigen::Vector3f& point) const override {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return -1.0f;
        const float d =
            static_cast<float>(disparity.getMat().at<std::int16_t>(y, x)) / kFixedPointScale;
        // Raw 16 is the smallest accepted value; 15 gives 0.9375 and is refused. On either −1
        // return `point` keeps its old content.
        if (d < 1.0f)
            return -1.0f;
        const Eigen::Vector4f h =
            qf * Eigen::Vector4f(static_cast<float>(x), static_cast<float>(y), d, 1.0f);
        point = h.head<3>() / h.w();
        return point.squaredNorm();
    }

    void visualizeDisparity(const util::Bitmap& disparity, util::Bitmap& out) const override {
        // The third, second and first channels saturate at one third, two thirds and the whole of
        // the search range. With 96 levels e is 32, and a disparity of 48 gives (127, 191, 255).
        // Near surfaces therefore turn white.
        const double e = disparityCount / 3.0;
        for (int y = 0; y < height; ++y) {
            const auto* row = disparity.getMat().ptr<std::int16_t>(y);
            std::uint8_t* o = out.getMat().ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x, o += 4) {
                const double d = row[x] / 16.0;
                if (setSpecialPixel(o, d))
                    continue;
                setPixel(o, clampByte(std::trunc(255 * d / (3 * e))),
                         clampByte(std::trunc(255 * d / (2 * e))),
                         clampByte(std::trunc(255 * d / e)));
            }
        }
    }

    void visualizeDepth(const util::Bitmap& disparity, util::Bitmap& out) const override {
        for (int y = 0; y < height; ++y) {
            const auto* row = disparity.getMat().ptr<std::int16_t>(y);
            std::uint8_t* o = out.getMat().ptr<std::uint8_t>(y);
            // The output pointer advances in the loop header so that `continue` still moves it on.
            for (int x = 0; x < width; ++x, o += 4) {
                const Eigen::Vector4d h = q * Eigen::Vector4d(x, y, row[x] / 16.0, 1.0);
                const float z = static_cast<float>(h.z() / h.w());
                if (setSpecialPixel(o, z))
                    continue;
                const double m = 255.0 * z;
                // The same three-step ramp over depth, full at 40, 26.67 and 13.33: a depth of 20
                // gives (127, 191, 255). Here far surfaces turn white, the reverse of the
                // disparity picture.
                setPixel(o, clampByte(std::floor(m / 40.0)), clampByte(std::floor(m / 26.666666)),
                         clampByte(std::floor(m / 13.333333)));
            }
        }
    }

    int getDisparityCount() const override { return disparityCount; }

private:
    int width;
    int height;
    Eigen::Matrix4d q;
    Eigen::Matrix4f qf;
    int disparityCount;
    util::Allocator<util::Bitmap> pool;
    cv::Ptr<cv::StereoBM> matcher;
};

}  // namespace

StereoDisparity::~StereoDisparity() = default;

std::unique_ptr<StereoDisparity> StereoDisparity::create(int width, int height,
                                                         const Eigen::Matrix4d& disparityToDepth) {
    return std::make_unique<OpenCvStereoDisparity>(width, height, disparityToDepth);
}

}  // namespace tracker
