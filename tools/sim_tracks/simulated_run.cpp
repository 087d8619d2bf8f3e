/*
 * Runs a simulated sequence through the odometry engine and collects its outputs, session counts
 * and processor times. Both runners fill a FrameSource with their back-end factory, frame maker
 * and counters, and hand it to feed, which holds the one loop that pushes IMU samples and frames
 * in time order. runSequence uses simulated trackers that need no pixels, while runImageSequence
 * renders images for the engine's real tracker. Engine callbacks may arrive on another thread, so
 * the state they share with the loop is guarded by the source's lock.
 */
#include "tools/sim_tracks/simulated_run.hpp"

#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "odometry/pipeline/back_end.hpp"
#include "odometry/pipeline/session.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"
#include "tracker/tracker_settings.hpp"

namespace sim_tracks {

// Gravity is set in either case; without simulated noise the noise parameters keep the values the
// caller gave them.
void configureImu(odometry::Parameters& parameters, const sim::ImuConfig& imu) {
    odometry::ParametersOdometry& o = parameters.odometry;
    o.gravityMagnitude = imu.gravity;
    if (!imu.noise)
        return;
    const sim::ImuNoise& n = imu.noiseModel;
    // A noise density becomes a per-sample deviation by multiplying with the square root of the
    // rate: 0.002 at 200 Hz gives about 0.028. The bias random walks below are passed on unscaled.
    o.accelerometerNoiseStd = n.accelerometerNoiseDensity * std::sqrt(imu.rate);
    o.gyroscopeNoiseStd = n.gyroscopeNoiseDensity * std::sqrt(imu.rate);
    o.accelerometerBiasRandomWalkStd = n.accelerometerBiasRandomWalk;
    o.gyroscopeBiasRandomWalkStd = n.gyroscopeBiasRandomWalk;
    o.initialGyroscopeBiasStd = n.gyroscopeInitialBiasStd;
    o.initialAccelerometerBiasStd = n.accelerometerInitialBiasStd;
}

namespace {

// The engine's tracker control with the processor time of its `apply` summed
// up, so that a run can tell the image tracker's share from the rest.
class TimedTrackerControl : public odometry::TrackerControl {
public:
    TimedTrackerControl(std::unique_ptr<odometry::TrackerControl> inner, double& seconds,
                        std::mutex& lock)
        : inner(std::move(inner)), seconds(seconds), lock(lock) {}

