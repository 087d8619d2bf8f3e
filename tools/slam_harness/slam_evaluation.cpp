/*
 * Measures the SLAM harness on one benchmark sequence and formats the figures as text.
 * `evaluateSequence` runs the image odometry with HarnessSlam as its SLAM runner; a callback pairs
 * each input with the simulator's true camera pose, steps the harness and keeps a record per
 * committed key frame. After the run it reads those records and the final map to score closures,
 * revisits and trajectory errors, with the global bundle adjustment placed between the closure
 * count and the map-based errors. Nearly all errors are taken between pairs of poses, or after
 * alignment, because the estimated world frame is not the simulator's.
 */
#include "tools/slam_harness/slam_evaluation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "odometry/pipeline/slam_handler.hpp"
#include "parameters/parameters.hpp"
#include "tools/sim_tracks/simulated_run.hpp"
#include "tools/slam_harness/slam_harness.hpp"
#include "tools/trajectory_bench/benchmark_sequences.hpp"
#include "tools/trajectory_bench/render_cache.hpp"
#include "tools/trajectory_bench/trajectory_metrics.hpp"
#include "util/error.hpp"

namespace slam_harness {

namespace {

// Compared with the status label of each filter output; outputs with another label are left out of
// the filter's error.
constexpr int kLabelTracking = 2;
// A true revisit: an older key frame (by at least the re-recognition time
// gap) within this distance whose view overlaps.
constexpr double kRevisitDistance = 1.0;
// Views overlap when the point this far along either optical axis lies
// within this angle of the other's.
constexpr double kOverlapDepth = 2.5;
constexpr double kOverlapDegrees = 30.0;
// Splits closures into right and wrong: one that leaves the key frame more than this many metres
// off, relative to the key frame it recognised, is at a wrong place.
constexpr double kWrongPlaceDistance = 0.25;
constexpr int kLocalMapPoints = 50;
// A kidnap trial succeeds only within both this distance in metres and the angle below: 0.04 m
// with 1.2 degrees does not count.
constexpr double kKidnapTranslation = 0.05;
constexpr double kKidnapDegrees = 1.0;

// Normalised because a quaternion taken from a rotation matrix can be slightly off unit length
// through rounding.
util::SE3 toSE3(const Eigen::Isometry3d& a) {
    return util::SE3(a.translation(), Eigen::Quaterniond(a.rotation()).normalized());
}

double degrees(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    return a.angularDistance(b) * 180.0 / M_PI;
}

// Tested in both directions, so the order of the arguments does not matter. Column 2 of the
// rotation is the optical axis in the world. Two parallel cameras 1 m apart sideways see each
// other's point at atan(1 / 2.5), about 21.8 degrees, and overlap; at 1.5 m it is about 31 degrees
// and they do not.
bool overlapping(const util::SE3& a, const util::SE3& b) {
    const double limit = std::cos(kOverlapDegrees * M_PI / 180.0);
    for (int k = 0; k < 2; ++k) {
        const util::SE3& from = k == 0 ? a : b;
        const util::SE3& to = k == 0 ? b : a;
        const Eigen::Vector3d point =
            from.translation + kOverlapDepth * util::SE3::rotationMatrix(from).col(2);
        const Eigen::Vector3d ray = (point - to.translation).normalized();
        if (ray.dot(util::SE3::rotationMatrix(to).col(2)) < limit)
            return false;
    }
    return true;
}

// Being close is not enough: two cameras at the same spot that look in opposite directions are no
// revisit.
bool trueRevisit(const util::SE3& a, const util::SE3& b) {
    return (a.translation - b.translation).norm() <= kRevisitDistance && overlapping(a, b);
}

// What is kept of a committed key frame. `step` holds the poses as they were at that step, and
// later corrections of the map do not reach it; the current pose has to be read from the map.
struct KeyFrameRecord {
    StepRecord step;
    util::SE3 truth;    // camera 0 to world
    double pathAt = 0;  // true path of the device up to its time
    // Without a closure the key frame shares at least kLocalMapPoints map
    // points with a key frame it truly revisits: the map already joins the
    // two (re-recognition leaves such key frames to the local map), so there
    // is no loop to close.
    bool connected = false;
    // A closing key frame's position error relative to the key frame it was
    // recognised against, right after closing (m).
    double closureError = 0;
};

// The SLAM runner the odometry sees: every input goes to the harness at once
// and an empty result comes back, so the odometry runs as without SLAM.
class HarnessSlam : public slam::Slam {
public:
    using Hook = std::function<void(const std::shared_ptr<const Input>&)>;
    explicit HarnessSlam(Hook hook) : hook(std::move(hook)) {}
    // The hook runs to its end on the calling thread, so the future is already ready when this
    // returns. An exception from the hook is not thrown here but stored in the future, and comes
    // out where the result is fetched.
    std::shared_ptr<AsyncResult> addInput(std::shared_ptr<const Input> input) override {
        std::promise<std::shared_ptr<const Result>> promise;
        auto result = std::make_shared<AsyncResult>();
        result->future = promise.get_future();
        try {
            hook(input);
            promise.set_value(std::make_shared<const Result>());
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
        return result;
    }
    void setDebugPublisher(slam::DebugPublisher*) override {}

private:
    Hook hook;
};

// Returns a reference into `set`, so the caller must keep that vector alive while using it. An
// unknown name is an error.
const bench::BenchmarkSequence& findSequence(const std::string& name,
                                             const std::vector<bench::BenchmarkSequence>& set) {
    for (const bench::BenchmarkSequence& s : set)
        if (s.name == name)
            return s;
    util::throwError("no benchmark sequence `%s`", name.c_str());
}

// Takes the nearest rank without interpolation; `v` is a copy because it gets sorted. For ten
// values and q = 0.95 the index is 0.95 * 9 + 0.5 = 9.05, cut to 9, the largest. With four values
// the median is the third. An empty list gives 0.
double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

EvaluationResult evaluateSequence(const std::string& name, const EvaluationOptions& options) {
    const std::vector<bench::BenchmarkSequence> set = bench::benchmarkSequences();
    // `definition` and `config` below refer into `set`, which therefore has to live to the end of
    // the function.
    const bench::BenchmarkSequence& definition = findSequence(name, set);
    const auto sequence = sim::createSequence(definition.config);
    const sim::SequenceConfig& config = definition.config;

    odometry::Parameters parameters;
    std::istringstream yaml(bench::engineConfiguration(config));
    odometry::parseParametersYaml(parameters, yaml);
    if (!options.extraConfiguration.empty()) {
        std::istringstream extra(options.extraConfiguration);
        odometry::parseParametersYaml(parameters, extra);
    }
    // Set after both configurations are read, so that neither can undo them. The SLAM callback
    // changes local variables without a lock, which relies on the run staying on this thread.
    parameters.odometry.vioThread = false;
    parameters.odometry.emitInitOutputs = true;
    parameters.odometry.emitLostTrackingOutputs = true;
    parameters.slam.useSlam = true;

    auto cached = bench::openRenderCache(
        *sequence,
        bench::ensureRenderedSequence(definition, options.renderCache, options.renderThreads));

    EvaluationResult out;
    out.sequence = name;
    // Built at the first input, since it needs a frame set. It lives outside the callback, so a
    // rebuilt back end goes on with the same map and the same key-frame records.
    std::unique_ptr<SlamHarness> harness;
    std::map<int, KeyFrameRecord> keyFrames;  // by key-frame id
    // One generator serves the whole run, so a trial's start pose depends on the seed and on how
    // many trials came before it.
    std::mt19937_64 random(options.seed);
    const double timeGap = parameters.slam.reRecognitionMinTimeGap;
    // Device path length by time, for the % figures.
    std::vector<std::pair<double, double>> pathByTime;
    {
        // Sums straight steps of 0.01 s along the true trajectory; the table comes out sorted by
        // time, as the search in `pathAt` requires.
        double length = 0;
        Eigen::Vector3d last = sequence->trajectory().evaluate(0).position;
        for (double t = 0; t <= sequence->trajectory().duration(); t += 0.01) {
            const Eigen::Vector3d p = sequence->trajectory().evaluate(t).position;
            length += (p - last).norm();
            last = p;
            pathByTime.emplace_back(t, length);
        }
    }
    // Gives the length at the first table entry at or after `t`. The -1.0 sorts before any real
    // length, so an entry with exactly the time `t` is found and not skipped. Times past the end
    // give the full length.
    const auto pathAt = [&](double t) {
        auto it = std::lower_bound(pathByTime.begin(), pathByTime.end(), std::make_pair(t, -1.0));
        return it == pathByTime.end() ? pathByTime.back().second : it->second;
    };
    // Starts the relocalisation from a random position and heading. The random yaw is applied on
    // the world side of the true rotation, so the camera's tilt against the vertical stays true
    // and only the heading is wrong.
    const auto kidnapTrial = [&](const slam::Slam::Input& input, const util::SE3& truth) {
        std::uniform_real_distribution<double> x(-4, 4), y(-3, 3), yaw(-M_PI, M_PI);
        const util::SE3 startPose(
            Eigen::Vector3d(x(random), y(random), 1.45),
            Eigen::Quaterniond(Eigen::AngleAxisd(yaw(random), Eigen::Vector3d::UnitZ())) *
                truth.rotation);
        util::SE3 found;
        int keyFrameId = -1;
        ++out.kidnapTrials;
        // Finding nothing, or naming a key frame that is not in the map or has no record, counts
        // as a failure, because the error below needs both the map pose and the truth of that key
        // frame.
        if (!harness->relocalizeOnce(input, startPose, found, keyFrameId) ||
            !harness->map().findKeyFrame(keyFrameId, false) || !keyFrames.count(keyFrameId)) {
            ++out.kidnapFailures;
            if (options.verbose)
                std::fprintf(stderr, "kidnap frame %d: failed\n", input.frameNumber);
            return;
        }
        // Against the truth, relative to the key frame it was found at.
        const util::SE3 at = harness->map().getKeyFrame(keyFrameId, false).pose;
        // Drift shared by the key frame and the found pose cancels: if the map is shifted by 0.3 m
        // at both, the relative pose is still right and the trial is not charged for it.
        const util::SE3 estimate = util::SE3::compose(util::SE3::inverse(at), found);
        const util::SE3 expected =
            util::SE3::compose(util::SE3::inverse(keyFrames.at(keyFrameId).truth), truth);
        const double dt = (estimate.translation - expected.translation).norm();
        const double dr = degrees(estimate.rotation, expected.rotation);
        out.kidnapWorstTranslation = std::max(out.kidnapWorstTranslation, dt);
        out.kidnapWorstDegrees = std::max(out.kidnapWorstDegrees, dr);
        // Adds 1 when both limits hold. A pose found outside them is neither a success nor a
        // failure, so the two counts need not add up to the trials.
        out.kidnapSuccesses += dt <= kKidnapTranslation && dr <= kKidnapDegrees;
        if (options.verbose)
            std::fprintf(stderr, "kidnap frame %d: key frame %d, error %.3f m %.2f deg\n",
                         input.frameNumber, keyFrameId, dt, dr);
    };

    // These callbacks refer to local variables of this function, which is sound because the run
    // below finishes before the function returns.
    sim_tracks::RunHooks hooks;
    hooks.dropFrame = [&](int frame) { return sequence->isDropped(frame); };
    hooks.frameImages = [&cached](int frame) { return cached->images(frame); };
    hooks.session.slamFactory = [&](const odometry::Parameters&, api::OutputProcessor*) {
        return std::make_unique<HarnessSlam>([&](const std::shared_ptr<const slam::Slam::Input>&
                                                     shared) {
            const slam::Slam::Input& input = *shared;
            if (!harness)
                harness = std::make_unique<SlamHarness>(parameters, *input.frameSet);
            ++out.inputs;
            // The odometry numbers the frame sets it received; the simulator's
            // frame is the one captured at the frame set's time.
            const double capture = input.frameSet->time - config.timeOffset;
            // Finds the first frame captured at or after `capture`, with a microsecond of slack
            // for rounding. With captures at 0, 0.1 and 0.2 and `capture` 0.1, frame 1 qualifies
            // and is noted, the search goes on below it, frame 0 is too early, and 1 stays the
            // answer.
            int simFrame = 0;
            for (int lo = 0, hi = sequence->frameCount() - 1; lo <= hi;) {
                const int mid = (lo + hi) / 2;
                if (sequence->captureTime(mid) < capture - 1e-6) {
                    lo = mid + 1;
                } else {
                    simFrame = mid;
                    hi = mid - 1;
                }
            }
            const sim::FrameTruth frameTruth = sequence->frameTruth(simFrame);
            const util::SE3 truth = toSE3(frameTruth.cameras[0].worldFromCamera);
            // The simulator's own capture time, without the camera's time offset, as the path
            // table is indexed by true time. The time-gap tests use the frame set's time instead,
            // the clock of the step records.
            const double time = frameTruth.captureTime;
            // Judged from the truth alone, whether or not the harness recognises the place, and
            // only against key frames older than the time gap. It decides whether kidnap trials
            // are made for this input: two at most, until the total reaches the option's limit.
            bool revisit = false;
            for (const auto& entry : keyFrames) {
                if (entry.second.step.time <= input.frameSet->time - timeGap &&
                    trueRevisit(entry.second.truth, truth)) {
                    revisit = true;
                    break;
                }
            }
            // Kidnapped relocalisation: the input handed again without an
            // odometry link from a random place in the room.
            for (int t = 0; revisit && t < 2 && out.kidnapTrials < options.kidnapTrials; ++t)
                kidnapTrial(input, truth);
            // Runs after the kidnap trials, so that they search the map before this input's own
            // step has changed it.
            const StepRecord step = harness->process(input);
            if (options.verbose) {
                const auto old = keyFrames.find(step.recognizedKeyFrameId);
                // Position error against the first key frame, and the error of
                // the odometry's step from the previous key frame.
                double fromFirst = -1, chained = -1, moved = 0;
                // -1 marks a figure that cannot be given, as at the first key frame. The distance
                // from the first key frame shows accumulated drift and needs that key frame to be
                // still in the map.
                const slam::Map& m = harness->map();
                if (!keyFrames.empty() && m.findKeyFrame(keyFrames.begin()->first, false)) {
                    const util::SE3 first = m.getKeyFrame(keyFrames.begin()->first, false).pose;
                    fromFirst =
                        (util::SE3::compose(util::SE3::inverse(first), step.finalPose).translation -
                         util::SE3::compose(util::SE3::inverse(keyFrames.begin()->second.truth),
                                            truth)
                             .translation)
                            .norm();
                }
                // Compares the pose this step started from with the previous record's final pose,
                // so it shows the odometry's error over one interval, before this step's
                // corrections.
                if (!keyFrames.empty()) {
                    const KeyFrameRecord& previous = keyFrames.rbegin()->second;
                    chained =
                        (util::SE3::compose(util::SE3::inverse(previous.step.finalPose),
                                            step.createdPose)
                             .translation -
                         util::SE3::compose(util::SE3::inverse(previous.truth), truth).translation)
                            .norm();
                }
                moved = (step.finalPose.translation - step.createdPose.translation).norm();

                std::fprintf(stderr,
                             "step frame %d key frame %d: committed %d tracked %d relocalized %d "
                             "recognized %d (true distance %.2f m, revisit %d) closed %d dropped "
                             "previous %d; error from first %.3f m, odometry step %.3f m, "
                             "moved %.3f m; correction %.3f m %.2f deg over %.1f m%s; %.1f ms\n",
                             input.frameNumber, step.keyFrameId, step.committed, step.tracked,
                             step.relocalized, step.recognizedKeyFrameId,
                             old == keyFrames.end()
                                 ? -1.0
                                 : (old->second.truth.translation - truth.translation).norm(),
                             revisit, step.loopClosed, step.previousDropped, fromFirst, chained,
                             moved, step.correctionDistance, step.correctionDegrees,
                             step.pathSinceRecognized, step.correctionRejected ? " rejected" : "",
                             1e3 * step.seconds);
            }
            out.stepSeconds.push_back(step.seconds);
            double closureError = 0;
            if (step.loopClosed) {
                out.closureSeconds.push_back(step.reRecognitionSeconds);
                const auto old = keyFrames.find(step.recognizedKeyFrameId);
                // The pose is read from the map again because closing the loop may have moved the
                // old key frame too; its pose from its own step would mix states from before and
                // after the closure.
                const slam::KeyFrame* oldNow =
                    harness->map().findKeyFrame(step.recognizedKeyFrameId, false);
                if (old != keyFrames.end() && oldNow != nullptr) {
                    const double e =
                        (util::SE3::compose(util::SE3::inverse(oldNow->pose), step.finalPose)
                             .translation -
                         util::SE3::compose(util::SE3::inverse(old->second.truth), truth)
                             .translation)
                            .norm();
                    // Both error figures cover each closure whose recognised key frame has a
                    // record and is still in the map. An error of 0.3 m, for example, is over the
                    // 0.25 m limit and adds one wrong place.
                    out.worstClosurePoseError = std::max(out.worstClosurePoseError, e);
                    out.wrongPlaceClosures += e > kWrongPlaceDistance;
                    closureError = e;
                }
            }
            // Only a committed step gets a record. It is added after the checks above, so a key
            // frame is never compared with itself.
            if (step.committed) {
                bool connected = false;
                const slam::Map& m = harness->map();
                // Looks for one older key frame that is truly revisited and already shares enough
                // map points. A step that closed a loop skips the search and stays unconnected, so
                // its closure can count as recall.
                for (const auto& entry : keyFrames) {
                    if (step.loopClosed || connected)
                        break;
                    if (entry.second.step.time > input.frameSet->time - timeGap ||
                        !trueRevisit(entry.second.truth, truth) ||
                        !m.findKeyFrame(entry.first, false))
                        continue;
                    // Counts the ids that occur in both lists: 50 shared points make the key frame
                    // connected, 49 do not.
                    const std::vector<int>& a = m.observedMapPointIds(entry.first);
                    int shared = 0;
                    for (const int id : m.observedMapPointIds(step.keyFrameId))
                        shared += std::find(a.begin(), a.end(), id) != a.end();
                    connected = shared >= kLocalMapPoints;
                }
                // The values go in by position, so this list must follow the field order of
                // KeyFrameRecord.
                keyFrames[step.keyFrameId] = {step, truth, pathAt(time), connected, closureError};
            }
        });
    };
    // The whole sequence is played inside this call; the callback above fills the records and the
    // step figures while it runs.
    const sim_tracks::RunResult run = sim_tracks::runImageSequence(*sequence, parameters, hooks);
    // Everything below reads the harness's map, so a run that never built one cannot be scored.
    if (!harness)
        util::throwError("%s: the odometry handed no input to SLAM", name.c_str());

    // Revisits and closures, in key-frame order.
    std::vector<const KeyFrameRecord*> order;
    // Pointers into a std::map stay valid, and no record is added from here on.
    for (const auto& entry : keyFrames)
        order.push_back(&entry.second);
    // Returns the nearest key frame that is truly revisited, or null. Leaving the loop at the
    // first key frame that is too recent relies on `order` running forward in time, that is, on
    // key-frame ids growing with time.
    const auto revisitedBy = [&](const KeyFrameRecord& k) -> const KeyFrameRecord* {
        const KeyFrameRecord* best = nullptr;
        double bestDistance = 1e9;
        for (const KeyFrameRecord* o : order) {
            if (o->step.time > k.step.time - timeGap)
                break;
            const double d = (o->truth.translation - k.truth.translation).norm();
            if (trueRevisit(o->truth, k.truth) && d < bestDistance) {
                best = o;
                bestDistance = d;
            }
        }
        return best;
    };
    // An event is an unbroken run of revisiting key frames that the map had not joined.
    // `eventStart` is the index of its first one, or -1 outside an event, and `eventRecalled`
    // tells whether a correct closure has come yet.
    int eventStart = -1;
    bool eventRecalled = false;
    // Goes one step past the last key frame: there `revisit` is false, which ends and counts an
    // event still open at the end of the run.
    for (std::size_t i = 0; i <= order.size(); ++i) {
        const bool revisit =
            i < order.size() && !order[i]->connected && revisitedBy(*order[i]) != nullptr;
        if (options.verbose && i < order.size() && revisitedBy(*order[i]) != nullptr)
            std::fprintf(
                stderr, "revisit: key frame %d of %d (%.2f m), joined %d, closed %d to %d\n",
                order[i]->step.keyFrameId, revisitedBy(*order[i])->step.keyFrameId,
                (revisitedBy(*order[i])->truth.translation - order[i]->truth.translation).norm(),
                order[i]->connected, order[i]->step.loopClosed,
                order[i]->step.recognizedKeyFrameId);
        if (i < order.size() && order[i]->step.loopClosed) {
            ++out.closures;
            // At a true revisit, and closed onto the right place.
            const bool correct =
                revisitedBy(*order[i]) != nullptr && order[i]->closureError <= kWrongPlaceDistance;
            out.correctClosures += correct;
            // Only the first correct closure of an event gives a lag: an event starting at index
            // 40 and closed at 43 adds 3.
            if (correct && eventStart >= 0 && !eventRecalled) {
                eventRecalled = true;
                out.keyFramesToClosure.push_back(static_cast<int>(i) - eventStart);
            }
        }
        // The closure test above ran before this event was open, so a closure by the event's very
        // first key frame is taken up here, with a lag of 0.
        if (revisit && eventStart < 0) {
            eventStart = static_cast<int>(i);
            eventRecalled = false;
            ++out.revisitEvents;
            if (order[i]->step.loopClosed && order[i]->closureError <= kWrongPlaceDistance) {
                eventRecalled = true;
                out.keyFramesToClosure.push_back(0);
            }
        } else if (!revisit && eventStart >= 0) {
            // Recall is settled when the event ends, so several closures within one event still
            // count once.
            out.recalledEvents += eventRecalled;
            eventStart = -1;
        }
    }

    // Comes after the closure scoring, which uses only the stored records, and before the map
    // poses are read below, so that those include the adjustment. When it is switched off the time
    // is close to 0.
    const auto start = std::chrono::steady_clock::now();
    if (options.globalBundleAdjustment)
        harness->globalBundleAdjustment();
    out.globalBundleAdjustmentSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The first true revisit the map did not already join whose key frames
    // are both still in the map (else the first true revisit).
    const slam::Map& map = harness->map();
    // The first pass skips key frames the map had already joined; the second accepts them and runs
    // only if the first found nothing. The `break` leaves the inner loop, and `out.revisited` then
    // stops the outer one.
    for (int pass = 0; pass < 2 && !out.revisited; ++pass)
        for (const KeyFrameRecord* k : order) {
            const KeyFrameRecord* old = revisitedBy(*k);
            if (old == nullptr || (pass == 0 && k->connected) ||
                !map.findKeyFrame(k->step.keyFrameId, false) ||
                !map.findKeyFrame(old->step.keyFrameId, false))
                continue;
            // The true pose of the later key frame seen from the earlier one. `error` measures how
            // far the translation between two estimated poses is from it.
            const util::SE3 expected = util::SE3::compose(util::SE3::inverse(old->truth), k->truth);
            const auto error = [&](const util::SE3& a, const util::SE3& b) {
                return (util::SE3::compose(util::SE3::inverse(a), b).translation -
                        expected.translation)
                    .norm();
            };
            // True distance travelled between the two key frames, kept above 0 because it divides
            // the errors: 0.3 m over a 60 m loop is 0.5 %.
            const double path = std::max(k->pathAt - old->pathAt, 1e-9);
            out.revisited = true;
            out.revisitConnected = k->connected;
            out.revisitKeyFrame = k->step.keyFrameId;
            out.revisitedKeyFrame = old->step.keyFrameId;
            // The first figure takes the poses recorded at the two steps, with the later key frame
            // as it was created, before its own corrections. The second takes the same pair from
            // the map as it is now.
            out.revisitErrorBefore = 100 * error(old->step.finalPose, k->step.createdPose) / path;
            out.revisitErrorAfter = 100 *
                                    error(map.getKeyFrame(old->step.keyFrameId, false).pose,
                                          map.getKeyFrame(k->step.keyFrameId, false).pose) /
                                    path;
            break;
        }

    // Trajectory errors, yaw and translation aligned.
    std::vector<bench::PosePair> kf;
    // Pairs each key frame still in the map with its recorded truth, so key frames the map has
    // dropped do not enter the error.
    for (const auto& entry : map.keyFrames()) {
        const auto it = keyFrames.find(entry.first);
        if (it == keyFrames.end())
            continue;
        bench::PosePair p;
        p.estimate = {entry.second.time, entry.second.pose.translation, entry.second.pose.rotation};
        p.truth = {entry.second.time, it->second.truth.translation, it->second.truth.rotation};
        kf.push_back(p);
    }
    std::vector<bench::PosePair> filter;
    for (const sim_tracks::RunOutput& o : run.outputs) {
        if (o.label != kLabelTracking)
            continue;
        // Takes the camera's time offset off again, because the trajectory is evaluated at true
        // time; outputs that then fall outside it have no truth and are skipped.
        const double t = o.time - config.timeOffset;
        if (t < 0 || t > sequence->trajectory().duration())
            continue;
        const sim::TrajectorySample s = sequence->trajectory().evaluate(t);
        filter.push_back({{t, o.position, o.orientation}, {t, s.position, s.orientation}});
    }
    out.keyFrames = static_cast<int>(kf.size());
    out.pathLength = bench::pathLength(filter);
    // Aligning needs at least two poses; with fewer, the error keeps its initial value. Only
    // heading and position are fitted, so an error in tilt or scale is not hidden by the
    // alignment.
    if (kf.size() >= 2)
        out.keyFrameAte =
            bench::absoluteError(kf, bench::alignTrajectories(kf, bench::Alignment::YawTranslation))
                .rmse;
    if (options.verbose && kf.size() >= 2) {
        const Eigen::Isometry3d a = bench::alignTrajectories(kf, bench::Alignment::YawTranslation);
        for (const bench::PosePair& p : kf) {
            // Records are matched by exact time, so a map key frame and the record of its step
            // must carry the same time value.
            const auto& rec = *std::find_if(
                order.begin(), order.end(),
                [&](const KeyFrameRecord* r) { return r->step.time == p.estimate.time; });
            std::fprintf(stderr, "key frame %d at %.2f s: aligned error %.3f m\n",
                         rec->step.keyFrameId, p.estimate.time,
                         (a * p.estimate.position - p.truth.position).norm());
        }
    }
    if (filter.size() >= 2)
        out.filterAte = bench::absoluteError(filter, bench::alignTrajectories(
                                                         filter, bench::Alignment::YawTranslation))
                            .rmse;
    return out;
}

// Builds the report line by line in one buffer. Each `snprintf` overwrites the last text, so the
// line has to be appended to `s` before the next is formatted; text beyond the buffer would be cut
// off.
std::string describe(const EvaluationResult& r) {
    std::ostringstream s;
    char line[1024];
    // Kept above 0 because the percentages below divide by it.
    const double path = std::max(r.pathLength, 1e-9);
    std::snprintf(line, sizeof(line), "%s: %d inputs, %d key frames, path %.1f m\n",
                  r.sequence.c_str(), r.inputs, r.keyFrames, r.pathLength);
    s << line;
    if (r.revisited)
        std::snprintf(line, sizeof(line),
                      "  first revisit%s: key frame %d at %d: error %.3f %% of path before "
                      "closure, %.3f %% after closure and global bundle adjustment (%.1fx)\n",
                      r.revisitConnected ? " (every revisit already joined by shared points)" : "",
                      r.revisitKeyFrame, r.revisitedKeyFrame, r.revisitErrorBefore,
                      r.revisitErrorAfter,
                      r.revisitErrorBefore / std::max(r.revisitErrorAfter, 1e-12));
    else
        std::snprintf(line, sizeof(line), "  no true revisit\n");
    s << line;
    // Lags of 0 and 3 print as `0, 3`; without a lag the line shows `-`.
    std::string lags;
    for (const int k : r.keyFramesToClosure)
        lags += (lags.empty() ? "" : ", ") + std::to_string(k);
    // Precision is the share of closures that were correct, recall the share of events that were
    // closed: 4 of 5 gives 80 %. With nothing to count, both print as 100 %, so read them beside
    // their counts.
    std::snprintf(
        line, sizeof(line),
        "  closures %d, correct %d (precision %.0f %%); revisits not joined by the map %d, "
        "closed %d (recall "
        "%.0f %%); key frames from revisit to closure: %s\n"
        "  closures at a wrong place (off by more than %.2f m after closing) %d; worst "
        "closed pose %.3f m off\n",
        r.closures, r.correctClosures, r.closures ? 100.0 * r.correctClosures / r.closures : 100.0,
        r.revisitEvents, r.recalledEvents,
        r.revisitEvents ? 100.0 * r.recalledEvents / r.revisitEvents : 100.0,
        lags.empty() ? "-" : lags.c_str(), kWrongPlaceDistance, r.wrongPlaceClosures,
        r.worstClosurePoseError);
    s << line;
    // A ratio below 1 means the key frames ended up closer to the truth than the filter's own
    // path.
    std::snprintf(line, sizeof(line),
                  "  key-frame ATE after global bundle adjustment %.3f m (%.3f %% of path); "
                  "filter path %.3f m (%.3f %%); ratio %.2f\n",
                  r.keyFrameAte, 100 * r.keyFrameAte / path, r.filterAte, 100 * r.filterAte / path,
                  r.keyFrameAte / std::max(r.filterAte, 1e-12));
    s << line;
    // The limits are printed from the constants used for judging, here 5 cm and 1 degree. The
    // worst figures cover the poses that were found, not the failed trials.
    std::snprintf(line, sizeof(line),
                  "  kidnapped relocalisation: %d of %d within %.0f cm and %.0f deg (%d failed; "
                  "worst %.3f m, %.2f deg)\n",
                  r.kidnapSuccesses, r.kidnapTrials, 100 * kKidnapTranslation, kKidnapDegrees,
                  r.kidnapFailures, r.kidnapWorstTranslation, r.kidnapWorstDegrees);
    s << line;
    // Times are kept in seconds and printed in milliseconds, except for the bundle adjustment. The
    // quantile at 1.0 is the maximum, and a run without closures prints 0 for both closure times.
    std::snprintf(line, sizeof(line),
                  "  step median %.1f ms, p95 %.1f ms; re-recognition with closure median %.1f "
                  "ms, max %.1f ms; global bundle adjustment %.2f s\n",
                  1e3 * quantile(r.stepSeconds, 0.5), 1e3 * quantile(r.stepSeconds, 0.95),
                  1e3 * quantile(r.closureSeconds, 0.5), 1e3 * quantile(r.closureSeconds, 1.0),
                  r.globalBundleAdjustmentSeconds);
    s << line;
    return s.str();
}

}  // namespace slam_harness
