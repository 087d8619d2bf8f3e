#ifndef TAVIREL_RECORDER_FRAME_LINES_HPP
#define TAVIREL_RECORDER_FRAME_LINES_HPP

// What the frames-line jobs of the recorder share: the camera and depth
// objects a job holds (copies, so later calls never change a queued line)
// and the conversions of formats, features and FREAK descriptor records.
// Private to the recorder.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/recorder_impl.hpp"

namespace recorder {

// One image camera of a frames line.
struct CameraObject {
    int index = 0;
    int width = 0;
    int height = 0;
    std::optional<Intrinsics> intrinsics;
    tavirel::ColorFormat colorFormat = tavirel::ColorFormat::NONE;
    bool hasFeatures = false;
    std::vector<tavirel::MonocularFeature> features;
};

// The depth camera of a depth-features or unaligned-depth line.
struct DepthObject {
    int index = 0;
    int width = 0;
    int height = 0;
    // Written as "depthWidth" and "depthHeight" when above 0 (unaligned).
    int depthWidth = 0;
    int depthHeight = 0;
    bool hasDepth = false;
    tavirel::ColorFormat depthFormat = tavirel::ColorFormat::NONE;
    float depthScale = 1.0f;
    bool aligned = true;
    std::vector<tavirel::MonocularFeature> features;
};

// An image camera without features.
CameraObject imageCamera(int index, int width, int height, std::optional<Intrinsics> intrinsics,
                         tavirel::ColorFormat colorFormat);

// Bytes of one descriptor record of a FREAK file: 64 descriptor bytes, x, y
// and value as 32-bit little-endian floats, the lowest bytes of attribute
// and size.
constexpr std::size_t kFreakRecordSize = 78;

// Videos store RGBA, BGR and BGRA frames as RGB, and lines name them so.
tavirel::ColorFormat recordedFormat(tavirel::ColorFormat format);
std::optional<Intrinsics> intrinsicsCopy(const Intrinsics* intrinsics);
std::vector<tavirel::MonocularFeature> featureCopy(const tavirel::MonocularFeature* features,
                                                   std::size_t count);
void setFeatures(nlohmann::json& target, const std::vector<tavirel::MonocularFeature>& features);
std::string freakFileRecords(const tavirel::DescriptorFeature* features, std::size_t count);
// Writes "FOLDER/freakN/NNNNNNNN.bin" (N = entry index + 1, eight digits of
// the line number) and returns its path relative to the folder. Failures
// cost the file only.
std::string writeFreakFile(const std::string& folder, std::size_t entryIndex,
                           std::size_t lineNumber, const std::string& records);

}  // namespace recorder

#endif
