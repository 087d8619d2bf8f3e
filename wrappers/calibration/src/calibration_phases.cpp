#include "tavirel/calibration/calibration_phases.hpp"

#include "util/error.hpp"

namespace tavirel {
namespace calibration {
namespace {

// The phases of a build without them: the run gets as far as the dataset and
// the target, then reports what is missing instead of writing a calibration.
class MissingPhases : public CalibrationPhases {
public:
    void attachDataset(rigcal::CamCalibState&, std::shared_ptr<rigcal::VioDataset>) override {
        visualMissing();
    }
    std::uint64_t loadOrDetectCorners(rigcal::CamCalibState&) override { visualMissing(); }
    void initCamIntrinsics(rigcal::CamCalibState&) override { visualMissing(); }
    void initFramePoses(rigcal::CamCalibState&) override { visualMissing(); }
    void estimateInitialExtrinsics(rigcal::CamCalibState&) override { visualMissing(); }
    void initializeOptimization(rigcal::CamCalibState&) override { visualMissing(); }
    bool optimizeStep(rigcal::CamCalibState&, const rigcal::CamCalibStepOptions&, bool,
                      const std::string&) override {
        visualMissing();
    }
    std::shared_ptr<rigcal::Calibration<double>> visualCalibration(
        const rigcal::CamCalibState&) override {
        visualMissing();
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
    [[noreturn]] static void visualMissing() {
        util::throwHostError(
            "The visual calibration phase is not built yet: this build reads datasets and "
            "targets but cannot calibrate cameras.");
    }
    [[noreturn]] static void camImuMissing() {
        util::throwHostError(
            "The camera-IMU calibration phase is not built yet: this build cannot calibrate "
            "camera-IMU extrinsics.");
    }
};

}  // namespace

std::unique_ptr<CalibrationPhases> createCalibrationPhases() {
    return std::make_unique<MissingPhases>();
}

}  // namespace calibration
}  // namespace tavirel
