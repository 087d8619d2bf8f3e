// The frames lines of data.jsonl for plain camera inputs (mono, stereo and
// frame sets): the images go to the videos on the caller's thread, then a
// line job is queued with what the line needs (sizes, formats, intrinsics,
// features, descriptor records), never the pixels; the writer thread builds
// the line on the kept camera objects.

#include "recorder/frame_lines.hpp"

#include "recorder/color_format_names.hpp"
#include "recorder/recorder_impl.hpp"
#include "util/file_utils.hpp"
#include "util/string_utils.hpp"

namespace recorder {

namespace {

using nlohmann::json;

// What the writer thread needs to know of one frame set entry. The pixel pointer is reduced to a
// flag, while features and descriptors are held by value, so the queued job does not depend on the
// caller's buffers.
struct FrameSetEntry {
    bool hasPixels = false;
    int width = 0;
    int height = 0;
    tavirel::ColorFormat colorFormat = tavirel::ColorFormat::NONE;
    bool isDepth = false;
    float depthScale = 1.0f;
    float exposureTimeSeconds = 0.0f;
    std::vector<tavirel::MonocularFeature> features;
    std::string freakRecords;
};

// Runs on the caller's thread, while the pointers of the input are still valid. Descriptors are
// packed into their file form here, so the writer thread only has to write the bytes out.
FrameSetEntry entryOf(const tavirel::InputFrame& in) {
    FrameSetEntry e;
    e.hasPixels = in.data != nullptr;
    e.width = in.width;
    e.height = in.height;
    e.colorFormat = in.colorFormat;
    e.isDepth = in.isDepth;
    e.depthScale = in.depthScale;
    e.exposureTimeSeconds = in.exposureTimeSeconds;
    if (in.features && in.featureCount > 0)
        e.features.assign(in.features, in.features + in.featureCount);
    // The extra data has no type of its own, so the cast holds only when the type tag names a
    // descriptor list.
    if (in.extraDataType == tavirel::kExtraDataDescriptorFeatures && in.extraData) {
        const auto* list = static_cast<const tavirel::DescriptorFeatureList*>(in.extraData);
        if (list->features)
            e.freakRecords = freakFileRecords(list->features, list->count);
    }
    return e;
}

}  // namespace

// NONE, depth and encoded formats pass through unchanged, so a caller can still test the result or
// the input for them.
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

// Turns the caller's optional pointer into a value the job can own; null becomes an empty
// optional, for which fillCameraJson writes no intrinsics.
std::optional<Intrinsics> intrinsicsCopy(const Intrinsics* intrinsics) {
    if (!intrinsics)
        return std::nullopt;
    return *intrinsics;
}

// Replaces whatever the target held, so features of an earlier line cannot stay in a kept object.
// An empty list gives an empty array, not a missing key.
void setFeatures(json& target, const std::vector<tavirel::MonocularFeature>& features) {
    target = json::array();
    for (const tavirel::MonocularFeature& f : features)
        target.push_back(
            json{{"id", f.id}, {"point", {static_cast<double>(f.x), static_cast<double>(f.y)}}});
}

// Leaves hasFeatures false, which makes fillCameraJson remove the "features" key instead of
// writing an empty list.
CameraObject imageCamera(int index, int width, int height, std::optional<Intrinsics> intrinsics,
                         tavirel::ColorFormat colorFormat) {
    CameraObject camera;
    camera.index = index;
    camera.width = width;
    camera.height = height;
    camera.intrinsics = intrinsics;
    camera.colorFormat = colorFormat;
    return camera;
}

std::vector<tavirel::MonocularFeature> featureCopy(const tavirel::MonocularFeature* features,
                                                   std::size_t count) {
    if (!features || count == 0)
        return {};
    return {features, features + count};
}

// Packs the records back to back without padding. Two features give 156 bytes: the second record
// starts at byte 78, its floats at 78 + 64 = 142 and its two single bytes at 154 and 155.
std::string freakFileRecords(const tavirel::DescriptorFeature* features, std::size_t count) {
    std::string records(count * kFreakRecordSize, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const tavirel::DescriptorFeature& f = features[i];
        char* r = &records[i * kFreakRecordSize];
        std::memcpy(r, f.descriptor, 64);
        const float values[3] = {f.x, f.y, f.value};
        // Copied as bytes because the floats of a record need not be aligned: 142, for example, is
        // not a multiple of 4.
        std::memcpy(r + 64, values, sizeof(values));
        // Attribute and size have one byte each in the record, so only the low eight bits survive:
        // a size of 300 is stored as 44.
        r[76] = static_cast<char>(f.attribute & 0xff);
        r[77] = static_cast<char>(f.size & 0xff);
    }
    return records;
}

// Updates a kept object in place. A width or height of 0 or a format of NONE leaves that key as
// the object already has it, while "type" and "features" are settled anew on each call.
void RecorderImpl::fillCameraJson(json& object, const CameraObject& camera) {
    object["cameraInd"] = camera.index;
    if (camera.width > 0)
        object["width"] = camera.width;
    if (camera.height > 0)
        object["height"] = camera.height;
    if (camera.colorFormat != tavirel::ColorFormat::NONE)
        object["colorFormat"] = colorFormatToString(recordedFormat(camera.colorFormat));
    // Keys that would tell a reader about features, or depth, that this
    // image does not have are not carried on from earlier lines.
    object.erase("type");
    if (camera.hasFeatures)
        setFeatures(object["features"], camera.features);
    else
        object.erase("features");
    const std::optional<Intrinsics>& k = camera.intrinsics;
    // One positive value is enough. The defaults of -1.0 fail both tests, and a focal length x of
    // 500.0 passes even if the principal point is unset.
    if (k && (k->focalLengthX > 0.0 || k->principalPointX > 0.0)) {
        json& p = templates.cameraParameters;
        p["focalLengthX"] = k->focalLengthX;
        p["focalLengthY"] = k->focalLengthY;
        p["principalPointX"] = k->principalPointX;
        p["principalPointY"] = k->principalPointY;
        object["cameraParameters"] = p;
    }
}

// Opens a line in the shared template with the current counter value. The counter moves on only in
// finishFramesLine, so whatever runs between the two, such as writeDescriptors, sees the number of
// this line. Must run on the writer thread.
void RecorderImpl::startFramesLine(double time) {
    json& line = templates.frames;
    line["time"] = time;
    line["number"] = frameCounter;
    // The template still holds the cameras of the previous frames line; without the fresh array
    // they would be written again.
    line["frames"] = json::array();
}

// Counts per camera, apart from the line number. The first object of a camera gets 0, the second
// 1, the third 2, even if frames lines without this call were written in between.
void RecorderImpl::appendCameraNumber(json& object, int cameraIndex) {
    auto found = cameraFrameCounters.find(cameraIndex);
    if (found == cameraFrameCounters.end())
        found = cameraFrameCounters.emplace(cameraIndex, 0).first;
    else
        ++found->second;
    object["number"] = found->second;
}

// The counter advances before the write, so a line that cannot be written still uses up its number
// and the next line does not repeat it.
void RecorderImpl::finishFramesLine() {
    ++frameCounter;
    writeLine(templates.frames);
}

// Only queues. Callers call it before they queue their frames line, with videoMutex held, which
// puts the drop line ahead of the frames line it belongs to.
void RecorderImpl::frameDrop(double time, const std::vector<int>& cameras) {
    // One line per camera that lost its image, so that a reader knows whose
    // video lacks the frame; an input that lost no image gives one bare line.
    if (cameras.empty()) {
        queue([this, time] { writeLine(json{{"droppedFrame", true}, {"time", time}}); });
        return;
    }
    for (int camera : cameras)
        queue([this, time, camera] {
            writeLine(json{{"droppedFrame", true}, {"time", time}, {"cameraInd", camera}});
        });
}

// Without pixels the camera object gets the format NONE, so the line names no format for an image
// that was not given.
void RecorderImpl::recordMonoFrame(double time, int width, int height, const std::uint8_t* pixels,
                                   const Intrinsics* intrinsics, tavirel::ColorFormat colorFormat,
                                   float frameRate) {
    recordMonoImage(time,
                    imageCamera(0, width, height, intrinsicsCopy(intrinsics),
                                pixels ? colorFormat : tavirel::ColorFormat::NONE),
                    pixels, colorFormat, frameRate);
}

// The camera is marked as having features even when the count is 0, so the line then shows an
// empty "features" list. The other form of this method leaves the key out.
void RecorderImpl::recordMonoFrame(double time, int width, int height,
                                   const tavirel::MonocularFeature* features, std::size_t count,
                                   const std::uint8_t* pixels, const Intrinsics* intrinsics,
                                   tavirel::ColorFormat colorFormat, float frameRate) {
    recordMonoImage(time,
                    CameraObject{0, width, height, intrinsicsCopy(intrinsics),
                                 pixels ? colorFormat : tavirel::ColorFormat::NONE, true,
                                 featureCopy(features, count)},
                    pixels, colorFormat, frameRate);
}

// Common end of both mono forms. The lock is held from the video write until the line is queued,
// so with several calling threads the frames lines keep the order of the video frames. If the
// video call throws, nothing has been queued and the call leaves no line.
void RecorderImpl::recordMonoImage(double time, CameraObject camera, const std::uint8_t* pixels,
                                   tavirel::ColorFormat colorFormat, float frameRate) {
    std::lock_guard<std::mutex> lock(videoMutex);
    if (pixels &&
        !videos->recordMonoFrame(camera.width, camera.height, pixels, colorFormat, frameRate))
        frameDrop(time, videos->camerasNotWritten());
    // The camera may be moved only here, after the video call has read its size.
    queue([this, time, camera = std::move(camera)] {
        startFramesLine(time);
        fillCameraJson(templates.image, camera);
        // Appends a copy, so the kept image object stays available for the next line.
        templates.frames["frames"].push_back(templates.image);
        finishFramesLine();
    });
}

// Both images share one size and format, and go to the videos in a single call. Each camera has
// its own format entry, so an image that is missing on one side is marked NONE for that camera
// alone.
void RecorderImpl::recordStereoFrame(double time, int width, int height,
                                     const std::uint8_t* pixels0, const std::uint8_t* pixels1,
                                     const Intrinsics* intrinsics0, const Intrinsics* intrinsics1,
                                     tavirel::ColorFormat colorFormat, float frameRate) {
    const tavirel::ColorFormat none = tavirel::ColorFormat::NONE;
    CameraObject camera0 =
        imageCamera(0, width, height, intrinsicsCopy(intrinsics0), pixels0 ? colorFormat : none);
    CameraObject camera1 =
        imageCamera(1, width, height, intrinsicsCopy(intrinsics1), pixels1 ? colorFormat : none);
    std::lock_guard<std::mutex> lock(videoMutex);
    // With neither image there is nothing to lose, so no drop line is written; the frames line
    // still is.
    if ((pixels0 || pixels1) &&
        !videos->recordStereoFrames(width, height, pixels0, pixels1, colorFormat, frameRate))
        frameDrop(time, videos->camerasNotWritten());
    queue([this, time, camera0, camera1] {
        startFramesLine(time);
        // One template serves both cameras in turn: it is filled, numbered and then copied into
        // the line. The number has to be set before the copy, or the line would carry the old one.
        for (const CameraObject& camera : {camera0, camera1}) {
            fillCameraJson(templates.image, camera);
            appendCameraNumber(templates.image, camera.index);
            templates.frames["frames"].push_back(templates.image);
        }
        finishFramesLine();
    });
}

// Works in two passes: the metadata is copied before the lock is taken, then the images go to the
// videos under the lock, and last the line is queued. The position in the set is the camera index
// throughout, so entries without data keep their place.
void RecorderImpl::recordFrameSet(const tavirel::InputFrameSet& frameSet, float frameRate) {
    // A null frame array counts as an empty set, which still gives a frames line, with no cameras
    // in it.
    const std::size_t count = frameSet.frames ? frameSet.frameCount : 0;
    std::vector<FrameSetEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back(entryOf(frameSet.frames[i]));
    const double time = frameSet.time;
    std::lock_guard<std::mutex> lock(videoMutex);
    for (std::size_t i = 0; i < count; ++i) {
        const tavirel::InputFrame& in = frameSet.frames[i];
        if (!in.data)
            continue;
        const int index = static_cast<int>(i);
        // H.264 data is already encoded and takes its own path; other formats go to the video
        // recorder, together with their row stride.
        const bool taken = in.colorFormat == tavirel::ColorFormat::ENCODED_H264
                               ? recordEncodedFrame(in, index, frameRate)
                               : videos->recordFrame(
                                     in.width, in.height, static_cast<const std::uint8_t*>(in.data),
                                     in.colorFormat, in.isDepth, frameRate, index, in.stride);
        // Reported per entry, and the loop goes on: with entry 1 of three lost, there is one drop
        // line for camera 1 and the other images are still written.
        if (!taken)
            frameDrop(time, {index});
    }
    queue([this, time, entries = std::move(entries)] {
        startFramesLine(time);
        json& frames = templates.frames["frames"];
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FrameSetEntry& e = entries[i];
            // An entry that came without pixels is named "none" here, whatever format it declared.
            const std::string format =
                e.hasPixels ? colorFormatToString(recordedFormat(e.colorFormat)) : "none";
            // Depth entries fill the kept depth object, whose copy is appended, and skip the image
            // branch below.
            if (e.isDepth) {
                json& d = templates.depth;
                d["cameraInd"] = i;
                d["width"] = e.width;
                d["height"] = e.height;
                d["hasDepth"] = true;
                d["colorFormat"] = format;
                d["depthScale"] = static_cast<double>(e.depthScale);
                // The template starts with false; depth entries of a frame set are always written
                // as aligned.
                d["aligned"] = true;
                if (e.exposureTimeSeconds > 0.0f)
                    d["exposureTimeSeconds"] = static_cast<double>(e.exposureTimeSeconds);
                setFeatures(d["features"], e.features);
                frames.push_back(d);
                continue;
            }
            // Built new for each entry instead of from the kept image object, so nothing set by
            // mono or stereo lines can show up here.
            json object = {{"cameraInd", i}};
            if (e.colorFormat != tavirel::ColorFormat::ENCODED_H264)
                object["colorFormat"] = format;
            if (e.exposureTimeSeconds > 0.0f)
                object["exposureTimeSeconds"] = static_cast<double>(e.exposureTimeSeconds);
            if (!e.freakRecords.empty()) {
                object["descriptorPath"] = writeDescriptors(i, e.freakRecords);
                object["width"] = e.width;
                object["height"] = e.height;
            }
            frames.push_back(std::move(object));
        }
        finishFramesLine();
    });
}

