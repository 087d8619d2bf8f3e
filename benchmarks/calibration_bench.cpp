// Corner detection of the calibration targets:
// - speed of one rendered 752x480 view per kind, and of making the AprilGrid
//   detector, which every AprilGrid image makes anew;
// - images per second of the whole-dataset detection with 1 and with 10
//   workers, on 1000 images of a rendered 752x480 AprilGrid sequence (the
//   tool's target: 1000 images in under 60 s). Pin the 1-worker run to one
//   core (taskset); the 10-worker run prints the machine's load beside it;
// - accuracy on rendered 6x6 AprilGrids (tags of 0.088 m, spacing 0.3)
//   through four lens models, tilted 0 to 50 degrees, blurred by 0.5 and 1 px
//   with noise of 2 grey levels: share of the visible corners found, RMS and
//   worst error against the truth, rejected corners and corners whose id or
//   order is wrong, more than half a tag side from their truth (printed as
//   a table, one iteration).
//
// The calibration camera models: one project with both Jacobians (what the
// optimiser calls per corner and iteration), project alone, unproject, and
// projectPoints over an AprilGrid's 144 corners, per model, one thread.
//
// The visual calibration's Levenberg–Marquardt optimisation on generated
// corners of a rig of 2 cameras × 60 views of a 6×6 AprilGrid (0.3 px noise,
// the start off by 5 % in intrinsics, 5 cm and 3° in poses, 2 cm and 2° in
// extrinsics), four-coefficient and 18-parameter Kannala–Brandt: one
// linearisation pass, one assembly with one damped solve, the first step, and
// whole runs as the tool makes them (time per run, and per iteration in
// `per_iteration`).
//
//   flock /tmp/bench-core7.lock taskset -c 7 build/benchmarks/calibration_bench

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "rigcal/camera/camera_model_variant.hpp"
#include "rigcal/se3.hpp"
#include "tests/calibration/board_views.hpp"
#include "tests/calibration/visual_problem.hpp"
#include "tests/support/simulated_board_dataset.hpp"
#include "wrappers/calibration/rigcal/src/calibration/aprilgrid_detector.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"
#include "wrappers/calibration/rigcal/src/calibration/corner_detection_workers.hpp"

namespace {

constexpr double kDegree = M_PI / 180.0;

// Kinds 0, 1 and 2 pick one board each, and every other number falls through to the 6x6 AprilGrid,
// so an unknown kind is not reported. The accuracy table and the 1000-image dataset both ask for
// kind 3, so changing that branch shifts their figures too.
sim::BoardConfig board(int kind) {
    sim::BoardConfig b;
    if (kind == 0) {
        b.kind = sim::BoardKind::Checkerboard;
        b.cols = 9;
        b.rows = 6;
        b.squareSize = 0.04;
    } else if (kind == 1) {
        b.kind = sim::BoardKind::CircleGrid;
        b.rows = 4;
        b.cols = 11;
        b.pointDistance = 0.05;
    } else if (kind == 2) {
        b.kind = sim::BoardKind::AprilGrid;
        b.tagRows = 4;
        b.tagCols = 5;
        b.tagSize = 0.05;
        b.gapSquares = true;
    } else {
        b.kind = sim::BoardKind::AprilGrid;
        b.tagRows = 6;
        b.tagCols = 6;
        b.tagSize = 0.088;
        b.tagSpacing = 0.3;
        b.gapSquares = true;
    }
    return b;
}

// Widens an 8-bit grey image to the 16-bit type that the detectors take. Each value moves into the
// high byte: 255 becomes 65280 and 1 becomes 256, so the product stays within 16 bits. The input
// must be single-channel 8-bit, since at<std::uint8_t> reads it as such.
rigcal::ManagedImage<std::uint16_t> sixteenBit(const cv::Mat& grey) {
    rigcal::ManagedImage<std::uint16_t> image(grey.cols, grey.rows);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x)
            image(x, y) = static_cast<std::uint16_t>(grey.at<std::uint8_t>(y, x) * 256);
    return image;
}

