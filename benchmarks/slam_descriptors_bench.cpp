// SLAM key-point descriptors at 640 x 480 on one core:
//   - our own ORB with 500 key points against OpenCV's ORB (the kind-1
//     adapter with its creation arguments), per image;
//   - matchAll of 500 against 500 descriptors;
//   - a reprojection search of 2,000 map points against 500 key points;
//   - evaluation: the share of our descriptors bit-identical to OpenCV ORB's
//     at the same key points, angles and level images (also for the rounding
//     that truncates offsets after adding 0.5); repeatability of both
//     detectors under known homographies; heap allocations per call after
//     warm-up (detection against those of OpenCV's blur and resize alone).

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "slam/descriptors/descriptors.hpp"
#include "slam/descriptors/image_pyramid.hpp"
#include "slam/descriptors/orb_features.hpp"
#include "slam/map.hpp"
#include "slam/reprojection_search.hpp"
#include "tests/tracker/sample_images.hpp"

// Last: it declares the allocator functions that the headers above declare too.
#include "tests/support/allocation_counter.hpp"

namespace {

// Radians per degree, for the Eigen rotations below.
constexpr double kDegree = 3.14159265358979323846 / 180.0;

// Default parameters except for the descriptor type: 0 selects our own ORB, 1 the OpenCV adapter.
odometry::Parameters ofKind(int kind) {
    odometry::Parameters p;
    p.slam.descriptorType = kind;
    return p;
}

// The detector is made by the descriptors object and declared after it, so it is destroyed first.
struct Detection {
    std::unique_ptr<slam::Descriptors> descriptors;
    std::unique_ptr<slam::Descriptors::Detector> detector;
};

// The 500 is the requested number of key points, the same for both kinds so that they can be
// compared. The size must be that of the images passed to detect, which is why positions() hands
// in its own.
Detection detectorOf(int kind, int width = 640, int height = 480) {
    const odometry::Parameters p = ofKind(kind);
    Detection d;
    d.descriptors = slam::createDescriptors(p.slam);
    d.detector = d.descriptors->createDetector(width, height, 500, p);
    return d;
}

void detectBenchmark(benchmark::State& state, int kind) {
    // Makes OpenCV run serially, so that both kinds are measured on one core. The setting is
    // global and stays in force for the benchmarks that run afterwards.
    cv::setNumThreads(0);
    const cv::Mat image = test_support::samplePhoto640x480();
    Detection d = detectorOf(kind);
    slam::SingleCameraDescriptorSource out;
    // An untimed first call lets the detector and the output grow their buffers, so the loop
    // measures the steady state.
    d.detector->detect(image, out);
    for (auto _ : state) {
        d.detector->detect(image, out);
        benchmark::DoNotOptimize(out.size());
    }
    // The count after the last call shows whether the two kinds did comparable work; it may differ
    // from the 500 requested.
    state.counters["keyPoints"] = static_cast<double>(out.size());
}

void BM_OwnOrb(benchmark::State& state) {
    detectBenchmark(state, 0);
}
BENCHMARK(BM_OwnOrb)->Unit(benchmark::kMillisecond);

void BM_OpenCvOrb(benchmark::State& state) {
    detectBenchmark(state, 1);
}
BENCHMARK(BM_OpenCvOrb)->Unit(benchmark::kMillisecond);

// 500 descriptors of the photograph and of it moved by a few pixels.
struct MatchInput {
    // The train side comes from the photograph itself, the query side from its translated copy.
    slam::SingleCameraDescriptorSource train, query;
};
MatchInput matchInput() {
    const cv::Mat image = test_support::samplePhoto640x480();
    // One detector fills both sources in turn; each result has its own source, so the second call
    // does not overwrite the first.
    Detection d = detectorOf(0);
    MatchInput m;
    d.detector->detect(image, m.train);
    d.detector->detect(test_support::translated(image, 3.5, -2.0), m.query);
    return m;
}

void BM_MatchAll(benchmark::State& state) {
    const MatchInput m = matchInput();
    Detection d = detectorOf(0);
    std::vector<cv::DMatch> matches;
    // Untimed warm-up, so that the growth of the match vector stays out of the measurement.
    d.descriptors->utils().matchAll(m.train, m.query, matches);
    for (auto _ : state) {
        d.descriptors->utils().matchAll(m.train, m.query, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    // Counts descriptors, not key points, since a key point can hold more than one; out.get(i) in
    // identityShare returns a list for the same reason.
    state.counters["train"] = static_cast<double>(m.train.descriptorTotal());
    state.counters["query"] = static_cast<double>(m.query.descriptorTotal());
}
BENCHMARK(BM_MatchAll)->Unit(benchmark::kMicrosecond);

// A key frame with a 640 x 480 pinhole camera, 2,000 map points round the
// bearings of 500 key points (four per key point, within a few degrees), each
// with one or two descriptors near the key point's.
struct SearchInput {
    std::unique_ptr<slam::Map> map = slam::createMap();
    std::vector<int> ids;
    // Descriptor bytes of the key points, 32 bytes or 256 bits each. The observations in keyPoints
    // are built from pointers into this vector.
    std::vector<std::array<std::uint8_t, 32>> bytes;
    std::vector<slam::KeyPointWithDescriptorObservation> keyPoints;
};
std::unique_ptr<SearchInput> searchInput() {
    auto in = std::make_unique<SearchInput>();
    // The fixed seed gives the same map and key points on every run of a build, so timings stay
    // comparable.
    std::mt19937 rng(5);
    slam::KeyFrame& kf = in->map->addKeyFrame(1);
    kf.pose = util::SE3(Eigen::Vector3d(0.3, 0.2, 1.0),
                        Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ())));
    slam::Camera& camera = in->map->addCamera(0);
    // Focal lengths of 450 pixels and the principal point at the centre of the 640 x 480 image.
    const double intrinsics[4] = {450.0, 450.0, 320.0, 240.0};
    camera.model = slam::Camera::Model::create(1, intrinsics, 4);
    // Inverts the world-to-camera transform, which is the inverse of the key frame's pose followed
    // by the camera's pose in the key frame. Points placed in front of the camera can thus be
    // stored in world coordinates.
    const util::SE3 cameraToWorld =
        util::SE3::inverse(util::SE3::compose(camera.pose, util::SE3::inverse(kf.pose)));
    // Key points keep at least 20 pixels from every image border.
    std::uniform_real_distribution<float> px(20.0f, 620.0f), py(20.0f, 460.0f);
    std::uniform_real_distribution<double> off(-3.0 * kDegree, 3.0 * kDegree);
    std::uniform_int_distribution<int> bits(0, 255), flips(0, 60);
    // Sized once, before pointers to its elements are handed out: a later resize could move the
    // arrays and leave those pointers dangling.
    in->bytes.resize(500);
    in->keyPoints.reserve(500);
    slam::DescriptorObservationBase unknown;
    // This base is shared by the descriptors of the key points and of the map points, so scale
    // does not tell any of them apart.
    unknown.logScale = -1.0f;
    int id = 1;
    for (int k = 0; k < 500; ++k) {
        for (auto& b : in->bytes[k])
            b = static_cast<std::uint8_t>(bits(rng));
        const float x = px(rng), y = py(rng);
        in->keyPoints.emplace_back(x, y, k,
                                   slam::DescriptorObservationView(unknown, in->bytes[k].data()));
        Eigen::Vector3d ray;
        camera.model->imagePixelToRay(Eigen::Vector2f(x, y), ray);
        // The id runs on across key points, giving ids 1 to 2000, four in a row for each key
        // point.
        for (int j = 0; j < 4; ++j, ++id) {
            // Turns the ray by up to 3 degrees about each of two axes, then stretches it by 2, 3,
            // 4 or 5. Near the image centre, 3 degrees at a focal length of 450 is about 24
            // pixels, so the projections fall around the key point but not on it.
            const Eigen::Vector3d p = Eigen::AngleAxisd(off(rng), Eigen::Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(off(rng), Eigen::Vector3d::UnitX()) * ray *
                                      (2.0 + j);
            in->map->addMapPoint(id).position = util::SE3::transformPoint(cameraToWorld, p);
            // Gives 1, 2, 1, 2 descriptors for j = 0 to 3, so six per key point and 3000 in the
            // whole map.
            for (int n = 0; n < 1 + j % 2; ++n) {
                std::array<std::uint8_t, 32> d = in->bytes[k];
                // Flips up to 60 randomly drawn bits. One draw picks the byte (200 / 8 = 25),
                // another the bit within it. The same bit can be drawn twice and flip back, so the
                // Hamming distance to the key point is at most the number of flips.
                for (int f = flips(rng); f > 0; --f)
                    d[bits(rng) / 8] ^= static_cast<std::uint8_t>(1u << (bits(rng) % 8));
                in->map->addMapPointDescriptor(id, unknown, d.data(), d.size());
            }
            in->ids.push_back(id);
        }
    }
    return in;
}

void BM_ReprojectionSearch(benchmark::State& state) {
    const auto in = searchInput();
    const auto search = slam::createReprojectionSearch(odometry::ParametersSlam());
    // Accepts every map point, so the search has to deal with all 2000 of them.
    const std::function<bool(const slam::MapPoint&)> accept = [](const slam::MapPoint&) {
        return true;
    };
    std::vector<cv::DMatch> matches;
    const slam::KeyFrame& kf = in->map->getKeyFrame(1, false);
    const slam::Camera& camera = in->map->getCamera(0);
    for (auto _ : state) {
        // Argument 0 of the benchmark sets the flag that allocationTable reports as "all" (0) or
        // "unique" (1).
        search->searchByReprojection(*in->map, kf, camera, in->ids, in->keyPoints, accept,
                                     state.range(0) != 0, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["matches"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_ReprojectionSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The angle is kept as raw bits; memcpy turns them back into a float without breaking the aliasing
// rules. Its users here take it as degrees.
float angleOf(const slam::DescriptorRef& d) {
    float angle;
    std::memcpy(&angle, &d.angleBits, sizeof(angle));
    return angle;
}

// The descriptor with every rotated offset rounded by adding 0.5 and
// truncating toward zero, negative offsets too.
void truncatingDescriptor(const cv::Mat& blurred, int cx, int cy, float angle,
                          std::uint8_t out[32]) {
    // Degrees to radians, in float like the rest of the arithmetic, since a different precision
    // could move an offset across a rounding boundary.
    const float a = angle * 0.017453292f;
    const float c = std::cos(a), s = std::sin(a);
    // Elements per image row, so row * step + column addresses a pixel relative to the centre.
    // Nothing is bounds-checked: the key point must lie far enough inside the image for the whole
    // rotated pattern.
    const int step = static_cast<int>(blurred.step1());
    const std::uint8_t* centre = blurred.ptr<std::uint8_t>(cy) + cx;
    const auto at = [&](int i) {
        const float px = static_cast<float>(slam::orb::kSamplingPattern[2 * i]);
        const float py = static_cast<float>(slam::orb::kSamplingPattern[2 * i + 1]);
        // The cast truncates toward zero, which agrees with rounding to nearest for positive
        // values only: 1.2 gives 1.7 and then 1, but -1.2 gives -0.7 and then 0 instead of -1.
        const int row = static_cast<int>(px * s + py * c + 0.5f);
        const int column = static_cast<int>(px * c - py * s + 0.5f);
        return centre[row * step + column];
    };
    // Builds 256 bits from 512 pattern points, lowest bit first. Bit k of byte j compares points 2
    // * (8j + k) and the one after it: j = 1, k = 2 compares points 20 and 21. Equal pixels leave
    // the bit at 0.
    for (int j = 0; j < 32; ++j) {
        out[j] = 0;
        for (int k = 0; k < 8; ++k)
            if (at(2 * (8 * j + k)) < at(2 * (8 * j + k) + 1))
                out[j] |= static_cast<std::uint8_t>(1u << k);
    }
}

// Takes each key point our detector finds, lets OpenCV compute a descriptor at the same place,
// angle and level image, and compares the bytes. Detection differences therefore play no part in
// the result.
void identityShare() {
    const test_support::StereoSample aloe = test_support::aloeStereoPair640x480();
    const std::vector<cv::Mat> images = {test_support::samplePhoto640x480(), aloe.left, aloe.right};
    // One pyramid level, because the level images are passed in directly. The patch size of 31 and
    // two points per comparison give the 256-bit layout that our descriptors are compared with.
    const cv::Ptr<cv::ORB> reference =
        cv::ORB::create(500, 1.2f, 1, slam::orb::kBorder, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::size_t total = 0, identical = 0, truncatedIdentical = 0;
    double differingBits = 0.0;
    for (const cv::Mat& image : images) {
        Detection d = detectorOf(0);
        slam::SingleCameraDescriptorSource out;
        d.detector->detect(image, out);
        // Rebuilds the level images outside the detector. The comparison is meaningful only while
        // these parameters give the same pyramid as the ones detectorOf uses.
        const auto pyramid = slam::createImagePyramid(640, 480, odometry::ParametersSlam());
        pyramid->build(image);
        for (std::size_t i = 0; i < out.size(); ++i) {
            for (const slam::DescriptorRef& ref : out.get(i)) {
                // Key points are stored in level-0 pixels; dividing by 1.2 to the power of the
                // level leads back to the level image. At level 2 the factor is 1.44, so x = 144
                // becomes 100. Rounding removes the float error of the way there and back.
                const float s = static_cast<float>(std::pow(1.2f, ref.level));
                std::vector<cv::KeyPoint> k = {cv::KeyPoint(std::round(out.keyPoint(i).x / s),
                                                            std::round(out.keyPoint(i).y / s),
                                                            31.0f, angleOf(ref), 0, 0)};
                const cv::Mat& level = pyramid->level(static_cast<std::size_t>(ref.level));
                cv::Mat expected;
                reference->compute(level, k, expected);
                // compute() removes key points too close to the border. Those are skipped before
                // total is raised, so they count neither for nor against us.
                if (k.size() != 1)
                    continue;
                ++total;
                identical += std::memcmp(expected.ptr(0), ref.data, 32) == 0;
                cv::Mat blurred;
                // A 7 x 7 Gaussian with sigma 2 and reflected borders, the smoothing OpenCV's ORB
                // applies before sampling, so that the truncated variant differs in its offsets
                // alone.
                const cv::Mat gaussian = cv::getGaussianKernel(7, 2.0, CV_32F);
                cv::sepFilter2D(level, blurred, CV_8U, gaussian, gaussian, cv::Point(-1, -1), 0,
                                cv::BORDER_REFLECT_101);
                std::uint8_t truncated[32];
                truncatingDescriptor(blurred, static_cast<int>(k[0].pt.x),
                                     static_cast<int>(k[0].pt.y), angleOf(ref), truncated);
                truncatedIdentical += std::memcmp(expected.ptr(0), truncated, 32) == 0;
                // Sums the Hamming distance between the truncated and the OpenCV descriptor;
                // divided by total it gives the average printed below.
                for (int b = 0; b < 32; ++b)
                    differingBits += __builtin_popcount(expected.ptr(0)[b] ^ truncated[b]);
            }
        }
    }
    std::printf(
        "\nDescriptors bit-identical to OpenCV ORB's at the same key points, angles and "
        "level images (3 photographs):\n");
    std::printf("  own ORB (offsets rounded to nearest):        %zu of %zu (%.2f %%)\n", identical,
                total, 100.0 * identical / total);
    std::printf(
        "  offsets truncated after adding 0.5:          %zu of %zu (%.2f %%), "
        "%.1f bits of 256 differ on average\n",
        truncatedIdentical, total, 100.0 * truncatedIdentical / total, differingBits / total);
}

// Level-0 key-point positions of a detector kind.
std::vector<cv::Point2f> positions(int kind, const cv::Mat& image) {
    Detection d = detectorOf(kind, image.cols, image.rows);
    slam::SingleCameraDescriptorSource out;
    d.detector->detect(image, out);
    std::vector<cv::Point2f> p;
    for (std::size_t i = 0; i < out.size(); ++i)
        p.emplace_back(out.keyPoint(i).x, out.keyPoint(i).y);
    return p;
}

// Share of the key points of `a` that land, moved by H, within `radius` of a
// key point of `b`, among those that land inside `b`'s image at least 20
// pixels from its border; and of those the other way round. The smaller count
// of visible points is the denominator.
double repeatability(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b,
                     const cv::Mat& H, cv::Size size, float radius) {
    // Moves the points of one image into the other, counts those that stay visible and returns how
    // many of them have a neighbour within the radius. H must map `from` coordinates to `to`
    // coordinates.
    const auto visibleRepeated = [&](const std::vector<cv::Point2f>& from,
                                     const std::vector<cv::Point2f>& to, const cv::Mat& h,
                                     std::size_t& visible) {
        std::vector<cv::Point2f> moved;
        // perspectiveTransform rejects empty input, so without key points `moved` simply stays
        // empty and both counts are 0.
        if (!from.empty())
            cv::perspectiveTransform(from, moved, h);
        std::size_t repeated = 0;
        visible = 0;
        for (const cv::Point2f& p : moved) {
            if (p.x < 20 || p.y < 20 || p.x >= size.width - 20 || p.y >= size.height - 20)
                continue;
            ++visible;
            for (const cv::Point2f& q : to)
                if (std::hypot(p.x - q.x, p.y - q.y) <= radius) {
                    ++repeated;
                    // One neighbour is enough, so a moved point counts once. Several moved points
                    // may still share the same neighbour.
                    break;
                }
        }
        return repeated;
    };
    std::size_t visibleA = 0, visibleB = 0;
    const std::size_t repeated = visibleRepeated(a, b, H, visibleA);
    // Called only for visibleB; the number of points repeated in this direction is dropped.
    visibleRepeated(b, a, H.inv(), visibleB);
    // With 400 and 300 visible points and 240 repeated, the result is 240 / 300 = 0.8. Since
    // repeated is counted among a's points it can exceed the smaller count, so it is capped to
    // keep the share at 1 or below; no visible points give 0.
    const std::size_t denominator = std::min(visibleA, visibleB);
    return denominator ? static_cast<double>(std::min(repeated, denominator)) / denominator : 0.0;
}

void repeatabilityTable() {
    const test_support::StereoSample aloe = test_support::aloeStereoPair640x480();
    const std::vector<cv::Mat> images = {test_support::samplePhoto640x480(), aloe.left};
    const cv::Point2f centre(320, 240);
    struct Warp {
        const char* name;
        cv::Mat H;
    };
    // Rotation and scale about the image centre as a 3 x 3 homography: the 2 x 3 affine matrix
    // overwrites the top two rows of an identity. The sub-matrix shares h's data and matches in
    // size and type, so copyTo writes into h itself.
    const auto similarity = [&](double degrees, double scale) {
        cv::Mat m = cv::getRotationMatrix2D(centre, degrees, scale);
        cv::Mat h = cv::Mat::eye(3, 3, CV_64F);
        m.copyTo(h(cv::Rect(0, 0, 3, 2)));
        return h;
    };
    // The small bottom-row terms make the scale vary over the image. At the centre (320, 240) the
    // divisor is 1 + 0.064 + 0.024 = 1.088, which moves the point to about (296, 231).
    cv::Mat tilt = (cv::Mat_<double>(3, 3) << 1.0, 0.05, -10, 0.02, 1.0, 5, 2e-4, 1e-4, 1.0);
    const std::vector<Warp> warps = {
        {"rotation 10 deg", similarity(10, 1.0)},
        {"rotation 30 deg", similarity(30, 1.0)},
        {"rotation 90 deg", similarity(90, 1.0)},
        {"scale 0.8", similarity(0, 0.8)},
        {"scale 1.25", similarity(0, 1.25)},
        {"rotation 15, scale 0.9", similarity(15, 0.9)},
        {"perspective tilt", tilt},
    };
    std::printf(
        "\nRepeatability under known homographies (key points within 3 px, both ways, "
        "2 photographs):\n");
    std::printf("  %-24s %10s %10s %10s\n", "warp", "own ORB", "OpenCV ORB", "difference");
    double sumOwn = 0.0, sumOpenCv = 0.0;
    for (const Warp& w : warps) {
        double own = 0.0, opencv = 0.0;
        for (const cv::Mat& image : images) {
            cv::Mat warped;
            // Without WARP_INVERSE_MAP, H is taken as the map from source to result, the direction
            // repeatability() expects. Pixels with no source become black.
            cv::warpPerspective(image, warped, w.H, image.size(), cv::INTER_LINEAR,
                                cv::BORDER_CONSTANT, cv::Scalar(0));
            own += repeatability(positions(0, image), positions(0, warped), w.H, image.size(), 3);
            opencv +=
                repeatability(positions(1, image), positions(1, warped), w.H, image.size(), 3);
        }
        // Turns the sums over the photographs into means, so every warp has equal weight in the
        // last row.
        own /= images.size();
        opencv /= images.size();
        sumOwn += own;
        sumOpenCv += opencv;
        std::printf("  %-24s %9.1f%% %9.1f%% %+9.1f\n", w.name, 100 * own, 100 * opencv,
                    100 * (own - opencv));
    }
    std::printf("  %-24s %9.1f%% %9.1f%% %+9.1f\n", "mean", 100 * sumOwn / warps.size(),
                100 * sumOpenCv / warps.size(), 100 * (sumOwn - sumOpenCv) / warps.size());
}

// Allocations of one call after warm-up.
template <class F>
std::size_t allocationsOf(F&& f) {
    // Two calls let reused buffers reach their final size. The callable therefore has to do the
    // same work each time and keep its buffers outside itself, or their growth would be counted.
    f();
    f();
    // Constructed after the warm-up, so that only the third call falls within its count.
    const test_support::AllocationCounter counter;
    f();
    return counter.count();
}

void allocationTable() {
    // Keeps OpenCV's work on the calling thread, the one whose allocations the table reports.
    cv::setNumThreads(0);
    const cv::Mat image = test_support::samplePhoto640x480();
    Detection own = detectorOf(0);
    Detection opencv = detectorOf(1);
    slam::SingleCameraDescriptorSource out;
    // Both detectors write to the same output; the warm-up calls in allocationsOf let it settle
    // again before the second one is counted.
    const std::size_t ownDetect = allocationsOf([&] { own.detector->detect(image, out); });
    const std::size_t opencvDetect = allocationsOf([&] { opencv.detector->detect(image, out); });
    // What OpenCV's blur and resize allocate when they do our detector's
    // work: the pyramid of the image and a blur of every level.
    const auto pyramid = slam::createImagePyramid(640, 480, odometry::ParametersSlam());
    cv::Mat blurred;
    const std::size_t resizes = allocationsOf([&] { pyramid->build(image); });
    const cv::Mat gaussian = cv::getGaussianKernel(7, 2.0, CV_32F);
    const std::size_t blurs = allocationsOf([&] {
        for (std::size_t l = 0; l < pyramid->levelCount(); ++l)
            cv::sepFilter2D(pyramid->level(l), blurred, CV_8U, gaussian, gaussian,
                            cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    });
    const MatchInput m = matchInput();
    std::vector<cv::DMatch> matches;
    const std::size_t matchAll =
        allocationsOf([&] { own.descriptors->utils().matchAll(m.train, m.query, matches); });
    const auto in = searchInput();
    const auto search = slam::createReprojectionSearch(odometry::ParametersSlam());
    const std::function<bool(const slam::MapPoint&)> accept = [](const slam::MapPoint&) {
        return true;
    };
    // Indexed by the unique flag: 0 holds the count for all matches, 1 the one for unique matches.
    std::size_t searches[2];
    for (int unique = 0; unique < 2; ++unique)
        searches[unique] = allocationsOf([&] {
            search->searchByReprojection(*in->map, in->map->getKeyFrame(1, false),
                                         in->map->getCamera(0), in->ids, in->keyPoints, accept,
                                         unique != 0, matches);
        });
    std::printf("\nHeap allocations per call after warm-up (this thread, OpenCV threads off):\n");
    std::printf("  own ORB detect:                      %zu\n", ownDetect);
    std::printf("    of which OpenCV's resize (pyramid): %zu\n", resizes);
    std::printf("    of which OpenCV's Gaussian blur:    %zu\n", blurs);
    std::printf("  OpenCV ORB detect (for comparison):  %zu\n", opencvDetect);
    std::printf("  matchAll 500 x 500:                  %zu\n", matchAll);
    std::printf("  reprojection search:                 %zu (all), %zu (unique)\n", searches[0],
                searches[1]);
}

// Prints the three tables from inside a benchmark, so the usual benchmark filter can select or
// skip them. The reported time covers all three together.
void BM_Evaluation(benchmark::State& state) {
    for (auto _ : state) {
        identityShare();
        repeatabilityTable();
        allocationTable();
    }
}
// Fixed to one iteration; otherwise the library could repeat the loop to reach its minimum time
// and print the tables more than once.
BENCHMARK(BM_Evaluation)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
