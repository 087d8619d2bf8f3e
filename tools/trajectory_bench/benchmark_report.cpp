/*
 * Turns a finished run into figures and files. reportRun compares the outputs with the ground
 * truth, adds timing and SLAM figures, and writes a plot, a JSON file and a CSV file into the
 * result folder; the plot and the CSV share the yaw and translation alignment found with the
 * trajectory errors, so both show the same path. formatTable and summaryJson work on the collected
 * results of several runs, and uniqueResultName keeps repeated names apart.
 */
#include "tools/trajectory_bench/benchmark_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>

#include <nlohmann/json.hpp>

#include "tools/trajectory_bench/trajectory_plot.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace bench {

namespace {

using nlohmann::json;

// The longest gap between truth poses that an estimate is compared across, as
// the trajectory errors use it.
constexpr double kTruthGap = 0.5;

// The q-quantile (0..1) by linear interpolation between order statistics.
double quantile(std::vector<double> values, double q) {
    // Must come before the index arithmetic: size() - 1 is unsigned and would wrap around for an
    // empty list.
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const double at = q * (values.size() - 1);
    const std::size_t low = static_cast<std::size_t>(std::floor(at));
    // Capped so that q = 1 stays on the last value. For {1, 2, 3, 10} and q = 0.95, at is 2.85,
    // low is 2 and high is 3, which gives 3 + 0.85 × 7 = 8.95.
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (at - low) * (values[high] - values[low]);
}

// The percentage comes from the caller, because the error alone does not know the path length. The
// key-frame entry in resultJson passes a constant 0 there, so that value is not a measurement.
json absoluteJson(const AbsoluteError& e, double percent) {
    return {{"rmse", e.rmse},
            {"mean", e.mean},
            {"median", e.median},
            {"max", e.max},
            {"percentOfPath", percent}};
}

json relativeJson(const RelativeError& e) {
    return {{"segmentLength", e.segmentLength},
            {"segments", e.count},
            {"translationRmse", e.translationRmse},
            {"translationMean", e.translationMean},
            {"percent", e.percent},
            {"rotationMeanDegrees", e.rotationMeanDegrees}};
}

// Both metrics.json and the entries of summaryJson are made here, so a changed key changes both.
// The library writes NaN and infinity as null, and dumping throws if a string such as the note is
// not valid UTF-8.
json resultJson(const SequenceResult& r) {
    const TrajectoryErrors& e = r.errors;
    return {{"sequence", r.sequence},
            {"runner", r.runner},
            {"path", r.path},
            {"note", r.note},
            {"cameras", r.cameraCount},
            {"outputs", r.outputs},
            {"evaluatedPoses", e.count},
            {"duration", e.duration},
            {"pathLength", e.pathLength},
            {"ate4Dof", absoluteJson(e.ateYawTranslation, e.ateYawTranslationPercent)},
            {"ateSe3", absoluteJson(e.ateRigid, e.ateRigidPercent)},
            {"relative1m", relativeJson(e.relative1m)},
            {"relative5m", relativeJson(e.relative5m)},
            {"relative10m", relativeJson(e.relative10m)},
            {"finalDrift",
             {{"position", e.drift.position},
              {"percentOfPath", e.drift.percent},
              {"yawDegrees", e.drift.yawDegrees}}},
            {"jitter", e.jitter},
            {"truthJitter", e.truthJitter},
            {"sim3Scale", e.scale},
            {"positionNees",
             {{"poses", r.nees.count}, {"mean", r.nees.mean}, {"inside95", r.nees.inside}}},
            {"trackingShare", r.trackingShare},
            {"frameSetMilliseconds", {{"median", r.medianFrameMs}, {"p95", r.p95FrameMs}}},
            {"realTimeFactor", r.realTimeFactor},
            {"slam",
             {{"steps", r.slamSteps},
              {"stepMilliseconds", {{"median", r.slamMedianMs}, {"p95", r.slamP95Ms}}},
              {"mapKeyFrames", r.keyFrameAte.count},
              {"keyFrameAte4Dof", absoluteJson(r.keyFrameAte, 0.0)}}},
            {"plot", r.plot},
            {"previews", r.previews}};
}

void writeText(const std::string& path, const std::string& text) {
    // A path that cannot be opened already puts the stream in a failed state, so the test after
    // the write reports that case too.
    std::ofstream out(path, std::ios::trunc);
    out << text << "\n";
    if (!out)
        util::throwError("could not write %s", path.c_str());
}

// The aligned estimate and the truth, for the plot.
std::vector<PlotSeries> plotSeries(const Recording& recording, const RunResult& run,
                                   const Eigen::Isometry3d& alignment) {
    PlotSeries truth{"truth", cv::Scalar(40, 160, 40), recording.groundTruth, {}};
    PlotSeries estimate{"estimate (faint: not TRACKING)", cv::Scalar(200, 80, 20), {}, {}};
    // Positions take the whole alignment, orientations only its rotation, since a translation does
    // not turn the camera.
    const Eigen::Quaterniond q(alignment.rotation());
    for (const RunOutput& o : run.outputs) {
        TimedPose p = o.pose;
        p.position = alignment * p.position;
        p.orientation = q * p.orientation;
        estimate.poses.push_back(p);
        // One flag per pose, pushed in the same pass, so the flags stay parallel to the poses.
        estimate.faint.push_back(o.status != tavirel::TrackingStatus::TRACKING);
    }
    return {truth, estimate};
}

}  // namespace

