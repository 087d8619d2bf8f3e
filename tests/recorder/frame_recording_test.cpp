// Frame inputs of every kind through the recorder: the frames lines with
// their camera objects, droppedFrame lines, FREAK descriptor files and the
// H.264 streams that arrive already encoded.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/child_process.hpp"
#include "util/file_utils.hpp"

namespace {

using recorder::Recorder;
using tavirel::ColorFormat;
using test_support::readFile;
using test_support::readLines;

// Sets PATH for the object's life.
class ScopedPath {
public:
    // Keeps a copy of the old value, not the pointer from getenv, which setenv may invalidate.
    // PATH is process-wide: command lookups in this process see the new value while the object
    // lives.
    explicit ScopedPath(const std::string& path) : previous(std::getenv("PATH")) {
        ::setenv("PATH", path.c_str(), 1);
    }
    // Also runs when a failed ASSERT returns early, so later tests get their PATH back.
    ~ScopedPath() { ::setenv("PATH", previous.c_str(), 1); }

private:
    std::string previous;
};

class FrameRecordingTest : public ::testing::Test {
protected:
    FrameRecordingTest() {
        // Raw files: the lines, not the encoder, are under test here.
        parameters.odometry.recordBinary = true;
    }
    // Call it after the recorder is destroyed, or lines may still be queued. The file must hold at
    // least the version line, as erase needs an element at begin().
    std::vector<std::string> recordedLines() const {
        std::vector<std::string> lines = readLines(temp.file("data.jsonl"));
        lines.erase(lines.begin());  // the version line
        return lines;
    }