    void apply(const odometry::VioAdapter& adapter, std::shared_ptr<tracker::FrameSet> frameSet,
               Output& output) override {
        const double start = threadCpuSeconds();
        inner->apply(adapter, std::move(frameSet), output);
        const double spent = threadCpuSeconds() - start;
        // Taken only after the inner call has returned, so the feeding thread can read the sum
        // while tracking is under way.
        std::lock_guard<std::mutex> guard(lock);
        seconds += spent;
    }
    void removeTrack(std::int32_t id) override { inner->removeTrack(id); }
    void resetReferenceView() override { inner->resetReferenceView(); }
    void clearCameraTracks(int camera) override { inner->clearCameraTracks(camera); }
    void connectDebugAPI(odometry::DebugAPI* debugAPI) override {
        inner->connectDebugAPI(debugAPI);
    }

private:
    std::unique_ptr<odometry::TrackerControl> inner;
    // Both references belong to the runner, which must outlive this control. The sum lives there
    // so that it carries on across sessions, each of which gets a new control.
    double& seconds;
    std::mutex& lock;
};

// Where the frame sets come from and which back ends run them: the two ways
// of running differ only here.
struct FrameSource {
    odometry::BackEndFactory backEnds;
    std::function<std::shared_ptr<tracker::FrameSet>(int frame, double timestamp)> make;
    // Frame sets processed so far, and processor time spent outside the
    // engine (the double's tracking, the rendering), both since the start.
    std::function<int()> processed;
    std::function<double()> outsideSeconds;
    // Processor time since the start spent in the image tracker; empty when
    // the run does not split it out.
    std::function<double()> trackerSeconds;
    // Called last, while the back end still lives and after it has processed
    // everything it was given.
    std::function<void()> finish;
    // With the "vio" thread the engine calls back (outputs, back-end
    // factories, the tracker) on that thread while this one feeds it and
    // reads the counts above: what both touch is guarded by this lock, which
    // is only ever held for a moment and never across an engine call.
    std::mutex lock;
};

void feed(const sim::Sequence& sequence, const odometry::Parameters& parameters,
          const RunHooks& hooks, FrameSource& source, RunResult& result, double& fedTime) {
    // The back end Control holds, for the output hook.
    const odometry::BackEnd* current = nullptr;
    // A copy of the source's factory whose two functions also note the back end they return, so
    // that the output hook can be given the live one.
    odometry::BackEndFactory backEnds = source.backEnds;
    std::mutex& lock = source.lock;
    backEnds.create = [&current, &lock, create = source.backEnds.create](
                          const odometry::Parameters& p, api::OutputProcessor* outputs) {
        // The lock is taken only after this call, because the runners' factories take the same
        // non-recursive mutex inside it; locking earlier would deadlock.
        std::unique_ptr<odometry::BackEnd> b = create(p, outputs);
        std::lock_guard<std::mutex> guard(lock);
        // Not owned: ownership leaves with the return value.
        current = b.get();
        return b;
    };
    backEnds.createFrom = [&current, &lock, createFrom = source.backEnds.createFrom](
                              const odometry::Parameters& p,
                              std::unique_ptr<odometry::BackEnd> previous, bool keepPose) {
        std::unique_ptr<odometry::BackEnd> b = createFrom(p, std::move(previous), keepPose);
        std::lock_guard<std::mutex> guard(lock);
        current = b.get();
        return b;
    };
    auto control = odometry::Control::create(
        parameters,
        [&](const odometry::Output& o) {
            std::lock_guard<std::mutex> guard(lock);
            RunOutput r;
            r.time = o.time;
            r.position = o.getPosition();
            const Eigen::Vector4d q = o.getOrientation();
            // The engine's quaternion is w first and rotates world to IMU; the conjugate gives IMU
            // to world, as in the simulator's truth. For example (0.8, 0, 0, 0.6) becomes (0.8, 0,
            // 0, -0.6).
            r.orientation = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).conjugate();
            r.velocity = o.getVelocity();
            r.positionCovariance = o.getPositionCovariance();
            r.label = o.statusLabel;
            r.stationaryVisual = o.stationaryVisual;
            r.tag = o.tag;
            for (int i = 0; i < o.getPoseTrailSize(); ++i)
                r.trailFrameNumbers.push_back(o.getPoseTrailFrameNumber(i));
            r.initialized = o.initialized;
            r.hasEnuFrame = o.hasEnuFrame;
            r.enuFrame = o.enuFrame;
            r.hasGlobalPose = o.hasGlobalPose;
            r.globalPose = o.globalPose;
            if (o.pointCloud) {
                for (const odometry::PointFeature& point : *o.pointCloud) {
                    if (point.status == 3)
                        r.slamPoints.push_back(point);
                    else
                        r.points.push_back(point);
                }
            }
            // Stored without filtering on status, because runImageSequence takes the size of this
            // list as its number of processed frame sets.
            result.outputs.push_back(r);
            if (hooks.afterOutput && current)
                hooks.afterOutput(*current, result.outputs.back());
        },
        nullptr, backEnds);