void writeTrajectoryCsv(const std::string& path, const Recording& recording, const RunResult& run,
                        const Eigen::Isometry3d& alignment) {
    std::ofstream out(path, std::ios::trunc);
    out.imbue(std::locale::classic());
    out << "time,tracking,x,y,z,truth_x,truth_y,truth_z,error\n";
    char line[256];
    for (const RunOutput& o : run.outputs) {
        TimedPose truth;
        // Outputs without a usable truth pose at their time are left out, so the file can have
        // fewer rows than the run has outputs.
        if (!interpolatePose(recording.groundTruth, o.pose.time, kTruthGap, truth))
            continue;
        const Eigen::Vector3d p = alignment * o.pose.position;
        std::snprintf(line, sizeof(line), "%.6f,%d,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n",
                      o.pose.time, o.status == tavirel::TrackingStatus::TRACKING ? 1 : 0, p.x(),
                      p.y(), p.z(), truth.position.x(), truth.position.y(), truth.position.z(),
                      (p - truth.position).norm());
        out << line;
    }
    if (!out)
        util::throwError("could not write %s", path.c_str());
}

SequenceResult reportRun(const Recording& recording, const RunResult& run,
                         const std::string& runner, const std::string& resultFolder,
                         const std::vector<std::string>& previews) {
    SequenceResult r;
    r.sequence = recording.name;
    r.runner = runner;
    r.note = run.note;
    r.cameraCount = recording.cameraCount;
    r.previews = previews;
    std::vector<TimedPose> estimate;
    int tracking = 0;
    // Every output goes into the estimate whatever its status, so the trajectory errors also count
    // poses given while not TRACKING. The consistency figures below are stricter.
    for (const RunOutput& o : run.outputs) {
        estimate.push_back(o.pose);
        tracking += o.status == tavirel::TrackingStatus::TRACKING;
    }
    r.outputs = static_cast<int>(run.outputs.size());
    r.errors = evaluateTrajectory(estimate, recording.groundTruth, kTruthGap);
    {
        std::vector<PosePair> tracked;
        std::vector<Eigen::Matrix3d> covariances;
        for (const RunOutput& o : run.outputs) {
            PosePair pair;
            pair.estimate = o.pose;
            // A zero covariance cannot be inverted for a normalised error, so such outputs are
            // dropped. The interpolation comes last because it also fills pair.truth, which is
            // needed only for outputs that passed the other tests.
            if (o.status != tavirel::TrackingStatus::TRACKING || o.positionCovariance.isZero() ||
                !interpolatePose(recording.groundTruth, o.pose.time, kTruthGap, pair.truth))
                continue;
            tracked.push_back(pair);
            // Pushed together with its pair, so index n means the same output in both lists. A
            // scale of 4 turns a variance of 0.04 into 0.01, a standard deviation of 0.2 m into
            // 0.1 m; the scale must not be zero.
            covariances.push_back(o.positionCovariance / run.covarianceScale);
        }
        // Aligned at the first tracked pose, not by the fit over the whole path that the ATE uses,
        // so error that builds up after the start stays visible. The emptiness test also guards
        // front().
        if (!tracked.empty())
            r.nees = positionConsistency(tracked, covariances, alignFirstPose(tracked.front()));
    }
    r.trackingShare = r.outputs > 0 ? static_cast<double>(tracking) / r.outputs : 0.0;
    r.medianFrameMs = 1e3 * quantile(run.frameSetSeconds, 0.5);
    r.p95FrameMs = 1e3 * quantile(run.frameSetSeconds, 0.95);
    // Above 1 is faster than real time: 60 s of IMU data processed in 15 s gives 4. A run without
    // a measured processing time gets 0 instead of a division by zero.
    r.realTimeFactor =
        run.processingSeconds > 0.0 ? recording.imuDuration() / run.processingSeconds : 0.0;

    // Without steps the SLAM timings keep their initial values; formatTable prints dashes for them
    // unless slamSteps is above 0.
    if (!run.slam.steps.empty()) {
        std::vector<double> steps;
        for (const SlamStep& step : run.slam.steps)
            steps.push_back(step.cpuSeconds);
        r.slamSteps = static_cast<int>(steps.size());
        r.slamMedianMs = 1e3 * quantile(steps, 0.5);
        r.slamP95Ms = 1e3 * quantile(steps, 0.95);
    }
    const std::vector<PosePair> keyFrames = keyFramePairs(recording, run.slam);
    if (!keyFrames.empty()) {
        // The key frames get an alignment of their own, apart from that of the outputs, so their
        // ATE measures the shape of the map's trajectory and not its offset from the odometry's.
        r.keyFrameAlignment = alignTrajectories(keyFrames, Alignment::YawTranslation);
        r.keyFrameAte = absoluteError(keyFrames, r.keyFrameAlignment);
    }

    std::error_code error;
    // Creates missing parent folders as well, and a folder that already exists is not an error. It
    // has to run before the three writers below, which open their files inside it.
    std::filesystem::create_directories(resultFolder, error);
    if (error)
        util::throwError("could not create %s: %s", resultFolder.c_str(), error.message().c_str());
    // Set before resultJson is called, so that metrics.json names the plot.
    r.plot = util::joinPath(resultFolder, "trajectory.png");
    char title[256];
    // snprintf cuts the text at the buffer size, so a very long sequence name shortens the title
    // and does not overrun it.
    std::snprintf(
        title, sizeof(title),
        "%s, %s runner: ATE %.3f m (%.2f %% of %.1f m) after yaw and translation alignment",
        r.sequence.c_str(), runner.c_str(), r.errors.ateYawTranslation.rmse,
        r.errors.ateYawTranslationPercent, r.errors.pathLength);
    writeTrajectoryPlot(r.plot, title,
                        plotSeries(recording, run, r.errors.yawTranslationAlignment));
    writeText(util::joinPath(resultFolder, "metrics.json"), resultJson(r).dump(2));
    writeTrajectoryCsv(util::joinPath(resultFolder, "trajectory.csv"), recording, run,
                       r.errors.yawTranslationAlignment);
    return r;
}

