// Faulty copies of a simulated stereo recording, each replayed through the
// engine a user builds: a fault in the data streams costs only the lines or
// samples it hits (the outputs go on, as accurate as from the clean copy), and
// a fault in the files ends the replay with one clear error naming the file,
// without a flood of warnings.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/trajectory_bench/benchmark_sequences.hpp"
#include "tools/trajectory_bench/recording.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Seconds added to the times from the middle of the recording on, and taken off again before
// scoring. It has to exceed the length of the recording, so that outputs before and after the jump
// can be told apart by their time alone.
constexpr double kClockJump = 100.0;

// The fixed seeds give all runs the same motion and noise settings. The faults choose lines by
// counting, so a change of duration or rate also moves the places they hit.
sim::SequenceConfig walk() {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::TrajectoryKind::Walking;
    c.trajectory.duration = test_support::heavyTestsEnabled() ? 30.0 : 12.0;
    c.trajectory.stationaryPeriods = {{0.0, 2.0}};
    c.trajectory.rampTime = 0.5;
    c.trajectory.seed = 11;
    c.imu = sim::consumerImuConfig(200.0, 11);
    c.cameras = sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 320, 240));
    c.frameRate = 20.0;
    c.features.landmarkCount = 0;
    c.scene = sim::sceneConfig(sim::SceneKind::Room, 11);
    c.seed = 11;
    return c;
}

// The simulated recording, made once for every case.
class CleanRecording {
public:
    static const CleanRecording& get() {
        // A function-local static: the recording is simulated at the first call and lives until
        // the program ends. Had the constructor thrown, the next call would try again.
        static const CleanRecording recording;
        return recording;
    }

    std::string folder;
    std::vector<std::string> lines;  // of data.jsonl
    std::vector<bench::TimedPose> truth;
    int frames = 0;

private:
    // Order matters: writeRecording makes the folder that the configuration goes into, and the
    // lines and the ground truth are then read back from disk, so they are what a replay would
    // see.
    CleanRecording() {
        folder = dir.file("clean");
        const sim::SequenceConfig c = walk();
        const auto sequence = sim::createSequence(c);
        sim::RecordingOptions options;
        options.renderThreads = 2;
        sim::writeRecording(*sequence, folder, options);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anything reads the folder. It is copied along with the rest into the folder of each
        // case.
        std::ofstream(folder + "/vio_config.yaml") << bench::engineConfiguration(c);
        lines = test_support::readLines(folder + "/data.jsonl");
        const bench::Recording recording = bench::readRecording(folder);
        truth = recording.groundTruth;
        frames = static_cast<int>(recording.frameTimes.size());
    }

    // Declared last, yet constructed before the constructor's body runs. That is why `folder` is
    // assigned in the body: an initialiser for it would use `dir` too early.
    test_support::TempDir dir;
};

// A copy of the recording to break: its data.jsonl lines and its files.
struct Copy {
    std::string folder;
    // Edits here stay in memory until writeLines(), whereas cutFile() and direct removals act on
    // the folder at once.
    std::vector<std::string> lines;