    test_support::TempDir temp;
    odometry::Parameters parameters;
};

TEST_F(FrameRecordingTest, FeatureDepthAndRgbdInputsWriteTheirCameraObjects) {
    const int w = 4, h = 2;
    const std::vector<std::uint8_t> image(w * h * 3, 5);
    // Two bytes per pixel for GRAY16 and three for RGB above: 16 and 24 bytes.
    const std::vector<std::uint8_t> depth(w * h * 2, 6);
    const std::uint8_t* i = image.data();
    const std::uint8_t* d = depth.data();
    const tavirel::MonocularFeature mono[2] = {{1, 0.5f, 1.5f}, {2, 2.0f, 1.0f}};
    const tavirel::StereoFeature stereo[1] = {{7, {1.0f, 1.5f}, {0.25f, 1.5f}}};
    const recorder::Intrinsics k{100.0, 101.0, 2.0, 1.0};
    {
        // The block destroys the recorder, so that its queued lines are written and its files
        // closed before anything is read back.
        auto r = Recorder::create(temp.path(), parameters);
        // Only this call passes intrinsics, yet the expected colour objects of cameras 1, 2, 4 and
        // 5 carry them as well. The objects that describe a depth image do not.
        r->recordMonoFrame(1.0, w, h, mono, 2, nullptr, &k, ColorFormat::GRAY, 30.0f);
        r->recordMonoFeatures(2.0, w, h, mono, 1);
        r->recordStereoFeatures(3.0, w, h, stereo, 1);
        r->recordMonoDepthFeatures(4.0, w, h, mono, 1, nullptr, ColorFormat::NONE, nullptr, nullptr,
                                   ColorFormat::NONE, 1.0f, 30.0f);
        // Camera 0 takes the 4x2 depth image, cameras 1 and 2 the two colour images. Later images
        // for these cameras have to fit the videos begun here.
        r->recordMonoDepthFeatures(5.0, w, h, mono, 2, d, ColorFormat::GRAY16, i, i,
                                   ColorFormat::RGB, 0.001f, 30.0f);
        r->recordUnalignedStereoDepth(6.0, w, h, nullptr, 0, 2, 1, d, ColorFormat::GRAY16, 0.5f, i,
                                      ColorFormat::RGB, 30.0f);
        r->recordRGBDFrame(7.0, w, h, 2, 2, nullptr, d, ColorFormat::RGB, ColorFormat::GRAY16,
                           0.25f, 30.0f, false);
        // One call, two frames lines with the same time: the first uses cameras 0 to 2, the second
        // cameras 3 to 5 and the feature at mono + 1, which is the one with id 2.
        r->recordStereoDepthFeaturePair(8.0, w, h, mono, 1, mono + 1, 1, d, d, ColorFormat::GRAY16,
                                        i, nullptr, i, nullptr, ColorFormat::RGB, 1.0f, 30.0f);
    }
    // A fragment to splice in after cameraInd, where the sorted keys put cameraParameters; it
    // brings its own trailing comma.
    const std::string k100 =
        R"("cameraParameters":{"focalLengthX":100.0,"focalLengthY":101.0,"principalPointX":2.0,)"
        R"("principalPointY":1.0},)";
    // The literals break in mid-word and join into whole lines. The number closing a frames line
    // runs from 0 to 8, and the droppedFrame lines in between use none up. The number inside a
    // colour object counts that camera's images instead: camera 1 has 0, 1 and 2 in the lines
    // numbered 4, 5 and 7.
    const std::vector<std::string> expected = {
        std::string(R"({"frames":[{"cameraInd":0,)" + k100 +
                    R"("features":[{"id":1,"point":[0.5,1.5]},{"id":2,"point":[2.0,1.0]}],"he)"
                    R"(ight":2,"width":4}],"number":0,"time":1.0})"),
        // The kept image object carries the intrinsics on (not the features).
        std::string(R"({"frames":[{"cameraInd":0,)" + k100 +
                    R"("features":[{"id":1,"point":[0.5,1.5]}],"height":2,"width":4}],"number)"
                    R"(":1,"time":2.0})"),
        std::string(R"({"frames":[{"cameraInd":0,)" + k100 +
                    R"("features":[{"id":7,"point":[1.0,1.5]}],"height":2,"width":4},{"camera)"
                    R"(Ind":1,)" +
                    k100 +
                    R"("features":[{"id":7,"point":[0.25,1.5]}],"height":2,"width":4}],"numbe)"
                    R"(r":2,"time":3.0})"),
        // Features only: nothing for the videos.
        std::string(R"({"droppedFrame":true,"time":4.0})"),
        std::string(R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthSc)"
                    R"(ale":1.0,"features":[{"id":1,"point":[0.5,1.5]}],"hasDepth":false,"hei)"
                    R"(ght":2,"number":3,"type":"depth","width":4}],"number":3,"time":4.0})"),
        std::string(R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depth)"
                    R"(Scale":0.0010000000474974513,"features":[{"id":1,"point":[0.5,1.5]},{")"
                    R"(id":2,"point":[2.0,1.0]}],"hasDepth":true,"height":2,"number":4,"type")"
                    R"(:"depth","width":4},{"cameraInd":1,)" +
                    k100 +
                    R"("colorFormat":"rgb","height":2,"number":0,"width":4},{"cameraInd":2,)" +
                    k100 +
                    R"("colorFormat":"rgb","height":2,"number":0,"width":4}],"number":4,"time)"
                    R"(":5.0})"),
        // The unaligned depth image (2x1) does not fit camera 0's depth video
        // (4x2): dropped, and the line says whose.
        std::string(R"({"cameraInd":0,"droppedFrame":true,"time":6.0})"),
        std::string(R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","dept)"
                    R"(hHeight":1,"depthScale":0.5,"depthWidth":2,"features":[],"hasDepth":tr)"
                    R"(ue,"height":2,"number":5,"type":"depth","width":4},{"cameraInd":1,)" +
                    k100 +
                    R"("colorFormat":"rgb","height":2,"number":1,"width":4}],"number":5,"time)"
                    R"(":6.0})"),
        // RGB-D without its colour buffer: no video frame, both objects, and
        // neither camera has an image of it.
        std::string(R"({"cameraInd":0,"droppedFrame":true,"time":7.0})"),
        std::string(R"({"cameraInd":1,"droppedFrame":true,"time":7.0})"),
        std::string(R"({"frames":[{"cameraInd":0,)" + k100 +
                    R"("colorFormat":"rgb","height":2,"number":1,"type":"depth","width":4},{")"
                    R"(aligned":false,"cameraInd":1,"colorFormat":"gray16","depthScale":0.25,)"
                    R"("features":[],"hasDepth":true,"height":2,"number":6,"type":"depth","wi)"
                    R"(dth":2}],"number":6,"time":7.0})"),
        std::string(R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depth)"
                    R"(Scale":1.0,"features":[{"id":1,"point":[0.5,1.5]}],"hasDepth":true,"he)"
                    R"(ight":2,"number":7,"type":"depth","width":4},{"cameraInd":1,)" +
                    k100 +
                    R"("colorFormat":"rgb","height":2,"number":2,"width":4},{"cameraInd":2,)" +
                    k100 +
                    R"("colorFormat":"rgb","height":2,"number":1,"width":4}],"number":7,"time)"
                    R"(":8.0})"),
        std::string(R"({"frames":[{"aligned":true,"cameraInd":3,"colorFormat":"gray16","depth)"
                    R"(Scale":1.0,"features":[{"id":2,"point":[2.0,1.0]}],"hasDepth":true,"he)"
                    R"(ight":2,"number":8,"type":"depth","width":4},{"cameraInd":4,)" +
                    k100 +
                    R"("colorFormat":"rgb","height":2,"number":0,"width":4},{"cameraInd":5,)" +
                    k100 +
                    R"("colorFormat":"rgb","height":2,"number":0,"width":4}],"number":8,"time)"
                    R"(":8.0})"),
    };
    const std::vector<std::string> lines = recordedLines();
    // Has to stop the test on a mismatch, since the loop indexes both vectors.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t n = 0; n < lines.size(); ++n)
        EXPECT_EQ(lines[n], expected[n]) << "line " << n;
    // Raw videos: camera 0 got the two 4x2 depth images that fit it.
    EXPECT_EQ(readFile(temp.file("data.bin")).size(), 2u * w * h * 2);
    EXPECT_EQ(readFile(temp.file("data.bin.json")),
              "{\"fps\":30,\"height\":2,\"pixelFormat\":\"gray16le\",\"width\":4}\n");
}