// Writes the records of one entry and keeps the info file in step. Runs within a frames line job,
// since it reads frameCounter and changes descriptorFolders without a lock.
std::string RecorderImpl::writeDescriptors(std::size_t entryIndex, const std::string& records) {
    const std::string path = writeFreakFile(folder, entryIndex, frameCounter, records);
    // The set holds folder numbers, which are entry index + 1. The insertion succeeds only the
    // first time, so the info file is rewritten when a new folder appears and not for each frame.
    if (descriptorFolders.insert(entryIndex + 1).second) {
        // Readers take the record layout from the "freak1/" element.
        json data = json::array({{{"name", "freak1/"}, {"binary layout", "64BfffBB"}}});
        // Folder 1 is already in the list, even if only other entries have descriptors. If entry 2
        // is the first with any, the file names "freak1/" and "freak3/".
        for (std::size_t n : descriptorFolders)
            if (n != 1)
                data.push_back(
                    {{"name", "freak" + std::to_string(n) + "/"}, {"binary layout", "64BfffBB"}});
        std::ofstream info(util::joinPath(folder, kDescriptorInfoFileName), std::ios::trunc);
        info << json{{"data", data}}.dump() << "\n";
    }
    return path;
}

std::string writeFreakFile(const std::string& folder, std::size_t entryIndex,
                           std::size_t lineNumber, const std::string& records) {
    const std::string subfolder = "freak" + std::to_string(entryIndex + 1);
    const std::string directory = util::joinPath(folder, subfolder);
    // Checked on each call, so the folder is made when its first file needs it.
    if (!util::isDirectory(directory))
        util::createDirectories(directory);
    const std::string name = util::stringFormat("%08zu.bin", lineNumber);
    std::ofstream out(util::joinPath(directory, name), std::ios::binary | std::ios::trunc);
    out.write(records.data(), static_cast<std::streamsize>(records.size()));
    return subfolder + "/" + name;
}

}  // namespace recorder
