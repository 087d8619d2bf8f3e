// The line kinds of data.jsonl, each read into an input sample.

#include <fstream>
#include <iterator>
#include <string>

#include "parameters/json_helpers.hpp"
#include "recorder/color_format_names.hpp"
#include "replay/input/input_jsonl_reader.hpp"
#include "replay/input/jsonl_records.hpp"
#include "replay/input/lidar_records.hpp"
#include "replay/input/recording_path.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/lidar_model.hpp"

namespace replay {

using odometry::InputSample;

namespace {

// Indices 0 to 4, so a frames line fills at most five entries.
constexpr unsigned kMaxCameraIndex = 4;

// Treats an explicit null like an absent key. Optional keys tested with contains() alone, such as
// `width`, do not get this: a null there makes get() throw, and read() then skips the line.
bool hasNonNull(const nlohmann::json& object, const char* key) {
    return object.contains(key) && !object.at(key).is_null();
}

// One camera object of a frames line.
InputSample::Frame readFrameEntry(const nlohmann::json& entry, double lineTime,
                                  unsigned& cameraIndex) {
    InputSample::Frame frame;
    // The line's time stands unless the entry has its own.
    frame.time = lineTime;
    if (hasNonNull(entry, "time"))
        frame.time = entry.at("time").get<double>();
    if (hasNonNull(entry, "cameraParameters")) {
        const nlohmann::json& camera = entry.at("cameraParameters");
        api::CameraParameters& p = frame.cameraParameters;
        if (hasNonNull(camera, "focalLengthX"))
            p.focalLengthX = camera.at("focalLengthX").get<double>();
        if (hasNonNull(camera, "focalLengthY"))
            p.focalLengthY = camera.at("focalLengthY").get<double>();
        if (hasNonNull(camera, "principalPointX"))
            p.principalPointX = camera.at("principalPointX").get<double>();
        if (hasNonNull(camera, "principalPointY"))
            p.principalPointY = camera.at("principalPointY").get<double>();
        // The single `focalLength` replaces both values as soon as one of them is not positive.
        // With focalLengthX 500, no focalLengthY and focalLength 480, both become 480, because an
        // unrecorded value is −1.
        if ((p.focalLengthX <= 0.0 || p.focalLengthY <= 0.0) && hasNonNull(camera, "focalLength")) {
            p.focalLengthX = camera.at("focalLength").get<double>();
            p.focalLengthY = p.focalLengthX;
        }
    }
    // Read as unsigned, so that negative indices fail the bound too.
    cameraIndex = static_cast<unsigned>(entry.at("cameraInd").get<int>());
    if (entry.contains("features")) {
        for (const nlohmann::json& feature : entry.at("features")) {
            const nlohmann::json& point = feature.at("point");
            frame.features.push_back(tavirel::MonocularFeature{
                feature.at("id").get<int>(), point.at(0).get<float>(), point.at(1).get<float>()});
        }
    }
    if (entry.contains("colorFormat"))
        frame.colorFormat =
            recorder::colorFormatFromString(entry.at("colorFormat").get<std::string>());
    if (entry.contains("missingBitmap"))
        frame.missingBitmap = entry.at("missingBitmap").get<bool>();
    // The flag separates a recorded scale from the default of −1.
    if (entry.contains("depthScale")) {
        frame.depthScale = entry.at("depthScale").get<double>();
        frame.hasDepthScale = true;
    }
    // The recording states the opposite of what the field holds; without the key the depth counts
    // as aligned.
    if (entry.contains("aligned"))
        frame.unalignedDepth = !entry.at("aligned").get<bool>();
    if (entry.contains("width"))
        frame.width = entry.at("width").get<int>();
    if (entry.contains("height"))
        frame.height = entry.at("height").get<int>();
    // Must follow the reading of `width` and `height`, which are the fallback for the depth size.
    // If neither key is present, the size stays −1.
    frame.depthWidth =
        entry.contains("depthWidth") ? entry.at("depthWidth").get<int>() : frame.width;
    frame.depthHeight =
        entry.contains("depthHeight") ? entry.at("depthHeight").get<int>() : frame.height;
    if (entry.contains("descriptorPath"))
        frame.descriptorPath = entry.at("descriptorPath").get<std::string>();
    return frame;
}

void switchOnExternalPose(InputSample& sample) {
    // InputSample::clear() only turns the flag off, so the storage may still hold an earlier
    // line's pose. It is put back to defaults here, but not when this line has already switched
    // the pose on.
    if (!sample.hasExternalPose)
        sample.externalPose = InputSample::ExternalPose();
    sample.hasExternalPose = true;
}

// Variance and covariance of a pose object, read after its pose.
void readPoseUncertainty(const nlohmann::json& pose, InputSample::ExternalPose& externalPose) {
    externalPose.orientationVariance =
        pose.contains("orientationVariance") ? pose.at("orientationVariance").get<double>() : 1.0;
    externalPose.positionCovariance = pose.contains("positionCovariance")
                                          ? parseMatrix3Json(pose.at("positionCovariance"))
                                          : Eigen::Matrix3d::Identity();
}

}  // namespace

// The type picks the one part that is filled. An unknown type is no error: the sample then carries
// only its time. A missing or too short `values` list throws, and read() turns that into a skipped
// line.
void InputJSONL::readSensor(const json& sensor, InputSample& sample) {
    const std::string type = sensor.at("type").get<std::string>();
    if (type == "gyroscope") {
        sample.gyroscope = util::jsonToVector3(sensor.at("values"));
        sample.hasGyroscope = true;
    } else if (type == "accelerometer") {
        sample.accelerometer = util::jsonToVector3(sensor.at("values"));
        sample.hasAccelerometer = true;
    } else if (type == "magnetometer") {
        sample.magnetometer = util::jsonToVector3(sensor.at("values"));
        sample.hasMagnetometer = true;
    } else if (type == "altitude") {
        sample.altitude = sensor.at("values").at(0).get<float>();
        sample.hasAltitude = true;
    } else if (type == "speed") {
        sample.speed = sensor.at("values").at(0).get<float>();
        // −1 stands for no recorded variance, and writing it also replaces the value left from an
        // earlier speed line.
        sample.speedVariance =
            sensor.contains("variance") ? sensor.at("variance").get<float>() : -1.0f;
        sample.hasSpeed = true;
    }
}

// May throw halfway, with hasFrames already set. That is harmless to the caller because read()
// clears the sample and then calls markUnusableFrames, which keeps the videos in step with the
// lines.
void InputJSONL::readFrames(const json& value, InputSample& sample) {
    if (value.contains("shouldSkip") && value.at("shouldSkip").get<bool>())
        sample.shouldSkip = true;
    sample.hasFrames = true;
    // clear() leaves the list filled, so the last frames line's entries would otherwise show
    // through.
    sample.frames.clear();
    if (!value.contains("number"))
        util::throwError("`frames` line does not contain field `number`.");
    sample.frameNumber = value.at("number").get<int>();
    for (const json& entry : value.at("frames")) {
        unsigned cameraIndex = 0;
        InputSample::Frame frame = readFrameEntry(entry, sample.time, cameraIndex);
        // Has to come before the list grows: a `cameraInd` of −1 arrives as 4294967295, and the
        // loop below would try to add that many entries.
        util::check(cameraIndex <= kMaxCameraIndex, util::kCheckFrameCameraIndex);
        // Entries may come in any order and with gaps. If camera 2 comes first, entries 0 and 1
        // are added as defaults with the line's time, and a later entry for camera 0 overwrites
        // its default. When an index is repeated, the last entry wins.
        while (sample.frames.size() <= cameraIndex) {
            sample.frames.emplace_back();
            sample.frames.back().time = sample.time;
        }
        sample.frames[cameraIndex] = std::move(frame);
    }
    // Comes after the loop because drops are matched against the complete camera list.
    applyDroppedFrames(sample);
}

// Only notes the drop; the sample keeps nothing but its time. The note waits in the reader until
// the next frames line, usable or not, or until reset(). The parameter `line` hides the member of
// that name, which holds the raw text.
void InputJSONL::readDroppedFrame(const json& line) {
    if (line.contains("cameraInd"))
        droppedCameras.insert(line.at("cameraInd").get<int>());
    else
        droppedUnnamed = true;
}

// Unnamed drops are resolved to a camera first, so that one loop can mark them together with the
// named ones. markUnusableFrames calls this too, with one default entry per video, and afterwards
// turns shouldSkip off again.
void InputJSONL::applyDroppedFrames(InputSample& sample) {
    if (droppedUnnamed) {
        // Without a camera named, only a line of one image can be placed.
        std::size_t images = 0;
        int camera = -1;
        for (std::size_t i = 0; i < sample.frames.size(); ++i) {
            // Entries with format NONE carry no image to lose. With BGR on camera 0 and NONE on
            // camera 1 the count is 1, and the drop goes to camera 0.
            if (sample.frames[i].colorFormat != tavirel::ColorFormat::NONE) {
                ++images;
                camera = static_cast<int>(i);
            }
        }
        if (images == 1)
            droppedCameras.insert(camera);
        else if (images > 1 && unplacedDrops.tick())
            util::warn(
                "A dropped frame before the frames line at %.6f s does not say which camera lost "
                "its image; the images of later frames may belong to other frame times (%zu so "
                "far).",
                sample.time, unplacedDrops.count);
        // Forgotten even when it could not be placed, so one unnamed drop is weighed against a
        // single frames line.
        droppedUnnamed = false;
    }
    // An unnamed drop that found no camera ends here and does not make the frame set skipped.
    if (droppedCameras.empty())
        return;
    for (int camera : droppedCameras) {
        // A named camera may be negative or absent from this line. It then marks nothing, yet the
        // set is still skipped.
        if (camera >= 0 && static_cast<std::size_t>(camera) < sample.frames.size())
            sample.frames[static_cast<std::size_t>(camera)].missingBitmap = true;
    }
    sample.shouldSkip = true;
    droppedCameras.clear();
}

// Shared by `gps`, `rtkgps` and pose lines that carry GNSS data. The flag is set last, after the
// parser has returned.
void InputJSONL::readGnss(const json& gnss, InputSample& sample) {
    parseGnssJson(gnss, sample.time, sample.gnss);
    sample.hasGnss = true;
}

// Poses pass two filters before being read: an `externalPose` gives way once VPS poses are in use,
// and any other name must equal the configured source. A filtered pose leaves the sample with its
// time and is not counted as a skipped line.
void InputJSONL::readPose(const json& pose, const std::string& name, InputSample& sample) {
    if (name == "externalPose" && vpsPosesInUse)
        return;
    if (name != parameters.odometry.externalPoseSourceName)
        return;
    // A pose given by latitude is a geographic position, so it becomes a GNSS part rather than an
    // external pose.
    if (pose.contains("latitude")) {
        readGnss(pose, sample);
        return;
    }
    switchOnExternalPose(sample);
    readPoseUncertainty(pose, sample.externalPose);
    if (!parsePoseJson(pose, "externalPose", sample.externalPose.pose, sample.time))
        sample.hasExternalPose = false;
}

// A refused or unopened data file costs only the lidar part: the method returns normally, so the
// line is not counted as skipped. An unknown model, in contrast, throws and makes the whole line
// unusable.
void InputJSONL::readLidar(const json& lidar, InputSample& sample) {
    const std::string model = lidar.at("model").get<std::string>();
    const std::string dataFile = lidar.at("dataFile").get<std::string>();
    std::string path;
    // `path` is used only after this check has accepted the name taken from the recording.
    if (!recordingFilePath(folder, dataFile, path)) {
        if (refusedPaths.tick())
            util::warn("Refusing lidar data file `%s`: it is outside the recording folder.",
                       dataFile.c_str());
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        // Warns for the first missing file only, since a recording may name one file per lidar
        // line.
        if (!lidarWarningPrinted)
            util::warn("Lidar data file(s) not found: %s", path.c_str());
        lidarWarningPrinted = true;
        return;
    }
    sample.hasLidar = true;
    sample.lidar = util::LidarSample();
    sample.lidar.time = sample.time;
    sample.lidar.model = util::parseLidarModel(model);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. The whole file is held in memory while its records are read.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    readLidarRecords(data, parameters.odometry.lidarTimeOffset, sample.lidar, badLidarRings);
}

void InputJSONL::readVps(const json& vps, InputSample& sample) {
    // The configured camera is set first and `cameraInd` overrides it.
    sample.vpsCameraIndex = parameters.odometry.vpsDefaultCameraIndex;
    if (vps.contains("cameraInd"))
        sample.vpsCameraIndex = vps.at("cameraInd").get<int>();
    // Required even on a line that only brings a pose: at() throws without it.
    const json& rays = vps.at("rays");
    const bool hasPoints = vps.contains("points");
    const bool hasWgs = vps.contains("latLonAlt");
    if (hasPoints && hasWgs) {
        util::warn(
            "vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this entry is "
            "skipped");
    } else if (hasPoints) {
        const json& points = vps.at("points");
        sample.vpsRaysTo3D.clear();
        // Rays and points are paired by position up to the shorter list, so 3 rays with 2 points
        // give 2 matches.
        for (std::size_t i = 0; i < rays.size() && i < points.size(); ++i) {
            const Eigen::Vector3d ray = util::jsonToVector3(rays.at(i));
            const Eigen::Vector3d point = util::jsonToVector3(points.at(i));
            sample.vpsRaysTo3D.push_back(tavirel::CameraRayTo3DMatch{
                {ray.x(), ray.y(), ray.z()}, {point.x(), point.y(), point.z()}});
        }
        sample.hasVpsRaysTo3D = true;
    } else if (hasWgs) {
        const json& coordinates = vps.at("latLonAlt");
        sample.vpsRaysToWgs.clear();
        // The same pairing, with each coordinate triple kept in the order of the `latLonAlt` list.
        for (std::size_t i = 0; i < rays.size() && i < coordinates.size(); ++i) {
            const Eigen::Vector3d ray = util::jsonToVector3(rays.at(i));
            const Eigen::Vector3d wgs = util::jsonToVector3(coordinates.at(i));
            sample.vpsRaysToWgs.push_back(tavirel::CameraRayToWgsMatch{
                {ray.x(), ray.y(), ray.z()}, {wgs.x(), wgs.y(), wgs.z()}});
        }
        sample.hasVpsRaysToWgs = true;
    }
    if (vps.contains("pose") && parameters.odometry.useVps && parameters.odometry.useVpsPoses) {
        // Makes readPose ignore `externalPose` lines from here on, so the two sources do not mix.
        vpsPosesInUse = true;
        const json& pose = vps.at("pose");
        switchOnExternalPose(sample);
        if (parsePoseJson(pose, "pose", sample.externalPose.pose, sample.time)) {
            readPoseUncertainty(pose, sample.externalPose);
        } else {
            sample.hasExternalPose = false;
        }
    }
}

// x, y and z are all required. The covariance is read from beside the `velocity` object, not from
// inside it, and is the identity when absent.
void InputJSONL::readVelocity(const json& value, InputSample& sample) {
    const json& velocity = value.at("velocity");
    sample.velocity.velocity =
        Eigen::Vector3d(velocity.at("x").get<double>(), velocity.at("y").get<double>(),
                        velocity.at("z").get<double>());
    sample.velocity.covariance = value.contains("velocityCovariance")
                                     ? parseMatrix3Json(value.at("velocityCovariance"))
                                     : Eigen::Matrix3d::Identity();
    sample.hasVelocity = true;
}

// Keeps the text of the line instead of parsing the pose. `line` is the member that read() filled,
// already without a trailing carriage return. With none of the keys present the sample keeps just
// its time.
bool InputJSONL::readReferencePose(const json& value, InputSample& sample) {
    struct ReferenceKey {
        const char* key;
        const char* replacement;  // null: the line stays as it is
    };
    // The order matters when a line holds several of these keys: the first match in the table ends
    // the search.
    static const ReferenceKey kKeys[] = {
        {"groundTruth", nullptr}, {"ARKit", nullptr},     {"arengine", nullptr},
        {"arcore", nullptr},      {"realsense", nullptr}, {"output", "outputPrevious"},
    };
    for (const ReferenceKey& reference : kKeys) {
        if (!value.contains(reference.key))
            continue;
        sample.poseLine = line;
        if (reference.replacement) {
            // Renames the first occurrence in the text, so `{"output":1}` becomes
            // `{"outputPrevious":1}`. A key written with JSON escapes is known to the parsed value
            // but not found here, and the text then stays unchanged.
            const std::size_t at = sample.poseLine.find(reference.key);
            if (at != std::string::npos)
                sample.poseLine.replace(at, std::string(reference.key).size(),
                                        reference.replacement);
        }
        sample.hasPoseLine = true;
        return true;
    }
    return false;
}

}  // namespace replay
