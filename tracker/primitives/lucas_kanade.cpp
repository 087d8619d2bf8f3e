/*
 * Moves points from a source to a target pyramid by matching the square window of pixels around
 * each one. `track` relies on the pair having passed `handles`, whose border test lets the window
 * loops read outside a level without clamping. It goes from the coarsest usable level down to
 * level 0 and hands each point to `trackOnLevel`, which caches the interpolated source window in
 * `window`, builds a 2x2 system from the derivatives and steps the target position until it
 * settles. Vector and scalar branches produce the same integers, but float sums depend on their
 * order, so the order of additions is part of the result.
 */
#include "tracker/primitives/lucas_kanade.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <opencv2/core/hal/intrin.hpp>

namespace tracker {

namespace {

// Bilinear weights in 14 bits; the image is carried scaled by 32 (14 − 5 bits
// dropped) and the derivatives unscaled, so every window value is an exact
// integer and sums of products fit their float accumulators' lanes.
constexpr int kWeightBits = 14;
// Applied to the tensor sums and the mismatch sums alike, so it cancels out of the step. It does
// set the magnitude that the eigenvalue and determinant tests in `trackOnLevel` compare against
// their limits.
constexpr float kProductScale = 1.0f / (1 << 20);

// Divides by 2^bits, rounding to nearest by adding half the divisor first. A flat patch of grey
// 100 sums to 100 * 16384 = 1638400, and 9 bits off give 3200, which is 32 * 100. `bits` has to be
// at least 1.
int descale(int value, int bits) {
    return (value + (1 << (bits - 1))) >> bits;
}

// The first digit picks the row (0 upper, 1 lower), the second the column (0 left, 1 right).
struct Weights {
    int w00, w01, w10, w11;
};

// `a` and `b` are the fractions of a pixel to the right and down, both in 0..1. The last weight is
// the remainder, not a rounded product, so the four add up to exactly 16384 and a flat patch keeps
// its value. For a = 0.5, b = 0.25 they are 6144, 6144, 2048 and 2048.
Weights weightsOf(float a, float b) {
    Weights w;
    w.w00 = cvRound((1.f - a) * (1.f - b) * (1 << kWeightBits));
    w.w01 = cvRound(a * (1.f - b) * (1 << kWeightBits));
    w.w10 = cvRound((1.f - a) * b * (1 << kWeightBits));
    w.w11 = (1 << kWeightBits) - w.w00 - w.w01 - w.w10;
    return w;
}

// Checks that `m` is a view into a larger buffer with `border` more elements on all four sides. A
// 640x480 level with a border of 11 needs a parent of at least 662x502; a matrix that owns just
// its own pixels fails.
bool bordered(const cv::Mat& m, int border) {
    cv::Size whole;
    cv::Point offset;
    m.locateROI(whole, offset);
    return offset.x >= border && offset.y >= border && offset.x + m.cols + border <= whole.width &&
           offset.y + m.rows + border <= whole.height;
}

// Index of the coarsest level, with two matrices per level: 8 matrices give 3, an empty pyramid
// gives -1.
int usableLevels(const std::vector<cv::Mat>& pyramid) {
    return static_cast<int>(pyramid.size() / 2) - 1;
}

#if CV_SIMD128
// A pair of bilinear weights repeated over the eight lanes, in the order the
// zipped pixel pairs (left, right) meet them.
cv::v_int16x8 pairedWeights(int left, int right) {
    // The cast loses nothing: the largest weight, 16384, fits in 16 bits.
    const short l = static_cast<short>(left), r = static_cast<short>(right);
    return cv::v_int16x8(l, r, l, r, l, r, l, r);
}

// Eight bilinearly interpolated pixels of an 8-bit image from `p` on, scaled
// by 32 (rounded by `delta`); `qw0` weighs the row at `p`, `qw1` the row
// `step` below it.
cv::v_int16x8 interpolateEight(const std::uint8_t* p, int step, const cv::v_int16x8& qw0,
                               const cv::v_int16x8& qw1, const cv::v_int32x4& delta) {
    // Reads 9 bytes, `p` to `p + 8`, from each of the two rows; callers must make sure these
    // exist.
    const cv::v_int16x8 v00 = cv::v_reinterpret_as_s16(cv::v_load_expand(p));
    const cv::v_int16x8 v01 = cv::v_reinterpret_as_s16(cv::v_load_expand(p + 1));
    const cv::v_int16x8 v10 = cv::v_reinterpret_as_s16(cv::v_load_expand(p + step));
    const cv::v_int16x8 v11 = cv::v_reinterpret_as_s16(cv::v_load_expand(p + step + 1));
    cv::v_int16x8 t00, t01, t10, t11;
    // Zipping puts each pixel beside its right neighbour, so one dot product with the paired
    // weights gives a row's share for four pixels. `t0` covers pixels 0 to 3, `t1` pixels 4 to 7.
    cv::v_zip(v00, v01, t00, t01);
    cv::v_zip(v10, v11, t10, t11);
    // `delta` goes into just one of the two dot products, otherwise the rounding half would count
    // twice. It has to be 256, half of 2^9, to agree with `descale`.
    cv::v_int32x4 t0 = cv::v_dotprod(t00, qw0, delta) + cv::v_dotprod(t10, qw1);
    cv::v_int32x4 t1 = cv::v_dotprod(t01, qw0, delta) + cv::v_dotprod(t11, qw1);
    t0 = t0 >> (kWeightBits - 5);
    t1 = t1 >> (kWeightBits - 5);
    // The saturation of the pack never acts: the largest value is 255 * 32 = 8160.
    return cv::v_pack(t0, t1);
}
#endif

}  // namespace

// One level's matrices, borrowed from the caller's pyramids for the duration of a `track` call.
struct LucasKanade::Level {
    const cv::Mat* image;       // source level, CV_8UC1
    const cv::Mat* derivative;  // its derivatives, CV_16SC2
    const cv::Mat* next;        // target level, CV_8UC1
};

bool LucasKanade::handles(const std::vector<cv::Mat>& source, const std::vector<cv::Mat>& target,
                          int windowSize) {
    // An odd count means that some level lacks its derivative image, and the 2 * k indexing would
    // then pair the wrong matrices.
    if (windowSize < 3 || source.size() < 2 || target.size() < 2 || source.size() % 2 != 0 ||
        target.size() % 2 != 0)
        return false;
    // Levels that just one pyramid has are not examined, because `track` limits itself to the
    // shared ones too. The target's derivatives are not examined either, as they are never read.
    const std::size_t levels = std::min(source.size(), target.size()) / 2;
    for (std::size_t k = 0; k < levels; ++k) {
        const cv::Mat& image = source[2 * k];
        const cv::Mat& derivative = source[2 * k + 1];
        const cv::Mat& next = target[2 * k];
        if (image.type() != CV_8UC1 || next.type() != CV_8UC1 || derivative.type() != CV_16SC2 ||
            image.size() != next.size() || image.size() != derivative.size() || image.empty())
            return false;
        if (!bordered(image, windowSize) || !bordered(next, windowSize) ||
            !bordered(derivative, windowSize))
            return false;
    }
    return true;
}

void LucasKanade::track(const std::vector<cv::Mat>& source, const std::vector<cv::Mat>& target,
                        const Feature::Point* from, Feature::Point* to, unsigned char* found,
                        std::size_t count, const Settings& settings) {
    // May come out negative when settings.maxLevel is; then no level is visited, `to` stays
    // untouched and each point counts as found.
    const int maxLevel = std::min({settings.maxLevel, usableLevels(source), usableLevels(target)});
    // The scratch holds one value per window pixel for the image, then two for the derivatives:
    // for a window of 11 that is 121 + 242, plus 16 spare. It grows but never shrinks.
    const std::size_t area = static_cast<std::size_t>(settings.windowSize) *
                             static_cast<std::size_t>(settings.windowSize);
    // Room for reading a vector past the last window row.
    if (window.size() < 3 * area + 16)
        window.resize(3 * area + 16);
    // The library's clamps of its termination criteria; the step length is
    // compared squared.
    const int maxIterations = std::min(std::max(settings.maxIterations, 0), 100);
    const double epsilon = std::min(std::max(settings.epsilon, 0.0), 10.0);
    const double epsilon2 = epsilon * epsilon;

    std::fill(found, found + count, static_cast<unsigned char>(1));
    // Level by level, as the library goes: the windows of all points on one
    // level share the cache, the coarse levels' most of all. `to` carries
    // each point's position from level to level.
    for (int level = maxLevel; level >= 0; --level) {
        // Positions are given in level 0 pixels: x = 80 becomes 10 on level 3, and the result is
        // doubled on the way to each finer level. `from` is read again on each level, which is why
        // `to` must not overlap it.
        const float scale = static_cast<float>(1. / (1 << level));
        const std::size_t k = 2 * static_cast<std::size_t>(level);
        const Level l{&source[k], &source[k + 1], &target[k]};
        for (std::size_t i = 0; i < count; ++i) {
            const cv::Point2f prevPt = cv::Point2f(from[i].x, from[i].y) * scale;
            cv::Point2f result;
            if (level == maxLevel)
                result = settings.useInitial ? cv::Point2f(to[i].x, to[i].y) * scale : prevPt;
            else
                result = cv::Point2f(to[i].x, to[i].y) * 2.f;
            // A failure on a coarser level only leaves the guess as it is.
            if (!trackOnLevel(l, prevPt, result, settings, maxIterations, epsilon2) && level == 0)
                found[i] = 0;
            to[i] = {result.x, result.y};
        }
    }
}

// Refines `nextPt`, in this level's pixels, and returns false when the window is out of reach or
// too weak. `nextPt` is written only after a step, so an early failure leaves the guess, and a
// later one leaves the last position reached. `epsilon` is the squared step length.
bool LucasKanade::trackOnLevel(const Level& level, cv::Point2f prevPt, cv::Point2f& nextPt,
                               const Settings& settings, int maxIterations, double epsilon) {
    const int win = settings.windowSize;
    const cv::Point2f halfWin((win - 1) * 0.5f, (win - 1) * 0.5f);
    const cv::Mat& I = *level.image;
    const cv::Mat& derivI = *level.derivative;
    const cv::Mat& J = *level.next;

    // From here on positions mean the window's top-left corner, not its centre. For a window of
    // 11, x = 20.25 becomes 15.25: column 15 and fraction 0.25.
    prevPt -= halfWin;
    // Floor rather than truncation keeps the fraction in 0..1 left of the image too: -0.25 gives
    // column -1 and fraction 0.75.
    const cv::Point2i iprevPt(cvFloor(prevPt.x), cvFloor(prevPt.y));
    // These limits match the border `handles` demands. At the extreme start cols - 1, the right
    // neighbour of the last window pixel is column cols - 1 + win, the last one of the border.
    if (iprevPt.x < -win || iprevPt.x >= derivI.cols || iprevPt.y < -win ||
        iprevPt.y >= derivI.rows)
        return false;

    Weights w = weightsOf(prevPt.x - static_cast<float>(iprevPt.x),
                          prevPt.y - static_cast<float>(iprevPt.y));
    const int stepI = static_cast<int>(I.step1());
    const int stepJ = static_cast<int>(J.step1());
    // Counted in 16-bit elements, not bytes; a pixel takes two of them, so its right neighbour is
    // at + 2 and the one below at + dstep.
    const int dstep = static_cast<int>(derivI.step1());
    std::int16_t* const Iwin = window.data();
    std::int16_t* const dIwin = window.data() + static_cast<std::size_t>(win) * win;

    // The source window and its structure tensor.
    float iA11 = 0, iA12 = 0, iA22 = 0;
#if CV_SIMD128
    cv::v_int16x8 qw0 = pairedWeights(w.w00, w.w01);
    cv::v_int16x8 qw1 = pairedWeights(w.w10, w.w11);
    const cv::v_int32x4 qdeltaD = cv::v_setall_s32(1 << (kWeightBits - 1));
    const cv::v_int32x4 qdelta = cv::v_setall_s32(1 << (kWeightBits - 5 - 1));
    cv::v_float32x4 qA11 = cv::v_setzero_f32(), qA12 = cv::v_setzero_f32(),
                    qA22 = cv::v_setzero_f32();
#endif
    for (int y = 0; y < win; ++y) {
        // Row and column may be negative here and then address the border in front of the level.
        const std::uint8_t* src = I.ptr<std::uint8_t>(y + iprevPt.y) + iprevPt.x;
        const std::int16_t* dsrc = derivI.ptr<std::int16_t>(y + iprevPt.y) + 2 * iprevPt.x;
        std::int16_t* Iptr = Iwin + y * win;
        std::int16_t* dIptr = dIwin + 2 * y * win;
        int x = 0;
#if CV_SIMD128
        // `src` and `Iptr` are indexed by x while `dsrc` and `dIptr` advance themselves, so the
        // scalar loop below picks up where this one stops: a window of 11 has 8 pixels done here
        // and 3 there.
        for (; x <= win - 8; x += 8, dsrc += 16, dIptr += 16) {
            cv::v_int32x4 t0, t1;
            cv::v_int16x8 v00, v01, v10, v11, t00, t01, t10, t11;

            cv::v_store(Iptr + x, interpolateEight(src + x, stepI, qw0, qw1, qdelta));

            // Two halves of four pixels: derivatives interpolated, stored
            // (x, y interleaved) and their products summed in one lane per
            // pixel column modulo 4.
            for (int half = 0; half < 2; ++half) {
                const std::int16_t* d = dsrc + 8 * half;
                v00 = cv::v_load(d);
                v01 = cv::v_load(d + 2);
                v10 = cv::v_load(d + dstep);
                v11 = cv::v_load(d + dstep + 2);
                // Zipped with the element two further on, x meets the x of the right neighbour and
                // y its y, so each 32-bit lane holds a single component.
                cv::v_zip(v00, v01, t00, t01);
                cv::v_zip(v10, v11, t10, t11);
                t0 = cv::v_dotprod(t00, qw0, qdeltaD) + cv::v_dotprod(t10, qw1);
                t1 = cv::v_dotprod(t01, qw0, qdeltaD) + cv::v_dotprod(t11, qw1);
                t0 = t0 >> kWeightBits;
                t1 = t1 >> kWeightBits;
                v00 = cv::v_pack(t0, t1);  // Ix0 Iy0 Ix1 Iy1 ...
                cv::v_store(dIptr + 8 * half, v00);

                // Two rounds of pair swapping sort Ix0 Iy0 Ix1 Iy1 ... into four Ix followed by
                // four Iy. The expansion then puts Ix into `t1` and Iy into `t0`.
                v00 = cv::v_reinterpret_as_s16(
                    cv::v_interleave_pairs(cv::v_reinterpret_as_s32(cv::v_interleave_pairs(v00))));
                cv::v_expand(v00, t1, t0);
                const cv::v_float32x4 fy = cv::v_cvt_f32(t0);
                const cv::v_float32x4 fx = cv::v_cvt_f32(t1);
                qA22 = cv::v_muladd(fy, fy, qA22);
                qA12 = cv::v_muladd(fx, fy, qA12);
                qA11 = cv::v_muladd(fx, fx, qA11);
            }
        }
#endif
        for (; x < win; ++x, dsrc += 2, dIptr += 2) {
            const int ival = descale(src[x] * w.w00 + src[x + 1] * w.w01 + src[x + stepI] * w.w10 +
                                         src[x + stepI + 1] * w.w11,
                                     kWeightBits - 5);
            const int ixval = descale(
                dsrc[0] * w.w00 + dsrc[2] * w.w01 + dsrc[dstep] * w.w10 + dsrc[dstep + 2] * w.w11,
                kWeightBits);
            const int iyval = descale(dsrc[1] * w.w00 + dsrc[3] * w.w01 + dsrc[dstep + 1] * w.w10 +
                                          dsrc[dstep + 3] * w.w11,
                                      kWeightBits);
            Iptr[x] = static_cast<std::int16_t>(ival);
            dIptr[0] = static_cast<std::int16_t>(ixval);
            dIptr[1] = static_cast<std::int16_t>(iyval);
            // Multiplied as integers, then converted. A Scharr derivative of 8-bit pixels is at
            // most 16 * 255 = 4080, whose square 16646400 is below 2^24, so the conversion is
            // exact and rounding enters only through the sums.
            iA11 += static_cast<float>(ixval * ixval);
            iA12 += static_cast<float>(ixval * iyval);
            iA22 += static_cast<float>(iyval * iyval);
        }
    }
#if CV_SIMD128
    // The lanes join after the scalar remainders have been summed; adding them earlier could
    // change the last bits.
    iA11 += cv::v_reduce_sum(qA11);
    iA12 += cv::v_reduce_sum(qA12);
    iA22 += cv::v_reduce_sum(qA22);
#endif
    const float A11 = iA11 * kProductScale;
    const float A12 = iA12 * kProductScale;
    const float A22 = iA22 * kProductScale;

    // Determinant of the 2x2 system, which has to be clearly above zero for the division below.
    float D = A11 * A22 - A12 * A12;
    // The smaller eigenvalue of the tensor, averaged over the window's pixels. With A11 = 3, A12 =
    // 0, A22 = 1 and a window of 11 it is (4 - 2) / 242, about 0.008. Flat patches and straight
    // edges come out near 0, since they leave the motion undetermined in at least one direction.
    const float minEig = (A22 + A11 - std::sqrt((A11 - A22) * (A11 - A22) + 4.f * A12 * A12)) /
                         static_cast<float>(2 * win * win);
    if (minEig < settings.minEigThreshold || D < FLT_EPSILON)
        return false;
    D = 1.f / D;

    // Gauss–Newton steps on the target level.
    cv::Point2f corner = nextPt - halfWin;
    cv::Point2f prevDelta;
    // With a limit of 0 no step is taken: the guess stands and the point still counts as followed.
    for (int j = 0; j < maxIterations; ++j) {
        // The corner moves with each step, so the whole pixel, the bounds test and the weights are
        // worked out anew. The source window and the tensor stay as they are.
        const cv::Point2i inextPt(cvFloor(corner.x), cvFloor(corner.y));
        if (inextPt.x < -win || inextPt.x >= J.cols || inextPt.y < -win || inextPt.y >= J.rows)
            return false;
        w = weightsOf(corner.x - static_cast<float>(inextPt.x),
                      corner.y - static_cast<float>(inextPt.y));
        float ib1 = 0, ib2 = 0;
#if CV_SIMD128
        qw0 = pairedWeights(w.w00, w.w01);
        qw1 = pairedWeights(w.w10, w.w11);
        cv::v_float32x4 qb0 = cv::v_setzero_f32(), qb1 = cv::v_setzero_f32();
#endif
#if CV_SIMD128
        // The pixels right of the last full vector of a row are interpolated
        // eight at a time too, reading a few bytes past the window: allowed
        // unless that leaves the target's buffer.
        const int rest = win % 8;
        // The lowest row touched is the one below the window, and the read from column win - rest
        // takes 9 bytes; if these end inside the buffer, so do the reads of the rows above.
        const bool wideRest =
            rest > 0 &&
            J.ptr<std::uint8_t>(inextPt.y + win) + inextPt.x + (win - rest) + 9 <= J.datalimit;
#endif
        for (int y = 0; y < win; ++y) {
            const std::uint8_t* Jptr = J.ptr<std::uint8_t>(y + inextPt.y) + inextPt.x;
            const std::int16_t* Iptr = Iwin + y * win;
            const std::int16_t* dIptr = dIwin + 2 * y * win;
            int x = 0;
#if CV_SIMD128
            for (; x <= win - 8; x += 8, dIptr += 16) {
                cv::v_int16x8 diff0 =
                    interpolateEight(Jptr + x, stepJ, qw0, qw1, qdelta) - cv::v_load(Iptr + x);
                cv::v_int16x8 diff1, diff2, v00, v01, v10, v11;
                cv::v_zip(diff0, diff0, diff2, diff1);  // It0 It0 It1 It1 ...
                v00 = cv::v_load(dIptr);                // Ix0 Iy0 Ix1 Iy1 ...
                v01 = cv::v_load(dIptr + 8);
                // Arranges the factors so that each dot product adds two pixels four apart: the
                // lanes of `qb0` hold x, y, x, y sums for pixels 0 and 4, then 1 and 5, and `qb1`
                // those for 2 and 6, then 3 and 7.
                cv::v_zip(v00, v01, v10, v11);
                cv::v_zip(diff2, diff1, v00, v01);
                qb0 += cv::v_cvt_f32(cv::v_dotprod(v00, v10));
                qb1 += cv::v_cvt_f32(cv::v_dotprod(v01, v11));
            }
            if (wideRest) {
                // The same products as the scalar steps below, summed in
                // their order.
                const cv::v_int16x8 diff =
                    interpolateEight(Jptr + x, stepJ, qw0, qw1, qdelta) - cv::v_load(Iptr + x);
                cv::v_int16x8 ix, iy;
                // Loads 16 values though only 2 * rest belong to this row. On the last row the
                // surplus falls into the 16 spare elements of `window`.
                cv::v_load_deinterleave(dIptr, ix, iy);
                cv::v_int32x4 px0, px1, py0, py1;
                cv::v_mul_expand(diff, ix, px0, px1);
                cv::v_mul_expand(diff, iy, py0, py1);
                float bx[8], by[8];
                cv::v_store(bx, cv::v_cvt_f32(px0));
                cv::v_store(bx + 4, cv::v_cvt_f32(px1));
                cv::v_store(by, cv::v_cvt_f32(py0));
                cv::v_store(by + 4, cv::v_cvt_f32(py1));
                // Lanes from `rest` on hold pixels outside the window and are dropped.
                for (int k = 0; k < rest; ++k) {
                    ib1 += bx[k];
                    ib2 += by[k];
                }
                continue;
            }
#endif
            for (; x < win; ++x, dIptr += 2) {
                const int diff = descale(Jptr[x] * w.w00 + Jptr[x + 1] * w.w01 +
                                             Jptr[x + stepJ] * w.w10 + Jptr[x + stepJ + 1] * w.w11,
                                         kWeightBits - 5) -
                                 Iptr[x];
                ib1 += static_cast<float>(diff * dIptr[0]);
                ib2 += static_cast<float>(diff * dIptr[1]);
            }
        }
#if CV_SIMD128
        cv::v_float32x4 qf0, qf1;
        // Swaps the sums into x, x, y, y and splits them, so that `qf0` reduces to the x sum and
        // `qf1` to the y sum.
        cv::v_recombine(cv::v_interleave_pairs(qb0 + qb1), cv::v_setzero_f32(), qf0, qf1);
        ib1 += cv::v_reduce_sum(qf0);
        ib2 += cv::v_reduce_sum(qf1);
#endif
        const float b1 = ib1 * kProductScale;
        const float b2 = ib2 * kProductScale;
        // Solves the 2x2 system by Cramer's rule. The signs are reversed because the mismatch is
        // target minus source. Scharr derivatives carry the same factor of 32 as the image, so the
        // step comes out in pixels.
        const cv::Point2f delta((A12 * b2 - A22 * b1) * D, (A12 * b1 - A11 * b2) * D);
        corner += delta;
        nextPt = corner + halfWin;
        // Both sides are squared lengths: an epsilon of 0.03 arrives as 0.0009.
        if (delta.ddot(delta) <= epsilon)
            break;
        // Oscillating between two positions: settle half-way.
        if (j > 0 && std::abs(delta.x + prevDelta.x) < 0.01 &&
            std::abs(delta.y + prevDelta.y) < 0.01) {
            // Going from 10.0 to 10.4 and back to 10.0, the last step is -0.4, and taking half of
            // it away leaves 10.2.
            nextPt -= delta * 0.5f;
            break;
        }
        prevDelta = delta;
    }
    return true;
}

}  // namespace tracker
