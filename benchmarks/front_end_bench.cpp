// The visual front end through the tracker control:
//   - descriptor match precision on opencv-doc's graf1/graf3 pair against its
//     ground-truth homography H1to3p, for ORB features (32-byte descriptors)
//     and BRISK features standing in for FREAK (64-byte descriptors, with
//     sizes), predicted by the true homography (as an odometry pose would)
//     and without prediction (whole-image search);
//   - track survival under fast motion on the simulator's sequences, with the
//     odometry not ready (rig geometry only) and with an adapter serving the
//     true poses;
//   - steady-state time per frame set through the control on one core, mono
//     and stereo 640x480, optical-flow path.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/tracker/camera_cases.hpp"
#include "tests/tracker/descriptor_scene.hpp"
#include "tests/tracker/sim_frame_stream.hpp"
#include "tracker/descriptors/descriptor_tracker.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/tracker_control.hpp"

namespace {

using tracker::Feature;

// Ends in a slash because file names are appended to it directly, both for the images and for the
// homography file.
const char* kData = "/usr/share/doc/opencv-doc/examples/data/";

// One photograph with its detections. Row i of descriptors belongs to keyPoints[i], and grafSet
// relies on this pairing when it copies both into features.
struct GrafImage {
    cv::Mat grey;
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
};

// Wraps one image as a single-camera frame set, so that detections made by OpenCV can stand in for
// those of a device. The config argument is both input and output: the first call finds it null
// and creates it, and the next call reuses the same object, so both sets of a pair share one
// configuration.
std::shared_ptr<tracker::FrameSet> grafSet(const GrafImage& g, int kind, int tag,
                                           std::shared_ptr<const tracker::FrameSetConfig>& config) {
    auto set = std::make_shared<tracker::FrameSet>();
    // Tags 0 and 1 give times 0.0 and 0.1, so the second set of a pair is later than the first.
    set->reset(tag * 0.1, tag, nullptr);
    set->tag = tag;
    set->resize(1);
    tracker::Frame& f = *set->frames[0];
    f.reset();
    const int w = g.grey.cols, h = g.grey.rows;
    // The principal point is the image centre. The homography predictor works in pixels and
    // ignores the cameras, so its predictions do not depend on these intrinsics.
    f.camera = tracker::buildCamera(
        test_support::cameraDefinition(0, 800, 800, w / 2.0, h / 2.0, {}), w, h);
    f.width = w;
    f.height = h;
    f.hasImage = true;
    for (std::size_t i = 0; i < g.keyPoints.size(); ++i) {
        const cv::KeyPoint& k = g.keyPoints[i];
        // The kind picks both the feature type and the number of bytes copied per row: 32 for ORB,
        // 64 for the other. It must match the detector chosen in grafCase, since memcpy reads that
        // many bytes from the row whatever its real width.
        if (kind == 1) {
            tracker::OrbDescriptorFeature o;
            o.x = k.pt.x;
            o.y = k.pt.y;
            std::memcpy(o.descriptor, g.descriptors.ptr(static_cast<int>(i)), 32);
            f.extraFeatures.push_back(o);
        } else {
            odometry::FreakDescriptorFeature o;
            o.x = k.pt.x;
            o.y = k.pt.y;
            o.size = k.size;
            std::memcpy(o.descriptor, g.descriptors.ptr(static_cast<int>(i)), 64);
            f.descriptorFeatures.push_back(o);
        }
    }
    // The settings enable just the descriptor type that was filled in above. The configuration is
    // built while still mutable and then moved into the pointer to const that later calls receive.
    if (!config) {
        tracker::FrameSetConfig::Settings s;
        s.overlapMode = 1;
        s.orbDescriptors = kind == 1;
        s.freakDescriptors = kind == 2;
        auto made = tracker::FrameSetConfig::create();
        made->update(*set, {Eigen::Matrix4d::Identity()}, {}, s);
        config = std::move(made);
    }
    set->config = config;
    // Done for each set, including one that reuses an existing configuration, because the frames
    // are new objects every time.
    config->bindFrames(*set);
    return set;
}

// Matches graf1 to graf3 through the descriptor tracker and prints how precise the matches are.
// Each image is processed as one step of the same tracker, so a match shows up as a track id
// present in both outputs. The homography judges the result in every case, but feeds the
// prediction only if predictByHomography is set.
void grafCase(const char* name, int kind, bool predictByHomography) {
    cv::Mat h13;
    cv::FileStorage(std::string(kData) + "H1to3p.xml", cv::FileStorage::READ)["H13"] >> h13;
    GrafImage images[2];
    const char* files[2] = {"graf1.png", "graf3.png"};
    cv::Ptr<cv::Feature2D> detector;
    if (kind == 1)
        detector = cv::ORB::create(1500);
    else
        detector = cv::BRISK::create(40);
    for (int i = 0; i < 2; ++i) {
        images[i].grey = cv::imread(std::string(kData) + files[i], cv::IMREAD_GRAYSCALE);
        detector->detectAndCompute(images[i].grey, cv::noArray(), images[i].keyPoints,
                                   images[i].descriptors);
    }
    if (images[0].grey.empty() || h13.empty()) {
        std::printf("graf data missing in %s\n", kData);
        return;
    }
    // The products below use double vectors and at<double>, which need a matrix of the same
    // element type.
    h13.convertTo(h13, CV_64F);
    odometry::Parameters p;
    p.tracker.oneCameraTrackShare = 1.0f;
    // Well above the 1500 features requested from ORB, so that this limit does not decide how many
    // matches are counted.
    p.tracker.odometryDescriptorTrackLimit = 4000;
    if (!predictByHomography) {
        p.tracker.descriptorCellFraction = 2.0f;  // one grid cell: search everywhere
        p.tracker.descriptorPositionWeight = 0.0f;
    }
    // Serves both process calls. Without the homography, the output is simply the input positions.
    // With it, each point is lifted to (x, y, 1), multiplied by the matrix and divided by the
    // third component: a product of (200, 100, 2) becomes pixel (100, 50).
    const tracker::PointPredictor predictor = [&](const std::vector<Feature::Point>& points,
                                                  const std::vector<std::int32_t>&,
                                                  const tracker::Frame&, const tracker::Frame&, int,
                                                  int, std::vector<Feature::Point>& out) {
        out.assign(points.begin(), points.end());
        if (!predictByHomography)
            return;
        for (Feature::Point& q : out) {
            const cv::Mat v = h13 * (cv::Mat_<double>(3, 1) << q.x, q.y, 1.0);
            q = {static_cast<float>(v.at<double>(0) / v.at<double>(2)),
                 static_cast<float>(v.at<double>(1) / v.at<double>(2))};
        }
    };
    std::shared_ptr<const tracker::FrameSetConfig> config;
    const auto t = tracker::DescriptorTracker::create(kind, true, {}, p);
    tracker::DescriptorTracker::Output out0, out1;
    auto set0 = grafSet(images[0], kind, 0, config);
    std::vector<tracker::Frame*> frames;
    set0->getTrackerFrames(frames);
    t->process(frames, predictor, 0, out0, nullptr);
    // Positions in the first image by track id, kept so that the second output can be compared
    // with where each track began.
    std::map<std::int32_t, Feature::Point> first;
    for (const Feature& f : out0.tracks)
        first[f.id] = f.point[0];
    auto set1 = grafSet(images[1], kind, 1, config);
    set1->getTrackerFrames(frames);
    t->process(frames, predictor, 1, out1, nullptr);
    int matches = 0, within3 = 0, within1 = 0;
    for (const Feature& f : out1.tracks) {
        const auto it = first.find(f.id);
        // Counts only tracks that continue from the first image; an id born in the second one has
        // no earlier position to check.
        if (it == first.end() || f.age < 2)
            continue;
        ++matches;
        // The error is the pixel distance between the first position mapped by the homography and
        // the position found in the second image. An error of 2 pixels counts towards within3 but
        // not within1, so within1 can never exceed within3.
        const cv::Mat v = h13 * (cv::Mat_<double>(3, 1) << it->second.x, it->second.y, 1.0);
        const double dx = v.at<double>(0) / v.at<double>(2) - f.point[0].x;
        const double dy = v.at<double>(1) / v.at<double>(2) - f.point[0].y;
        const double e = std::hypot(dx, dy);
        within3 += e < 3.0;
        within1 += e < 1.0;
    }
    std::printf("%-44s features %4zu/%4zu  matches kept %4d  precision <3 px %.3f  <1 px %.3f\n",
                name, images[0].keyPoints.size(), images[1].keyPoints.size(), matches,
                matches ? static_cast<double>(within3) / matches : 0.0,
                matches ? static_cast<double>(within1) / matches : 0.0);
}

// The printed precision is the result here, not the time. The four cases cross the two descriptor
// kinds with and without prediction.
void BM_GrafPrecision(benchmark::State& state) {
    for (auto _ : state) {
        grafCase("ORB, predicted by the homography", 1, true);
        grafCase("ORB, no prediction", 1, false);
        grafCase("64-byte (BRISK), predicted by the homography", 2, true);
        grafCase("64-byte (BRISK), no prediction", 2, false);
    }
}
// A single iteration keeps each report line from being printed repeatedly.
BENCHMARK(BM_GrafPrecision)->Iterations(1)->Unit(benchmark::kSecond);

// Share of handed-out tracks that were handed out before, and of tracks that
// live at least 5 frame sets.
void survival(const char* name, sim::TrajectoryKind kind, bool stereo) {
    // Both arrays are indexed by the ready flag: element 0 holds the run without odometry, element
    // 1 the run with true poses.
    double alive[2] = {0, 0}, long5[2] = {0, 0};
    for (const bool ready : {false, true}) {
        sim::SequenceConfig config = sim::benchmarkConfig(kind, 4.0);
        // Still periods would let tracks survive easily and hide the effect of the motion.
        config.trajectory.stationaryPeriods = {};
        if (!stereo)
            config.cameras.resize(1);
        odometry::Parameters p;
        test_support::SimFrameStream stream(config, test_support::StreamKind::kCameras, p);
        const sim::Sequence& sequence = stream.simulation();
        // The adapter reads poses from the simulation inside stream, so stream must outlive it.
        // Negative frame numbers are clamped to the first frame.
        test_support::TruePoseAdapter adapter(
            [&sequence](int k) { return sequence.frameTruth(std::max(k, 0)).imu.worldFromImu(); },
            ready);
        // A new control for each pass, so no tracks carry over from the run without poses to the
        // run with them.
        const auto control = odometry::TrackerControl::create(p);
        const int frames = std::min(stream.frameCount(), 90);
        std::size_t handed = 0, continued = 0;
        // Number of sets in which each id was handed out. The sets need not be consecutive: an id
        // seen in 5 sets counts as long-lived, one seen in 4 does not.
        std::map<std::int32_t, int> lengths;
        for (int k = 0; k < frames; ++k) {
            adapter.setFrame(k);
            odometry::TrackerControl::Output out;
            control->apply(adapter, stream.frameSet(k), out);
            for (const Feature& f : out.tracks) {
                ++handed;
                // An age above 1 marks a track that existed before this set. In the first set all
                // tracks are new, which lowers the share slightly.
                continued += f.age > 1;
                ++lengths[f.id];
            }
        }
        std::size_t atLeast5 = 0;
        for (const auto& [id, n] : lengths)
            atLeast5 += n >= 5;
        alive[ready] = handed ? static_cast<double>(continued) / handed : 0.0;
        long5[ready] = lengths.empty() ? 0.0 : static_cast<double>(atLeast5) / lengths.size();
    }
    std::printf(
        "%-28s continued share: rig only %.3f, true poses %.3f;  "
        "tracks living >= 5 sets: %.3f -> %.3f\n",
        name, alive[0], alive[1], long5[0], long5[1]);
}

void BM_Survival(benchmark::State& state) {
    for (auto _ : state) {
        survival("fast rotation, mono", sim::TrajectoryKind::FastRotation, false);
        survival("fast rotation, stereo", sim::TrajectoryKind::FastRotation, true);
        survival("walking, mono", sim::TrajectoryKind::Walking, false);
    }
}
BENCHMARK(BM_Survival)->Iterations(1)->Unit(benchmark::kSecond);

// Frames rendered beforehand and played forwards and backwards; the control
// with the true poses, one OpenCV thread.
void BM_FrontEnd(benchmark::State& state) {
    const int cameras = static_cast<int>(state.range(0));
    // Makes OpenCV run its parallel loops sequentially in the calling thread.
    cv::setNumThreads(0);
    sim::SequenceConfig config = sim::benchmarkConfig(sim::TrajectoryKind::Walking, 6.0);
    config.trajectory.stationaryPeriods = {};
    config.cameras.resize(cameras);
    odometry::Parameters p;
    test_support::SimFrameStream stream(config, test_support::StreamKind::kCameras, p);
    const sim::Sequence& sequence = stream.simulation();
    const int frames = 60;
    // Rendering happens here, so its cost stays out of the timed loop.
    std::vector<std::vector<cv::Mat>> images(frames);
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < cameras; ++c)
            images[k].push_back(sequence.render(k, c).image);
    int k = 0, direction = 1, step = 0, previous = 0;
    // The frame number given to the adapter is a step, which keeps rising even when the images
    // play backwards. The current step maps to image k, and every other number to the image shown
    // just before it.
    test_support::TruePoseAdapter adapter(
        [&](int frame) {
            return sequence.frameTruth(frame == step ? k : previous).imu.worldFromImu();
        },
        true);
    const auto control = odometry::TrackerControl::create(p);
    odometry::TrackerControl::Output out;
    std::size_t tracks = 0, calls = 0;
    // Plays one frame set. The adapter lambda reads k, step and previous by reference, so they may
    // change only after apply returns, and previous must take k before k moves on.
    const auto next = [&] {
        auto set = stream.frameSetOf(k, images[k], {});
        set->tag = step;
        adapter.setFrame(step);
        control->apply(adapter, set, out);
        previous = k;
        ++step;
        // Turns round at the ends without showing an end image twice: with 60 frames the order is
        // 58, 59, 58, and later 1, 0, 1. Neighbouring sets thus always differ by one simulated
        // frame.
        if (k + direction < 0 || k + direction >= frames)
            direction = -direction;
        k += direction;
    };
    // Twenty untimed sets fill the tracker, so that the timed ones show its steady state.
    for (int warm = 0; warm < 20; ++warm)
        next();
    for (auto _ : state) {
        next();
        tracks += out.tracks.size();
        ++calls;
    }
    state.counters["tracks"] = static_cast<double>(tracks) / calls;
}
// Process CPU time also includes work done on other threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_FrontEnd)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
