#include "tavirel/calibration/calibration_phases.hpp"

#include "rigcal/optimization/poses_optimize.hpp"
#include "util/error.hpp"

namespace tavirel {
namespace calibration {
namespace {

// The visual phase is the state's own steps; the camera–IMU phase is not
// built yet: a run with IMU data reports it missing after the visual phase
// (visual-only runs and videos end before it).
class PhasesImpl : public CalibrationPhases {
public:
    void attachDataset(rigcal::CamCalibState& state,
                       std::shared_ptr<rigcal::VioDataset> dataset) override {
        state.attachDataset(std::move(dataset));
    }
    std::uint64_t loadOrDetectCorners(rigcal::CamCalibState& state) override {
        return state.loadOrDetectCorners();
    }
    void initCamIntrinsics(rigcal::CamCalibState& state) override { state.initCamIntrinsics(); }
    void initFramePoses(rigcal::CamCalibState& state) override { state.initFramePoses(); }
    void estimateInitialExtrinsics(rigcal::CamCalibState& state) override {
        state.estimateInitialExtrinsics();
    }
    void initializeOptimization(rigcal::CamCalibState& state) override {
        state.initializeOptimization();
    }
    bool optimizeStep(rigcal::CamCalibState& state, const rigcal::CamCalibStepOptions& options,
                      bool verbose, const std::string& label) override {
        return state.optimizeStep(options, verbose, label);
    }
    std::shared_ptr<rigcal::Calibration<double>> visualCalibration(
        const rigcal::CamCalibState& state) override {
        return state.optimizer ? state.optimizer->calibration : nullptr;
    }

    void setupSplineOptimization(rigcal::CamImuCalibState&,
                                 const rigcal::Calibration<double>&) override {
        camImuMissing();
    }
    void initCamImuTransform(rigcal::CamImuCalibState&, bool) override { camImuMissing(); }
    void initializeOptimization(rigcal::CamImuCalibState&, std::int32_t, std::int32_t) override {
        camImuMissing();
    }
    bool optimizeStep(rigcal::CamImuCalibState&, const rigcal::CamImuStepOptions&, bool,
                      const std::string&) override {
        camImuMissing();
    }
    std::shared_ptr<rigcal::Calibration<double>> camImuCalibration(
        const rigcal::CamImuCalibState&) override {
        camImuMissing();
    }

private:
    [[noreturn]] static void camImuMissing() {
        util::throwHostError(
            "The camera-IMU calibration phase is not built yet: this build cannot calibrate "
            "camera-IMU extrinsics.");
    }
};

}  // namespace

std::unique_ptr<CalibrationPhases> createCalibrationPhases() {
    return std::make_unique<PhasesImpl>();
}

}  // namespace calibration
}  // namespace tavirel
