#include "tracker/primitives/feature_detector.hpp"
#include "util/check_ids.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/features2d.hpp>

#include "tracker/primitives/dynamic_threshold.hpp"
#include "tracker/primitives/fast_corners.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

// Fewer than 16 bytes from `from`, or zeros when it is null, in two
// overlapping words (fixed-size copies the compiler inlines).
template <typename Word>
void copyTwoWords(std::uint8_t* to, const std::uint8_t* from, int n) {
    Word first = 0, last = 0;
    if (from) {
        std::memcpy(&first, from, sizeof(Word));
        std::memcpy(&last, from + n - static_cast<int>(sizeof(Word)), sizeof(Word));
    }
    std::memcpy(to, &first, sizeof(Word));
    std::memcpy(to + n - static_cast<int>(sizeof(Word)), &last, sizeof(Word));
}

// Copies the `n` bytes of a span of a mask row from `from`, or zeroes them
// when it is null. The squares blanked around tracked points make thousands
// of spans a few dozen bytes long per image, for which a library call costs
// more than the bytes: wide spans go 16 bytes at a time, the last block
// overlapping the one before, short ones in two overlapping words.
void fillSpan(std::uint8_t* to, const std::uint8_t* from, int n) {
    if (n >= 16) {
#if CV_SIMD128
        const cv::v_uint8x16 zero = cv::v_setzero_u8();
        for (int i = 0;; i += 16) {
            const int at = std::min(i, n - 16);
            cv::v_store(to + at, from ? cv::v_load(from + at) : zero);
            if (at == n - 16)
                break;
        }
#else
        if (from)
            std::memcpy(to, from, static_cast<std::size_t>(n));
        else
            std::memset(to, 0, static_cast<std::size_t>(n));
#endif
    } else if (n >= 8) {
        copyTwoWords<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
        copyTwoWords<std::uint32_t>(to, from, n);
    } else {
        for (int i = 0; i < n; ++i)
            to[i] = from ? from[i] : 0;
    }
}

// True when the 8-bit `mask` has a nonzero pixel inside `r`; stops at the
// first row that has one.
bool anyNonZero(const cv::Mat& mask, const cv::Rect& r) {
    for (int y = r.y; y < r.y + r.height; ++y) {
        const std::uint8_t* row = mask.ptr<std::uint8_t>(y) + r.x;
        std::uint64_t bits = 0;
        int x = 0;
        for (; x + 8 <= r.width; x += 8) {
            std::uint64_t word;
            std::memcpy(&word, row + x, sizeof(word));
            bits |= word;
        }
        for (; x < r.width; ++x)
            bits |= row[x];
        if (bits != 0)
            return true;
    }
    return false;
}

class MaskedFeatureDetector : public FeatureDetector {
public:
    MaskedFeatureDetector(int width, int height, const Settings& settings, const cv::Mat* mask,
                          unsigned cameraIndex)
        : settings(settings), cameraIndex(cameraIndex) {
        if (mask)
            mask->copyTo(baseMask);
        else
            baseMask = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
        baseMask.copyTo(working);
    }

    void detectInBitmap(const util::Bitmap& bitmap, std::vector<Feature::Point>& out,
                        const std::vector<Feature::Point>& existing, int minDistance,
                        tracker::FrameVisualization* visualization) override {
        detectInMat(bitmap.getMat(), out, existing, minDistance, visualization);
    }

    void detectInMat(const cv::Mat& image, std::vector<Feature::Point>& out,
                     const std::vector<Feature::Point>& existing, int minDistance,
                     tracker::FrameVisualization* visualization) override {
        prepareMask(existing, minDistance);
        detectMasked(image, out, visualization);
    }

    const cv::Mat& workingMask() const override { return working; }
    int currentThreshold() const override { return 0; }

protected:
    // Runs the detector on `image` with the working mask.
    virtual void detectMasked(const cv::Mat& image, std::vector<Feature::Point>& out,
                              tracker::FrameVisualization* visualization) = 0;

    // Empties `out`, shows the working mask and runs `detector` with it into
    // `keypoints`.
    void detectKeypoints(cv::Feature2D& detector, const cv::Mat& image,
                         std::vector<Feature::Point>& out,
                         tracker::FrameVisualization* visualization) {
        beginDetection(out, visualization);
        detector.detect(image, keypoints, working);
    }

    // Empties `out` and the keypoints and shows the working mask.
    void beginDetection(std::vector<Feature::Point>& out,
                        tracker::FrameVisualization* visualization) {
        keypoints.clear();
        out.clear();
        showMask(visualization);
    }

    Settings settings;
    int minDistance = 0;
    cv::Mat working;
    cv::Mat baseMask;
    unsigned cameraIndex;
    std::vector<cv::KeyPoint> keypoints;

private:
    void showMask(tracker::FrameVisualization* visualization) const {
        if (!visualization || !settings.showMasks)
            return;
        util::check(cameraIndex < visualization->debugImages.size(),
                    util::kCheckDetectorDebugImage);
        working.copyTo(visualization->debugImages[cameraIndex]);
    }

