// Feature tracking through the tracker driver on simulated sequences with
// ground truth and on a real video:
//   - per-track position error against the true projections (median and 95th
//     percentile, px), the share of handed-out observations more than 2 px off
//     after the tracker's own checks and RANSAC, and track survival (share of
//     tracks alive after 5, 10, 20 frame sets), by motion speed;
//   - on opencv-doc's vtest.avi, the forward-backward error of the handed-out
//     tracks and the stability of the track count;
//   - steady-state time per frame set (mono and stereo 640x480, stereo
//     1280x720, 200 tracks, one core) and heap allocations per frame set;
//   - the minimal pose solvers inside the track RANSAC, per call.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include "odometry/debug_api.hpp"
#include "tests/tracker/sim_frame_stream.hpp"
#include "tracker/tracking/tracker.hpp"
#include "util/consensus/five_point.hpp"
#include "util/consensus/three_point_pose.hpp"

// Last: it declares the allocator functions that the headers above declare too.
#include "tests/support/allocation_counter.hpp"

namespace {

using test_support::SimFrameStream;
using test_support::StreamKind;
using tracker::Feature;

// Admitted detections, by id: where and when each track started.
struct Detections : odometry::DebugAPI {
    struct Start {
        int frame;
        int camera;
        Feature::Point pixel;
    };
    // Keyed by track id, so that accuracy can look up the origin of a track many frame sets after
    // its detection.
    std::map<std::int32_t, Start> starts;
    // Set by accuracy before each process call, since publishTracks receives no frame number.
    int frame = 0;
    bool tracked = true;  // the first list of a frame set is the tracked list
    // Relies on exactly two lists per frame set, the tracked one and then the detections, and
    // flips the flag at each call. One call more or fewer would swap the roles of all later lists.
    // Entries without a positive id are skipped.
    void publishTracks(const std::vector<Feature>& list) override {
        if (!tracked)
            for (const Feature& f : list)
                if (f.id > 0)
                    starts[f.id] = {frame, f.cameraIndex[0], f.point[0]};
        tracked = !tracked;
    }
};

// Takes the list by value because it sorts it. The index is rounded down without interpolation:
// for 10 values and q = 0.95 it is 8.55, so the ninth smallest is returned. An empty list gives
// NaN.
double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

// Depth at a pixel when its neighbourhood is one surface, else 0.
double smoothDepth(const cv::Mat& depth, const Feature::Point& p) {
    const int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
    // The 5 x 5 window below must fit in the image, so the two outermost rows and columns on each
    // side give no depth.
    if (x < 2 || y < 2 || x >= depth.cols - 2 || y >= depth.rows - 2)
        return 0.0;
    float lo = 1e9f, hi = 0.0f;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const float d = depth.at<float>(y + dy, x + dx);
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
    // Rejects a window that holds a pixel without depth or whose depths spread by more than 3 % of
    // the nearest one, which is 12 cm at 4 m. Next to a depth edge a shift of a pixel would pick
    // the other surface and give a wrong truth.
    if (!(lo > 0.0f) || hi - lo > 0.03f * lo)
        return 0.0;
    return depth.at<float>(y, x);
}

struct Case {
    const char* name;
    sim::TrajectoryKind kind;
    double frameRate;
    bool stereo;
};

// Runs the tracker over a rendered sequence and prints one table row. The truth for an observation
// is the track's detection pixel, lifted by the depth rendered there and projected into the
// current view, so the error includes all drift since the detection.
void accuracy(const Case& c) {
    sim::SequenceConfig config = sim::benchmarkConfig(c.kind, 12.0);
    config.frameRate = c.frameRate;
    // Without the pauses the camera keeps moving, so still stretches cannot flatter the figures
    // for a motion speed.
    config.trajectory.stationaryPeriods = {};
    // Keeps only the first camera for the mono cases.
    if (!c.stereo)
        config.cameras.resize(1);
    odometry::Parameters p;
    // Asks the tracker to publish its track lists, from which Detections learns where the tracks
    // start.
    p.tracker.publishTracks = true;
    SimFrameStream stream(config, StreamKind::kCameras, p);
    const auto t = tracker::Tracker::create(p);
    Detections detections;
    t->setDebugAPI(&detections);

    // Uses the first six seconds at most: 180 frame sets at 30 Hz, 60 at 10 Hz. Both rates thus
    // see the same stretch of motion.
    const int frames = std::min(stream.frameCount(), static_cast<int>(6.0 * c.frameRate));
    // The depth images of all frame sets are kept, because a track needs the one of the frame
    // where it started, however long ago that was.
    std::vector<std::vector<cv::Mat>> depths(frames);
    std::vector<double> errors;
    std::size_t off = 0, observations = 0, young = 0, youngOff = 0;
    std::map<std::int32_t, int> lengths;
    for (int k = 0; k < frames; ++k) {
        std::vector<cv::Mat> images;
        for (std::size_t cam = 0; cam < stream.cameraCount(); ++cam) {
            const sim::RenderedImage r = stream.simulation().render(k, static_cast<int>(cam));
            images.push_back(r.image);
            depths[k].push_back(r.depth);
        }
        // Has to come before process, during which the detections of this frame set are published
        // and stamped with this number.
        detections.frame = k;
        std::vector<Feature> out;
        t->process(stream.input(stream.frameSetOf(k, images, {})), out);
        for (const Feature& f : out) {
            // Counted before any of the checks below, so survival also includes tracks for which
            // no truth can be computed.
            ++lengths[f.id];
            const auto it = detections.starts.find(f.id);
            if (it == detections.starts.end())
                continue;
            const Detections::Start& s = it->second;
            const double depth = smoothDepth(depths[s.frame][s.camera], s.pixel);
            Eigen::Vector2d truth;
            // An observation without a reliable depth at its start, or whose point cannot be
            // transferred to the current view, has no truth. It is left out of the error figures
            // rather than counted as bad.
            if (!(depth > 0.0) || !stream.simulation().transferPixel(
                                      s.frame, s.camera, Eigen::Vector2d(s.pixel.x, s.pixel.y),
                                      depth, k, f.cameraIndex[0], truth))
                continue;
            const double e = (truth - Eigen::Vector2d(f.point[0].x, f.point[0].y)).norm();
            errors.push_back(e);
            ++observations;
            off += e > 2.0;
            // One frame set after detection: the error of a single flow step.
            if (f.age == 1) {
                ++young;
                youngOff += e > 2.0;
            }
        }
    }
    // Survival of the tracks that started early enough to live 20 frame sets.
    std::size_t started = 0, alive5 = 0, alive10 = 0, alive20 = 0;
    for (const auto& [id, s] : detections.starts) {
        // A track needs 20 later frame sets to be able to count as alive after 20. With 180 frames
        // the last start admitted is 158, which leaves the 21 frame sets 159 to 179.
        if (s.frame + 21 >= frames)
            continue;
        ++started;
        // Counts how often the track was handed out. A detection that never came back has length 0
        // and stays in the denominator, so it lowers all three survival rates.
        const int n = lengths.count(id) ? lengths[id] : 0;
        alive5 += n >= 5;
        alive10 += n >= 10;
        alive20 += n >= 20;
    }
    std::printf("%-26s %8zu %8.3f %8.3f %8.2f%% %8.2f%% %7.1f%% %7.1f%% %7.1f%%\n", c.name,
                observations, percentile(errors, 0.5), percentile(errors, 0.95),
                observations ? 100.0 * off / observations : 0.0,
                young ? 100.0 * youngOff / young : 0.0, 100.0 * alive5 / started,
                100.0 * alive10 / started, 100.0 * alive20 / started);
}

// No ground truth exists for a real video, so each track step is checked by running optical flow
// back to the previous frame and measuring the distance to where the track was.
void realVideo() {
    const char* path = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    cv::VideoCapture video(path);
    if (!video.isOpened()) {
        std::printf("%s: cannot be read, skipped\n", path);
        return;
    }
    std::vector<cv::Mat> grey;
    cv::Mat frame;
    while (grey.size() < 300 && video.read(frame)) {
        // Appends an empty image for each frame, so that every conversion gets a buffer of its own
        // and earlier frames are not overwritten.
        grey.emplace_back();
        cv::cvtColor(frame, grey.back(), cv::COLOR_BGR2GRAY);
    }
    const int w = grey[0].cols, h = grey[0].rows;
    // The simulation is used only to wrap the video frames as tracker input. Its camera is
    // replaced by a pinhole of the video's size with an assumed focal length of 0.8 times the
    // width, for example 512 px for a width of 640.
    sim::SequenceConfig config =
        sim::fixtureConfig(sim::TrajectoryKind::Static, sim::RigKind::Mono);
    config.cameras[0].model = sim::makeCameraModel(sim::CameraModelKind::Pinhole, w, h, 0.8 * w,
                                                   0.8 * w, w / 2.0, h / 2.0);
    // One second more than the video needs, so that the stream does not run out of frame sets
    // before the images do.
    config.trajectory.duration = grey.size() / config.frameRate + 1.0;
    odometry::Parameters p;
    SimFrameStream stream(config, StreamKind::kCameras, p);
    const auto t = tracker::Tracker::create(p);
    std::map<std::int32_t, Feature::Point> previous;
    std::vector<double> fb, counts;
    std::vector<cv::Point2f> now, back;
    std::vector<unsigned char> found;
    std::vector<float> err;
    const int n = std::min<int>(static_cast<int>(grey.size()), stream.frameCount());
    for (int k = 0; k < n; ++k) {
        std::vector<Feature> out;
        t->process(stream.input(stream.frameSetOf(k, {grey[k]}, {})), out);
        now.clear();
        // Runs parallel to now: the position of the same track in the previous frame set.
        std::vector<Feature::Point> before;
        for (const Feature& f : out) {
            const auto it = previous.find(f.id);
            if (it == previous.end())
                continue;
            now.emplace_back(f.point[0].x, f.point[0].y);
            before.push_back(it->second);
        }
        if (!now.empty()) {
            // Flows from the current frame back to the one before. At k = 0 the map of previous
            // positions is empty, so now is empty too and grey[k - 1] is never read with a
            // negative index.
            cv::calcOpticalFlowPyrLK(grey[k], grey[k - 1], now, back, found, err, cv::Size(11, 11),
                                     3);
            for (std::size_t i = 0; i < now.size(); ++i)
                if (found[i])
                    fb.push_back(std::hypot(back[i].x - before[i].x, back[i].y - before[i].y));
        }
        // Rebuilt from scratch for each frame set, so only tracks handed out in two consecutive
        // ones are compared.
        previous.clear();
        for (const Feature& f : out)
            previous[f.id] = f.point[0];
        // Leaves the first ten frame sets out of the count statistics, so that the start-up of the
        // tracker does not widen the spread.
        if (k >= 10)
            counts.push_back(static_cast<double>(out.size()));
    }
    double mean = 0.0, var = 0.0;
    for (double c : counts)
        mean += c / counts.size();
    for (double c : counts)
        var += (c - mean) * (c - mean) / counts.size();
    // The divisor is at least 1, so the share of large errors prints as 0 when no track could be
    // compared.
    std::printf(
        "vtest.avi %dx%d, %d frames: forward-backward error median %.3f px, 95%% %.3f px,"
        " > 1 px %.2f%%; tracks per frame mean %.1f, std %.1f, min %.0f, max %.0f\n",
        w, h, n, percentile(fb, 0.5), percentile(fb, 0.95),
        100.0 * std::count_if(fb.begin(), fb.end(), [](double e) { return e > 1.0; }) /
            std::max<std::size_t>(1, fb.size()),
        mean, std::sqrt(var), *std::min_element(counts.begin(), counts.end()),
        *std::max_element(counts.begin(), counts.end()));
}

// Prints the whole report from inside one benchmark iteration. The time shown for it is that of
// rendering and tracking together and says nothing about the tracker's speed.
void BM_Accuracy(benchmark::State& state) {
    for (auto _ : state) {
        // Zero makes OpenCV run its loops sequentially, so its results and times do not depend on
        // the number of cores.
        cv::setNumThreads(0);
        // ">2px@1": observations one frame set after their detection.
        std::printf("\n%-26s %8s %8s %8s %9s %9s %8s %8s %8s\n", "sequence (640x480)", "obs",
                    "med px", "p95 px", ">2px", ">2px@1", "alive5", "alive10", "alive20");
        const Case cases[] = {
            {"walking 30 Hz mono", sim::TrajectoryKind::Walking, 30.0, false},
            {"walking 10 Hz mono", sim::TrajectoryKind::Walking, 10.0, false},
            {"fast rotation 30 Hz mono", sim::TrajectoryKind::FastRotation, 30.0, false},
            {"walking 30 Hz stereo", sim::TrajectoryKind::Walking, 30.0, true},
            {"fast rotation 30 Hz stereo", sim::TrajectoryKind::FastRotation, 30.0, true},
        };
        for (const Case& c : cases)
            accuracy(c);
        realVideo();
        std::printf("\n");
    }
}
// A fixed count of one keeps the library from repeating the body to gather time, which would print
// the report several times.
BENCHMARK(BM_Accuracy)->Iterations(1)->Unit(benchmark::kSecond);

// Steady state: frames rendered beforehand, played forwards and backwards so
// that the motion stays continuous, each frame set made afresh (pyramids are
// built inside the measured call).
void BM_FrameSet(benchmark::State& state) {
    const int cameras = static_cast<int>(state.range(0));
    const int width = static_cast<int>(state.range(1)), height = static_cast<int>(state.range(2));
    cv::setNumThreads(0);
    sim::SequenceConfig config = sim::benchmarkConfig(sim::TrajectoryKind::Walking, 6.0);
    config.trajectory.stationaryPeriods = {};
    config.cameras =
        sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, width, height));
    // The rig is built with its full set of cameras and then cut to the number asked for, so mono
    // uses the first camera of the same rig.
    config.cameras.resize(cameras);
    odometry::Parameters p;
    SimFrameStream stream(config, StreamKind::kCameras, p);
    const int frames = 60;
    std::vector<std::vector<cv::Mat>> images(frames);
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < cameras; ++c)
            images[k].push_back(stream.simulation().render(k, c).image);
    const auto t = tracker::Tracker::create(p);
    std::vector<Feature> out;
    // Room for the output list is set aside early, so that its growth does not show up among the
    // counted allocations.
    out.reserve(400);
    int step = 0, direction = 1, k = 0;
    const auto next = [&] {
        auto set = stream.frameSetOf(k, images[k], {});
        // The tag keeps counting up while k runs back and forth, so a frame played again still
        // arrives as a new, later frame set.
        set->tag = step++;
        t->process(stream.input(set), out);
        // Turns round at the ends without playing the end frame twice: with 60 frames k goes 58,
        // 59, 58.
        if (k + direction < 0 || k + direction >= frames)
            direction = -direction;
        k += direction;
    };
    // Twenty untimed frame sets bring the tracker to its steady state, so the first detections and
    // first-use allocations are not measured.
    for (int warm = 0; warm < 20; ++warm)
        next();
    std::size_t tracks = 0, allocations = 0, calls = 0;
    for (auto _ : state) {
        // Repeats the steps of next so that the counter can enclose process alone. Making the
        // frame set and the input is inside the timed loop, though, and therefore part of the
        // reported time.
        auto set = stream.frameSetOf(k, images[k], {});
        set->tag = step++;
        const auto input = stream.input(set);
        {
            // Opened after the input is complete and read right after process, so the allocations
            // of the surrounding code stay out of the count.
            const test_support::AllocationCounter counter;
            t->process(input, out);
            allocations += counter.count();
        }
        ++calls;
        tracks += out.size();
        if (k + direction < 0 || k + direction >= frames)
            direction = -direction;
        k += direction;
    }
    state.counters["tracks"] = static_cast<double>(tracks) / calls;
    state.counters["allocs"] = static_cast<double>(allocations) / calls;
}
BENCHMARK(BM_FrameSet)
    ->Args({1, 640, 480})
    ->Args({2, 640, 480})
    ->Args({2, 1280, 720})
    ->ArgNames({"cameras", "w", "h"})
    ->Unit(benchmark::kMillisecond);

