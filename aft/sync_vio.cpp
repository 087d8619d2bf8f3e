/*
 * Runs the visual-inertial window one IMU sample and one frame at a time. addVioSample subtracts
 * the initial biases and hands the sample to the key-frame creator; when that opens a candidate,
 * candidatePending is set and the predicted pose goes back to the caller. processFrame consumes
 * the flag, lets vioStep complete, cull and optimise the map, and converts the newest key frame
 * into the output. The two calls share the map and the last sample, so a frame must follow the
 * sample that opened its candidate.
 */
#include "aft/sync_vio.hpp"

#include <cstdint>
#include <vector>

#include "aft/debug_map_publication.hpp"
#include "aft/output_converter.hpp"
#include "aft/slam_back_end.hpp"
#include "odometry/debug_api.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace aft {

namespace {

// A parameter list of exactly three values, else zero.
Eigen::Vector3f initialBias(const std::vector<double>& values) {
    // Any other length, the empty list included, gives zero bias, so the IMU readings pass through
    // unchanged.
    if (values.size() != 3)
        return Eigen::Vector3f::Zero();
    return Eigen::Vector3d(values[0], values[1], values[2]).cast<float>();
}

class SyncVioImpl : public SyncSlamBase, public slam::SlamAft {
public:
    // The this-> matters because the argument has the member's name: the culling stores a
    // reference to the parameters it is given, and the argument may not outlive this constructor.
    // backEnd must stay declared before vioMapCulling, which holds a pointer to its shared key
    // frames.
    SyncVioImpl(const odometry::Parameters& parameters, const SyncVioParts& parts)
        : SyncSlamBase(parameters, true, parts.debugPublisher, parts.bundleAdjuster),
          backEnd(this->parameters.slam.useSlam ? makeBackEnd(this->parameters, parts) : nullptr),
          vioMapCulling(createVioMapCulling(
              this->parameters, backEnd ? &backEnd->sharedKeyFrames() : nullptr,
              parts.keyFrameRemover ? parts.keyFrameRemover(this->parameters) : nullptr)),
          outputConverter(createOutputConverter(this->parameters, *keyFrameCreator)),
          gyroscopeBias(initialBias(this->parameters.odometry.initialGyroscopeBias)),
          accelerometerBias(initialBias(this->parameters.odometry.initialAccelerometerBias)) {}

    ~SyncVioImpl() override {
        // Without a SLAM side the odometry's own map is the one whose camera
        // poses were refined, so its validator reports at shut-down; with one
        // the SLAM side's validator does.
        if (backEnd)
            return;
        // An exception that left a destructor would end the program, so a failed report is just
        // printed.
        try {
            writeCalibrationValidation();
        } catch (const std::exception& e) {
            util::printError(e.what());
        }
    }

    bool addVioSample(const VioSample& sample, Eigen::Vector3d& predictedPosition,
                      Eigen::Vector4d& predictedOrientation) override {
        vioSample.time = sample.time;
        vioSample.hasFrame = sample.hasFrame;
        for (int i = 0; i < 3; ++i) {
            // The IMU array holds angular velocity in 0 to 2 and acceleration in 3 to 5. A reading
            // of 0.11 with a bias of 0.01 goes on as 0.10.
            vioSample.angularVelocity(i) = sample.imu[i] - gyroscopeBias(i);
            vioSample.acceleration(i) = sample.imu[3 + i] - accelerometerBias(i);
        }
        vioSample.position = sample.startPosition;
        vioSample.orientation = sample.startOrientation;
        // Assigned afresh for each sample: a later sample that opens no candidate clears the flag
        // again.
        candidatePending = keyFrameCreator->addVioSample(*map, vioSample);
        if (!candidatePending)
            return false;
        outputConverter->keyFramePose(*map->candidateKeyFrame(), predictedPosition,
                                      predictedOrientation);
        return true;
    }

