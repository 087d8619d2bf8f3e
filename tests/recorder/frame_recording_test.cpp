// Frame inputs of every kind through the recorder: the frames lines with
// their camera objects, droppedFrame lines, FREAK descriptor files and the
// H.264 streams that arrive already encoded.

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
    explicit ScopedPath(const std::string& path) : previous(std::getenv("PATH")) {
        ::setenv("PATH", path.c_str(), 1);
    }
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
    const std::vector<std::uint8_t> depth(w * h * 2, 6);
    const std::uint8_t* i = image.data();
    const std::uint8_t* d = depth.data();
    const tavirel::MonocularFeature mono[2] = {{1, 0.5f, 1.5f}, {2, 2.0f, 1.0f}};
    const tavirel::StereoFeature stereo[1] = {{7, {1.0f, 1.5f}, {0.25f, 1.5f}}};
    const recorder::Intrinsics k{100.0, 101.0, 2.0, 1.0};
    {
        auto r = Recorder::create(temp.path(), parameters);
        r->recordMonoFrame(1.0, w, h, mono, 2, nullptr, &k, ColorFormat::GRAY, 30.0f);
        r->recordMonoFeatures(2.0, w, h, mono, 1);
        r->recordStereoFeatures(3.0, w, h, stereo, 1);
        r->recordMonoDepthFeatures(4.0, w, h, mono, 1, nullptr, ColorFormat::NONE, nullptr, nullptr,
                                   ColorFormat::NONE, 1.0f, 30.0f);
        r->recordMonoDepthFeatures(5.0, w, h, mono, 2, d, ColorFormat::GRAY16, i, i,
                                   ColorFormat::RGB, 0.001f, 30.0f);
        r->recordUnalignedStereoDepth(6.0, w, h, nullptr, 0, 2, 1, d, ColorFormat::GRAY16, 0.5f, i,
                                      ColorFormat::RGB, 30.0f);
        r->recordRGBDFrame(7.0, w, h, 2, 2, nullptr, d, ColorFormat::RGB, ColorFormat::GRAY16,
                           0.25f, 30.0f, false);
        r->recordStereoDepthFeaturePair(8.0, w, h, mono, 1, mono + 1, 1, d, d, ColorFormat::GRAY16,
                                        i, nullptr, i, nullptr, ColorFormat::RGB, 1.0f, 30.0f);
    }
    const std::string k100 =
        R"("cameraParameters":{"focalLengthX":100.0,"focalLengthY":101.0,"principalPointX":2.0,)"
        R"("principalPointY":1.0},)";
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
        // (4x2): dropped.
        std::string(R"({"droppedFrame":true,"time":6.0})"),
        std::string(R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","dept)"
                    R"(hHeight":1,"depthScale":0.5,"depthWidth":2,"features":[],"hasDepth":tr)"
                    R"(ue,"height":2,"number":5,"type":"depth","width":4},{"cameraInd":1,)" +
                    k100 +
                    R"("colorFormat":"rgb","height":2,"number":1,"width":4}],"number":5,"time)"
                    R"(":6.0})"),
        // RGB-D without its colour buffer: no video frame, both objects.
        std::string(R"({"droppedFrame":true,"time":7.0})"),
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
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t n = 0; n < lines.size(); ++n)
        EXPECT_EQ(lines[n], expected[n]) << "line " << n;
    // Raw videos: camera 0 got the two 4x2 depth images that fit it.
    EXPECT_EQ(readFile(temp.file("data.bin")).size(), 2u * w * h * 2);
    EXPECT_EQ(readFile(temp.file("data.bin.json")),
              "{\"fps\":30,\"height\":2,\"pixelFormat\":\"gray16le\",\"width\":4}\n");
}

}  // namespace