    const std::vector<sim::ImuSample>& imu = sequence.imuSamples();
    const double timeOffset = sequence.config().timeOffset;
    int frame = 0;
    const double start = threadCpuSeconds();
    double frameStart = start, outsideAtFrameStart = 0, trackerAtFrameStart = 0;
    int framesBefore = 0;
    // Stops at the first sample at or after endTime, so the samples must be in time order. Frames
    // captured after the last sample fed are not given to the engine.
    for (std::size_t i = 0; i < imu.size() && imu[i].time < hooks.endTime; ++i) {
        const sim::ImuSample& s = imu[i];
        if (hooks.beforeImu)
            hooks.beforeImu(*control, i);
        // Clock offsets change only the time stamps the engine sees. The decision when a frame is
        // due stays on the simulator's own clock, s.time.
        const double t = s.time + (hooks.imuClockOffset ? hooks.imuClockOffset(s.time) : 0.0);
        // A frame goes in once the IMU has reached its capture time.
        while (frame < sequence.frameCount() && sequence.captureTime(frame) <= s.time) {
            const double capture = sequence.captureTime(frame);
            const double shift = hooks.frameClockOffset ? hooks.frameClockOffset(capture) : 0.0;
            // A frame dropped here still advances the counter below, so later frames keep the
            // simulator's index as their number.
            if (!hooks.dropFrame || !hooks.dropFrame(frame)) {
                // For a capture at 2.000 s, a timeOffset of 0.005 and a shift of 0.010, the frame
                // set is stamped 2.015.
                std::shared_ptr<tracker::FrameSet> set =
                    source.make(frame, capture + timeOffset + shift);
                if (hooks.decorateFrames)
                    hooks.decorateFrames(*set, frame);
                control->addFrames(set);
            }
            ++frame;
        }
        {
            // The factories read this time as the moment of a rebuild, possibly on the engine's
            // thread. It is the stamp given to the engine, clock offset included.
            std::lock_guard<std::mutex> guard(lock);
            fedTime = t;
        }
        // Copies, so that the hook can falsify what the engine receives while the sequence keeps
        // its true samples.
        Eigen::Vector3d gyroscope = s.gyroscope, accelerometer = s.accelerometer;
        if (hooks.corruptImu)
            hooks.corruptImu(s.time, gyroscope, accelerometer);
        control->addGyro(t, gyroscope);
        control->addAcc(t, accelerometer);
        control->processOutputs();
        // A frame set went through the back end in this step: its share of
        // the work is everything since the previous one.
        const int now = source.processed();
        // The count can rise by more than one in a step when the engine works on its own thread.
        // There is still one entry then, covering all the sets finished since the last.
        if (now > framesBefore) {
            framesBefore = now;
            const double cpu = threadCpuSeconds();
            const double outside = source.outsideSeconds();
            // With 1.0 s of processor time since the previous entry, of which 0.3 s went to
            // rendering or simulated tracking, 0.7 s is recorded.
            result.frameSetSeconds.push_back((cpu - frameStart) - (outside - outsideAtFrameStart));
            frameStart = cpu;
            outsideAtFrameStart = outside;
            if (source.trackerSeconds) {
                const double tracker = source.trackerSeconds();
                // Pushed in the same step as the entry above, so equal indices in the two lists
                // describe the same step.
                result.trackerSeconds.push_back(tracker - trackerAtFrameStart);
                trackerAtFrameStart = tracker;
            }
        }
    }
    // Everything given has gone through the back end before its counts are read.
    control->processQueued();
    // Includes the work done by processQueued, which gets no entry of its own in frameSetSeconds.
    // The outside time has to be read before finish, which changes the counts it comes from in
    // runSequence.
    result.processingSeconds = (threadCpuSeconds() - start) - source.outsideSeconds();
    if (source.finish)
        source.finish();
}

}  // namespace

