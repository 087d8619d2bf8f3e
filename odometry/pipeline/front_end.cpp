/*
 * Answers triggers by integrating IMU samples forward from the newest adopted back-end output. IMU
 * samples, outputs and triggers are queued under the main mutex, and each accepted arrival runs
 * update, which first adopts the outputs that are due and then serves the triggers it can.
 * Adopting an output goes through rebase, which answers older triggers from the previous base
 * before resetPropagator restarts the state and replays samples. serveEarliest takes its state
 * from predict, overlays it on a copy of the base and hands the result to the ready queue for
 * popOutput.
 */
#include "odometry/pipeline/front_end.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/pipeline/time_ordered_heap.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"
#include "util/repeated_warning.hpp"
#include "util/warning.hpp"

namespace odometry {
namespace {

// Stands for a time before any real one: until the first IMU sample arrives, no output is due and
// no trigger counts as covered.
constexpr double kNever = -1e100;

struct State {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // w, x, y, z of the world-to-device rotation; all zero without a base.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();  // world frame
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();     // world frame, gravity removed
    // Integration leaves both biases as they are; they change when a new base is adopted.
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
};

// What is added to the propagated state, fading from full at the start of
// smoothing to nothing at its end.
struct Correction {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    // Applied on the world side of the orientation; all zero: no correction.
    Eigen::Vector4d rotation = Eigen::Vector4d::Zero();
    // Seconds of IMU time left, out of `total`; their ratio is the share of the correction still
    // applied.
    double remaining = 0;
    double total = 0;
};

struct TriggerEntry {
    double time;  // effective (prediction) time
    double requestedTime;
    int tag;
};

State stateFromOutput(const Output& output) {
    State s;
    s.time = output.time;
    s.position = output.getPosition();
    s.orientation = output.getOrientation();
    s.velocity = output.getVelocity();
    s.angularVelocity = output.angularVelocity.cast<double>();
    s.acceleration = output.acceleration.cast<double>();
    s.accelerometerBias = output.getAccelerometerBias();
    s.gyroscopeBias = output.getGyroscopeBias();
    return s;
}

// Eigen's constructor takes w first although it stores w last, so the parts are passed one by one.
Eigen::Quaterniond toEigen(const Eigen::Vector4d& q) {
    return {q(0), q(1), q(2), q(3)};
}

class FrontEndImpl : public FrontEnd {
public:
    explicit FrontEndImpl(const Parameters& parameters)
        : parameters(parameters), gravity(0, 0, -parameters.odometry.gravityMagnitude) {}

    void addImu(const ImuSample& sample) override {
        std::lock_guard<std::mutex> lock(mainMutex);
        // Strictly increasing times keep `samples` sorted, which the scans from its front rely on.
        // A sample with a repeated time is dropped as well.
        if (!(sample.time > newestImuTime))
            return;
        newestImuTime = sample.time;
        samples.push_back(sample);
        update();
    }

    void addOutput(const Output& output, bool good) override {
        std::lock_guard<std::mutex> lock(mainMutex);
        inputs.emplace_back(output, good);
        update();
    }

    void setTimeOffset(double seconds) override {
        std::lock_guard<std::mutex> lock(mainMutex);
        timeOffset = seconds;
    }

    void addTriggerWithOffset(double time, int tag) override {
        std::lock_guard<std::mutex> lock(mainMutex);
        addTriggerLocked(time - timeOffset, time, tag);
    }

    void addTrigger(double time, int tag) override {
        std::lock_guard<std::mutex> lock(mainMutex);
        addTriggerLocked(time, time, tag);
    }

    // Takes the ready mutex alone, so a reader does not wait for an integration running under the
    // main one.
    bool popOutput(Output& output) override {
        std::lock_guard<std::mutex> lock(readyMutex);
        if (ready.empty())
            return false;
        output = std::move(ready.front());
        ready.pop_front();
        return true;
    }

private:
    util::RepeatedWarning unexpectedTriggers;
    util::RepeatedWarning discardedTriggers;

