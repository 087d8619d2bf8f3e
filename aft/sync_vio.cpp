#include "aft/sync_vio.hpp"

#include <cstdint>
#include <vector>

#include "aft/output_converter.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace aft {

namespace {

// A parameter list of exactly three values, else zero.
Eigen::Vector3f initialBias(const std::vector<double>& values) {
    if (values.size() != 3)
        return Eigen::Vector3f::Zero();
    return Eigen::Vector3d(values[0], values[1], values[2]).cast<float>();
}

class SyncVioImpl : public SyncSlamBase, public slam::SlamAft {
public:
    SyncVioImpl(const odometry::Parameters& parameters, const SyncVioParts& parts)
        : SyncSlamBase(parameters, true, nullptr, parts.bundleAdjuster),
          vioMapCulling(createVioMapCulling(
              this->parameters, nullptr,
              parts.keyFrameRemover ? parts.keyFrameRemover(this->parameters) : nullptr)),
          outputConverter(createOutputConverter(this->parameters, *keyFrameCreator)),
          gyroscopeBias(initialBias(this->parameters.odometry.initialGyroscopeBias)),
          accelerometerBias(initialBias(this->parameters.odometry.initialAccelerometerBias)) {
        if (this->parameters.slam.useSlam)
            util::warn(
                "the optimisation path has no SLAM side in this build; it runs the odometry "
                "alone");
    }

    ~SyncVioImpl() override {
        // Without a SLAM side the odometry's own map is the one whose camera
        // poses were refined, so its validator reports at shut-down.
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
            vioSample.angularVelocity(i) = sample.imu[i] - gyroscopeBias(i);
            vioSample.acceleration(i) = sample.imu[3 + i] - accelerometerBias(i);
        }
        vioSample.position = sample.startPosition;
        vioSample.orientation = sample.startOrientation;
        candidatePending = keyFrameCreator->addVioSample(*map, vioSample);
        if (!candidatePending)
            return false;
        outputConverter->keyFramePose(*map->candidateKeyFrame(), predictedPosition,
                                      predictedOrientation);
        return true;
    }

    bool processFrame(const FrameInput& input, odometry::Output& output) override {
        outputConverter->clearOutput(output);
        if (!candidatePending || map->candidateKeyFrame() == nullptr)
            return false;
        candidatePending = false;
        const bool ok = vioStep(input);
        const slam::KeyFrame& newest = map->keyFramesReversed().begin()->second;
        outputConverter->convert(*map, newest, vioSample, optimized, !ok, output);
        return true;
    }

private:
    bool vioStep(const FrameInput& input) {
        ++stepCount;
        keyFrameCreator->completeKeyFrame(*map, input);
        map->commitCandidateKeyFrame();
        takeAbsolutePose(input);
        if (!vioMapCulling->cull(*map))
            return false;
        const int period = parameters.odometry.optimizationWindowPeriod;
        bool stepOptimized = false;
        if (period <= 0 || (stepCount - 1) % static_cast<std::uint64_t>(period) == 0) {
            // Without a SLAM side no key frame is held fixed.
            keyFrameIds.clear();
            MapOptimizationArgs args;
            args.mode = 2;
            args.keyFrameIds = &keyFrameIds;
            const int status = optimizeMap(args);
            if (status == slam::BundleAdjuster::kFailed)
                return false;
            stepOptimized = status == slam::BundleAdjuster::kDecreased;
        }
        optimized = optimized || stepOptimized;
        return true;
    }

    // Without a SLAM side the odometry's own map takes the absolute poses at
    // once and is the map that gets aligned.
    void takeAbsolutePose(const FrameInput& input) {
        addAbsolutePoseSample(*map, input, absolutePoseSamples, parameters);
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
        absolutePoseAligner.reset();
    }

    std::uint64_t stepCount = 0;
    bool optimized = false;
    bool candidatePending = false;
    aft::VioSample vioSample;
    std::unique_ptr<VioMapCulling> vioMapCulling;
    std::unique_ptr<OutputConverter> outputConverter;
    std::vector<int> keyFrameIds;
    AbsolutePoseSamples absolutePoseSamples;
    const Eigen::Vector3f gyroscopeBias;
    const Eigen::Vector3f accelerometerBias;
};

}  // namespace

std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters& parameters,
                                             api::OutputProcessor*, odometry::DebugAPI*) {
    return std::make_unique<SyncVioImpl>(parameters, SyncVioParts());
}

std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters& parameters,
                                             const SyncVioParts& parts) {
    return std::make_unique<SyncVioImpl>(parameters, parts);
}

}  // namespace aft