RunResult runSequence(const sim::Sequence& sequence, const odometry::Parameters& parameters,
                      const TrackerConfig& tracker, const RunHooks& hooks) {
    RunResult result;
    std::vector<SimulatedTrackerControl*> doubles;
    double fedTime = 0;
    TrackerStatistics finished;
    // Adds up the counts of a double that is about to be replaced or has done its last work, so
    // that the totals span all sessions.
    const auto absorb = [&finished](const TrackerStatistics& s) {
        finished.frameSets += s.frameSets;
        finished.tracks += s.tracks;
        finished.dropped += s.dropped;
        finished.mismatched += s.mismatched;
        finished.removedByOdometry += s.removedByOdometry;
        finished.secondCameraFrameSets += s.secondCameraFrameSets;
        finished.cameraTrackClears += s.cameraTrackClears;
        finished.cpuSeconds += s.cpuSeconds;
    };
    const auto factory = simulatedTrackerFactory(sequence, tracker, &doubles);
    const SimulatedFrameSets frames(sequence.config().cameras);
    FrameSource source;
    // The newest double's counts while it may still be working on the "vio"
    // thread: it publishes them as it goes.
    const auto current = [&] {
        std::lock_guard<std::mutex> guard(source.lock);
        // Finished sessions plus the newest double: 40 sets before a rebuild and 12 since give 52.
        // Without the first part the count would fall back at a rebuild, and feed would record no
        // times until it had caught up.
        TrackerStatistics s = finished;
        if (!doubles.empty()) {
            s.frameSets += doubles.back()->processedFrameSets();
            s.cpuSeconds += doubles.back()->processedCpuSeconds();
        }
        return s;
    };
    source.backEnds = odometry::sessionFactory(
        [&](const odometry::Parameters& p) -> std::unique_ptr<odometry::TrackerControl> {
            // Runs on the thread that also runs the doubles, so their counts
            // are read here as they are.
            std::lock_guard<std::mutex> guard(source.lock);
            // The previous double goes with its session; keep its counts.
            if (!doubles.empty())
                absorb(doubles.back()->statistics());
            // The first session is no rebuild, so three sessions leave two rebuild times.
            if (result.sessions++ > 0)
                result.rebuildTimes.push_back(fedTime);
            return factory(p);
        },
        hooks.session);
    source.make = [&](int frame, double timestamp) { return frames.make(frame, timestamp); };
    source.processed = [&] { return current().frameSets; };
    source.outsideSeconds = [&] { return current().cpuSeconds; };
    // The last double has no successor whose creation would absorb it, so it is done here. From
    // then on current() would count it twice, which is why feed calls this after its last reading.
    source.finish = [&] {
        std::lock_guard<std::mutex> guard(source.lock);
        if (!doubles.empty())
            absorb(doubles.back()->statistics());
    };
    feed(sequence, parameters, hooks, source, result, fedTime);
    result.tracker = finished;
    return result;
}

RunResult runImageSequence(const sim::Sequence& sequence, const odometry::Parameters& parameters,
                           const RunHooks& hooks) {
    RunResult result;
    double fedTime = 0;
    // Takes the frame-set settings from the engine parameters, where runSequence uses the
    // constructor's default.
    const SimulatedFrameSets frames(sequence.config().cameras,
                                    tracker::frameSetConfigSettings(parameters.tracker));
    double renderSeconds = 0;
    FrameSource source;
    std::mutex& lock = source.lock;
    // The engine's own back end (as `BackEnd::factory` builds it), with the
    // run's session options.
    double trackerSeconds = 0;
    const odometry::BackEndFactory engine = odometry::sessionFactory(
        [&hooks, &trackerSeconds, &lock](const odometry::Parameters& p) {
            std::unique_ptr<odometry::TrackerControl> control =
                std::make_unique<TimedTrackerControl>(odometry::TrackerControl::create(p),
                                                      trackerSeconds, lock);
            return hooks.wrapTrackerControl ? hooks.wrapTrackerControl(std::move(control))
                                            : std::move(control);
        },
        hooks.session);
    source.backEnds.create = [&](const odometry::Parameters& p, api::OutputProcessor* outputs) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++result.sessions;
        }
        return engine.create(p, outputs);
    };
    source.backEnds.createFrom = [&](const odometry::Parameters& p,
                                     std::unique_ptr<odometry::BackEnd> previous, bool keepPose) {
        {
            // Only createFrom records a time, since it replaces an existing back end; create
            // counts the session alone. The lock is released before the engine is called.
            std::lock_guard<std::mutex> guard(lock);
            ++result.sessions;
            result.rebuildTimes.push_back(fedTime);
        }
        return engine.createFrom(p, std::move(previous), keepPose);
    };
    source.make = [&](int frame, double timestamp) {
        // Rendering and grey conversion run inside feed's loop, so their time is measured here for
        // feed to subtract.
        const double start = threadCpuSeconds();
        std::vector<cv::Mat> images;
        if (hooks.frameImages) {
            // The hook must return one image per camera, or the make call below throws.
            images = hooks.frameImages(frame);
        } else {
            for (std::size_t c = 0; c < frames.cameraCount(); ++c)
                images.push_back(sequence.render(frame, static_cast<int>(c)).image);
        }
        for (cv::Mat& image : images) {
            if (image.channels() == 3)
                cv::cvtColor(image, image, cv::COLOR_RGB2GRAY);
        }
        auto set = frames.make(frame, timestamp, images);
        renderSeconds += threadCpuSeconds() - start;
        return set;
    };
    // One output per frame set: the run keeps INIT and LOST outputs too.
    source.processed = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<int>(result.outputs.size());
    };
    // Needs no lock: feed calls both this and make, on the same thread.
    source.outsideSeconds = [&] { return renderSeconds; };
    source.trackerSeconds = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return trackerSeconds;
    };
    feed(sequence, parameters, hooks, source, result, fedTime);
    return result;
}