    void addTriggerLocked(double effectiveTime, double requestedTime, int tag) {
        newestTriggerTime = std::max(newestTriggerTime, effectiveTime);
        triggers.push({effectiveTime, requestedTime, tag});
        // Triggers wait for a base and for IMU samples past them; without
        // either (no IMU, tracking never starting) they would pile up.
        const unsigned limit = parameters.odometry.triggerQueueLimit;
        // A limit of 0 means no limit. One removal is enough, because each call adds a single
        // trigger.
        if (limit != 0 && triggers.size() > limit) {
            triggers.pop();  // the earliest
            if (droppedTriggers.tick())
                util::warn("dropping triggers, count %zu", droppedTriggers.count);
        }
        update();
    }

    void update() {
        const double delay = parameters.odometry.frontEndOutputDelay;
        // An output waits until the IMU has passed it by more than the delay: with the newest
        // sample at 10.00 and a delay of 0.02, an output at 9.97 is adopted and one at 9.99 stays.
        // Outputs are taken in arrival order, so one that waits holds back those behind it.
        while (!inputs.empty() && inputs.front().first.time < newestImuTime - delay) {
            rebase(inputs.front().first, inputs.front().second);
            inputs.pop_front();
        }
        if (!hasBase)
            return;
        if (triggers.empty()) {
            // Integrates up to the newest trigger time and no further. Running on to the newest
            // sample could carry the state past a trigger still to come, and predict cannot step
            // back.
            predict(newestTriggerTime);
            return;
        }
        // Every trigger that an IMU sample at or after it covers is answered now.
        while (!triggers.empty() && serveEarliest()) {
        }
    }

    // Moves to a new base. Triggers older than the previous base are dropped, and those between
    // the two bases are answered from the previous one, so this must happen before the propagator
    // and `base` are replaced. For the first base, every trigger before it is dropped.
    void rebase(const Output& next, bool good) {
        const double oldest = hasBase ? base.time : next.time;
        while (!triggers.empty() && triggers.top().time < oldest)
            triggers.pop();
        while (!triggers.empty() && triggers.top().time < next.time) {
            const double e = triggers.top().time;
            if (e < lastServedTime) {
                util::warnRepeated(unexpectedTriggers, "unexpected trigger time, discarding");
                triggers.pop();
            } else if (!serveEarliest()) {
                util::warnRepeated(discardedTriggers, "discarding trigger %.6f", e);
                triggers.pop();
            }
        }
        const auto& odometry = parameters.odometry;
        double smoothingTime = 0;
        // Before anything has been served there is no earlier output to stay continuous with, so
        // no smoothing is asked for. Otherwise the time follows the spacing of the bases: 0.1 s
        // apart with a divisor of 2 gives 0.05 s.
        if (odometry.smoothCorrections && lastServedTime >= 0)
            smoothingTime = (next.time - base.time) / odometry.correctionSmoothingDivisor;
        resetPropagator(next, smoothingTime, odometry.maxSmoothedCorrection);

        base = next;
        baseGood = good;
        hasBase = true;
        // Served outputs share one copy of the base's features, with the
        // pixels withdrawn; the base's own list is left as the back end gave it.
        servedFeatures.reset();
        if (base.pointCloud) {
            auto features = std::make_shared<std::vector<PointFeature>>(*base.pointCloud);
            for (PointFeature& feature : *features)
                feature.pixel = Eigen::Vector2f(-1, -1);
            servedFeatures = std::move(features);
        }
    }

    // Restarts the state from `next` while keeping the samples after it. The old state is first
    // brought at least as far as the samples being removed, so that old and new predictions can be
    // compared at the same sample.
    void resetPropagator(const Output& next, double smoothingTime, double maxSmoothed) {
        std::size_t removed = 0;
        while (removed < samples.size() && samples[removed].time <= next.time) {
            if (propagatorHasBase && removed >= integrated) {
                integrate(samples[removed]);
                integrated = removed + 1;
            }
            ++removed;
        }
        const std::size_t integratedRemoved = std::min(integrated, removed);
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(removed));