// Takes the first field of /proc/loadavg, the one-minute average. If the file cannot be read the
// value stays 0.0 and the text is "load 0.0".
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0.0;
    in >> one;
    char text[32];
    std::snprintf(text, sizeof text, "load %.1f", one);
    return text;
}

// Arg: 0 checkerboard 9x6, 1 circle grid 4x11, 2 AprilGrid 5x4, 3 AprilGrid 6x6.
void BM_DetectCorners(benchmark::State& state) {
    // Rendering, widening and building the target happen before the loop, so the time covers
    // detectCorners alone. The larger 6x6 grid is placed at 1.3 and the others at 0.6.
    const sim::BoardConfig b = board(static_cast<int>(state.range(0)));
    const auto view =
        calibration_test::renderBoard(b, 20.0 * kDegree, state.range(0) == 3 ? 1.3 : 0.6, 0.5);
    const auto image = sixteenBit(view.image);
    rigcal::CalibrationPattern pattern(sim::boardDefinitionJson(b));
    const auto target = pattern.makeTarget();
    rigcal::CornerObservations corners, rejected;
    for (auto _ : state) {
        target->detectCorners(image, corners, rejected, 0, 0);
        benchmark::DoNotOptimize(corners.corners.data());
    }
    // The corner count comes from what the last detection left in corners, set against the number
    // of corners in the rendered truth, visible or not.
    state.SetLabel(std::string(sim::boardKindName(b.kind)) + ", " +
                   std::to_string(corners.corners.size()) + " of " +
                   std::to_string(view.corners.size()) + " corners");
}
BENCHMARK(BM_DetectCorners)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_MakeAprilGridDetector(benchmark::State& state) {
    for (auto _ : state) {
        // The detector is constructed and destroyed inside the loop, so both are part of the time.
        rigcal::AprilGridTagDetector detector(36);
        benchmark::DoNotOptimize(detector.tagDetector.get());
    }
}
BENCHMARK(BM_MakeAprilGridDetector)->Unit(benchmark::kMillisecond);

// A dataset of `count` frames that hands out the rendered frames of another
// over and over: 1000 images without rendering 1000.
class RepeatingDataset : public test_support::SimulatedBoardDataset {
public:
    RepeatingDataset(std::unique_ptr<sim::Sequence> sequence,
                     const test_support::SimulatedBoardDatasetOptions& options, std::size_t count)
        : SimulatedBoardDataset(std::move(sequence), options) {
        // The call is qualified with the base class because the override below returns times,
        // which is still empty here. The base's own timestamps are what imagesAt needs to find a
        // rendered frame.
        rendered = SimulatedBoardDataset::imageTimestamps();
        for (std::size_t i = 0; i < count; ++i) {
            // Frame i gets the made-up timestamp i * 50,000,000. imagesAt divides by the same
            // number to get i back, so the two constants must change together.
            times.push_back(static_cast<std::int64_t>(i) * 50'000'000);
            sources.push_back(times.back());
        }
    }
    std::vector<std::int64_t>& imageTimestamps() override { return times; }
    std::vector<std::int64_t>& recordedTimestamps() override { return sources; }
    std::vector<rigcal::CameraImage> imagesAt(std::int64_t t) override {
        // Turns the made-up timestamp back into an index and wraps it over the rendered frames.
        // With 25 of them, t = 1,300,000,000 gives i = 26 and 26 % 25 = 1, the second rendered
        // frame. There must be at least one rendered frame for the remainder to exist.
        const std::size_t i = static_cast<std::size_t>(t / 50'000'000);
        return SimulatedBoardDataset::imagesAt(rendered[i % rendered.size()]);
    }

private:
    // rendered holds the base's real timestamps and is used for lookup only. times and sources
    // hold the same made-up values, one per repeated frame, and are what callers see.
    std::vector<std::int64_t> rendered, times, sources;
};

