/*
 * Forwards each calibration step to the state object it is given and holds no data of its own, so
 * one instance can serve several states. The steps fall into two groups, told apart by the type of
 * the state: calibration from the cameras alone, and cameras with IMU on a spline. The calibration
 * read from the first group's state has the type that the second group's setup takes. No order is
 * checked here; the caller has to make the calls in sequence.
 */
#include "tavirel/calibration/calibration_phases.hpp"

#include "rigcal/optimization/poses_optimize.hpp"
#include "rigcal/optimization/spline_optimize.hpp"

namespace tavirel {
namespace calibration {
namespace {

// Both phases are the states' own steps.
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
    // Null until the state has an optimizer; afterwards the pointer shares ownership with it, so
    // the calibration outlives the state if the caller keeps it.
    std::shared_ptr<rigcal::Calibration<double>> visualCalibration(
        const rigcal::CamCalibState& state) override {
        return state.optimizer ? state.optimizer->calibration : nullptr;
    }

    void setupSplineOptimization(rigcal::CamImuCalibState& state,
                                 const rigcal::Calibration<double>& calibration) override {
        // The interface takes a reference, so the pointer handed on is not null.
        state.setupSplineOptimization(&calibration);
    }
    void initCamImuTransform(rigcal::CamImuCalibState& state, bool printInfo) override {
        state.initCamImuTransform(printInfo);
    }
    void initializeOptimization(rigcal::CamImuCalibState& state, std::int32_t firstFrame,
                                std::int32_t lastFrame) override {
        state.initializeOptimization(firstFrame, lastFrame);
    }
    bool optimizeStep(rigcal::CamImuCalibState& state, const rigcal::CamImuStepOptions& options,
                      bool verbose, const std::string& label) override {
        return state.optimizeStep(options, verbose, label);
    }
    // Follows the rule of visualCalibration, with spline_optimizer as the object that may not
    // exist yet.
    std::shared_ptr<rigcal::Calibration<double>> camImuCalibration(
        const rigcal::CamImuCalibState& state) override {
        return state.spline_optimizer ? state.spline_optimizer->calib : nullptr;
    }
};

}  // namespace

// PhasesImpl is local to this file, so callers work through the interface.
std::unique_ptr<CalibrationPhases> createCalibrationPhases() {
    return std::make_unique<PhasesImpl>();
}

}  // namespace calibration
}  // namespace tavirel