    // Calls `edit` with the parsed line of every `period`-th line of a kind,
    // from its `offset`-th, and writes the line back.
    void everyNth(const std::function<bool(const json&)>& isKind, int period, int offset,
                  const std::function<void(json&)>& edit) {
        int seen = 0;
        for (std::string& line : lines) {
            // With exceptions off, a line that is not JSON comes back as a discarded value and is
            // left as it stands.
            json value = json::parse(line, nullptr, false);
            // The order of the conditions makes `seen` count lines of the wanted kind only. Period
            // 100 with offset 37 picks the 38th, 138th, 238th and so on; an offset not below the
            // period would pick none.
            if (value.is_discarded() || !isKind(value) || seen++ % period != offset)
                continue;
            edit(value);
            line = value.dump();
        }
    }
    // Puts `text` in place of the first of the "values" of every `period`-th
    // line holding `kind`, from its `offset`-th.
    void firstValueAsText(const std::string& kind, int period, int offset,
                          const std::function<std::string(int)>& text) {
        // This works on the text because the JSON library cannot write such values: dump() turns
        // NaN and infinity into null.
        int seen = 0;
        for (std::string& line : lines) {
            if (line.find(kind) == std::string::npos || seen++ % period != offset)
                continue;
            // Ten is the length of the searched text, so `values` is the index just after the
            // bracket. The line must be in compact form, without spaces, and have at least two
            // values, since the replaced part ends at the first comma.
            const std::size_t values = line.find("\"values\":[") + 10;
            // `seen` has already been advanced here: period 200 with offset 50 passes 51, 251, 451
            // to `text`.
            line.replace(values, line.find(',', values) - values, text(seen));
        }
    }
    // Replaces the whole file, so it must run after the last edit of `lines`.
    void writeLines() const {
        std::ofstream out(folder + "/data.jsonl");
        for (const std::string& line : lines)
            out << line << "\n";
    }
    // Keeps the first `share` of the bytes, rounded down: 0.5 of 1001 bytes leaves 500. Throws if
    // the file does not exist.
    void cutFile(const std::string& name, double share) const {
        const std::string path = folder + "/" + name;
        fs::resize_file(path, static_cast<std::uintmax_t>(fs::file_size(path) * share));
    }
};

bool isImu(const json& v) {
    return v.contains("sensor");
}
// contains() is false for values that are not objects, so at() is reached only for sensor lines;
// one without a type would throw.
bool isAccelerometer(const json& v) {
    return v.contains("sensor") && v.at("sensor").at("type") == "accelerometer";
}
bool isGyroscope(const json& v) {
    return v.contains("sensor") && v.at("sensor").at("type") == "gyroscope";
}
bool isFrames(const json& v) {
    return v.contains("frames");
}
// Throws on a line that is not JSON or has no time, so it is for intact lines only.
double timeOf(const std::string& line) {
    return json::parse(line).at("time").get<double>();
}

struct Outcome {
    std::string error;  // empty when the replay ran to its end
    int warnings = 0;   // lines on standard error
    std::string firstWarnings;
    std::vector<bench::TimedPose> outputs;  // TRACKING outputs
};

Outcome replay(const std::string& folder) {
    Outcome outcome;
    // The callback holds references to this and to `outcome`. Both are declared outside the try
    // block, so they outlive the replay that calls it.
    std::mutex mutex;
    // Capturing starts before the build, so messages about opening the files count as well. It
    // must be paired with GetCapturedStderr() below, as GoogleTest allows one capture at a time.
    testing::internal::CaptureStderr();
    try {
        std::unique_ptr<tavirel::Replay> replay =
            tavirel::Replay::builder(folder, tavirel::Vio::builder()).build();
        replay->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput> o) {
            if (!o || o->status != tavirel::TrackingStatus::TRACKING)
                return;
            bench::TimedPose p;
            p.time = o->pose.time;
            p.position = {o->pose.position.x, o->pose.position.y, o->pose.position.z};
            const tavirel::Quaternion& q = o->pose.orientation;
            // Eigen's constructor takes w first, although it stores it last.
            p.orientation = Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized();
            std::lock_guard<std::mutex> lock(mutex);
            outcome.outputs.push_back(p);
        });
        replay->setPlaybackSpeed(-1.0);
        replay->runReplay();
        // Inside the try block, so that an exception on closing is reported like one from the run.
        replay->close();
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    // Read once the replay has been destroyed, so that messages from its shutdown are included.
    const std::string err = testing::internal::GetCapturedStderr();
    // Counts line breaks: a message of two lines counts twice.
    outcome.warnings = static_cast<int>(std::count(err.begin(), err.end(), '\n'));
    // A file fault that throws nothing is checked against this text, so the file's name has to
    // come within the first 2000 bytes.
    outcome.firstWarnings = err.substr(0, 2000);
    return outcome;
}