// Random samples of the kind the track RANSAC draws: points 2 to 8 m ahead,
// small motions between the views.
struct MinimalSamples {
    // Parallel lists: first[s] and second[s] hold the same five points in the coordinates of the
    // two views.
    std::vector<std::array<Eigen::Vector3d, 5>> first, second;
    MinimalSamples() {
        // The fixed seed gives both solver benchmarks the same samples and makes runs comparable.
        std::mt19937 engine(3);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        // Cycling through 256 samples averages over the differences in work between them, such as
        // the number of solutions found.
        for (int s = 0; s < 256; ++s) {
            const Eigen::Matrix3d r =
                Eigen::AngleAxisd(0.05 * unit(engine),
                                  Eigen::Vector3d(unit(engine), unit(engine), 1.0).normalized())
                    .toRotationMatrix();
            const Eigen::Vector3d t(0.05 * unit(engine), 0.02 * unit(engine), 0.05 * unit(engine));
            std::array<Eigen::Vector3d, 5> a, b;
            for (int i = 0; i < 5; ++i) {
                const Eigen::Vector3d x(2.0 * unit(engine), 1.5 * unit(engine),
                                        5.0 + 3.0 * unit(engine));
                a[i] = x;          // camera frame of the first view
                // The points are exact, without noise or outliers, so the solvers are timed on
                // consistent input.
                b[i] = r * x + t;  // the second view
            }
            first.push_back(a);
            second.push_back(b);
        }
    }
};