    // A fresh copy of the base mask with a square of half-size d blanked
    // around every existing point strictly inside the mask. The squares stop
    // short of the last row and column.
    //
    // The squares of neighbouring points overlap heavily, so the mask is
    // written row by row: each row that holds a square now or held one last
    // time is written once, zero over the union of its squares and the base
    // mask elsewhere. Other rows already equal the base mask.
    void prepareMask(const std::vector<Feature::Point>& existing, int d) {
        minDistance = d;
        const int w = working.cols;
        const int h = working.rows;
        rowsToWrite.assign(static_cast<std::size_t>(h), 0);
        for (const cv::Rect& r : blanked)
            std::fill(rowsToWrite.begin() + r.y, rowsToWrite.begin() + r.y + r.height, 1);
        blanked.clear();
        if (d > 0) {
            for (const Feature::Point& p : existing) {
                if (!(p.x > 0.0f && p.x < static_cast<float>(w) && p.y > 0.0f &&
                      p.y < static_cast<float>(h)))
                    continue;
                const int x = static_cast<int>(p.x);
                const int y = static_cast<int>(p.y);
                const int r0 = std::max(0, y - d);
                const int r1 = std::min(y + d, h - 1);
                const int c0 = std::max(0, x - d);
                const int c1 = std::min(x + d, w - 1);
                if (!(r1 > r0 && c1 > c0))
                    continue;
                blanked.emplace_back(c0, r0, c1 - c0, r1 - r0);
                std::fill(rowsToWrite.begin() + r0, rowsToWrite.begin() + r1, 1);
            }
        }
        // Squares by first row; `active` holds those covering the current
        // row, by first column.
        byFirstRow.resize(blanked.size());
        for (std::size_t i = 0; i < blanked.size(); ++i)
            byFirstRow[i] = static_cast<int>(i);
        std::sort(byFirstRow.begin(), byFirstRow.end(), [this](int a, int b) {
            return blanked[static_cast<std::size_t>(a)].y < blanked[static_cast<std::size_t>(b)].y;
        });
        active.clear();
        std::size_t next = 0;
        for (int row = 0; row < h; ++row) {
            active.erase(std::remove_if(active.begin(), active.end(),
                                        [this, row](int i) {
                                            const cv::Rect& r =
                                                blanked[static_cast<std::size_t>(i)];
                                            return r.y + r.height <= row;
                                        }),
                         active.end());
            for (; next < byFirstRow.size() &&
                   blanked[static_cast<std::size_t>(byFirstRow[next])].y == row;
                 ++next) {
                const int i = byFirstRow[next];
                const int x = blanked[static_cast<std::size_t>(i)].x;
                active.insert(std::upper_bound(active.begin(), active.end(), x,
                                               [this](int x, int j) {
                                                   return x <
                                                          blanked[static_cast<std::size_t>(j)].x;
                                               }),
                              i);
            }
            if (!rowsToWrite[static_cast<std::size_t>(row)])
                continue;
            std::uint8_t* to = working.ptr<std::uint8_t>(row);
            const std::uint8_t* from = baseMask.ptr<std::uint8_t>(row);
            int done = 0;  // columns before this are written
            for (int i : active) {
                const cv::Rect& r = blanked[static_cast<std::size_t>(i)];
                if (r.x > done) {
                    fillSpan(to + done, from + done, r.x - done);
                    done = r.x;
                }
                const int end = r.x + r.width;
                if (end > done) {
                    fillSpan(to + done, nullptr, end - done);
                    done = end;
                }
            }
            fillSpan(to + done, from + done, w - done);
        }
    }

    std::vector<std::uint8_t> rowsToWrite;  // scratch of prepareMask
    std::vector<int> byFirstRow, active;    // scratch of prepareMask
    std::vector<cv::Rect> blanked;          // squares of the working mask set to 0
};

class GFTTFeatureDetector : public MaskedFeatureDetector {
public:
    GFTTFeatureDetector(int width, int height, const Settings& settings, const cv::Mat* mask,
                        unsigned cameraIndex)
        : MaskedFeatureDetector(width, height, settings, mask, cameraIndex),
          detector(cv::GFTTDetector::create(1000, 0.01, 1, 3, false, 0.04)) {
        detector->setMaxFeatures(settings.maxTracks);
        detector->setQualityLevel(settings.gfttQualityLevel);
        detector->setMinDistance(static_cast<double>(std::min(width, height)) / 720.0 *
                                 settings.gfttMinDistance);
        detector->setBlockSize(settings.gfttBlockSize);
        detector->setHarrisDetector(false);
        detector->setK(settings.gfttK);
    }

protected:
    void detectMasked(const cv::Mat& image, std::vector<Feature::Point>& out,
                      tracker::FrameVisualization* visualization) override {
        detectKeypoints(*detector, image, out, visualization);
        out.reserve(keypoints.size());
        for (const cv::KeyPoint& k : keypoints)
            out.push_back({k.pt.x, k.pt.y});
    }

private:
    cv::Ptr<cv::GFTTDetector> detector;
};