    // Returns false, with the output cleared, when no candidate waits. A failed step still returns
    // true: the failure reaches the converter as !ok.
    bool processFrame(const FrameInput& input, odometry::Output& output) override {
        outputConverter->clearOutput(output);
        if (!candidatePending || map->candidateKeyFrame() == nullptr)
            return false;
        candidatePending = false;
        const bool ok = vioStep(input);
        const slam::KeyFrame& newest = map->keyFramesReversed().begin()->second;
        outputConverter->convert(*map, newest, vioSample, optimized, !ok, output);
        if (debugPublisher != nullptr)
            slam::publishDebugMap(*debugPublisher, *map, newest, debugObservations, nullptr,
                                  keyFrameCreator.get(), bundleAdjuster.get(), *slamParameters,
                                  backEnd ? &backEnd->sharedKeyFrames() : nullptr, nullptr, nullptr,
                                  nullptr, input.frameSet.get());
        return true;
    }

private:
    // The candidate is committed before the SLAM answer and the culling see the map, and culling
    // comes before optimisation so that the solver works on the shortened window. A failure in any
    // of these three returns at once, which also skips the hand-over to the SLAM side.
    bool vioStep(const FrameInput& input) {
        ++stepCount;
        keyFrameCreator->completeKeyFrame(*map, input);
        map->commitCandidateKeyFrame();
        bool exchange = false;
        if (backEnd) {
            const unsigned period = parameters.slam.keyframeCandidateInterval;
            // stepCount is already 1 on the first step, so a period of 6 exchanges on steps 6, 12
            // and 18. Testing for zero first avoids a division by zero and makes every step an
            // exchange.
            exchange = period == 0 || stepCount % period == 0;
            bool failed = false;
            const bool applied = backEnd->fetchResponses(*map, exchange, failed);
            if (failed)
                return false;
            if (applied)
                vioMapCulling->refreshAfterResponse(*map);
        } else {
            takeAbsolutePose(input);
        }
        if (!vioMapCulling->cull(*map))
            return false;
        const int period = parameters.odometry.optimizationWindowPeriod;
        bool stepOptimized = false;
        // Counted from the first step, unlike the exchange: a period of 3 optimises on steps 1, 4
        // and 7. A period of zero or less optimises on every step and never reaches the cast.
        if (period <= 0 || (stepCount - 1) % static_cast<std::uint64_t>(period) == 0) {
            // What the SLAM side has just set stays as it set it.
            keyFrameIds.clear();
            // The culling above may have removed a key frame the SLAM side set, so ids no longer
            // in the map are left out.
            if (backEnd)
                for (const slam::VariableId& v : backEnd->fixedKeyFrames())
                    if (map->findKeyFrame(v.id, false) != nullptr)
                        keyFrameIds.push_back(v.id);
            MapOptimizationArgs args;
            args.mode = 2;
            args.keyFrameIds = &keyFrameIds;
            const int status = optimizeMap(args);
            if (status == slam::BundleAdjuster::kFailed)
                return false;
            stepOptimized = status == slam::BundleAdjuster::kDecreased;
        }
        // The window is optimised whether or not the SLAM side has had an
        // update yet: waiting for the first one would withhold the first
        // periods' outputs, and with them what the odometry is told of its
        // optimised poses, and set it on another course than without SLAM.
        optimized = optimized || stepOptimized;
        if (!backEnd)
            return true;
        // Held for the hand-over: the SLAM side puts them into its map.
        addAbsolutePoseSample(*map, input, absolutePoseSamples, parameters);
        // This frame's absolute pose is added first, so it travels with this exchange; on other
        // steps the samples stay in absolutePoseSamples for a later one.
        if (exchange)
            backEnd->sendUpdates(*map, input.frameSet, absolutePoseSamples);
        return true;
    }

    static std::unique_ptr<SlamBackEnd> makeBackEnd(const odometry::Parameters& parameters,
                                                    const SyncVioParts& parts) {
        if (parts.slamSide)
            return createSlamBackEnd(parameters, parts.slamSide(parameters));
        return createSlamBackEnd(parameters, nullptr, parts.slamDebugPublisher);
    }

    // Without a SLAM side the odometry's own map takes the absolute poses at
    // once and is the map that gets aligned.
    void takeAbsolutePose(const FrameInput& input) {
        addAbsolutePoseSample(*map, input, absolutePoseSamples, parameters);
        // A sample whose key frame is not in the map is dropped by the clear below.
        for (const auto& entry : absolutePoseSamples)
            if (map->findKeyFrame(entry.first, false) != nullptr)
                map->addKeyFramePoseSample(entry.first) =
                    slam::KeyFramePoseSample::fromAbsolutePoseSample(entry.second);
        absolutePoseSamples.clear();
        if (!absolutePoseAligner ||
            absolutePoseAligner->update(*map) != AbsolutePoseAligner::kAligned)
            return;
        transformMap(*map, absolutePoseAligner->alignment());
        map->setAlignmentStatus(1);
        // The map is moved once; releasing the aligner keeps later frames from moving it again.
        absolutePoseAligner.reset();
    }

    std::uint64_t stepCount = 0;
    // Stays true once one step has optimised the window.
    bool optimized = false;
    bool candidatePending = false;
    aft::VioSample vioSample;
    // Only with slam.useSlam; the culling keeps the key frames it shares.
    std::unique_ptr<SlamBackEnd> backEnd;
    std::unique_ptr<VioMapCulling> vioMapCulling;
    std::unique_ptr<OutputConverter> outputConverter;
    std::vector<int> keyFrameIds;
    AbsolutePoseSamples absolutePoseSamples;
    const Eigen::Vector3f gyroscopeBias;
    const Eigen::Vector3f accelerometerBias;
};

}  // namespace

std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters& parameters,
                                             api::OutputProcessor*, odometry::DebugAPI* debugAPI) {
    SyncVioParts parts;
    parts.debugPublisher = debugAPI != nullptr ? debugAPI->slamPublisher : nullptr;
    parts.slamDebugPublisher = debugAPI != nullptr ? debugAPI->backEndSlamPublisher : nullptr;
    return std::make_unique<SyncVioImpl>(parameters, parts);
}

std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters& parameters,
                                             const SyncVioParts& parts) {
    return std::make_unique<SyncVioImpl>(parameters, parts);
}

}  // namespace aft
