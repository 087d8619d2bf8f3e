#include "tracker/primitives/fast_corners.hpp"

#include <algorithm>
#include <cstring>

#include <opencv2/core/hal/intrin.hpp>

namespace tracker {

namespace {

constexpr int kCircle = 16;
constexpr int kArc = 9;
constexpr int kRadius = 3;

// The circle of radius 3 in order around the centre, as (dx, dy).
constexpr int kCircleOffsets[kCircle][2] = {{0, 3},  {1, 3},  {2, 2},  {3, 1},   {3, 0},   {3, -1},
                                            {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}, {-3, -1},
                                            {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};

// True when the 16-bit circle mask holds nine contiguous set bits, going
// round the circle.
inline bool hasArc(unsigned bits) {
    const unsigned x = bits | (bits << kCircle);
    unsigned y = x & (x >> 1);  // runs of 2
    y &= y >> 2;                // runs of 4
    y &= y >> 4;                // runs of 8
    y &= x >> 8;                // runs of 9
    return (y & 0xffffu) != 0;
}

// The largest t for which nine contiguous differences `d` (centre minus
// circle, 16 values repeated once) all exceed t in the same direction, less
// one: the largest threshold at which the pixel is still a corner. Minima and
// maxima of runs of 2, 4, 8 and 9 are built by doubling, each step over the
// whole circle (repeated, so that runs wrap round).
inline int cornerScore(const std::int16_t* d) {
    alignas(16) std::int16_t lo[2 * kCircle], hi[2 * kCircle];
    alignas(16) std::int16_t lo2[2 * kCircle], hi2[2 * kCircle];
    for (int k = 0; k < kCircle; ++k) {
        lo[k] = std::min(d[k], d[k + 1]);
        hi[k] = std::max(d[k], d[k + 1]);
    }
    std::memcpy(lo + kCircle, lo, sizeof(std::int16_t) * kCircle);
    std::memcpy(hi + kCircle, hi, sizeof(std::int16_t) * kCircle);
    for (int k = 0; k < kCircle; ++k) {
        lo2[k] = std::min(lo[k], lo[k + 2]);
        hi2[k] = std::max(hi[k], hi[k + 2]);
    }
    std::memcpy(lo2 + kCircle, lo2, sizeof(std::int16_t) * kCircle);
    std::memcpy(hi2 + kCircle, hi2, sizeof(std::int16_t) * kCircle);
    int best = 0;
    for (int k = 0; k < kCircle; ++k) {
        const int a = std::min(std::min(lo2[k], lo2[k + 4]), d[k + 8]);
        const int b = std::max(std::max(hi2[k], hi2[k + 4]), d[k + 8]);
        best = std::max(best, std::max(a, -b));
    }
    return best - 1;
}

#if CV_SIMD128
// Per lane, the largest minimum over runs of nine of the 16 circle values
// `d` (followed by their first eight again), by doubling runs of 2, 4, 8.
inline cv::v_uint8x16 bestArcMinimum(const cv::v_uint8x16* d) {
    cv::v_uint8x16 m2[kCircle + 6], m4[kCircle + 4];
    for (int k = 0; k < kCircle + 6; ++k)
        m2[k] = cv::v_min(d[k], d[k + 1]);
    for (int k = 0; k < kCircle + 4; ++k)
        m4[k] = cv::v_min(m2[k], m2[k + 2]);
    cv::v_uint8x16 best = cv::v_setzero_u8();
    for (int k = 0; k < kCircle; ++k)
        best = cv::v_max(best, cv::v_min(cv::v_min(m4[k], m4[k + 4]), d[k + 8]));
    return best;
}
#endif

}  // namespace

bool FastCorners::neededRow(const cv::Mat& allowed, int y, int x0, int x1) {
    const int n = x1 - x0;
    if (static_cast<int>(needed.size()) < n)
        needed.resize(static_cast<std::size_t>(n));
    if (static_cast<int>(columns.size()) < n + 2)
        columns.resize(static_cast<std::size_t>(n + 2));
    // columns[j] holds the OR of rows y − 1 .. y + 1 at x0 − 1 + j (0 outside
    // the mask).
    const int first = std::max(x0 - 1, 0), last = std::min(x1 + 1, allowed.cols);
    const std::uint8_t* rows[3];
    int count = 0;
    for (int r = std::max(y - 1, 0); r <= std::min(y + 1, allowed.rows - 1); ++r)
        rows[count++] = allowed.ptr<std::uint8_t>(r);
    std::uint8_t* c = columns.data() + (first - (x0 - 1));
    columns.front() = 0;
    columns[static_cast<std::size_t>(n + 1)] = 0;
    const int m = last - first;
    int j = 0;
#if CV_SIMD128
    for (; j + 16 <= m; j += 16) {
        cv::v_uint8x16 v = cv::v_load(rows[0] + first + j);
        for (int r = 1; r < count; ++r)
            v = v | cv::v_load(rows[r] + first + j);
        cv::v_store(c + j, v);
    }
#endif
    for (; j < m; ++j) {
        std::uint8_t v = rows[0][first + j];
        for (int r = 1; r < count; ++r)
            v = static_cast<std::uint8_t>(v | rows[r][first + j]);
        c[j] = v;
    }
    const std::uint8_t* around = columns.data() + 1;
    bool any = false;
    int i = 0;
#if CV_SIMD128
    const cv::v_uint8x16 zero = cv::v_setzero_u8();
    cv::v_uint8x16 seen = zero;
    for (; i + 16 <= n; i += 16) {
        const cv::v_uint8x16 v =
            cv::v_load(around + i - 1) | cv::v_load(around + i) | cv::v_load(around + i + 1);
        const cv::v_uint8x16 set = v != zero;
        seen = seen | set;
        cv::v_store(needed.data() + i, set);
    }
    any = cv::v_check_any(cv::v_reinterpret_as_s8(seen));
#endif
    for (; i < n; ++i) {
        const bool set = (around[i - 1] | around[i] | around[i + 1]) != 0;
        needed[static_cast<std::size_t>(i)] = set ? 0xff : 0;
        any = any || set;
    }
    return any;
}

void FastCorners::scoreRow(const cv::Mat& image, int y, int x0, int x1, int threshold,
                           const std::uint8_t* need, std::uint8_t* rowScores) {
    const int n = x1 - x0;
    if (static_cast<int>(candidates.size()) < n)
        candidates.resize(static_cast<std::size_t>(n));
    const std::uint8_t* centre = image.ptr<std::uint8_t>(y);
    const std::uint8_t* up = image.ptr<std::uint8_t>(y - kRadius);
    const std::uint8_t* down = image.ptr<std::uint8_t>(y + kRadius);
    const std::uint8_t t = static_cast<std::uint8_t>(threshold);

    // Quick test on the four compass pixels: a corner's arc of nine covers
    // two neighbouring ones.
    int i = 0;
#if CV_SIMD128
    const cv::v_uint8x16 vt = cv::v_setall_u8(t);
    for (; i + 16 <= n; i += 16) {
        const int x = x0 + i;
        const cv::v_uint8x16 v = cv::v_load(centre + x);
        const cv::v_uint8x16 hi = v + vt;  // saturating
        const cv::v_uint8x16 lo = v - vt;
        const cv::v_uint8x16 p0 = cv::v_load(up + x);
        const cv::v_uint8x16 p4 = cv::v_load(centre + x + kRadius);
        const cv::v_uint8x16 p8 = cv::v_load(down + x);
        const cv::v_uint8x16 p12 = cv::v_load(centre + x - kRadius);
        const cv::v_uint8x16 b0 = p0 > hi, b4 = p4 > hi, b8 = p8 > hi, b12 = p12 > hi;
        const cv::v_uint8x16 d0 = p0 < lo, d4 = p4 < lo, d8 = p8 < lo, d12 = p12 < lo;
        cv::v_uint8x16 any = ((b0 | b8) & (b4 | b12)) | ((d0 | d8) & (d4 | d12));
        if (need)
            any = any & cv::v_load(need + i);
        cv::v_store(candidates.data() + i, any);
    }
#endif
    for (; i < n; ++i) {
        const int x = x0 + i;
        const int v = centre[x];
        const int hi = v + t, lo = v - t;
        const bool b0 = up[x] > hi, b4 = centre[x + kRadius] > hi, b8 = down[x] > hi,
                   b12 = centre[x - kRadius] > hi;
        const bool d0 = up[x] < lo, d4 = centre[x + kRadius] < lo, d8 = down[x] < lo,
                   d12 = centre[x - kRadius] < lo;
        candidates[static_cast<std::size_t>(i)] =
            (((b0 || b8) && (b4 || b12)) || ((d0 || d8) && (d4 || d12))) && (!need || need[i])
                ? 0xff
                : 0;
    }

    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(image.step[0]);
    std::ptrdiff_t offsets[kCircle];
    for (int k = 0; k < kCircle; ++k)
        offsets[k] = kCircleOffsets[k][1] * step + kCircleOffsets[k][0];
    i = 0;
#if CV_SIMD128
    // 16 pixels at a time, scored in full: the score is the larger of the
    // best arc minima of the saturated differences darker-than-centre and
    // brighter-than-centre (both 0 where the direction is the other one),
    // less one, and the pixel is a corner when that best minimum exceeds the
    // threshold.
    for (; i + 16 <= n; i += 16) {
        if (!cv::v_check_any(cv::v_reinterpret_as_s8(cv::v_load(candidates.data() + i))))
            continue;  // the caller has zeroed the row
        const std::uint8_t* p = centre + x0 + i;
        const cv::v_uint8x16 v = cv::v_load(p);
        cv::v_uint8x16 darker[kCircle + kArc], brighter[kCircle + kArc];
        for (int k = 0; k < kCircle; ++k) {
            const cv::v_uint8x16 q = cv::v_load(p + offsets[k]);
            darker[k] = v - q;  // saturating
            brighter[k] = q - v;
        }
        for (int k = kCircle; k < kCircle + kArc; ++k) {
            darker[k] = darker[k - kCircle];
            brighter[k] = brighter[k - kCircle];
        }
        const cv::v_uint8x16 best = cv::v_max(bestArcMinimum(darker), bestArcMinimum(brighter));
        const cv::v_uint8x16 corner = best > vt;
        cv::v_store(rowScores + i, (best - cv::v_setall_u8(1)) & corner);
    }
#endif
    // The rest one by one.
    for (; i < n; ++i) {
        if (!candidates[static_cast<std::size_t>(i)])
            continue;
        const std::uint8_t* p = centre + x0 + i;
        const int v = *p;
        unsigned brighter = 0, darker = 0;
        for (int k = 0; k < kCircle; ++k) {
            const int q = p[offsets[k]];
            brighter |= static_cast<unsigned>(q > v + threshold) << k;
            darker |= static_cast<unsigned>(q < v - threshold) << k;
        }
        if (!hasArc(brighter) && !hasArc(darker))
            continue;
        std::int16_t d[kCircle + kArc];
        for (int k = 0; k < kCircle + kArc; ++k)
            d[k] = static_cast<std::int16_t>(p[0] - p[offsets[k & (kCircle - 1)]]);
        rowScores[i] = static_cast<std::uint8_t>(cornerScore(d));
    }
}

void FastCorners::detect(const cv::Mat& image, const cv::Rect& region, int threshold,
                         std::vector<cv::KeyPoint>& out, const cv::Mat& allowed) {
    CV_Assert(image.type() == CV_8UC1);
    const bool masked = !allowed.empty();
    CV_Assert(!masked || (allowed.type() == CV_8UC1 && allowed.size() == image.size()));
    threshold = std::min(std::max(threshold, 0), 255);
    // Pixels whose circle lies inside the image.
    const cv::Rect valid(kRadius, kRadius, image.cols - 2 * kRadius, image.rows - 2 * kRadius);
    if (valid.width <= 0 || valid.height <= 0)
        return;
    const cv::Rect core = region & valid;
    if (core.empty())
        return;
    // Scores of the core and a ring of one pixel around it, 0 outside `valid`
    // and where there is no corner.
    const cv::Rect ring(core.x - 1, core.y - 1, core.width + 2, core.height + 2);
    const std::size_t width = static_cast<std::size_t>(ring.width);
    scores.assign(width * static_cast<std::size_t>(ring.height), 0);
    const cv::Rect scored = ring & valid;
    for (int y = scored.y; y < scored.y + scored.height; ++y) {
        if (masked && !neededRow(allowed, y, scored.x, scored.x + scored.width))
            continue;
        scoreRow(image, y, scored.x, scored.x + scored.width, threshold,
                 masked ? needed.data() : nullptr,
                 scores.data() + static_cast<std::size_t>(y - ring.y) * width +
                     static_cast<std::size_t>(scored.x - ring.x));
    }

    for (int y = core.y; y < core.y + core.height; ++y) {
        const std::uint8_t* above =
            scores.data() + static_cast<std::size_t>(y - ring.y - 1) * width;
        const std::uint8_t* row = above + width;
        const std::uint8_t* below = row + width;
        const std::uint8_t* allowedRow =
            masked ? allowed.ptr<std::uint8_t>(y) + core.x - 1 : nullptr;
        for (int j = 1; j <= core.width; ++j) {
            const std::uint8_t s = row[j];
            if (s == 0 || (allowedRow && allowedRow[j] == 0))
                continue;
            if (s > row[j - 1] && s > row[j + 1] && s > above[j - 1] && s > above[j] &&
                s > above[j + 1] && s > below[j - 1] && s > below[j] && s > below[j + 1])
                out.emplace_back(static_cast<float>(core.x + j - 1), static_cast<float>(y), 7.f,
                                 -1.f, static_cast<float>(s));
        }
    }
}

}  // namespace tracker