// Selects the checks: Stream requires a run without error, with accuracy and coverage near the
// clean copy's; File requires the file to be named in the error or, if there is none, in the first
// warnings.
enum class Fault { Stream, File };

struct Case {
    Case(const char* name, Fault fault, std::function<void(Copy&)> corrupt,
         std::string errorNames = "", double jumpAt = 0.0)
        : name(name),
          fault(fault),
          corrupt(std::move(corrupt)),
          errorNames(std::move(errorNames)),
          jumpAt(jumpAt) {}

    // Kept as a pointer, so it must outlive the case, as a string literal does.
    const char* name;
    Fault fault;
    std::function<void(Copy&)> corrupt;
    // File faults: a text the error names (the file).
    std::string errorNames;
    // Output times after the clock jump go back onto the truth's clock.
    double jumpAt;
};

// The clean copy has to stay first: its error and number of outputs are the measure for the cases
// after it.
std::vector<Case> cases() {
    const double middle = [] {
        const CleanRecording& clean = CleanRecording::get();
        // Starts from the second line because the first need not carry a time. Lines timed from 0
        // to 12 s would give 6.
        return 0.5 * (timeOf(clean.lines[1]) + timeOf(clean.lines.back()));
    }();
    return {
        {"clean", Fault::Stream, [](Copy&) {}},
        {"null in 1 % of IMU values", Fault::Stream,
         [](Copy& c) {
             c.everyNth(isImu, 100, 37, [](json& v) { v["sensor"]["values"][1] = nullptr; });
         }},
        {"accelerometer values of 1e30", Fault::Stream,
         [](Copy& c) {
             // 1e30 is a finite double, so the line parses without complaint and the value itself
             // is the fault.
             c.everyNth(isAccelerometer, 150, 101,
                        [](json& v) { v["sensor"]["values"][0] = 1e30; });
         }},
        {"NaN and Infinity (as Python writes them)", Fault::Stream,
         [](Copy& c) {
             // The counts 51, 251, 451 give NaN, Infinity, NaN: the two alternate.
             c.firstValueAsText("\"gyroscope\"", 200, 50,
                                [](int k) { return k % 400 < 200 ? "NaN" : "Infinity"; });
         }},
        {"numbers beyond double (1e999)", Fault::Stream,
         [](Copy& c) {
             // Correct JSON grammar, but above the largest double of about 1.8e308.
             c.firstValueAsText("\"accelerometer\"", 300, 120, [](int) { return "1e999"; });
         }},
        {"swapped IMU lines", Fault::Stream,
         [](Copy& c) {
             // Tries the pairs at 40, 137, 234 and so on. Both lines must be IMU lines, so the
             // frames lines keep their places, and the step of 97 keeps the pairs from
             // overlapping.
             for (std::size_t i = 40; i + 1 < c.lines.size(); i += 97) {
                 if (c.lines[i].find("\"sensor\"") != std::string::npos &&
                     c.lines[i + 1].find("\"sensor\"") != std::string::npos)
                     std::swap(c.lines[i], c.lines[i + 1]);
             }
         }},
        {"duplicated IMU and frames lines", Fault::Stream,
         [](Copy& c) {
             // A new list, so that the indices below go on meaning the original lines while copies
             // are added.
             std::vector<std::string> out;
             int frames = 0;
             for (std::size_t i = 0; i < c.lines.size(); ++i) {
                 out.push_back(c.lines[i]);
                 const bool isFramesLine = c.lines[i].find("\"frames\"") != std::string::npos;
                 // The count advances on frames lines only: the 20th, 60th and 100th are doubled,
                 // and of the other lines those at index 3, 92, 181.
                 if ((isFramesLine && ++frames % 40 == 20) || (!isFramesLine && i % 89 == 3))
                     out.push_back(c.lines[i]);
             }
             c.lines = out;
         }},
        {"clock jump of +100 s", Fault::Stream,
         [middle](Copy& c) {
             for (std::string& line : c.lines) {
                 json v = json::parse(line);
                 if (!v.contains("time") || v.at("time").get<double>() < middle)
                     continue;
                 // The times inside the frames entries are moved by the same amount below, or they
                 // would disagree with their line by 100 s.
                 v["time"] = v.at("time").get<double>() + kClockJump;
                 if (v.contains("frames"))
                     for (json& f : v["frames"])
                         if (f.contains("time"))
                             f["time"] = f.at("time").get<double>() + kClockJump;
                 line = v.dump();
             }
         },
         "", middle},
        {"wrong-shaped lines (gyroscope of two values, GNSS accuracy 0, stereo frames line "
         "without camera 1)",
         Fault::Stream,
         [](Copy& c) {
             c.everyNth(isGyroscope, 300, 250, [](json& v) { v["sensor"]["values"].erase(2); });
             // Counted over frames lines: at 20 frames per second the 12 s recording has about
             // 240, so the 46th alone is hit. The longer one has further hits at the 286th and
             // 526th.
             c.everyNth(isFrames, 240, 45, [](json& v) { v["frames"].erase(1); });
             std::vector<std::string> out;
             for (std::size_t i = 0; i < c.lines.size(); ++i) {
                 out.push_back(c.lines[i]);
                 if (i % 500 == 250) {
                     // Takes the time of the line before it, so the added fix stays in time order.
                     json fix = {{"time", timeOf(c.lines[i])},
                                 {"gps",
                                  {{"latitude", 60.1},
                                   {"longitude", 24.9},
                                   {"altitude", 10.0},
                                   {"accuracy", 0.0}}}};
                     out.push_back(fix.dump());
                 }
             }
             c.lines = out;
         }},
        {"junk, truncated and empty lines", Fault::Stream,
         [](Copy& c) {
             std::vector<std::string> out;
             for (std::size_t i = 0; i < c.lines.size(); ++i) {
                 // The literal has eight characters; the length of 9 takes in its terminating
                 // zero, so the line contains a NUL byte too. Junk and empty lines are put in
                 // before the original line, which is kept.
                 if (i % 211 == 100)
                     out.push_back(std::string("\x01\xff\xfe junk", 9));
                 if (i % 211 == 150)
                     out.push_back("");
                 // Frames lines are not cut: the line is lost, and its video
                 // frames would be given to the next one.
                 const bool cut =
                     i % 211 == 200 && c.lines[i].find("\"frames\"") == std::string::npos;
                 // Half a line lacks its closing brace and so is no longer JSON.
                 out.push_back(cut ? c.lines[i].substr(0, c.lines[i].size() / 2) : c.lines[i]);
             }
             c.lines = out;
         }},
        {"cut and mistyped frames lines", Fault::Stream,
         [](Copy& c) {
             int frames = 0;
             for (std::string& line : c.lines) {
                 if (line.find("\"frames\"") == std::string::npos)
                     continue;
                 // Cuts the 30th, 90th, 150th frames line. The 50th, 110th and so on stay valid
                 // JSON but get a text as their number: "number":7 becomes "number":"n","n":7.
                 if (++frames % 60 == 30)
                     line = line.substr(0, line.size() / 2);
                 else if (frames % 60 == 50)
                     line.replace(line.find("\"number\":"), 9, "\"number\":\"n\",\"n\":");
             }
         }},
        {"no IMU lines", Fault::File,
         [](Copy& c) {
             c.lines.erase(std::remove_if(c.lines.begin(), c.lines.end(),
                                          [](const std::string& l) {
                                              return l.find("\"sensor\"") != std::string::npos;
                                          }),
                           c.lines.end());
         },
         "data.jsonl has no IMU data"},
        {"video of camera 0 cut short", Fault::File, [](Copy& c) { c.cutFile("data.mkv", 0.5); },
         "data.mkv"},
        {"video of camera 1 missing", Fault::File,
         [](Copy& c) { fs::remove(c.folder + "/data2.mkv"); }, "data2.mkv"},
        {"calibration cut short", Fault::File, [](Copy& c) { c.cutFile("calibration.json", 0.6); },
         "calibration.json"},
    };
}

