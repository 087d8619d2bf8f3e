// The frames lines of data.jsonl: one camera object per image of a camera
// input. The caller's thread copies what a line needs (sizes, formats,
// intrinsics, features), never the pixels; the writer thread builds the line
// on the kept camera objects.

#include <optional>

#include "recorder/color_format_names.hpp"
#include "recorder/recorder_impl.hpp"

namespace recorder {

namespace {

using nlohmann::json;

// Videos store RGBA, BGR and BGRA frames as RGB, and lines name them so.
tavirel::ColorFormat recordedFormat(tavirel::ColorFormat format) {
    switch (format) {
        case tavirel::ColorFormat::RGBA:
        case tavirel::ColorFormat::BGR:
        case tavirel::ColorFormat::BGRA:
            return tavirel::ColorFormat::RGB;
        default:
            return format;
    }
}

std::optional<Intrinsics> intrinsicsCopy(const Intrinsics* intrinsics) {
    if (!intrinsics)
        return std::nullopt;
    return *intrinsics;
}

struct FrameSetEntry {
    bool hasPixels = false;
    int width = 0;
    int height = 0;
    tavirel::ColorFormat colorFormat = tavirel::ColorFormat::NONE;
    bool isDepth = false;
    float depthScale = 1.0f;
    float exposureTimeSeconds = 0.0f;
    std::vector<tavirel::MonocularFeature> features;
};

void setFeatures(json& target, const std::vector<tavirel::MonocularFeature>& features) {
    target = json::array();
    for (const tavirel::MonocularFeature& f : features)
        target.push_back(
            json{{"id", f.id}, {"point", {static_cast<double>(f.x), static_cast<double>(f.y)}}});
}

}  // namespace

struct RecorderImpl::CameraObject {
    int index = 0;
    int width = 0;
    int height = 0;
    std::optional<Intrinsics> intrinsics;
    tavirel::ColorFormat colorFormat = tavirel::ColorFormat::NONE;
};

void RecorderImpl::fillCameraJson(json& object, const CameraObject& camera) {
    object["cameraInd"] = camera.index;
    if (camera.width > 0)
        object["width"] = camera.width;
    if (camera.height > 0)
        object["height"] = camera.height;
    if (camera.colorFormat != tavirel::ColorFormat::NONE)
        object["colorFormat"] = colorFormatToString(recordedFormat(camera.colorFormat));
    const std::optional<Intrinsics>& k = camera.intrinsics;
    if (k && (k->focalLengthX > 0.0 || k->principalPointX > 0.0)) {
        json& p = templates.cameraParameters;
        p["focalLengthX"] = k->focalLengthX;
        p["focalLengthY"] = k->focalLengthY;
        p["principalPointX"] = k->principalPointX;
        p["principalPointY"] = k->principalPointY;
        object["cameraParameters"] = p;
    }
}

void RecorderImpl::startFramesLine(double time) {
    json& line = templates.frames;
    line["time"] = time;
    line["number"] = frameCounter;
    line["frames"] = json::array();
}

void RecorderImpl::appendCameraNumber(json& object, int cameraIndex) {
    auto found = cameraFrameCounters.find(cameraIndex);
    if (found == cameraFrameCounters.end())
        found = cameraFrameCounters.emplace(cameraIndex, 0).first;
    else
        ++found->second;
    object["number"] = found->second;
}

void RecorderImpl::finishFramesLine() {
    ++frameCounter;
    writeLine(templates.frames);
}

void RecorderImpl::recordMonoFrame(double time, int width, int height, const std::uint8_t* pixels,
                                   const Intrinsics* intrinsics, tavirel::ColorFormat colorFormat,
                                   float /*frameRate*/) {
    CameraObject camera{0, width, height, intrinsicsCopy(intrinsics),
                        pixels ? colorFormat : tavirel::ColorFormat::NONE};
    queue([this, time, camera] {
        startFramesLine(time);
        fillCameraJson(templates.image, camera);
        templates.frames["frames"].push_back(templates.image);
        finishFramesLine();
    });
}

void RecorderImpl::recordStereoFrame(double time, int width, int height,
                                     const std::uint8_t* pixels0, const std::uint8_t* pixels1,
                                     const Intrinsics* intrinsics0, const Intrinsics* intrinsics1,
                                     tavirel::ColorFormat colorFormat, float /*frameRate*/) {
    const tavirel::ColorFormat none = tavirel::ColorFormat::NONE;
    CameraObject camera0{0, width, height, intrinsicsCopy(intrinsics0),
                         pixels0 ? colorFormat : none};
    CameraObject camera1{1, width, height, intrinsicsCopy(intrinsics1),
                         pixels1 ? colorFormat : none};
    queue([this, time, camera0, camera1] {
        startFramesLine(time);
        for (const CameraObject& camera : {camera0, camera1}) {
            fillCameraJson(templates.image, camera);
            appendCameraNumber(templates.image, camera.index);
            templates.frames["frames"].push_back(templates.image);
        }
        finishFramesLine();
    });
}

void RecorderImpl::recordFrameSet(const tavirel::InputFrameSet& frameSet, float /*frameRate*/) {
    std::vector<FrameSetEntry> entries(frameSet.frames ? frameSet.frameCount : 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const tavirel::InputFrame& in = frameSet.frames[i];
        FrameSetEntry& e = entries[i];
        e.hasPixels = in.data != nullptr;
        e.width = in.width;
        e.height = in.height;
        e.colorFormat = in.colorFormat;
        e.isDepth = in.isDepth;
        e.depthScale = in.depthScale;
        e.exposureTimeSeconds = in.exposureTimeSeconds;
        if (in.features && in.featureCount > 0)
            e.features.assign(in.features, in.features + in.featureCount);
    }
    const double time = frameSet.time;
    queue([this, time, entries = std::move(entries)] {
        startFramesLine(time);
        json& frames = templates.frames["frames"];
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FrameSetEntry& e = entries[i];
            const std::string format =
                e.hasPixels ? colorFormatToString(recordedFormat(e.colorFormat)) : "none";
            if (e.isDepth) {
                json& d = templates.depth;
                d["cameraInd"] = i;
                d["width"] = e.width;
                d["height"] = e.height;
                d["hasDepth"] = true;
                d["colorFormat"] = format;
                d["depthScale"] = static_cast<double>(e.depthScale);
                d["aligned"] = true;
                if (e.exposureTimeSeconds > 0.0f)
                    d["exposureTimeSeconds"] = static_cast<double>(e.exposureTimeSeconds);
                setFeatures(d["features"], e.features);
                frames.push_back(d);
                continue;
            }
            json object = {{"cameraInd", i}};
            if (e.colorFormat != tavirel::ColorFormat::ENCODED_H264)
                object["colorFormat"] = format;
            if (e.exposureTimeSeconds > 0.0f)
                object["exposureTimeSeconds"] = static_cast<double>(e.exposureTimeSeconds);
            frames.push_back(std::move(object));
        }
        finishFramesLine();
    });
}

}  // namespace recorder