std::shared_ptr<RepeatingDataset> thousandImages() {
    // A function-local static, so the dataset is built on the first call and shared by the
    // 1-worker and 10-worker runs, which therefore see the same images.
    static const std::shared_ptr<RepeatingDataset> dataset = [] {
        test_support::SimulatedBoardDatasetOptions options;
        options.frames = 25;
        options.noiseStd = 2.0;
        options.blurSigma = 0.5;
        options.renderThreads = 4;
        const sim::SequenceConfig config = test_support::boardSequenceConfig(
            board(3),
            sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 752, 480)), 3.0,
            8.0, 1.2);
        return std::make_shared<RepeatingDataset>(sim::createSequence(config), options, 1000);
    }();
    return dataset;
}

// Arg: workers.
void BM_DetectCornersParallel(benchmark::State& state) {
    // The first call builds the dataset, which is why it stands outside the timed loop.
    const auto dataset = thousandImages();
    rigcal::CalibrationPattern pattern(sim::boardDefinitionJson(board(3)));
    rigcal::CornerMap corners, rejected;
    // Read before the detection starts, so that the figure shows the load from other work and not
    // from this benchmark's own workers.
    const std::string load = loadAverage();
    for (auto _ : state) {
        rigcal::detectCornersParallel(dataset, pattern, corners, rejected,
                                      static_cast<std::size_t>(state.range(0)));
    }
    // Sums the corners over all entries of the map. The label divides by the number of entries in
    // whole numbers, and the max with 1 avoids a division by zero when nothing was detected.
    std::size_t found = 0;
    for (const auto& entry : corners)
        found += entry.second.corners.size();
    // A rate counter is divided by the measured time of the whole run, so the value must be the
    // images of all passes together. One dataset is right only because the benchmark is fixed at
    // one iteration: 1000 images in 20 s give 50 images/s.
    state.counters["images/s"] = benchmark::Counter(
        static_cast<double>(dataset->imageTimestamps().size()), benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(dataset->imageTimestamps().size()) + " images 752x480, " +
                   std::to_string(found / std::max<std::size_t>(1, corners.size())) +
                   " corners each, " + load + " at start");
}
// Real time is needed because the work is done on worker threads, whose CPU time the default clock
// of the main thread does not count.
BENCHMARK(BM_DetectCornersParallel)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Adds blur and then noise to a rendered view. The noise comes after the blur so that it stays
// independent from pixel to pixel instead of being smoothed away. The same seed gives the same
// noise for an image of the same size.
rigcal::ManagedImage<std::uint16_t> degraded(const cv::Mat& rendered, double blur, double noise,
                                             std::uint64_t seed) {
    cv::Mat f;
    // Floating point keeps the negative noise values and the fractions of a grey level until the
    // end. The conversion back to 8 bits rounds and clamps to 0..255.
    rendered.convertTo(f, CV_32F);
    // An empty kernel size makes OpenCV derive the kernel from the sigma, so blur must be
    // positive.
    cv::GaussianBlur(f, f, cv::Size(0, 0), blur);
    cv::Mat n(f.size(), CV_32F);
    cv::RNG(seed).fill(n, cv::RNG::NORMAL, 0.0, noise);
    f += n;
    cv::Mat grey;
    f.convertTo(grey, CV_8U);
    return sixteenBit(grey);
}

// Sums for one table row, over both views. squared and worst cover found corners only, and a wrong
// corner counts in wrong but not in found, so it lowers the found share without spoiling the RMS.
struct Tally {
    int visible = 0, found = 0, rejected = 0, wrong = 0;
    double squared = 0.0, worst = 0.0;
};

