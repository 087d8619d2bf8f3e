#ifndef TAVIREL_TESTS_REPLAY_REPLAY_FIXTURE_HPP
#define TAVIREL_TESTS_REPLAY_REPLAY_FIXTURE_HPP

// Small recording folders for replay tests: data.jsonl lines, a calibration
// and PNG folders whose frame k has every pixel set to a value of k, so the
// engine stand-in can tell which frame reached it.

#include <cstdint>
#include <string>
#include <vector>

#include <lodepng.h>

#include "tests/support/temp_dir.hpp"
#include "util/bitmap.hpp"
#include "util/file_utils.hpp"

namespace replay_test {

constexpr const char* kCalibration =
    R"({"cameras":[{"focalLengthX":100,"focalLengthY":100,"principalPointX":16,"principalPointY":12,"imageWidth":32,"imageHeight":24,"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}]})";

class RecordingFolder {
public:
    RecordingFolder() {
        folder = dir.path() + "/rec";
        util::createDirectories(folder);
    }

    const std::string& path() const { return folder; }
    const std::string& parent() const { return dir.path(); }

    void lines(const std::vector<std::string>& jsonLines) {
        std::string text = "{\"version\":\"1.0.0\"}\n";
        for (const std::string& l : jsonLines)
            text += l + "\n";
        write("data.jsonl", text);
    }
    void calibration(const std::string& text = kCalibration) { write("calibration.json", text); }
    void write(const std::string& name, const std::string& text) { dir.write("rec/" + name, text); }

    // `count` frames of camera `camera`, 8-bit grey (channels 1) or RGB
    // (channels 3); frame k holds the value base + k.
    void frames(int camera, int count, int width, int height, int channels = 1, int base = 10) {
        const std::string sub = folder + "/frames" + std::to_string(camera + 1);
        util::createDirectories(sub);
        for (int k = 0; k < count; ++k) {
            std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * channels),
                                              static_cast<unsigned char>(base + k));
            lodepng::encode(framePath(sub, k), pixels, width, height,
                            channels == 1 ? LCT_GREY : LCT_RGB, 8);
        }
    }
    // 16-bit depth frames; frame k holds 1000 + k.
    void depthFrames(int camera, int count, int width, int height) {
        const std::string sub = folder + "/frames" + std::to_string(camera + 1);
        util::createDirectories(sub);
        for (int k = 0; k < count; ++k) {
            std::vector<unsigned char> pixels;
            const unsigned value = 1000u + static_cast<unsigned>(k);
            for (int i = 0; i < width * height; ++i) {
                pixels.push_back(static_cast<unsigned char>(value >> 8));
                pixels.push_back(static_cast<unsigned char>(value & 0xff));
            }
            lodepng::encode(framePath(sub, k), pixels, width, height, LCT_GREY, 16);
        }
    }

private:
    static std::string framePath(const std::string& sub, int k) {
        char name[32];
        std::snprintf(name, sizeof(name), "/%08d.png", k);
        return sub + name;
    }

    test_support::TempDir dir;
    std::string folder;
};

// A frames line at `time`, number `number`, of the given camera entries.
inline std::string framesLine(double time, int number, const std::string& entries) {
    char head[96];
    std::snprintf(head, sizeof(head), R"({"time":%.6f,"number":%d,"frames":[)", time, number);
    return head + entries + "]}";
}

inline std::string grayEntry(int camera, int width = 32, int height = 24) {
    return R"({"cameraInd":)" + std::to_string(camera) + R"(,"colorFormat":"gray","width":)" +
           std::to_string(width) + R"(,"height":)" + std::to_string(height) + "}";
}

inline std::string gyroLine(double time) {
    char line[128];
    std::snprintf(line, sizeof(line),
                  R"({"time":%.6f,"sensor":{"type":"gyroscope","values":[1,0,0]}})", time);
    return line;
}

}  // namespace replay_test

#endif
