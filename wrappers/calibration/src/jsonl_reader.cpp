/*
 * Reads a recording line by line, parses each line as JSON and hands its content to the reader's
 * callbacks in file order. A dispatcher sorts the lines into sensor samples, camera frames and
 * poses by the members they have, checks them and converts them to plain values. Lines of no known
 * kind are passed over, while a malformed one stops the read with an error that carries its line
 * number. The callbacks have to be set before the read starts.
 */
#include "tavirel/calibration/jsonl_reader.hpp"

#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace tavirel {
namespace calibration {
namespace {

using nlohmann::json;

// At namespace scope because member() returns a reference to it.
const json kNull;

// A required member: missing reads as null, whose conversion is the JSON
// library's type error ("type must be number, but is null").
const json& member(const json& object, const char* key) {
    return object.contains(key) ? object.at(key) : kNull;
}

bool given(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && !object.at(key).is_null();
}

// Booleans get an error that names the key; null, text and other kinds are left to get<double>,
// which throws.
double number(const json& object, const char* key) {
    const json& value = member(object, key);
    if (value.is_boolean())
        throw std::invalid_argument(std::string("`") + key + "` is not a number");
    return value.get<double>();
}

// Includes \r, so empty lines of a file with CRLF line ends are skipped too.
bool isBlank(const std::string& line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

class LineHandler {
public:
    explicit LineHandler(const JsonlReader& reader) : reader(reader) {}

    // The first match wins: a line with a typed `sensor` is a sensor line even if it also has
    // `frames`. Without an onFrames callback, frame data is not parsed and the line may still
    // count as a pose.
    void handle(const json& line) const {
        if (!line.is_object())
            return;
        if (line.contains("sensor") && line.at("sensor").is_object() &&
            line.at("sensor").contains("type")) {
            sensorLine(line);
        } else if (reader.onFrames && line.contains("frames")) {
            frameLine(line);
        } else if (reader.onPose && (line.contains("position") || line.contains("groundTruth"))) {
            poseLine(line);
        }
    }

private:
    void sensorLine(const json& line) const {
        // Read before the type is known, so a sensor line of an ignored type still needs a numeric
        // `time`.
        const double time = number(line, "time");
        const json& sensor = line.at("sensor");
        const std::string type = sensor.at("type").get<std::string>();
        const auto* callback = type == "gyroscope"       ? &reader.onGyroscope
                               : type == "accelerometer" ? &reader.onAccelerometer
                                                         : nullptr;
        if (!callback)
            return;
        const json& values = member(sensor, "values");
        if (!values.is_array())
            throw std::invalid_argument("sensor `values` is not an array");
        if (values.size() < 3)
            throw std::out_of_range("sensor `values` has fewer than 3 entries");
        const double x = values.at(0).get<double>(), y = values.at(1).get<double>(),
                     z = values.at(2).get<double>();
        // An unset callback is tested only now, so the values are checked in either case.
        if (*callback)
            (*callback)(time, x, y, z);
    }

    void frameLine(const json& line) const {
        const double time = number(line, "time");
        // Keyed by camera index, which sorts the cameras however the line lists them.
        std::map<int, JsonlReader::FrameParameters> byCamera;
        for (const json& entry : line.at("frames")) {
            if (!entry.is_object())
                throw std::invalid_argument("a `frames` entry is not an object");
            JsonlReader::FrameParameters record;
            record.time = time;
            if (given(entry, "cameraParameters")) {
                const json& parameters = entry.at("cameraParameters");
                const struct {
                    const char* key;
                    double* field;
                } fields[] = {{"focalLengthX", &record.focalLengthX},
                              {"focalLengthY", &record.focalLengthY},
                              {"principalPointX", &record.principalPointX},
                              {"principalPointY", &record.principalPointY}};
                for (const auto& field : fields) {
                    if (given(parameters, field.key))
                        *field.field = number(parameters, field.key);
                }
                // The shared focal length replaces both axes as soon as one is not positive:
                // focalLengthX 500, focalLengthY 0 and focalLength 480 give 480 for both.
                if ((!(record.focalLengthX > 0) || !(record.focalLengthY > 0)) &&
                    given(parameters, "focalLength")) {
                    record.focalLengthX = record.focalLengthY = number(parameters, "focalLength");
                }
            }
            const int camera = member(entry, "cameraInd").get<int>();
            if (given(line, "number"))
                record.number = line.at("number").get<int>();
            // emplace keeps the first entry when a camera index is repeated.
            byCamera.emplace(camera, record);
        }
        // onFrames is thus called with at least one record, which lets a receiver use front().
        if (byCamera.empty())
            return;
        std::vector<JsonlReader::FrameParameters> frames;
        // The indices must run from 0 without gaps, so that a record's position is its camera: {1,
        // 0} is accepted and reordered, while {0, 2} fails at i = 1.
        for (int i = 0; i < static_cast<int>(byCamera.size()); ++i) {
            const auto found = byCamera.find(i);
            if (found == byCamera.end())
                throw std::out_of_range("the camera indices of the frame line are not 0 to " +
                                        std::to_string(byCamera.size() - 1));
            frames.push_back(found->second);
        }
        reader.onFrames(std::move(frames));
    }

    void poseLine(const json& line) const {
        JsonlReader::Pose pose;
        pose.time = number(line, "time");
        // A top-level `position` wins over `groundTruth`, and source tells which was used.
        const bool own = line.contains("position");
        pose.source = own ? 0 : 1;
        const json& object = own ? line : line.at("groundTruth");
        if (!object.is_object())
            throw std::invalid_argument("`groundTruth` is not an object");
        const json& position = member(object, "position");
        const json& orientation = member(object, "orientation");
        if (!position.is_object() || !orientation.is_object())
            throw std::invalid_argument("the pose has no `position` or `orientation` object");
        pose.px = number(position, "x");
        pose.py = number(position, "y");
        pose.pz = number(position, "z");
        pose.w = number(orientation, "w");
        pose.x = number(orientation, "x");
        pose.y = number(orientation, "y");
        pose.z = number(orientation, "z");
        reader.onPose(pose);
    }

    const JsonlReader& reader;
};

}  // namespace

void JsonlReader::read(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        util::throwHostError("data.jsonl file not found");
    const LineHandler handler(*this);
    std::string text;
    std::size_t lineNumber = 0;
    while (std::getline(file, text)) {
        // Blank lines are counted as well, so the number in an error matches the line in the file.
        ++lineNumber;
        if (isBlank(text))
            continue;
        try {
            // The callbacks run inside this call, so an exception of theirs of a type caught below
            // gets the line number too.
            handler.handle(json::parse(text));
        } catch (const json::exception& e) {
            util::throwHostError("data.jsonl line %zu: %s", lineNumber, e.what());
        } catch (const std::invalid_argument& e) {
            util::throwHostError("data.jsonl line %zu: %s", lineNumber, e.what());
        } catch (const std::out_of_range& e) {
            util::throwHostError("data.jsonl line %zu: %s", lineNumber, e.what());
        }
    }
}

}  // namespace calibration
}  // namespace tavirel