void BM_AprilGridAccuracy(benchmark::State& state) {
    const sim::BoardConfig grid = board(3);
    rigcal::CalibrationPattern pattern(sim::boardDefinitionJson(grid));
    const auto target = pattern.makeTarget();
    // distance is that of the first view, and the second stands 0.1 further away: 1.3 and 1.4 for
    // the first lens.
    struct Lens {
        const char* name;
        sim::CameraModelKind kind;
        double distance;
    };
    const Lens lenses[] = {{"brown-conrady", sim::CameraModelKind::BrownConrady, 1.3},
                           {"kb4", sim::CameraModelKind::KannalaBrandt4, 0.9},
                           {"ds", sim::CameraModelKind::DoubleSphere, 1.0},
                           {"eucm", sim::CameraModelKind::ExtendedUnified, 1.0}};
    const double blurs[] = {0.5, 1.0};
    for (auto _ : state) {
        std::printf(
            "AprilGrid 6x6, 0.088 m tags, 752x480, noise 2 grey levels, 2 views per row: found "
            "share of the visible corners, RMS and worst error (px), rejected, wrong id or "
            "order\n");
        std::printf("  %-14s %5s %5s %8s %8s %8s %9s %6s\n", "camera", "tilt", "blur", "found",
                    "RMS", "worst", "rejected", "wrong");
        for (const Lens& lens : lenses) {
            // Six tilts with two blurs for each of the four lenses make 48 rows.
            for (int tilt = 0; tilt <= 50; tilt += 10) {
                Tally tally[2];
                for (int v = 0; v < 2; ++v) {
                    // Each view is rendered once and then degraded with both blurs, so the two
                    // rows of a tilt differ in blur and not in the scene.
                    const auto view = calibration_test::renderBoard(
                        grid, tilt * kDegree, lens.distance + 0.1 * v, (0.4 + 1.7 * v),
                        sim::defaultCameraModel(lens.kind, 752, 480));
                    for (int b = 0; b < 2; ++b) {
                        Tally& t = tally[b];
                        rigcal::CornerObservations corners, rejected;
                        // The seed depends on the view and not on the blur (11 for the first view,
                        // 12 for the second), so both blur levels get the same noise pattern.
                        target->detectCorners(degraded(view.image, blurs[b], 2.0, 11 + v), corners,
                                              rejected, 0, 0);
                        // Visible corners are counted from the truth for each blur, whatever the
                        // detector returns, which makes them the denominator of the found share.
                        for (const auto& c : view.corners)
                            t.visible += c.visible ? 1 : 0;
                        t.rejected += static_cast<int>(rejected.corners.size());
                        for (std::size_t i = 0; i < corners.corner_ids.size(); ++i) {
                            const int id = corners.corner_ids[i];
                            const double e =
                                (corners.corners[i] - view.corners.at(id).pixel).norm();
                            // Corner ids run in groups of four per tag, so this gives the tag's
                            // first corner: id 14 gives 12, and the side is measured between
                            // corners 12 and 13. Taking the side in pixels from the truth lets the
                            // limit follow distance, tilt and lens.
                            const int first = id - id % 4;
                            const double side =
                                (view.corners.at(first + 1).pixel - view.corners.at(first).pixel)
                                    .norm();
                            // A wrong id or corner order lands a tag side away.
                            if (e > 0.5 * side) {
                                // With a side of 40 px the limit is 20 px: a corner 41 px off is
                                // counted here and left out of the error sums, while one 0.2 px
                                // off goes on to found.
                                ++t.wrong;
                                continue;
                            }
                            ++t.found;
                            t.squared += e * e;
                            t.worst = std::max(t.worst, e);
                        }
                    }
                }
                for (int b = 0; b < 2; ++b) {
                    // The max with 1 keeps the share defined when no corner is visible. With no
                    // corner found the RMS prints as NaN, not as a perfect 0, though the worst
                    // error still reads 0.
                    const Tally& t = tally[b];
                    std::printf("  %-14s %5d %5.1f %7.1f%% %8.4f %8.4f %9d %6d\n", lens.name, tilt,
                                blurs[b], 100.0 * t.found / std::max(1, t.visible),
                                t.found ? std::sqrt(t.squared / t.found) : NAN, t.worst, t.rejected,
                                t.wrong);
                }
            }
        }
    }
}
// One iteration is forced because each pass of the loop prints the whole table again.
BENCHMARK(BM_AprilGridAccuracy)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// A lens of each model, in the variant's index order, 752 × 480.
const std::vector<std::vector<double>>& lensParameters() {
    // makeModel uses one index for both this table and the variant, so a reordered variant needs
    // its rows reordered as well. A row must hold at least as many values as its model has
    // parameters, because the mapping in makeModel reads N doubles without checking the length.
    static const std::vector<std::vector<double>> parameters = {
        {460.8, 459.2, 376.1, 240.3, 0.63, 1.04},
        {349.7, 349.9, 376.5, 239.8, -0.21, 0.59},
        {380.1, 379.8, 376.2, 240.1, 0.011, -0.0048, 0.0012, -0.00021},
        {380.1,  379.8,   376.2,  240.1, 0.011, -0.0048, 0.0012, -0.00021, 0.002, -0.001, 0.0003,
         0.0015, -0.0007, 0.0002, 0.3,   -0.2,  0.1,     0.05,   -0.25,    0.15,  0.08,   -0.04},
        {380.4, 380.9, 376.3, 240.2, 0.61},
        {460.0, 461.0, 376.0, 240.0},
        {460.0, 461.0, 376.0, 240.0, -0.28, 0.07, 1e-4, -2e-4, -0.005, 0.01, -0.002, 0.0005},
    };
    return parameters;
}