struct Row {
    std::string name;
    // In metres; the table prints centimetres.
    double ate = 0.0;
    double coverage = 0.0;
    int warnings = 0;
    std::string result;
};

TEST(ReplayFaults, FaultyCopiesOfASimulatedRecording) {
    const CleanRecording& clean = CleanRecording::get();
    test_support::TempDir dir;
    std::vector<Row> rows;
    double cleanAte = 0.0;
    double cleanOutputs = 0.0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Copy copy{dir.file("copy" + std::to_string(rows.size())), clean.lines};
        // Must come before the fault is applied, since file faults cut or remove files of this
        // copy. Its data.jsonl is then overwritten by writeLines().
        fs::copy(clean.folder, copy.folder, fs::copy_options::recursive);
        c.corrupt(copy);
        copy.writeLines();
        Outcome o = replay(copy.folder);

        Row row;
        row.name = c.name;
        row.warnings = o.warnings;
        // With a jump at 6 s, an output at 106.05 s goes back to 6.05 s and can be compared with
        // the truth. Zero means that the case has no jump.
        if (c.jumpAt > 0.0) {
            for (bench::TimedPose& p : o.outputs)
                if (p.time >= c.jumpAt + kClockJump)
                    p.time -= kClockJump;
        }
        // Of what the clean copy covers (its start, at rest, gives no
        // TRACKING outputs).
        if (rows.empty())
            cleanOutputs = static_cast<double>(o.outputs.size());
        // The lower bound of 1 avoids a division by zero: if the clean copy gave no outputs, its
        // coverage would be 0 and its own check would fail.
        row.coverage = static_cast<double>(o.outputs.size()) / std::max(cleanOutputs, 1.0);
        // With fewer than two outputs the error stays 0 and would pass its bound; for stream
        // faults the coverage check catches that.
        if (o.outputs.size() >= 2)
            row.ate = bench::evaluateTrajectory(o.outputs, clean.truth).ateYawTranslation.rmse;
        if (rows.empty())
            cleanAte = row.ate;

        if (c.fault == Fault::Stream) {
            row.result = o.error.empty() ? "played to the end" : "error: " + o.error;
            EXPECT_EQ(o.error, "");
            // A tenth more than the clean error plus 2 mm, so a very small clean error does not
            // make the bound too tight: 5 cm allows 5.7 cm.
            EXPECT_LE(row.ate, 1.1 * cleanAte + 0.002);
            // At a clock jump the odometry restarts from its last pose and
            // tracks again within a few frames.
            EXPECT_GT(row.coverage, 0.9);
        } else {
            row.result = o.error.empty() ? "no error" : "error: " + o.error;
            if (!o.error.empty())
                EXPECT_NE(o.error.find(c.errorNames), std::string::npos) << o.error;
            else
                EXPECT_NE(o.firstWarnings.find(c.errorNames), std::string::npos) << o.firstWarnings;
            EXPECT_LT(o.warnings, 20) << o.firstWarnings;
        }
        // Added last, because an empty `rows` marks the clean case throughout the loop body. The
        // checks are EXPECT ones, so a failing case still gets its row and the later cases still
        // run.
        rows.push_back(row);
    }
    std::printf("%-88s %9s %9s %9s  %s\n", "recording", "ATE (cm)", "coverage", "warnings",
                "outcome");
    for (const Row& r : rows)
        std::printf("%-88s %9.2f %8.1f%% %9d  %s\n", r.name.c_str(), 100.0 * r.ate,
                    100.0 * r.coverage, r.warnings, r.result.substr(0, 160).c_str());
}

}  // namespace