// The result has the form of the beforeImu hook, which feed calls ahead of the frames and the IMU
// sample of each step. It keeps a pointer to the sequence's samples and a reference to the
// streams, so both must outlive it.
std::function<void(odometry::Control&, std::size_t)> absoluteSensorFeeder(
    const sim::Sequence& sequence, const AbsoluteStreams& streams) {
    struct Cursor {
        std::size_t gnss = 0, magnetometer = 0, altitude = 0, poses = 0;
        bool worldFieldGiven = false;
    };
    // Shared because a std::function may be copied: all copies then advance the same cursor and no
    // reading is given twice. A second run therefore needs a new feeder.
    auto cursor = std::make_shared<Cursor>();
    const std::vector<sim::ImuSample>* imu = &sequence.imuSamples();
    return [cursor, imu, &streams](odometry::Control& control, std::size_t i) {
        const double t = (*imu)[i].time;
        Cursor& c = *cursor;
        // Given once, on the first call and ahead of any magnetometer reading.
        if (streams.giveWorldField && !c.worldFieldGiven) {
            control.addWorldMagneticField(streams.worldField);
            c.worldFieldGiven = true;
        }
        // Gives every fix that has become due since the last call. With IMU samples at 0.100 and
        // 0.105, a fix at 0.102 goes in at the second. The loop stops at the first later fix, so
        // each stream must be sorted by time; the loops below work the same way.
        for (; c.gnss < streams.gnss.size() && streams.gnss[c.gnss].time <= t; ++c.gnss) {
            const sim::GnssFix& f = streams.gnss[c.gnss];
            control.addGnss(f.time, f.wgs, f.covariance);
        }
        for (; c.magnetometer < streams.magnetometer.size() &&
               streams.magnetometer[c.magnetometer].time <= t;
             ++c.magnetometer) {
            const sim::MagnetometerReading& m = streams.magnetometer[c.magnetometer];
            control.addMagnetometer(m.time, m.field);
        }
        for (; c.altitude < streams.altitude.size() && streams.altitude[c.altitude].time <= t;
             ++c.altitude) {
            const sim::AltitudeReading& a = streams.altitude[c.altitude];
            control.addAltitude(a.time, static_cast<float>(a.altitude));
        }
        for (; c.poses < streams.poses.size() && streams.poses[c.poses].time <= t; ++c.poses) {
            const sim::ExternalPose& p = streams.poses[c.poses];
            slam::ExternalPoseSample s;
            s.time = p.time;
            s.hasLocalPosition = true;
            s.localPosition = p.position;
            // Written out w first, because Eigen's own coefficient storage puts w last. Unlike the
            // engine's output in feed, the rotation is passed on without conjugation.
            s.orientation = Eigen::Vector4d(p.orientation.w(), p.orientation.x(), p.orientation.y(),
                                            p.orientation.z());
            s.positionCovariance = p.positionCovariance;
            s.orientationVariance = p.orientationVariance;
            control.addExternalPose(s);
        }
    };
}

}  // namespace sim_tracks