// An index past the variant's last alternative fails to compile.
template <std::size_t Index>
using ModelAt = std::variant_alternative_t<Index, rigcal::CameraModel>;

template <std::size_t Index>
ModelAt<Index> makeModel() {
    using Model = ModelAt<Index>;
    const std::vector<double>& p = lensParameters()[Index];
    const typename Model::VecN parameters =
        Eigen::Map<const typename Model::VecN>(p.data(), Model::N);
    // The branch is chosen at compile time, so the two-argument constructor is required of the
    // radial-tangential model only, and the others need just the one taking the parameters.
    if constexpr (std::is_same_v<Model, rigcal::PinholeRadtan8Camera<double>>)
        return Model(parameters, -1.0);
    else
        return Model(parameters);
}

// Camera points that the model projects validly, within 50° of the axis
// (within its radius limit for the radial-tangential model), 0.5 to 3 m away.
template <class Model>
std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> validPoints(
    const Model& model, std::size_t count) {
    // The fixed seed gives the same points on every run, which keeps timings comparable.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> points;
    while (points.size() < count) {
        // Drawing the cosine uniformly spreads the directions evenly over the spherical cap, where
        // a uniform angle would crowd them near the axis. A draw of 0 gives 0, 0.5 gives about
        // 0.605 rad (35°) and 1 gives the limit of 0.87 rad (about 50°).
        const double theta = std::acos(1.0 - uniform(random) * (1.0 - std::cos(0.87)));
        const double phi = 2 * M_PI * uniform(random);
        // The depth is the distance along the ray, not the z coordinate, which is depth times the
        // cosine of theta.
        const double depth = 0.5 + 2.5 * uniform(random);
        const Eigen::Vector4d p(depth * std::sin(theta) * std::cos(phi),
                                depth * std::sin(theta) * std::sin(phi), depth * std::cos(theta),
                                1.0);
        Eigen::Vector2d pixel;
        // Points the model refuses are dropped and drawn again, so the loop ends only when count
        // points have passed. The model must accept a fair part of the cap.
        if (model.project(p, pixel))
            points.push_back(p);
    }
    return points;
}

