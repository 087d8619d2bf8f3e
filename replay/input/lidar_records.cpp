/*
 * Decodes the raw bytes of a lidar sweep into points appended to a sample. The model number
 * selects both the record size and the field offsets, so the two switches must agree for each
 * model. Every kept point goes through PointSink, which tracks the latest and earliest times while
 * the loop runs. After the loop, the two RoboSense layouts have their times adjusted, each in its
 * own way, touching only the points this call added.
 */
#include "replay/input/lidar_records.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

namespace replay {

namespace {

constexpr int kLivoxMid70 = 0;
constexpr int kOusterOs0 = 1;
constexpr int kHesaiXt32 = 2;
constexpr int kRoboSenseM1 = 3;
constexpr int kRoboSenseM1Xyzirt = 4;
constexpr int kHesaiRings = 32;

// Copies the bytes instead of casting the pointer, because record sizes such as 19 and 23 leave
// fields unaligned. The value is taken in the host's byte order.
template <class T>
T field(const char* record, std::size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

using Point = util::LidarSample::Point;

// All five layouts begin with x, y and z as floats at offsets 0, 4 and 8.
Point xyzPoint(const char* record) {
    Point point;
    point.x = field<float>(record, 0);
    point.y = field<float>(record, 4);
    point.z = field<float>(record, 8);
    point.valid = true;
    return point;
}

// Adds points and keeps the end time and the earliest point time.
struct PointSink {
    util::LidarSample& sample;
    double earliest = std::numeric_limits<double>::infinity();

    void add(const Point& point) {
        sample.points.push_back(point);
        // The end time is only ever raised, so a later value already in the sample survives.
        if (point.time > sample.endTime)
            sample.endTime = point.time;
        if (point.time < earliest)
            earliest = point.time;
    }
};

}  // namespace

std::size_t lidarRecordSize(int model) {
    switch (model) {
        case kLivoxMid70:
            return 19;
        case kOusterOs0:
        case kHesaiXt32:
            return 48;
        case kRoboSenseM1:
            return 32;
        case kRoboSenseM1Xyzirt:
            return 23;
        default:
            // Zero marks an unknown model; readLidarRecords returns on it, as its loop would
            // otherwise never advance.
            return 0;
    }
}

void readLidarRecords(const std::string& data, double timeOffset, util::LidarSample& sample,
                      util::RepeatedWarning& badRings) {
    const std::size_t size = lidarRecordSize(sample.model);
    if (size == 0)
        return;
    const double lineTime = sample.time;
    // The sample may already hold points, so the time adjustments below start at this index.
    const std::size_t first = sample.points.size();
    PointSink sink{sample};
    int ring = 0;
    for (std::size_t offset = 0; offset + size <= data.size(); offset += size) {
        const char* record = data.data() + offset;
        Point point = xyzPoint(record);
        switch (sample.model) {
            case kLivoxMid70:
                // The field is an offset from the line's time in nanoseconds: 500000000 adds 0.5
                // s.
                point.time = lineTime + field<std::uint32_t>(record, 12) / 1e9;
                point.reflectivity = static_cast<float>(field<std::uint8_t>(record, 16));
                sink.add(point);
                break;
            case kOusterOs0:
                // A point at the exact origin is dropped, without leaving a gap.
                if (point.x == 0.0f && point.y == 0.0f && point.z == 0.0f)
                    break;
                point.intensity = field<float>(record, 16);
                point.time = lineTime + field<std::uint32_t>(record, 20) / 1e9;
                point.reflectivity = static_cast<float>(field<std::uint16_t>(record, 24));
                sink.add(point);
                break;
            case kHesaiXt32: {
                point.intensity = field<float>(record, 16);
                point.time = field<double>(record, 24);
                const int recordRing = field<std::uint16_t>(record, 32);
                // This test must precede the loop below: the expected ring stays within 0 to 31,
                // so a larger ring would never match and the loop would not end.
                if (recordRing >= kHesaiRings) {
                    if (badRings.tick())
                        util::warn("Skipping Hesai lidar points of ring %d (%zu so far).",
                                   recordRing, badRings.count);
                    break;
                }
                // Rings without a return get an invalid point, so that every
                // sweep keeps its 32-ring grid.
                while (ring != recordRing) {
                    Point gap;
                    // A gap takes the time of the point before it, or the line's time if it is the
                    // first. If ring 3 follows ring 0, rings 1 and 2 get ring 0's time; if ring 2
                    // follows ring 30, gaps fill 31, 0 and 1.
                    gap.time = sample.points.size() > first ? sample.points.back().time : lineTime;
                    sink.add(gap);
                    ring = (ring + 1) % kHesaiRings;
                }
                sink.add(point);
                ring = (ring + 1) % kHesaiRings;
                break;
            }
            case kRoboSenseM1:
                point.intensity = field<float>(record, 16);
                if (point.intensity == 0.0f)
                    break;
                point.time = field<double>(record, 24);
                sink.add(point);
                break;
            case kRoboSenseM1Xyzirt:
                point.intensity = static_cast<float>(field<std::uint8_t>(record, 12));
                if (point.intensity == 0.0f)
                    break;
                point.time = field<double>(record, 15);
                sink.add(point);
                break;
        }
    }
    if (sample.points.size() == first)
        return;
    if (sample.model == kRoboSenseM1) {
        // The sensor's clock is not the recording's: the sweep starts at the
        // line's time.
        const double shift = lineTime - sample.points[first].time;
        for (std::size_t i = first; i < sample.points.size(); ++i)
            sample.points[i].time += shift;
        sample.endTime += shift;
    } else if (sample.model == kRoboSenseM1Xyzirt) {
        // The sweep's start is the smallest point time, since the first record need not be the
        // earliest. The configured offset then moves start, end and points together.
        sample.time = sink.earliest;
        if (timeOffset != 0.0) {
            sample.time += timeOffset;
            sample.endTime += timeOffset;
            for (std::size_t i = first; i < sample.points.size(); ++i)
                sample.points[i].time += timeOffset;
        }
    }
}

}  // namespace replay
