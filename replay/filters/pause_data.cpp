// Pauses kinds of input data over time intervals of a replay.

#include <map>
#include <string>
#include <vector>

#include "replay/filters/image_edits.hpp"
#include "replay/filters/input_filters.hpp"
#include "util/string_utils.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

// Keys of `intervals`. `read` handles all, occlusion and freeze itself; the other kinds are
// applied in `pauseParts`.
enum PauseKind {
    kAll = 0,
    kImu = 1,
    kAccelerometer = 2,
    kGyroscope = 3,
    kMagnetometer = 4,
    kFrames = 5,
    kGnss = 6,
    kLidar = 7,
    kExternalPose = 8,
    kPoseLines = 9,
    kFeatures = 10,
    kOcclusion = 11,
    kVelocity = 12,
    kAltitude = 13,
    kVps = 14,
    kFreeze = 15,
};

// Aliases map to one kind, so the intervals of an "acc" group and an "accelerometer" group end up
// in the same list. "imu" is a kind of its own, checked in addition to the two sensors it covers.
const std::map<std::string, int>& kindNames() {
    static const std::map<std::string, int> kNames = {
        {"all", kAll},
        {"imu", kImu},
        {"acc", kAccelerometer},
        {"accelerometer", kAccelerometer},
        {"gyro", kGyroscope},
        {"gyroscope", kGyroscope},
        {"mag", kMagnetometer},
        {"magnetometer", kMagnetometer},
        {"frames", kFrames},
        {"gnss", kGnss},
        {"gps", kGnss},
        {"lidar", kLidar},
        {"external", kExternalPose},
        {"externalPose", kExternalPose},
        {"jsonl", kPoseLines},
        {"features", kFeatures},
        {"occlusion", kOcclusion},
        {"velocity", kVelocity},
        {"speed", kVelocity},
        {"altitude", kAltitude},
        {"vps", kVps},
        {"freeze", kFreeze},
    };
    return kNames;
}

// Times are seconds after `referenceTime`. `entered` is set by `active` when the interval first
// takes effect and cleared by the release check in `read`.
struct Interval {
    std::string kindName;
    bool entered = false;
    double start = 0.0;
    double end = -1.0;  // −1: open
};

class FilterPauseData : public InputFilter {
public:
    FilterPauseData(InputStage upstream, const std::string& spec, const ParametersTracker& tracker)
        : upstream(std::move(upstream)), occlusionFactor(tracker.occlusionFactor) {
        for (const std::string& group : util::split(spec, ':'))
            parseGroup(group);
    }

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        // Zero stands for not set. Samples before the first frames sample pass unedited, and a
        // frames sample at exactly 0 leaves the reference to be set by a later one.
        if (referenceTime == 0.0) {
            if (!sample.hasFrames)
                return true;
            referenceTime = sample.time;
        }
        const double t = sample.time - referenceTime;
        // Tested first: during a full pause no other kind is looked at, so their intervals are not
        // marked and no still images are captured.
        if (active(kAll, t)) {
            // An open pause of everything can never resume, so it ends the input: with
            // "all,10,end" the first sample later than 10 s returns false. A closed one only
            // empties the samples, which keeps the stream running until the pause is over.
            for (const Interval& interval : intervals[kAll]) {
                if (interval.entered && interval.end < 0.0)
                    return false;
            }
            sample.clear();
            return true;
        }
        // Has to run before the image steps: paused frames lose their images here, and then
        // neither occlusion nor freezing applies.
        pauseParts(sample, t);
        if (sample.hasImages) {
            // Scaled before freezing, so stills captured during an occlusion are the scaled ones.
            if (active(kOcclusion, t))
                replay::scaleImages(sample.images, occlusionFactor);
            if (active(kFreeze, t))
                freeze(sample);
        }
        // Runs at most once per second of stream time. It unmarks intervals whose end has passed
        // and drops the stills, so that a later freeze can capture new ones. Open intervals are
        // not released.
        if (t > lastReleaseCheck + 1.0) {
            lastReleaseCheck = t;
            for (auto& kind : intervals) {
                for (Interval& interval : kind.second) {
                    if (interval.entered && interval.end >= 0.0 && interval.end <= t) {
                        interval.entered = false;
                        frozen.clear();
                    }
                }
            }
        }
        return true;
    }

    void reset() override {}