        // Samples were removed without being integrated, which happens while the propagator has no
        // base yet. There is no old prediction to blend from, so the state starts plainly from the
        // output.
        if (integratedRemoved < removed) {
            integrated = 0;
            correction = Correction();
            state = stateFromOutput(next);
        } else {
            // `integrated` now counts the samples still held that the old state had used. The same
            // ones are replayed on the new state: if the old state had reached 10.010 and the new
            // base is at 10.003, samples at 10.005 and 10.010 are replayed with steps of 0.002 and
            // 0.005. Clearing the correction first keeps the replay from using up smoothing time.
            integrated -= removed;
            const State previous = current();
            correction = Correction();
            state = stateFromOutput(next);
            for (std::size_t i = 0; i < integrated; ++i)
                integrate(samples[i]);
            if (smoothingTime > 0)
                startCorrection(previous, next, smoothingTime, maxSmoothed);
        }
        propagatorHasBase = true;
    }

    // The correction that makes the blended state equal `previous` now.
    void startCorrection(const State& previous, const Output& next, double smoothingTime,
                         double maxSmoothed) {
        Correction c;
        c.position = previous.position - state.position;
        c.velocity = previous.velocity - state.velocity;
        c.rotation = util::quaternionMultiply<double>(
            util::quaternionConjugate<double>(state.orientation), previous.orientation);
        // After an initialization or a large jump the new state is taken at once. A negative limit
        // allows any size; with a limit of 0.5, an offset of 0.5 is not smoothed but one of 0.49
        // is.
        if (next.initializedThisStep || (maxSmoothed >= 0 && c.position.norm() >= maxSmoothed))
            return;
        c.remaining = smoothingTime;
        c.total = smoothingTime;
        correction = c;
    }

    // Advances the state to the sample's time, applying the sample's rates to the whole interval
    // that ends there. The order matters: the acceleration is turned with the updated orientation,
    // and the position moves with the velocity from before this step.
    void integrate(const ImuSample& sample) {
        const double dt = sample.time - state.time;
        // Never back in time, never an interval twice.
        if (!(dt > 0))
            return;
        state.time = sample.time;
        const Eigen::Vector3d w = sample.angularRate - state.gyroscopeBias;
        state.orientation = util::quaternionStepMatrix(w, dt) * state.orientation;
        const Eigen::Matrix3d deviceToWorld =
            util::quaternionToRotationMatrix<double>(state.orientation).transpose();
        state.position += dt * state.velocity;
        // The measured acceleration includes the reaction to gravity: at rest it points up with
        // the magnitude of gravity, and adding the downward vector leaves zero.
        state.acceleration =
            deviceToWorld * (sample.acceleration - state.accelerometerBias) + gravity;
        state.velocity += dt * state.acceleration;
        state.angularVelocity = deviceToWorld * w;
        if (correction.remaining > 0) {
            correction.remaining -= dt;
            if (correction.remaining <= 0) {
                correction.remaining = 0;
                // A zero rotation is what current() tests for, so this ends the position and
                // velocity corrections too.
                correction.rotation.setZero();
            }
        }
    }

    State current() const {
        if (correction.rotation.isZero())
            return state;
        // With 0.02 s left of 0.05 s, k is 0.4 and 40 percent of each offset is still added.
        // `total` is above zero here, because a nonzero rotation is stored together with a
        // positive smoothing time.
        const double k = correction.remaining / correction.total;
        State s = state;
        s.position += k * correction.position;
        s.velocity += k * correction.velocity;
        const Eigen::Quaterniond part =
            Eigen::Quaterniond::Identity().slerp(k, toEigen(correction.rotation));
        s.orientation = util::quaternionMultiply<double>(
            state.orientation, Eigen::Vector4d(part.w(), part.x(), part.y(), part.z()));
        return s;
    }

