// Corner detection over a whole dataset on ten workers: the maps it fills
// (equal to a one-worker run however the threads are scheduled), its progress
// and summary lines, frames without images, and a detection that throws.
// Scripted cases use the custom target, whose corners come with its
// definition, keyed by the frames' source times; the repeat runs detect
// AprilGrids on a simulated board sequence.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/expect_error.hpp"
#include "tests/support/simulated_board_dataset.hpp"
#include "wrappers/calibration/rigcal/src/calibration/corner_detection_workers.hpp"

namespace {

using rigcal::CornerMap;

// A frame's source time is a whole number of these, so the plain "time" i + 1 in
// customDefinition() names the same moment as source time kSecond * (i + 1).
constexpr std::int64_t kSecond = 1'000'000'000;

// Frames at 10 ms steps whose source times are whole seconds; every entry
// holds a tiny image unless listed as missing.
class ScriptedDataset : public rigcal::VioDataset {
public:
    ScriptedDataset(int frames, int cameras, std::set<std::pair<int, int>> missing = {})
        : cameras(cameras), missing(std::move(missing)) {
        // Image times and source times are different numbers for the same frame: frame 2 has image
        // time 20000005 and source time 3000000000. Looking up corners by the wrong one of the two
        // would find none, so the tests notice a mix-up of the clocks.
        for (int i = 0; i < frames; ++i) {
            times.push_back(10'000'000LL * i + 5);
            sources.push_back(kSecond * (i + 1));
        }
    }
    std::uint64_t cameraCount() const override { return static_cast<std::uint64_t>(cameras); }
    bool hasImu() const override { return false; }
    std::vector<std::int64_t>& imageTimestamps() override { return times; }
    std::vector<std::int64_t>& recordedTimestamps() override { return sources; }
    const std::vector<rigcal::ImuReading>& accelData() const override { return imu; }
    const std::vector<rigcal::ImuReading>& gyroData() const override { return imu; }
    const std::vector<std::int64_t>& groundTruthTimestamps() const override { return none; }
    const std::vector<rigcal::SE3>& groundTruthPoses() const override { return poses; }
    std::int64_t timeOffsetNs() const override { return 0; }
    // The result has one entry per camera even where an image is missing, so an entry's index
    // stays the camera's index. A missing image is an entry whose image was left unset.
    std::vector<rigcal::CameraImage> imagesAt(std::int64_t t) override {
        const int i = static_cast<int>(std::find(times.begin(), times.end(), t) - times.begin());
        std::vector<rigcal::CameraImage> entries(cameras);
        for (int c = 0; c < cameras; ++c)
            if (!missing.count({i, c}))
                entries[c].image = image;
        return entries;
    }
    void imageSize(int& w, int& h) override { w = h = 8; }
    const rigcal::Calibration<double>* baseCalibration() override { return nullptr; }

    // One image serves every frame and camera. Its pixels do not matter for the custom target,
    // which takes its corners from the definition; a subclass that needs one odd image has to
    // replace the pointer in its own entries, as changing the pixels here would change all frames.
    std::shared_ptr<rigcal::ManagedImage<std::uint16_t>> image =
        std::make_shared<rigcal::ManagedImage<std::uint16_t>>(8, 8);

private:
    int cameras;
    std::set<std::pair<int, int>> missing;
    std::vector<std::int64_t> times, sources, none;
    std::vector<rigcal::ImuReading> imu;
    std::vector<rigcal::SE3> poses;
};

// A custom target whose definition supplies two corners for every image of
// a ScriptedDataset except those listed (frame, camera).
std::string customDefinition(int frames, int cameras,
                             const std::set<std::pair<int, int>>& without) {
    // Starting from an explicit array keeps "images" an empty list when there are no frames; a
    // default json value would be written as null.
    nlohmann::json images = nlohmann::json::array();
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < cameras; ++c) {
            // Leaving the image out of the definition is what makes its detection fail: the
            // dataset still supplies the picture, but the target has no corners for it.
            if (without.count({i, c}))
                continue;
            // The first corner encodes where it belongs: frame 5, camera 1 gives pixel (6, 3).
            // Corners stored under the wrong frame or camera therefore show up as wrong values,
            // not just as a wrong count. The second corner is the same everywhere.
            images.push_back({{"id", i},
                              {"time", i + 1},
                              {"cameraId", c},
                              {"points2d",
                               {{{"pixel", {1.0 + i, 2.0 + c}}, {"id", 0}},
                                {{"pixel", {3.0, 4.0}}, {"id", 1}}}}});
        }
    return nlohmann::json{
        {"kind", "custom"}, {"features3d", {{0, 0, 0}, {0.1, 0, 0}}}, {"images", images}}
        .dump();
}