constexpr std::size_t kPoints = 1024;  // a power of two: the index wraps by mask

template <std::size_t Index>
void BM_ProjectWithJacobians(benchmark::State& state) {
    using Model = ModelAt<Index>;
    const Model model = makeModel<Index>();
    const auto points = validPoints(model, kPoints);
    Eigen::Vector2d pixel;
    typename Model::Mat24 byPoint;
    typename Model::Mat2N byParameters;
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask cycles through the points without a division: 1023 is followed by 1024 & 1023 =
        // 0. This works because validPoints returns exactly kPoints entries. Passing both matrices
        // makes project fill the derivatives as well.
        benchmark::DoNotOptimize(
            model.project(points[i++ & (kPoints - 1)], pixel, &byPoint, &byParameters));
        // The outputs are marked as used too; otherwise the compiler could drop the work that only
        // fills them.
        benchmark::DoNotOptimize(pixel);
        benchmark::DoNotOptimize(byPoint);
        benchmark::DoNotOptimize(byParameters);
    }
    state.SetLabel(Model::name());
}

template <std::size_t Index>
void BM_Project(benchmark::State& state) {
    using Model = ModelAt<Index>;
    const Model model = makeModel<Index>();
    const auto points = validPoints(model, kPoints);
    Eigen::Vector2d pixel;
    std::size_t i = 0;
    for (auto _ : state) {
        // The same points as in the benchmark with Jacobians, so the difference between the two is
        // the price of the derivatives.
        benchmark::DoNotOptimize(model.project(points[i++ & (kPoints - 1)], pixel));
        benchmark::DoNotOptimize(pixel);
    }
    state.SetLabel(Model::name());
}

template <std::size_t Index>
void BM_Unproject(benchmark::State& state) {
    using Model = ModelAt<Index>;
    const Model model = makeModel<Index>();
    std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> pixels;
    // The pixels are projections of accepted points, so each has a ray that really leads to it.
    // That is also why the result of project is not checked here.
    for (const Eigen::Vector4d& p : validPoints(model, kPoints)) {
        Eigen::Vector2d pixel;
        model.project(p, pixel);
        pixels.push_back(pixel);
    }
    Eigen::Vector3d bearing;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.unproject(pixels[i++ & (kPoints - 1)], bearing));
        benchmark::DoNotOptimize(bearing);
    }
    state.SetLabel(Model::name());
}

// An AprilGrid of 6 × 6 tags of 8.8 cm seen from 1 m, through the variant.
template <std::size_t Index>
void BM_ProjectPoints(benchmark::State& state) {
    rigcal::CameraModelVariant camera;
    camera.variant = makeModel<Index>();
    rigcal::HomogeneousPoints corners;
    // 36 tags of four corners give 144 points on the plane z = 0. The pitch is the tag side plus a
    // gap of 0.3 sides, 0.1144 m: tag 7 is in column 1 and row 1, so it starts at (0.1144,
    // 0.1144).
    for (int tag = 0; tag < 36; ++tag) {
        const double x0 = (tag % 6) * 0.088 * 1.3, y0 = (tag / 6) * 0.088 * 1.3;
        for (const auto& [dx, dy] : {std::pair{0.0, 0.0}, std::pair{0.088, 0.0},
                                     std::pair{0.088, 0.088}, std::pair{0.0, 0.088}})
            corners.emplace_back(x0 + dx, y0 + dy, 0.0, 1.0);
    }
    // The grid is 5 * 0.1144 + 0.088 = 0.66 m wide and starts at its corner, so the shift of -0.33
    // in x and y brings its middle near the optical axis. The last three numbers add a small
    // rotation.
    const Eigen::Matrix4d T_c_w =
        rigcal::SE3::exp((rigcal::SE3::Tangent() << -0.33, -0.33, 1.0, 0.1, -0.2, 0.05).finished())
            .matrix();
    rigcal::Pixels pixels;
    std::vector<bool> flags;
    for (auto _ : state) {
        camera.projectPoints(corners, T_c_w, pixels, flags);
        benchmark::DoNotOptimize(pixels.data());
    }
    // Counts corners and not calls, so the reported rate is corners per second and can be set
    // against the single-point benchmarks.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corners.size()));
    state.SetLabel(camera.modelName());
}

