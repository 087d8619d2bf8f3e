// Datasets of videos decoded by ffmpeg: recording folders made in the test
// from simulated board frames and from opencv-doc's chessboard pairs, single
// videos, PNG folders, repeated frames, and paths that a shell would take
// apart.

#include "tavirel/calibration/video_input_ffmpeg.hpp"
#include "tavirel/calibration/vio_dataset.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/calibration_samples/chessboard_recording.hpp"
#include "tools/sim/board.hpp"
#include "tools/sim/excitation.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim/sequence.hpp"

namespace {

namespace fs = std::filesystem;
using rigcal::LoadDatasetArgs;

// A negative threshold, the default, leaves repeated frames as they are; from 0 up they are
// blackened, as RepeatedFramesAreBlackenedByThreshold expects.
std::shared_ptr<rigcal::VioDataset> load(const std::string& path, double threshold = -1.0) {
    LoadDatasetArgs args;
    args.dataset_path = path;
    args.duplicate_frame_threshold = threshold;
    return rigcal::loadDataset(args);
}

// Number of pixels where the image is not the frame × 256.
int differingPixels(const rigcal::ManagedImage<std::uint16_t>& image, const cv::Mat& frame) {
    // Sizes are compared first, as the loops index both images by the frame's size. The −1 can
    // never pass for a count, so a test that expects 0 fails on a wrong size too.
    if (image.w != static_cast<std::size_t>(frame.cols) ||
        image.h != static_cast<std::size_t>(frame.rows))
        return -1;
    int differing = 0;
    // Each comparison adds 0 or 1. The product is computed as int, and the largest, 255·256 =
    // 65280, still fits the 16-bit pixel.
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            differing += image(x, y) != frame.at<std::uint8_t>(y, x) * 256;
    return differing;
}

// Reads every image of the dataset; frames per second decoded after the
// first request (which starts the decoders).
double readAll(rigcal::VioDataset& dataset, std::vector<std::vector<rigcal::CameraImage>>& images) {
    auto start = std::chrono::steady_clock::now();
    for (std::int64_t t : dataset.imageTimestamps()) {
        // Requests go in timestamp order and each result is kept, empty or not, so images[k]
        // belongs to the k-th timestamp; the tests index by that.
        images.push_back(dataset.imagesAt(t));
        if (images.size() == 1)
            start = std::chrono::steady_clock::now();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first set arrived before the clock was restarted and is left out: 13 pairs from two
    // cameras count as 12·2 = 24 frames.
    return (images.size() - 1) * dataset.cameraCount() / seconds;
}

std::unique_ptr<sim::Sequence> boardSequence() {
    sim::BoardConfig board = sim::boardFromTarget("checkerboard-9x6");
    // The board has to be placed before excitationFacing(board) and the copy into the scene's
    // boards below, since both take it as it is at that moment.
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    sim::SequenceConfig config = sim::fixtureConfig(sim::TrajectoryKind::Walking);
    // Only the trajectory kind is replaced here; whatever else the walking fixture sets stays,
    // apart from the fields assigned below.
    config.trajectory.kind = sim::TrajectoryKind::Excitation;
    config.trajectory.duration = 1.5;
    config.trajectory.stationaryPeriods = {{0.0, 0.5}};
    config.trajectory.excitation = sim::excitationFacing(board);
    config.scene.boards.push_back(board);
    config.frameRate = 10.0;
    return sim::createSequence(config);
}

TEST(VideoDataset, SimulatedBoardFramesComeInLockstepAsRendered) {
    const test_support::TempDir dir;
    const auto sequence = boardSequence();
    sim::RecordingOptions options;
    // The decoded pixels are compared for equality with a fresh render, which a lossy codec would
    // not survive.
    options.lossless = true;
    options.renderThreads = 2;
    sim::writeRecording(*sequence, dir.path(), options);
    const auto dataset = load(dir.path());
    ASSERT_EQ(dataset->cameraCount(), 2u);
    std::vector<std::vector<rigcal::CameraImage>> images;
    const double fps = readAll(*dataset, images);
    std::printf(
        "simulated board recording: %zu frame pairs of %dx%d, %.0f decoded frames per second "
        "(machine loaded)\n",
        images.size(), sequence->config().cameras[0].model.width,
        sequence->config().cameras[0].model.height, fps);
    ASSERT_EQ(images.size(), static_cast<std::size_t>(sequence->frameCount()));
    int visibleCorners = 0;
    // Each frame is rendered a second time from the sequence and compared with what came back
    // through the video, so the check relies on rendering the same frame twice giving the same
    // pixels.
    for (int k = 0; k < sequence->frameCount(); ++k) {
        ASSERT_EQ(images[k].size(), 2u);
        for (int c = 0; c < 2; ++c) {
            ASSERT_TRUE(images[k][c].image);
            EXPECT_EQ(differingPixels(*images[k][c].image, sequence->render(k, c).image), 0)
                << k << " " << c;
        }
        // Equal pixels alone would also be found on views that miss the board. The truth of camera
        // 0 is therefore searched for visible corners, and one in the whole sequence is enough.
        const sim::FrameTruth truth = sequence->frameTruth(k);
        ASSERT_EQ(truth.cameras.size(), 2u);
        ASSERT_EQ(truth.cameras[0].boards.size(), 1u);
        for (const auto& corner : truth.cameras[0].boards[0].corners)
            visibleCorners += corner.visible;
    }
    EXPECT_GT(visibleCorners, 0);  // the frames show the board
    // One nanosecond past the last timestamp is not a time of the dataset, and such a request
    // gives an empty vector instead of the nearest frame.
    EXPECT_TRUE(dataset->imagesAt(dataset->imageTimestamps().back() + 1).empty());
}

TEST(VideoDataset, ChessboardPairsComeInLockstepAsPhotographed) {
    const test_support::TempDir dir;
    const auto recording = calibration_samples::writeChessboardRecording(dir.path());
    ASSERT_EQ(recording.left.size(), 13u);
    const auto dataset = load(dir.path());
    EXPECT_EQ(dataset->cameraCount(), 2u);
    EXPECT_TRUE(dataset->hasImu());
    int width = 0, height = 0;
    // The size comes back through the two reference arguments, which start at 0 so that a call
    // that sets nothing fails the checks.
    dataset->imageSize(width, height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    std::vector<std::vector<rigcal::CameraImage>> images;
    const double fps = readAll(*dataset, images);
    std::printf(
        "opencv-doc chessboard recording: %zu pairs, %.0f decoded frames per second (machine "
        "loaded)\n",
        images.size(), fps);
    ASSERT_EQ(images.size(), 13u);
    // Index 0 has to be the left image and index 1 the right one of the same pair, so swapped
    // cameras or streams that slip by a frame show up as differing pixels.
    for (std::size_t k = 0; k < 13; ++k) {
        ASSERT_EQ(images[k].size(), 2u);
        EXPECT_EQ(differingPixels(*images[k][0].image, recording.left[k]), 0) << k;
        EXPECT_EQ(differingPixels(*images[k][1].image, recording.right[k]), 0) << k;
    }
}

// Frames A A A B B' C, B' one grey level brighter than B on every pixel.
std::vector<cv::Mat> repeatedFrames() {
    const auto pairs = calibration_samples::opencvStereoPairs();
    const cv::Mat a = cv::imread(pairs[0].first, cv::IMREAD_GRAYSCALE);
    const cv::Mat b = cv::imread(pairs[1].first, cv::IMREAD_GRAYSCALE);
    const cv::Mat c = cv::imread(pairs[2].first, cv::IMREAD_GRAYSCALE);
    // Copying a cv::Mat shares its pixels. Without clone() the brightening below would change b as
    // well, and B and B' would be the same frame.
    cv::Mat brighter = b.clone();
    // The test before the increment keeps a pixel of 255 from wrapping round to 0, which would
    // make B' differ from B by far more than one grey level.
    brighter.forEach<std::uint8_t>([](std::uint8_t& v, const int*) { v = v < 255 ? v + 1 : v; });
    return {a, a, a, b, brighter, c};
}

TEST(VideoDataset, RepeatedFramesAreBlackenedByThreshold) {
    const test_support::TempDir dir;
    const std::vector<cv::Mat> frames = repeatedFrames();
    calibration_samples::writeGreyVideo(frames, dir.file("data.mkv"));
    // One line per frame, with times 1, 1.125, 1.25 and so on up to 1.625. Steps of an eighth are
    // exact in binary and print in full with the stream's default precision.
    std::ofstream jsonl(dir.file("data.jsonl"));
    for (std::size_t k = 0; k < frames.size(); ++k)
        jsonl << "{\"time\": " << 1.0 + 0.125 * k << ", \"frames\": [{\"cameraInd\": 0}]}\n";
    // Closing flushes the lines to disk; load() below reads the file while this stream object is
    // still in scope.
    jsonl.close();
    // Flags go by position in A A A B B' C. At −1 nothing is blackened, at 0 only the exact
    // repeats at 1 and 2, and at 2 also B' at 4, which is one grey level from B. The first A, B
    // and C differ from what precedes them by more and stay.
    const struct {
        double threshold;
        std::vector<bool> black;
    } cases[] = {
        {-1.0, {false, false, false, false, false, false}},
        {0.0, {false, true, true, false, false, false}},
        {2.0, {false, true, true, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        const auto dataset = load(dir.path(), c.threshold);
        std::vector<std::vector<rigcal::CameraImage>> images;
        readAll(*dataset, images);
        // A blackened frame keeps its place and its timestamp; the number of images does not
        // shrink.
        ASSERT_EQ(images.size(), frames.size());
        const cv::Mat black = cv::Mat::zeros(frames[0].size(), CV_8UC1);
        for (std::size_t k = 0; k < frames.size(); ++k)
            EXPECT_EQ(differingPixels(*images[k][0].image, c.black[k] ? black : frames[k]), 0) << k;
    }
}

TEST(VideoDataset, ASingleVideoGetsTenthsOfSecondsAndAPngFolderReadsTheSame) {
    const test_support::TempDir dir;
    const auto recording = calibration_samples::writeChessboardRecording(dir.file("recording"));
    // This is the recording's second video, hence the comparisons with recording.right further
    // down. Opened by its own path it counts as one camera without IMU or base calibration, even
    // though it lies in a recording folder.
    const auto video = load(dir.file("recording/data2.mkv"));
    EXPECT_EQ(video->cameraCount(), 1u);
    EXPECT_FALSE(video->hasImu());
    EXPECT_EQ(video->baseCalibration(), nullptr);
    // Thirteen frames a tenth of a second apart run from 0 to 1,200,000,000 ns. The times are made
    // up from the frame index, so recorded and image timestamps agree.
    std::vector<std::int64_t> expected;
    for (std::int64_t i = 0; i < 13; ++i)
        expected.push_back(i * 100000000);
    EXPECT_EQ(video->imageTimestamps(), expected);
    EXPECT_EQ(video->recordedTimestamps(), expected);
    std::vector<std::vector<rigcal::CameraImage>> fromVideo;
    const double fps = readAll(*video, fromVideo);
    std::printf("single video: %.0f decoded frames per second (machine loaded)\n", fps);
    // Time 0 is in the list, but readAll has already used up the stream and a request does not
    // rewind it. This is why the scaled read below opens a dataset of its own.
    EXPECT_TRUE(video->imagesAt(0).empty());  // beyond the last frame

    // A scaling filter gives frames of the filtered size, and the dataset says so.
    LoadDatasetArgs scaled;
    scaled.dataset_path = dir.file("recording/data2.mkv");
    scaled.ffmpeg_vf = "scale=320:240";
    const auto small = rigcal::loadDataset(scaled);
    int width = 0, height = 0;
    small->imageSize(width, height);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    const auto first = small->imagesAt(0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].image->w, 320u);
    EXPECT_EQ(first[0].image->h, 240u);

    // The same frames as a PNG folder recording.
    fs::create_directories(dir.file("png/video"));
    // The names are zero-padded, 000.png to 012.png, so that sorting them as text gives the frame
    // order.
    for (std::size_t k = 0; k < recording.right.size(); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/video/%03zu.png", k);
        // Copies the bytes from the first to the end of the last row in one go. That is right only
        // for a matrix without gaps between rows, here 640·480 = 307200 bytes, the amount the
        // encoder is told to expect.
        std::vector<unsigned char> grey(recording.right[k].datastart, recording.right[k].dataend);
        ASSERT_EQ(lodepng::encode(dir.file("png") + name, grey, 640, 480, LCT_GREY, 8), 0u);
    }
    // The description of the two-camera recording is reused as it is. With a single image folder
    // beside it, each timestamp is expected to give one image.
    fs::copy_file(dir.file("recording/data.jsonl"), dir.file("png/data.jsonl"));
    const auto folder = load(dir.file("png"));
    std::vector<std::vector<rigcal::CameraImage>> fromFolder;
    readAll(*folder, fromFolder);
    ASSERT_EQ(fromFolder.size(), fromVideo.size());
    for (std::size_t k = 0; k < fromVideo.size(); ++k) {
        ASSERT_EQ(fromFolder[k].size(), 1u);
        // Compares the whole 16-bit buffers, so video and PNG have to be widened from 8 bits in
        // the same way.
        EXPECT_EQ(fromFolder[k][0].image->pixels, fromVideo[k][0].image->pixels) << k;
        EXPECT_EQ(differingPixels(*fromFolder[k][0].image, recording.right[k]), 0);
    }
}

TEST(VideoDataset, AShellLikePathOpensAndRunsNothingElse) {
    const test_support::TempDir dir;
    // The commands hidden in the name create files by relative path. Working inside the temporary
    // folder makes them land where the search below looks.
    const test_support::ScopedWorkingDirectory inside(dir.path());
    // The name holds both kinds of quotes, spaces, a $( ) and a backquote substitution, and a
    // semicolon, so quoting that handles just some of them still breaks the path or leaves a file
    // behind.
    const std::string name =
        "rec 'single' \"double\" $(touch made-by-dollar) `touch made-by-backquote`; touch "
        "made-by-semicolon";
    const std::string folder = dir.file(name);
    const auto recording = calibration_samples::writeChessboardRecording(folder);
    const auto dataset = load(folder);
    std::vector<std::vector<rigcal::CameraImage>> images;
    readAll(*dataset, images);
    ASSERT_EQ(images.size(), 13u);
    // The last frame of the second camera is compared, which needs both streams to have been
    // decoded to their end.
    EXPECT_EQ(differingPixels(*images[12][1].image, recording.right[12]), 0);
    // The single-video way of loading gets the same path, as it is a different branch from opening
    // a folder.
    const auto video = load(folder + "/data.mkv");
    EXPECT_EQ(video->imageTimestamps().size(), 13u);
    // Whole file names are compared, not parts of them, because the recording folder's own name
    // contains all three words.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        const std::string file = entry.path().filename().string();
        EXPECT_TRUE(file != "made-by-dollar" && file != "made-by-backquote" &&
                    file != "made-by-semicolon")
            << entry.path();
    }
    // The recording folder has to be the only entry, which also catches a stray file under a name
    // not listed above.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(VideoDataset, AReadOnlyWorkingDirectoryStillProbes) {
    const test_support::TempDir dir;
    calibration_samples::writeChessboardRecording(dir.file("recording"));
    fs::create_directories(dir.file("locked"));
    // Mode 0555 allows listing and entering but not writing. Root is not bound by it, so the
    // emptiness check below is what still notices a file written by a test running as root.
    ASSERT_EQ(chmod(dir.file("locked").c_str(), 0555), 0);
    {
        // The inner block ends the stay in the locked folder before its permissions are put back.
        const test_support::ScopedWorkingDirectory inside(dir.file("locked"));
        const auto video = load(dir.file("recording/data.mkv"));
        EXPECT_EQ(video->imageTimestamps().size(), 13u);
        int width = 0, height = 0;
        EXPECT_TRUE(
            tavirel::calibration::probeResolution(dir.file("recording/data.mkv"), width, height));
        EXPECT_EQ(width, 640);
        // A directory iterator equals the default-constructed one only when there is no entry to
        // visit.
        EXPECT_EQ(fs::directory_iterator(dir.file("locked")),
                  fs::directory_iterator());  // nothing written
    }
    chmod(dir.file("locked").c_str(), 0755);
}

// ffmpeg that cannot be started (its interpreter does not exist), with the
// real ffprobe beside it.
class BrokenFfmpeg {
public:
    // PATH is copied into a string before setenv changes it, since the pointer from getenv may not
    // outlive that call. PATH has to be set, as a string cannot be made from a null pointer.
    explicit BrokenFfmpeg(const std::string& folder) : previous(std::getenv("PATH")) {
        fs::create_directories(folder);
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is made executable. The file is found on PATH and may be executed, but
        // starting it fails because its interpreter is absent.
        std::ofstream(folder + "/ffmpeg") << "#!/nonexistent/interpreter\n";
        chmod((folder + "/ffmpeg").c_str(), 0755);
        // PATH will hold this folder alone, so ffprobe has to be reachable from here; the link
        // expects it in /usr/bin.
        fs::create_symlink("/usr/bin/ffprobe", folder + "/ffprobe");
        setenv("PATH", folder.c_str(), 1);
    }
    ~BrokenFfmpeg() { setenv("PATH", previous.c_str(), 1); }

private:
    std::string previous;
};

TEST(VideoDataset, ADecoderThatDidNotStartFailsItsReads) {
    const test_support::TempDir dir;
    calibration_samples::writeChessboardRecording(dir.file("recording"));
    // Loading happens while PATH is intact, so probing succeeds. The decoders start only with the
    // first image request, which falls inside the block below.
    const auto dataset = load(dir.file("recording"));
    {
        const BrokenFfmpeg broken(dir.file("bin"));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(dataset->imagesAt(dataset->imageTimestamps()[0]).empty());
        // The second request has to come back empty as well: a failed start must neither hang nor
        // crash later reads.
        EXPECT_TRUE(dataset->imagesAt(dataset->imageTimestamps()[1]).empty());
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_NE(warning.find("Could not start `ffmpeg`"), std::string::npos) << warning;
    }
    // Not a video at all: the probe finds no size.
    std::ofstream(dir.file("junk.mkv")) << "not a video";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The same junk file is tried through loadDataset and through the video class itself, since
    // each reports the failure in its own words.
    EXPECT_EQ(test_support::messageOf([&] { load(dir.file("junk.mkv")); }),
              "Tavirel Failed to determine input video resolution.");
    EXPECT_EQ(test_support::messageOf(
                  [&] { tavirel::calibration::VideoInputFfmpeg(dir.file("junk.mkv"), ""); }),
              "Tavirel Failed to determine video resolution.");
    // Fetching the text ends the capture of stderr; its content is not examined.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Failed to extract resolution information from video. Tried to parse: ``"),
              std::string::npos);
}

}  // namespace