// The bearings come from the first view and the points are the same ones in the second view's
// coordinates, which thus play the part of the world frame.
void BM_ThreePointPose(benchmark::State& state) {
    const MinimalSamples samples;
    // Three points admit at most four poses, so a fixed array is enough and the caller allocates
    // nothing.
    std::array<util::consensus::CalibratedAbsolutePose, 4> poses;
    std::size_t k = 0, solutions = 0, calls = 0, allocations = 0;
    for (auto _ : state) {
        const auto& x = samples.first[k];
        const std::array<Eigen::Vector3d, 3> bearings = {x[0].normalized(), x[1].normalized(),
                                                         x[2].normalized()};
        const std::array<Eigen::Vector3d, 3> points = {samples.second[k][0], samples.second[k][1],
                                                       samples.second[k][2]};
        // Starts after the bearings and points are built, so only the solver's own allocations are
        // counted.
        const test_support::AllocationCounter counter;
        solutions += util::consensus::solveThreePointPose(bearings, points, poses);
        allocations += counter.count();
        ++calls;
        k = (k + 1) % samples.first.size();
    }
    state.counters["poses"] = static_cast<double>(solutions) / calls;
    state.counters["allocs"] = static_cast<double>(allocations) / calls;
}
BENCHMARK(BM_ThreePointPose)->Unit(benchmark::kMicrosecond);

void BM_FivePoint(benchmark::State& state) {
    const MinimalSamples samples;
    std::vector<Eigen::Matrix3d> essentials;
    // Five correspondences allow at most ten essential matrices. With the room set aside here, and
    // clear keeping the capacity, the list does not have to grow inside the loop.
    essentials.reserve(10);
    std::size_t k = 0, solutions = 0, calls = 0;
    for (auto _ : state) {
        essentials.clear();
        // The points of both views go in as they are, without normalisation: the epipolar
        // constraint does not change when a ray is scaled.
        solutions +=
            util::consensus::solveFivePoint(samples.first[k], samples.second[k], essentials);
        ++calls;
        k = (k + 1) % samples.first.size();
    }
    state.counters["essentials"] = static_cast<double>(solutions) / calls;
}
BENCHMARK(BM_FivePoint)->Unit(benchmark::kMicrosecond);

}  // namespace