TEST_F(FrameRecordingTest, FrameSetEntriesWriteFreakFilesAndStridedRows) {
    std::vector<tavirel::DescriptorFeature> descriptors(3);
    for (std::size_t n = 0; n < descriptors.size(); ++n) {
        tavirel::DescriptorFeature& f = descriptors[n];
        // The bytes run on from feature to feature, 0 to 191, so a swapped or shifted descriptor
        // shows.
        for (int b = 0; b < 64; ++b)
            f.descriptor[b] = static_cast<std::uint8_t>(n * 64 + b);
        f.x = 10.5f + n;
        f.y = 20.25f;
        f.value = 0.125f;
        f.attribute = 0x1234;  // the file keeps the lowest byte
        f.size = 300;
    }
    const tavirel::DescriptorFeatureList list{descriptors.data(), descriptors.size()};
    // Rows of 3 grey pixels, 5 bytes apart.
    const std::uint8_t strided[10] = {1, 2, 3, 0, 0, 4, 5, 6, 0, 0};
    tavirel::InputFrame entries[2];
    entries[0].data = strided;
    entries[0].width = 3;
    entries[0].height = 2;
    entries[0].stride = 5;
    entries[1].width = 640;
    entries[1].height = 480;
    // The pointer does not say what it points to; extraDataType on the next line has to match it.
    entries[1].extraData = &list;
    entries[1].extraDataType = tavirel::kExtraDataDescriptorFeatures;
    {
        auto r = Recorder::create(temp.path(), parameters);
        // These take the numbers 0 to 40, so that the frame set's line gets number 41.
        for (int n = 0; n < 41; ++n)
            r->recordMonoFeatures(n, 640, 480, nullptr, 0);
        r->recordFrameSet(tavirel::InputFrameSet{entries, 2, 41.0, 41}, 30.0f);
    }
    EXPECT_EQ(recordedLines().back(),
              R"({"frames":[{"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,)"
              R"("colorFormat":"none","descriptorPath":"freak2/00000041.bin","height":480,)"
              R"("width":640}],"number":41,"time":41.0})");
    std::string expected;
    // Rebuilds the file by hand: per feature 64 descriptor bytes, three floats of 4 bytes, and one
    // byte each for attribute and size. That makes 78 bytes a feature and 234 for the three. The
    // floats are copied in the machine's own byte order.
    for (const tavirel::DescriptorFeature& f : descriptors) {
        expected.append(reinterpret_cast<const char*>(f.descriptor), 64);
        for (float v : {f.x, f.y, f.value})
            expected.append(reinterpret_cast<const char*>(&v), 4);
        expected += "\x34";
        // 300 is 0x12c, so the byte kept is 0x2c, or 44.
        expected += static_cast<char>(300 & 0xff);
    }
    EXPECT_EQ(readFile(temp.file("freak2/00000041.bin")), expected);
    // The two padding bytes of each row are gone: ten bytes in, six out.
    EXPECT_EQ(readFile(temp.file("data.bin")), std::string("\1\2\3\4\5\6"));
}