    // The state at the last IMU sample at or before `time`.
    State predict(double time) {
        if (!propagatorHasBase)
            return State();
        // The state cannot be rewound, so a time at or before it gets the state as it stands.
        if (time <= state.time)
            return current();
        while (integrated < samples.size() && samples[integrated].time <= time) {
            integrate(samples[integrated]);
            ++integrated;
        }
        return current();
    }

    bool serveEarliest() {
        const TriggerEntry trigger = triggers.top();
        const State p = predict(trigger.time);
        // Leaves the trigger queued for a later attempt. With samples at 10.000 and 10.005, a
        // trigger at 10.004 waits for the second and is then answered with the state at the first.
        if (p.orientation.isZero() || trigger.time > newestImuTime)
            return false;
        // Outputs never go back in time.
        if (trigger.time < lastServedTime) {
            triggers.pop();
            if (pastTriggers.tick())
                util::warn("Discarding trigger %.6f older than the last output, count %zu",
                           trigger.time, pastTriggers.count);
            return true;
        }

        Output output = base;
        output.setPosition(p.position);
        output.setOrientation(p.orientation);
        output.setVelocity(p.velocity);
        output.angularVelocity = p.angularVelocity.cast<float>();
        output.acceleration = p.acceleration.cast<float>();
        output.tag = trigger.tag;
        // The base's global pose belongs to the base's time, not to the predicted state.
        output.hasGlobalPose = false;
        output.time = trigger.requestedTime;
        // Order is tracked in prediction time, while the output carries the requested time: a
        // request at 10.00 with an offset of 0.02 is stored here as 9.98.
        lastServedTime = trigger.time;

        if (parameters.odometry.imuRateOutputs && output.poseTrail) {
            double trailTime = trigger.requestedTime + timeOffset;
            if (output.getPoseTrailSize() > 1 && output.getPoseTrailTime(1) > trailTime)
                trailTime = output.getPoseTrailTime(1);
            // The trail is shared with the base and earlier outputs: write a copy.
            output.poseTrail = std::make_shared<Output::PoseTrail>(*output.poseTrail);
            output.updatePoseTrailPose(0, trailTime, output.getPosition(), output.getOrientation());
        }
        output.pointCloud = servedFeatures;

        triggers.pop();
        // The first output after the base turned bad is still delivered.
        if (baseGood || lastGood) {
            std::lock_guard<std::mutex> lock(readyMutex);
            ready.push_back(std::move(output));
        }
        // Updated even when nothing was delivered: for bases that are good, bad, bad with one
        // trigger each, the first two outputs go out and the third does not.
        lastGood = baseGood;
        return true;
    }

    const Parameters parameters;
    const Eigen::Vector3d gravity;

    std::deque<ImuSample> samples;
    std::size_t integrated = 0;  // samples[0, integrated) are in `state`
    bool propagatorHasBase = false;
    State state;
    Correction correction;

    TimeOrderedHeap<TriggerEntry> triggers;
    double newestImuTime = kNever;
    double newestTriggerTime = kNever;
    double lastServedTime = kNever;
    double timeOffset = 0;

    Output base;
    bool baseGood = false;
    bool hasBase = false;
    std::shared_ptr<std::vector<PointFeature>> servedFeatures;
    std::deque<std::pair<Output, bool>> inputs;
    std::deque<Output> ready;
    bool lastGood = false;

    util::RepeatedWarning pastTriggers;
    util::RepeatedWarning droppedTriggers;

    std::mutex mainMutex;
    std::mutex readyMutex;
};

}  // namespace

FrontEnd::~FrontEnd() = default;

std::unique_ptr<FrontEnd> FrontEnd::create(const Parameters& parameters) {
    const auto& odometry = parameters.odometry;
    // A zero divisor would make the smoothing time infinite, and the blend ratio in current()
    // would no longer be a number.
    if (odometry.smoothCorrections && odometry.correctionSmoothingDivisor == 0)
        util::throwError("correctionSmoothingDivisor must not be 0 with smoothCorrections.");
    return std::make_unique<FrontEndImpl>(parameters);
}

}  // namespace odometry