// Registers a benchmark for each of the seven rows of lensParameters. The indices are written out,
// so a new model needs a line here as well as a row there. The last line has no semicolon because
// the place of use supplies it.
#define TAVIREL_CALIBRATION_MODEL_BENCHMARKS(function) \
    BENCHMARK_TEMPLATE(function, 0);                   \
    BENCHMARK_TEMPLATE(function, 1);                   \
    BENCHMARK_TEMPLATE(function, 2);                   \
    BENCHMARK_TEMPLATE(function, 3);                   \
    BENCHMARK_TEMPLATE(function, 4);                   \
    BENCHMARK_TEMPLATE(function, 5);                   \
    BENCHMARK_TEMPLATE(function, 6)

TAVIREL_CALIBRATION_MODEL_BENCHMARKS(BM_ProjectWithJacobians);
TAVIREL_CALIBRATION_MODEL_BENCHMARKS(BM_Project);
TAVIREL_CALIBRATION_MODEL_BENCHMARKS(BM_Unproject);
TAVIREL_CALIBRATION_MODEL_BENCHMARKS(BM_ProjectPoints);

}  // namespace

namespace {

// The benchmark argument indexes this array, and the cache in visualCorners has one slot per name,
// so a third model needs both enlarged.
const char* kVisualModels[] = {"kb4", "kb18"};

const test_support::SimulatedCorners& visualCorners(int model) {
    // The corners are simulated once per model and kept until the program ends, so the returned
    // reference stays valid and all the visual benchmarks work on the same data. The slots are
    // filled without a lock, so calls must come from one thread.
    static std::vector<std::unique_ptr<test_support::SimulatedCorners>> cache(2);
    if (!cache[model]) {
        test_support::SimulatedCornerOptions options =
            test_support::stereoCornerOptions(calibration_test::lens(kVisualModels[model]));
        options.views = 60;
        options.seed = 1;
        cache[model] = std::make_unique<test_support::SimulatedCorners>(
            test_support::simulateCorners(options));
    }
    return *cache[model];
}

// Builds a fresh problem from the cached corners at the same offset start. Optimising changes the
// problem, so a benchmark that takes steps needs a new one for each iteration.
std::unique_ptr<rigcal::PosesOptimization> visualStart(int model) {
    auto optimizer =
        calibration_test::loadProblem(visualCorners(model), calibration_test::StartOffsets(), 1);
    optimizer->common_data.opt_intrinsics = true;
    optimizer->common_data.opt_extrinsics_translation = true;
    optimizer->common_data.huber_thresh = 4.0;
    return optimizer;
}

// Builds the normal equations of the whole problem, frame by frame. The linearizer is given the
// address of o's frame poses, so o should outlive it.
std::unique_ptr<rigcal::PosesLinearizer> linearizeAll(const rigcal::PosesOptimization& o) {
    auto linearizer =
        std::make_unique<rigcal::PosesLinearizer>(o.opt_size, &o.frame_poses, o.common_data);
    // The camera model is resolved once per frame record, so the work on that record's corners
    // runs with the concrete model type.
    for (const rigcal::FrameCornerData& record : o.frame_corners)
        std::visit([&](const auto& model) { linearizer->accumulate_frame(record, model); },
                   o.calibration->intrinsics[record.camera_index].variant);
    return linearizer;
}

// Walks all records to count the corners, so it is called after the timed loop.
std::string visualLabel(int model, const rigcal::PosesOptimization& o) {
    std::size_t corners = 0;
    for (const rigcal::FrameCornerData& record : o.frame_corners)
        corners += record.corners.size();
    return std::string(kVisualModels[model]) + ", " + std::to_string(o.frame_corners.size()) +
           " images, " + std::to_string(corners) + " corners, " + std::to_string(o.opt_size) +
           " parameters";
}

// Arg: 0 kb4, 1 kb18.
void BM_VisualLinearize(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    const auto optimizer = visualStart(model);
    for (auto _ : state) {
        // A new linearizer is made in each iteration, so its allocation and release are part of
        // the time, along with the accumulation.
        const auto linearizer = linearizeAll(*optimizer);
        benchmark::DoNotOptimize(linearizer->error);
    }
    state.SetLabel(visualLabel(model, *optimizer));
}
BENCHMARK(BM_VisualLinearize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_VisualAssembleAndSolve(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    const auto optimizer = visualStart(model);
    // Linearised once outside the loop; each iteration then assembles and solves from the same
    // accumulated blocks.
    auto linearizer = linearizeAll(*optimizer);
    for (auto _ : state) {
        // Assembly comes first, before the diagonal is read for the damping and the system is
        // solved.
        linearizer->accum.assembleSparseMatrix();
        // Damping is a millionth of each diagonal entry with a floor: an entry of 20000 gives
        // 0.02, and an entry of 0 gives 1e-12, so every damping value stays positive.
        const Eigen::VectorXd damping =
            (linearizer->accum.hessianDiagonal() * 1e-6).cwiseMax(1e-12);
        const Eigen::VectorXd x = linearizer->accum.solveLinearSystem(&damping);
        benchmark::DoNotOptimize(x.data());
    }
    state.SetLabel(visualLabel(model, *optimizer));
}
BENCHMARK(BM_VisualAssembleAndSolve)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first step from the start: one linearisation and as many trials as it takes.
void BM_VisualFirstStep(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    // Declared outside the loop so that the label can read the last problem, and so that the
    // previous one is released by the assignment while timing is paused.
    std::unique_ptr<rigcal::PosesOptimization> optimizer;
    for (auto _ : state) {
        state.PauseTiming();
        // The step moves the estimates, so without a rebuild the second iteration would time a
        // second step and not the first.
        optimizer = visualStart(model);
        state.ResumeTiming();
        // These three are left unset because the step writes them through its reference
        // parameters.
        double error;
        int points;
        double norms;
        optimizer->levenbergMarquardtStep(true, true, 4.0, 1e-8, error, points, norms, false);
        benchmark::DoNotOptimize(error);
    }
    state.SetLabel(visualLabel(model, *optimizer));
}
BENCHMARK(BM_VisualFirstStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Whole runs: up to 70 steps, stopping at the first that converges or stalls.
void BM_VisualOptimization(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    std::unique_ptr<rigcal::PosesOptimization> optimizer;
    // Adds up the optimiser's own steps over all benchmark iterations; both counters below are
    // derived from this sum.
    double lmIterations = 0;
    calibration_test::RunResult run;
    for (auto _ : state) {
        state.PauseTiming();
        optimizer = visualStart(model);
        state.ResumeTiming();
        // Every run begins at the same start, so the label's final energy, taken from the last
        // run, stands for the others.
        run = calibration_test::runToConvergence(*optimizer);
        lmIterations += run.iterations;
    }
    // Divided by the number of benchmark iterations: 4 runs with 100 steps in total report 25.
    state.counters["iterations"] =
        benchmark::Counter(lmIterations, benchmark::Counter::kAvgIterations);
    // The inverted rate is time divided by steps: 100 steps in 2 s of measured time give 0.02 s
    // per step. The paused rebuilding is not in that time.
    state.counters["per_iteration"] =
        benchmark::Counter(lmIterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(visualLabel(model, *optimizer) + ", final energy " + std::to_string(run.error));
}
BENCHMARK(BM_VisualOptimization)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
