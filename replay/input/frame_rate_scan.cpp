/*
 * Scans a recording's JSON lines file in a single pass per question, matching plain text first so
 * that few lines need parsing. The frame rate scan parses lines only until it has a reference and
 * then remembers just the latest matching line, which it parses at the end. The IMU scan does no
 * JSON parsing at all. The two functions share no state and can be called in either order.
 */
#include "replay/input/frame_rate_scan.hpp"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/warning.hpp"

namespace replay {

using nlohmann::json;

bool scanFrameRate(const std::string& jsonlPath, double& fps) {
    fps = -1.0;
    std::ifstream file(jsonlPath);
    std::string line;
    std::string latest;
    int framesLines = 0;
    bool haveReference = false;
    int linesAfterReference = 0;
    int referenceNumber = 0;
    double referenceTime = 0.0;
    while (std::getline(file, line)) {
        if (line.size() < 6 || line.find("frames") == std::string::npos)
            continue;
        latest = line;
        if (++framesLines == 1)
            continue;
        if (haveReference) {
            ++linesAfterReference;
            continue;
        }
        // With exceptions turned off, a malformed line yields a discarded value, and the next
        // frames line is tried as the reference.
        const json value = json::parse(line, nullptr, false);
        if (value.is_discarded())
            continue;
        if (!value.is_object() || !value.contains("number"))
            util::throwError("`frames` line does not contain field `number`.");
        if (!value.contains("time"))
            util::throwError("`frames` line does not contain field `time`.");
        referenceNumber = value.at("number").get<int>();
        referenceTime = value.at("time").get<double>();
        haveReference = true;
    }
    if (framesLines == 0) {
        util::warn("No frame data found in data.jsonl.");
        return false;
    }
    // Without a line after the reference, `latest` would be the reference itself and both
    // differences would be zero.
    if (!haveReference || linesAfterReference == 0)
        return false;
    const json last = json::parse(latest, nullptr, false);
    if (last.is_discarded())
        return false;
    const int frames = last.at("number").get<int>() - referenceNumber;
    const double seconds = last.at("time").get<double>() - referenceTime;
    if (frames <= 0 || seconds <= 0.0)
        return false;
    // From number 1 at 0.5 s to number 301 at 10.5 s there are 300 frames in 10 s, which gives 30;
    // a rate of 29.97 also becomes 30.
    fps = std::round(frames / seconds);
    return true;
}

ImuLines scanImuLines(const std::string& jsonlPath) {
    ImuLines found;
    std::ifstream file(jsonlPath);
    std::string line;
    // The flags are tested before `getline`, so no further line is read once both are set.
    while (!(found.gyroscope && found.accelerometer) && std::getline(file, line)) {
        if (line.find("\"sensor\"") == std::string::npos)
            continue;
        found.gyroscope = found.gyroscope || line.find("\"gyroscope\"") != std::string::npos;
        found.accelerometer =
            found.accelerometer || line.find("\"accelerometer\"") != std::string::npos;
    }
    return found;
}

}  // namespace replay