class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    CustomFastFeatureDetector(int width, int height, const Settings& settings, const cv::Mat* mask,
                              unsigned cameraIndex)
        : MaskedFeatureDetector(width, height, settings, mask, cameraIndex),
          fast(cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16)) {
        if (settings.adaptFastThreshold)
            threshold = DynamicThreshold::createForFast(settings.fastThreshold, settings.maxTracks,
                                                        settings.fastTargetFactor);
        fast->setThreshold(settings.fastThreshold);
        fast->setNonmaxSuppression(true);
    }

    int currentThreshold() const override { return fast->getThreshold(); }

protected:
    void detectMasked(const cv::Mat& image, std::vector<Feature::Point>& out,
                      tracker::FrameVisualization* visualization) override {
        beginDetection(out, visualization);
        if (image.type() == CV_8UC1 && image.size() == working.size()) {
            detectInFreeCells(image);
            // FAST reports row by row: ties in response keep that order.
            std::sort(keypoints.begin(), keypoints.end(),
                      [](const cv::KeyPoint& a, const cv::KeyPoint& b) {
                          if (a.response != b.response)
                              return a.response > b.response;
                          return a.pt.y != b.pt.y ? a.pt.y < b.pt.y : a.pt.x < b.pt.x;
                      });
        } else {
            fast->detect(image, keypoints, working);
            std::stable_sort(keypoints.begin(), keypoints.end(),
                             [](const cv::KeyPoint& a, const cv::KeyPoint& b) {
                                 return a.response > b.response;
                             });
        }
        select(out);
        if (threshold) {
            const float next = threshold->update(static_cast<float>(keypoints.size()));
            fast->setThreshold(static_cast<int>(std::lround(next)));
        }
    }

private:
    // FAST over the whole image with the mask applied afterwards spends most
    // of its time where the mask (around the tracked points) forbids
    // corners. This looks only at the runs of grid cells that the mask
    // leaves partly free and keeps the corners there that the mask allows:
    // the same corners and responses as a whole-image run.
    void detectInFreeCells(const cv::Mat& image) {
        constexpr int kCell = 32;
        const int threshold = fast->getThreshold();
        for (int y0 = 0; y0 < image.rows; y0 += kCell) {
            const int height = std::min(kCell, image.rows - y0);
            const int cells = (image.cols + kCell - 1) / kCell;
            int runStart = -1;
            for (int c = 0; c <= cells; ++c) {
                const int x0 = c * kCell;
                const bool free =
                    c < cells &&
                    anyNonZero(working, cv::Rect(x0, y0, std::min(kCell, image.cols - x0), height));
                if (free && runStart < 0)
                    runStart = x0;
                if (free || runStart < 0)
                    continue;
                const cv::Rect run(runStart, y0, std::min(x0, image.cols) - runStart, height);
                runStart = -1;
                corners.detect(image, run, threshold, keypoints, working);
            }
        }
    }

    // Strongest first; a point closer than the minimum distance to one already
    // kept is dropped (exactly at the distance it is kept).
    void select(std::vector<Feature::Point>& out) const {
        const std::size_t limit =
            settings.maxTracks > 0 ? static_cast<std::size_t>(settings.maxTracks) : 0;
        const float d = static_cast<float>(minDistance);
        const float d2 = d * d;
        for (const cv::KeyPoint& k : keypoints) {
            if (out.size() >= limit)
                break;
            bool keep = true;
            if (minDistance > 0) {
                for (const Feature::Point& q : out) {
                    const float dx = k.pt.x - q.x;
                    const float dy = k.pt.y - q.y;
                    if (dx * dx + dy * dy < d2) {
                        keep = false;
                        break;
                    }
                }
            }
            if (keep)
                out.push_back({k.pt.x, k.pt.y});
        }
    }

    std::unique_ptr<DynamicThreshold> threshold;
    cv::Ptr<cv::FastFeatureDetector> fast;
    FastCorners corners;
};

}  // namespace

FeatureDetector::~FeatureDetector() = default;

std::unique_ptr<FeatureDetector> FeatureDetector::create(int width, int height,
                                                         const Settings& settings,
                                                         const cv::Mat* mask,
                                                         unsigned cameraIndex) {
    if (settings.kind == "FAST")
        return createFast(width, height, settings, mask, cameraIndex);
    if (settings.kind == "GFTT")
        return createGftt(width, height, settings, mask, cameraIndex);
    util::throwError("invalid feature detector %s", settings.kind.c_str());
}

std::unique_ptr<FeatureDetector> FeatureDetector::createFast(int width, int height,
                                                             const Settings& settings,
                                                             const cv::Mat* mask,
                                                             unsigned cameraIndex) {
    return std::make_unique<CustomFastFeatureDetector>(width, height, settings, mask, cameraIndex);
}

std::unique_ptr<FeatureDetector> FeatureDetector::createGftt(int width, int height,
                                                             const Settings& settings,
                                                             const cv::Mat* mask,
                                                             unsigned cameraIndex) {
    return std::make_unique<GFTTFeatureDetector>(width, height, settings, mask, cameraIndex);
}

}  // namespace tracker