private:
    void parseGroup(const std::string& group) {
        const std::vector<std::string> tokens = util::split(group, ',');
        // A kind plus start and end pairs is an odd count: "imu,5,10,20,end" has five tokens and
        // gives two intervals. With an even count the whole group is skipped.
        if (tokens.size() % 2 == 0) {
            util::warn("Failed parsing -pauseData type `%s`. Expected odd number of tokens.",
                       group.c_str());
            return;
        }
        auto kind = kindNames().find(tokens[0]);
        if (kind == kindNames().end()) {
            util::warn("Failed to parse -pauseData sensor kind `%s`.", tokens[0].c_str());
            return;
        }
        // Groups of the same kind add to one list, in the order of the spec.
        std::vector<Interval>& list = intervals[kind->second];
        for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
            Interval interval;
            interval.kindName = tokens[0];
            interval.start = std::stod(tokens[i]);
            // The checks look only at the sign, so a negative number works like "end". `std::stod`
            // throws on text that is not a number, which leaves the constructor.
            interval.end = tokens[i + 1] == "end" ? -1.0 : std::stod(tokens[i + 1]);
            // Only this pair is dropped; the rest of the group is still read. Equal start and end
            // are accepted but pause nothing, as both bounds are exclusive.
            if (interval.end >= 0.0 && interval.start > interval.end) {
                util::warn("-pauseData end time %f before start time %f for `%s`.", interval.end,
                           interval.start, tokens[0].c_str());
                continue;
            }
            list.push_back(interval);
        }
    }

    // Whether the kind pauses time t; marks the first interval that does.
    bool active(int kind, double t) {
        // `find` rather than `[]`, so asking about a kind without intervals adds no empty list.
        auto list = intervals.find(kind);
        if (list == intervals.end())
            return false;
        for (Interval& interval : list->second) {
            // For "gnss,5,8" a fix at 5.0 or 8.0 is kept and one at 5.1 is dropped.
            if (interval.start < t && (interval.end < 0.0 || t < interval.end)) {
                interval.entered = true;
                return true;
            }
        }
        return false;
    }

    // Each data flag is tested before `active`, so an interval is marked as entered only when it
    // really removes something. The flags alone are cleared; the values stay in the sample, except
    // for the images.
    void pauseParts(InputSample& sample, double t) {
        if (sample.hasAccelerometer && (active(kAccelerometer, t) || active(kImu, t)))
            sample.hasAccelerometer = false;
        if (sample.hasGyroscope && (active(kGyroscope, t) || active(kImu, t)))
            sample.hasGyroscope = false;
        if (sample.hasMagnetometer && active(kMagnetometer, t))
            sample.hasMagnetometer = false;
        // The magnetometer kind covers the world magnetic field too, just as the velocity kind
        // below covers speed.
        if (sample.hasWorldMagneticField && active(kMagnetometer, t))
            sample.hasWorldMagneticField = false;
        if (sample.hasGnss && active(kGnss, t))
            sample.hasGnss = false;
        if (sample.hasLidar && active(kLidar, t))
            sample.hasLidar = false;
        if (sample.hasExternalPose && active(kExternalPose, t))
            sample.hasExternalPose = false;
        if (sample.hasPoseLine && active(kPoseLines, t))
            sample.hasPoseLine = false;
        if (sample.hasSampleFeatures && active(kFeatures, t))
            sample.hasSampleFeatures = false;
        if (sample.hasVelocity && active(kVelocity, t))
            sample.hasVelocity = false;
        if (sample.hasSpeed && active(kVelocity, t))
            sample.hasSpeed = false;
        if (sample.hasAltitude && active(kAltitude, t))
            sample.hasAltitude = false;
        if ((sample.hasVpsRaysTo3D || sample.hasVpsRaysToWgs) && active(kVps, t)) {
            sample.hasVpsRaysTo3D = false;
            sample.hasVpsRaysToWgs = false;
        }
        if ((sample.hasFrames || sample.hasImages) && active(kFrames, t)) {
            sample.hasFrames = false;
            sample.hasImages = false;
            sample.images.clear();
        }
    }

    // The first sample inside the interval supplies the stills and so passes unchanged; later
    // samples get the same bitmaps again while their other data moves on. A camera that had no
    // image at the capture gets a null image until the stills are dropped.
    void freeze(InputSample& sample) {
        if (frozen.empty()) {
            for (const auto& image : sample.images) {
                if (image.second)
                    frozen[image.first] = image.second;
            }
        }
        for (auto& image : sample.images) {
            auto still = frozen.find(image.first);
            image.second = still == frozen.end() ? nullptr : still->second;
        }
    }

    InputStage upstream;
    std::map<int, std::vector<Interval>> intervals;
    // Time of the sample that intervals are measured from; 0 until it is known.
    double referenceTime = 0.0;
    double lastReleaseCheck = 0.0;
    float occlusionFactor;
    // Shared, never written: decoded bitmaps are not changed by anyone.
    std::map<int, std::shared_ptr<util::Bitmap>> frozen;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterPauseData(InputStage upstream, const std::string& spec,
                                                   const ParametersTracker& tracker) {
    return std::make_unique<FilterPauseData>(std::move(upstream), spec, tracker);
}

}  // namespace odometry