// Uses the same truth gap as the comparisons in reportRun, so that key-frame and output errors
// rest on the same rule.
std::vector<PosePair> keyFramePairs(const Recording& recording, const SlamRun& slam) {
    return associate(slam.keyFrames, recording.groundTruth, kTruthGap);
}

std::string formatTable(const std::vector<SequenceResult>& results) {
    std::string table;
    char line[640];
    // The widths and separators here must match the row format further down, column by column.
    // They are minimum widths: a sequence name over 14 characters is printed whole and shifts the
    // rest of its row.
    std::snprintf(line, sizeof(line),
                  "%-14s %-11s %3s %7s | %9s %7s | %9s %7s | %8s %7s | %8s %7s | %8s %7s | %9s "
                  "%7s | %6s %6s %7s %7s | %6s | %7s %7s %8s | %4s %8s %8s %8s\n",
                  "sequence", "odometry", "cam", "path m", "ATE4 m", "ATE4 %", "ATE6 m", "ATE6 %",
                  "RE1m m", "RE1m %", "RE5m m", "RE5m %", "RE10m m", "RE10m %", "drift m",
                  "drift %", "jit mm", "tru mm", "scale", "NEES", "TRACK%", "med ms", "p95 ms",
                  "RTF", "KF", "kfATE m", "slam ms", "slam p95");
    table += line;
    // One less than the header's length, because its line break is not part of the width.
    table += std::string(std::strlen(line) - 1, '-') + "\n";
    for (const SequenceResult& r : results) {
        const TrajectoryErrors& e = r.errors;
        // Optional figures are turned into text first, so that one %s column can hold either a
        // number or a dash. A dash means there was nothing to measure, which a printed 0.00 would
        // hide.
        char nees[32] = "-";
        if (r.nees.count > 0)
            std::snprintf(nees, sizeof(nees), "%.2f", r.nees.mean);
        char keyFrameCount[16] = "-", keyFrameAte[16] = "-", slamMedian[16] = "-",
             slamP95[16] = "-";
        if (r.keyFrameAte.count > 0) {
            std::snprintf(keyFrameCount, sizeof(keyFrameCount), "%d", r.keyFrameAte.count);
            std::snprintf(keyFrameAte, sizeof(keyFrameAte), "%.3f", r.keyFrameAte.rmse);
        }
        if (r.slamSteps > 0) {
            std::snprintf(slamMedian, sizeof(slamMedian), "%.2f", r.slamMedianMs);
            std::snprintf(slamP95, sizeof(slamP95), "%.2f", r.slamP95Ms);
        }
        // Jitter is scaled from metres to millimetres and the tracking share from a fraction to
        // percent, as the column titles say; the JSON keeps the unscaled values.
        std::snprintf(line, sizeof(line),
                      "%-14s %-11s %3d %7.1f | %9.3f %7.2f | %9.3f %7.2f | %8.3f %7.1f | %8.3f "
                      "%7.1f | %8.3f %7.1f | %9.2f %7.2f | %6.2f %6.2f %7.4f %7s | %6.1f | %7.3f "
                      "%7.3f %8.1f | %4s %8s %8s %8s\n",
                      r.sequence.c_str(), r.path.c_str(), r.cameraCount, e.pathLength,
                      e.ateYawTranslation.rmse, e.ateYawTranslationPercent, e.ateRigid.rmse,
                      e.ateRigidPercent, e.relative1m.translationRmse, e.relative1m.percent,
                      e.relative5m.translationRmse, e.relative5m.percent,
                      e.relative10m.translationRmse, e.relative10m.percent, e.drift.position,
                      e.drift.percent, 1e3 * e.jitter, 1e3 * e.truthJitter, e.scale, nees,
                      100.0 * r.trackingShare, r.medianFrameMs, r.p95FrameMs, r.realTimeFactor,
                      keyFrameCount, keyFrameAte, slamMedian, slamP95);
        table += line;
    }
    return table;
}

std::string summaryJson(const std::vector<SequenceResult>& results) {
    // An explicit array, because a default json value is null: no results then give [] and not
    // null.
    json all = json::array();
    for (const SequenceResult& r : results)
        all.push_back(resultJson(r));
    return all.dump(2);
}

std::string uniqueResultName(const std::string& name, std::set<std::string>& taken) {
    std::string unique = name;
    // insert() both tests and reserves the name, so the result is already in `taken` on return.
    // With "a" and "a-2" taken, "a" fails, "a-2" fails and "a-3" is returned.
    for (int n = 2; !taken.insert(unique).second; ++n)
        unique = name + "-" + std::to_string(n);
    return unique;
}

}  // namespace bench