// What one run leaves behind: both maps and the text it wrote to each stream.
struct Detection {
    CornerMap corners, rejected;
    std::string out, err;
};

// Runs the detection once with both output streams captured. The maps start with an entry for time
// -1, camera 9, which no dataset here has, so a run that did not clear them would end with one
// entry too many and fail the callers' size checks.
Detection detect(const std::shared_ptr<rigcal::VioDataset>& dataset,
                 rigcal::CalibrationPattern& pattern,
                 std::size_t workers = rigcal::kCornerDetectionWorkers) {
    Detection run;
    // Left-over entries must go.
    run.corners[rigcal::FrameCameraKey{-1, 9}] = {};
    run.rejected[rigcal::FrameCameraKey{-1, 9}] = {};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rigcal::detectCornersParallel(dataset, pattern, run.corners, run.rejected, workers);
    run.err = testing::internal::GetCapturedStderr();
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

// The progress lines, each without its leading carriage return, sorted:
// workers print them as they finish, which need not be frame order.
std::vector<std::string> progressLines(std::string out) {
    EXPECT_FALSE(out.empty());
    // The newline that ends the progress output would otherwise stick to the last line and spoil
    // its comparison. The emptiness test is repeated because the EXPECT above does not stop the
    // function.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    // Each message begins with the carriage return, so the piece before the first one is empty and
    // is dropped.
    while (std::getline(in, line, '\r'))
        if (!line.empty())
            lines.push_back(line);
    // The order is that of text, not of numbers: "100%" would come before "40%". Expected lists
    // have to be written in the same order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(CornerDetectionWorkers, ProgressSummaryAndMissingImages) {
    // missingImages are images the dataset does not supply, undetected are images supplied without
    // corners. The expected percentages fit frames 1, 101 and 201 of camera 0, counted from zero
    // and divided by the frame count: 1/250, 101/250 and 201/250 give 0, 40 and 80. That is why a
    // gap at frame 1 removes the 0% line.
    struct Case {
        const char* name;
        int frames, cameras;
        std::set<std::pair<int, int>> missingImages, undetected;
        std::vector<std::string> progress;
        const char* summary;  // after the final "\n"
    };
    const Case cases[] = {
        {"no frames", 0, 1, {}, {}, {}, ""},
        {"250 frames",
         250,
         1,
         {},
         {},
         {"Corner detection progress 0%", "Corner detection progress 40%",
          "Corner detection progress 80%"},
         ""},
        {"camera 0 without an image at frame 1 (camera 1 never prints)",
         250,
         2,
         {{1, 0}},
         {},
         {"Corner detection progress 40%", "Corner detection progress 80%"},
         ""},
        {"3 of 200 images without corners",
         100,
         2,
         {},
         {{5, 0}, {50, 1}, {99, 1}},
         {"Corner detection progress 1%"},
         "Failed detections 3/200.\n"},
        // An entry without an image is no job and no failure, but counts below.
        {"an image missing and one without corners",
         20,
         2,
         {{3, 1}},
         {{4, 0}},
         {"Corner detection progress 5%"},
         "Failed detections 1/40.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dataset = std::make_shared<ScriptedDataset>(c.frames, c.cameras, c.missingImages);
        rigcal::CalibrationPattern pattern(customDefinition(c.frames, c.cameras, c.undetected));
        const Detection run = detect(dataset, pattern);
        // Without progress lines the output is compared whole; otherwise it is split, because only
        // the end has a fixed order.
        if (c.progress.empty()) {
            EXPECT_EQ(run.out, std::string("\n") + c.summary);
        } else {
            const std::string summary = c.summary;
            // Guards the unsigned subtractions below, which would wrap around if the output were
            // shorter than the summary and its newline.
            ASSERT_GE(run.out.size(), summary.size() + 1);
            EXPECT_EQ(run.out.substr(run.out.size() - summary.size() - 1), "\n" + summary);
            // The part passed on still ends with the newline before the summary, which
            // progressLines() removes.
            EXPECT_EQ(progressLines(run.out.substr(0, run.out.size() - summary.size())),
                      c.progress);
        }
        EXPECT_EQ(run.err, "");
        // Both maps hold an entry for every supplied image, also for one without corners. With 20
        // frames, 2 cameras and one missing image that is 39 entries, while the summary line
        // counts out of 40.
        const std::size_t images =
            static_cast<std::size_t>(c.frames * c.cameras) - c.missingImages.size();
        ASSERT_EQ(run.corners.size(), images);
        ASSERT_EQ(run.rejected.size(), images);
        for (int i = 0; i < c.frames; ++i)
            for (int cam = 0; cam < c.cameras; ++cam) {
                // The maps are keyed by the image time, although the target is asked with the
                // source time.
                const rigcal::FrameCameraKey key{dataset->imageTimestamps()[i],
                                                 static_cast<std::uint64_t>(cam)};
                if (c.missingImages.count({i, cam})) {
                    EXPECT_EQ(run.corners.count(key), 0u);
                    continue;
                }
                const auto& found = run.corners.at(key);
                EXPECT_TRUE(run.rejected.at(key).corners.empty());
                // A failed detection is a present but empty entry, unlike a missing image, which
                // has no key at all.
                if (c.undetected.count({i, cam})) {
                    EXPECT_TRUE(found.corners.empty());
                    continue;
                }
                // The target saw the frame's source time and the camera index.
                ASSERT_EQ(found.corner_ids, (std::vector<int>{0, 1}));
                EXPECT_EQ(found.corners[0], Eigen::Vector2d(1.0 + i, 2.0 + cam));
            }
    }
}

TEST(CornerDetectionWorkers, ADetectionThatThrowsLosesOnlyItsImage) {
    // Every frame shares the dataset's image: give frame 2 a broken one.
    class Broken : public ScriptedDataset {
    public:
        // Three values in an image that claims 8 x 8 pixels make the detection throw. The member
        // is constructed before this body runs, so the pointer is valid here.
        Broken() : ScriptedDataset(6, 1) { broken->pixels.resize(3); }
        std::vector<rigcal::CameraImage> imagesAt(std::int64_t t) override {
            auto entries = ScriptedDataset::imagesAt(t);
            if (t == imageTimestamps()[2])
                entries[0].image = broken;
            return entries;
        }
        std::shared_ptr<rigcal::ManagedImage<std::uint16_t>> broken =
            std::make_shared<rigcal::ManagedImage<std::uint16_t>>(8, 8);
    };
    auto broken = std::make_shared<Broken>();
    // A blank image has no tags: every image fails, one of them by an exception.
    rigcal::CalibrationPattern pattern(
        R"({"target_type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.088, "tagSpacing": 0.3})");
    const Detection run = detect(broken, pattern);
    // The image that throws is counted with the five blank ones, giving 6/6, and the lone progress
    // line is frame 1 of 6, 16.7 rounded to 17.
    EXPECT_EQ(run.out, "\rCorner detection progress 17%\nFailed detections 6/6.\n");
    // The frame is named by its image time, 2 * 10000000 + 5.
    EXPECT_EQ(run.err,
              "Tavirel WARN: Corner detection failed on frame 20000005, camera 0: "
              "Tavirel error: image of 8 x 8 pixels holds 3 values\n");
    // The image whose detection threw still has its entry in both maps.
    EXPECT_EQ(run.corners.size(), 6u);
    EXPECT_EQ(run.rejected.size(), 6u);
}

TEST(CornerDetectionWorkers, ADatasetThatFailsStopsTheWorkersAndReportsItsError) {
    class Failing : public ScriptedDataset {
    public:
        Failing() : ScriptedDataset(40, 2) {}
        std::vector<rigcal::CameraImage> imagesAt(std::int64_t t) override {
            // Thrown while the frame is being fetched, before either of its images can become a
            // job.
            if (t == imageTimestamps()[25])
                throw std::runtime_error("frame 25 cannot be decoded");
            return ScriptedDataset::imagesAt(t);
        }
    };
    rigcal::CalibrationPattern pattern(customDefinition(40, 2, {}));
    // Declared outside the lambda so that they can still be inspected after the exception;
    // detect() would lose its maps with it.
    CornerMap corners, rejected;
    testing::internal::CaptureStdout();
    const std::string error = test_support::messageOf([&] {
        rigcal::detectCornersParallel(std::make_shared<Failing>(), pattern, corners, rejected);
    });
    // The text is discarded, since how many frames finish before the stop depends on scheduling.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "frame 25 cannot be decoded");
    // The frames queued before it were done or dropped; none after it.
    EXPECT_LE(corners.size(), 50u);
}

// Exact equality without a tolerance, including the order of the corners within an image. The size
// check is needed because the loop only looks up the keys of a; extra entries in b would go
// unnoticed.
bool sameMaps(const CornerMap& a, const CornerMap& b) {
    if (a.size() != b.size())
        return false;
    for (const auto& entry : a) {
        const auto it = b.find(entry.first);
        if (it == b.end() || it->second.corners != entry.second.corners ||
            it->second.corner_ids != entry.second.corner_ids ||
            it->second.radii != entry.second.radii)
            return false;
    }
    return true;
}

TEST(CornerDetectionWorkers, TenWorkersFillTheSameMapsAsOneOverAHundredRuns) {
    sim::BoardConfig board = sim::boardFromTarget("aprilgrid-6x6");
    board.gapSquares = true;
    test_support::SimulatedBoardDatasetOptions options;
    options.frames = 6;
    options.noiseStd = 2.0;
    const auto dataset = test_support::makeSimulatedBoardDataset(
        test_support::boardSequenceConfig(
            board, sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 376, 240)),
            1.5, 4.0, 0.7),
        options);
    ASSERT_EQ(dataset->imageTimestamps().size(), 6u);
    // Built from the board after gapSquares is set, so the definition describes the board that was
    // rendered.
    rigcal::CalibrationPattern pattern(sim::boardDefinitionJson(board));
    const Detection reference = detect(dataset, pattern, 1);
    ASSERT_EQ(reference.corners.size(), 12u);
    // Tags of under 3 pixels per code cell are often missed; these views give
    // each image some 60 to 110 corners of 144.
    std::size_t found = 0;
    // Makes sure the comparison below has something to compare: equal but nearly empty maps would
    // prove little. Each image needs at least 32 corners, eight tags' worth, and the twelve
    // together more than 720.
    for (const auto& entry : reference.corners) {
        EXPECT_GE(entry.second.corners.size(), 32u);
        found += entry.second.corners.size();
    }
    EXPECT_GT(found, 12u * 60u);
    const int repeats = 100;
    int equal = 0;
    for (int r = 0; r < repeats; ++r) {
        const Detection run = detect(dataset, pattern);
        // The printed text can be compared as it is, because six frames give a single progress
        // line and so leave no order to vary between threads.
        equal += sameMaps(run.corners, reference.corners) &&
                         sameMaps(run.rejected, reference.rejected) && run.out == reference.out
                     ? 1
                     : 0;
    }
    EXPECT_EQ(equal, repeats);
}

}  // namespace
