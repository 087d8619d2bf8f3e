/*
 * Makes feature tracks for the odometry out of the simulator's true projections. For each frame
 * set `apply` fetches the truth, `track` turns it into tracks and `judgeStationarity` then
 * compares their bearings with a stored reference view. The landmark-to-id map, the previous
 * pixels, the reference view and one random generator carry over between frame sets, so the result
 * depends on the order of the calls. The factory at the end builds one control per session.
 */
#include "tools/sim_tracks/simulated_tracker_control.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/error.hpp"

namespace sim_tracks {

// Counts processor time, not elapsed time; the difference of two readings means something only
// when both were taken on the same thread.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

SimulatedTrackerControl::SimulatedTrackerControl(const sim::Sequence& sequence,
                                                 const odometry::Parameters& parameters,
                                                 const TrackerConfig& config)
    : sequence(sequence), parameters(parameters), config(config), random(config.seed) {}

void SimulatedTrackerControl::apply(const odometry::VioAdapter&,
                                    std::shared_ptr<tracker::FrameSet> frameSet, Output& output) {
    const double begin = threadCpuSeconds();
    output.tracks.clear();
    const int frame = frameSet->frameNumber;
    if (frame < 0 || frame >= sequence.frameCount())
        util::throwError("simulated frame %d outside the sequence", frame);
    // A frame cleared for this instant (a frozen camera) gives no view.
    const bool second = frameSet->frames.size() > 1 && frameSet->frames[1]->hasImage;
    if (second)
        ++stats.secondCameraFrameSets;
    track(sequence.frameTruth(frame), output, second);
    judgeStationarity(*frameSet, output);
    output.timeDelta = first ? 0.0 : frameSet->frameTime - previousFrameTime;
    previousFrameTime = frameSet->frameTime;
    first = false;
    ++stats.frameSets;
    stats.tracks += static_cast<int>(output.tracks.size());
    stats.cpuSeconds += threadCpuSeconds() - begin;
    // The time is stored before the count, so a thread that reads a new count and then the time
    // gets at least the time belonging to that count.
    publishedCpuSeconds.store(stats.cpuSeconds, std::memory_order_release);
    publishedFrameSets.store(stats.frameSets, std::memory_order_release);
}

void SimulatedTrackerControl::track(const sim::FrameTruth& truth, Output& output,
                                    bool secondCamera) {
    // Ordered maps: the loops below draw random numbers while walking them, so a fixed order is
    // needed for a seed to be repeatable. The pointers refer into `truth` and are used during this
    // call only.
    std::map<int, const sim::FeatureObservation*> firstView, secondView;
    for (const sim::FeatureObservation& f : truth.cameras[0].features)
        firstView[f.id] = &f;
    if (config.stereo && secondCamera && truth.cameras.size() > 1) {
        for (const sim::FeatureObservation& f : truth.cameras[1].features)
            secondView[f.id] = &f;
    }
    std::vector<int> visible;
    visible.reserve(firstView.size());
    for (const auto& entry : firstView)
        visible.push_back(entry.first);

    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::map<int, std::int32_t> kept;
    for (const auto& [landmark, id] : active) {
        if (!firstView.count(landmark) || removed.count(id))
            continue;
        // A lost landmark is still visible, so it counts as fresh below and may come back in this
        // same frame set under a new id.
        if (chance(random) < config.dropRate) {
            ++stats.dropped;
            continue;
        }
        int followed = landmark;
        if (landmark < sim::kOutlierIdBase && !visible.empty() &&
            chance(random) < config.mismatchRate) {
            const int other = visible[random() % visible.size()];
            // Refusing landmarks in `active` or `kept` keeps one id per landmark; when the pick is
            // refused, the track stays on its own landmark.
            if (other < sim::kOutlierIdBase && !active.count(other) && !kept.count(other)) {
                followed = other;
                wrong.insert(id);
                ++stats.mismatched;
            }
        }
        kept[followed] = id;
    }
    std::vector<int> fresh;
    for (int landmark : visible) {
        if (!kept.count(landmark))
            fresh.push_back(landmark);
    }
    // Shuffled so that the free places do not go to the lowest landmark numbers first. With
    // maxTracks 150 and 140 tracks kept, ten random fresh landmarks get new ids.
    std::shuffle(fresh.begin(), fresh.end(), random);
    for (int landmark : fresh) {
        if (static_cast<int>(kept.size()) >= config.maxTracks)
            break;
        kept[landmark] = nextId++;
    }
    active.swap(kept);

    std::normal_distribution<double> normal(0.0, 1.0);
    pixels.clear();
    for (const auto& [landmark, id] : active) {
        const sim::FeatureObservation& a = *firstView.at(landmark);
        pixels[landmark] = a.pixel;
        // With the default noise 0.5 and full motion 1.0, a feature that moved 0.3 pixels gets
        // 0.15, and one that moved 0.02 gets 0.05, the floor of 0.1 times 0.5. A landmark not
        // tracked in the previous frame set has no earlier pixel and gets the full noise.
        double sigma = config.pixelNoise;
        const auto before = previousPixels.find(landmark);
        if (before != previousPixels.end() && config.fullNoiseMotion > 0) {
            const double motion = (a.pixel - before->second).norm() / config.fullNoiseMotion;
            sigma *= std::clamp(motion, config.restNoiseShare, 1.0);
        }
        const auto noisy = [&](const sim::FeatureObservation& o) {
            if (o.outlier)
                return tracker::Feature::Point{static_cast<float>(o.measured.x()),
                                               static_cast<float>(o.measured.y())};
            return tracker::Feature::Point{
                static_cast<float>(o.pixel.x() + sigma * normal(random)),
                static_cast<float>(o.pixel.y() + sigma * normal(random))};
        };
        tracker::Feature feature;
        feature.id = id;
        feature.cameraIndex = {0, -1};
        feature.status = {tracker::kStatusTracked, tracker::kStatusNone};
        feature.point[0] = noisy(a);
        const auto second = secondView.find(landmark);
        if (second != secondView.end() && !a.outlier) {
            feature.cameraIndex[1] = 1;
            feature.status[1] = tracker::kStatusTracked;
            feature.point[1] = noisy(*second->second);
        }
        output.tracks.push_back(feature);
        landmarks[id] = landmark;
    }
    previousPixels.swap(pixels);
}

// The engine's rule: the view is unchanged when enough tracks are common with
// the reference view and nearly all of them keep their bearings.
void SimulatedTrackerControl::judgeStationarity(const tracker::FrameSet& frameSet, Output& output) {
    current.clear();
    const tracker::Camera* camera =
        frameSet.frames.empty() ? nullptr : frameSet.frames[0]->camera.get();
    for (const tracker::Feature& f : output.tracks) {
        Eigen::Vector3d ray;
        if (camera && camera->pixelToRay(Eigen::Vector2d(f.point[0].x, f.point[0].y), ray))
            current[f.id] = ray.normalized().cast<float>();
    }
    // The reference stays put while the view is unchanged, so slow motion adds up against it until
    // it counts as a change. A change restarts the clock from this frame set.
    const bool unchanged = sameView();
    output.viewChanged = !unchanged;
    if (!unchanged) {
        reference = current;
        referenceTime = frameSet.time;
        hasReference = true;
    }
    output.stationary =
        hasReference && frameSet.time - referenceTime >= parameters.odometry.visualStationarityTime;
}

bool SimulatedTrackerControl::sameView() const {
    if (reference.empty() || current.empty())
        return false;
    const float limit = std::cos(
        static_cast<float>(parameters.tracker.visualStationarityAngleDegrees * M_PI / 180.0));
    int common = 0, same = 0;
    for (const auto& [id, ray] : current) {
        const auto it = reference.find(id);
        if (it == reference.end())
            continue;
        ++common;
        if (it->second.dot(ray) >= limit)
            ++same;
    }
    // The minimum is a share of the engine's track budget in `parameters`, not of
    // `config.maxTracks`: with a budget of 100 and a share of 0.5, 50 common tracks pass and 49 do
    // not. The test for 0 also guards the division below.
    if (common == 0 || static_cast<float>(parameters.tracker.maxTracks) *
                               parameters.tracker.visualStationarityCommonShare >
                           static_cast<float>(common))
        return false;
    return parameters.tracker.visualStationarityUnchangedShare <=
           static_cast<float>(same) / static_cast<float>(common);
}

// Takes effect at the next `track`, which ends the id; its landmark may then be picked up again
// under a new one.
void SimulatedTrackerControl::removeTrack(std::int32_t id) {
    removed.insert(id);
    ++stats.removedByOdometry;
}

int SimulatedTrackerControl::landmarkOf(std::int32_t id) const {
    const auto it = landmarks.find(id);
    return it == landmarks.end() ? -1 : it->second;
}

bool SimulatedTrackerControl::isWrong(std::int32_t id) const {
    return wrong.count(id) > 0 || landmarkOf(id) >= sim::kOutlierIdBase;
}

std::function<std::unique_ptr<odometry::TrackerControl>(const odometry::Parameters&)>
simulatedTrackerFactory(const sim::Sequence& sequence, const TrackerConfig& config,
                        std::vector<SimulatedTrackerControl*>* created) {
    // The sequence and `created` are held by reference and pointer, so both must outlive the
    // returned function; `config` is copied. With seed 1 and an empty `created` list, the first
    // control is seeded with 1 and the second with 7920.
    return [&sequence, config, created](const odometry::Parameters& parameters) {
        TrackerConfig c = config;
        // Each session's tracker draws its own random stream.
        c.seed = config.seed + (created ? created->size() : 0) * 7919;
        auto control = std::make_unique<SimulatedTrackerControl>(sequence, parameters, c);
        // Non-owning: the pointer is good only while the caller keeps the returned control.
        if (created)
            created->push_back(control.get());
        return control;
    };
}

}  // namespace sim_tracks