// An H.264 stream of `frames` frames of 64x48, made by ffmpeg.
std::string h264Stream(const test_support::TempDir& temp, int frames) {
    // Needs ffmpeg on PATH. The file: prefix keeps the path from being read as another protocol,
    // and -f h264 writes the bare stream without a container.
    const std::string path = temp.file("source.h264");
    util::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                      "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset",
                      "ultrafast", "-f", "h264", "file:" + path},
                     true);
    return readFile(path);
}

// The stream cut into pieces handed in as encoded frame-set entries of
// camera 0, the last call with a dataSize of 0.
void recordEncoded(Recorder& r, const std::string& stream, int pieces) {
    // Rounds up so that the pieces cover the stream: 10 bytes in 4 pieces give a step of 3 and
    // sizes of 3, 3, 3 and 1. The extra fifth call would start at 12, which the min below pulls
    // back to 10. Cuts ignore frame borders, so one frame may be spread over two calls.
    const std::size_t step = stream.size() / pieces + 1;
    for (int n = 0; n <= pieces; ++n) {
        const std::size_t at = std::min(stream.size(), n * step);
        tavirel::InputFrame entry;
        entry.data = stream.data() + at;
        entry.width = 64;
        entry.height = 48;
        entry.colorFormat = ColorFormat::ENCODED_H264;
        entry.dataSize = n == pieces ? 0 : std::min(step, stream.size() - at);
        r.recordFrameSet(tavirel::InputFrameSet{&entry, 1, 1.0 + n, n}, 10.0f);
    }
}

TEST_F(FrameRecordingTest, EncodedEntriesAreRemuxedOrAppendedToARawFileWithoutFfmpeg) {
    const std::string stream = h264Stream(temp, 10);
    ASSERT_FALSE(stream.empty());
    test_support::TempDir withFfmpeg;
    testing::internal::CaptureStderr();
    {
        auto r = Recorder::create(withFfmpeg.path(), parameters);
        recordEncoded(*r, stream, 4);
    }
    // Only the fifth call, the one without data, warns. It comes at time 1.0 + 4 = 5.0, the time
    // in the last two lines checked below.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Data is encoded video, yet dataSize is zero, cannot record video!\n");
    const std::vector<std::string> lines = readLines(withFfmpeg.file("data.jsonl"));
    // The version line, a frames line for each of the four pieces, then a droppedFrame line and a
    // frames line for the empty call.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[5], R"({"cameraInd":0,"droppedFrame":true,"time":5.0})");
    EXPECT_EQ(lines[6], R"({"frames":[{"cameraInd":0}],"number":4,"time":5.0})");
    // With -count_frames ffprobe decodes the stream and counts; ten frames show that none was lost
    // at the cuts.
    const std::string probe =
        util::runCommand({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
                          "file:" + withFfmpeg.file("data.mkv")},
                         true);
    EXPECT_EQ(probe, "h264,64,48,10\n");

    // Without ffmpeg the data goes to data.h264; a second recording into the
    // same folder appends to it.
    test_support::TempDir without;
    {
        // The folder is still empty, so a PATH made of it alone leads to no command. The setting
        // lasts over both recordings.
        ScopedPath noTools(without.path());
        ASSERT_FALSE(util::commandExists("ffmpeg"));
        for (int recording = 0; recording < 2; ++recording) {
            testing::internal::CaptureStderr();
            auto r = Recorder::create(without.path(), parameters);
            recordEncoded(*r, stream, 3);
            // Closed before the capture ends, so messages made while closing are swallowed too,
            // and the next round appends to a finished file.
            r.reset();
            testing::internal::GetCapturedStderr();
        }
    }
    // data.h264 grows by one stream per recording, unlike data.jsonl, which a new recording starts
    // afresh. Comparing inside EXPECT_TRUE keeps the binary data out of a failure message.
    EXPECT_TRUE(readFile(without.file("data.h264")) == stream + stream);
    EXPECT_FALSE(util::fileExists(without.file("data.mkv")));
}

}  // namespace
