#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

namespace rigcal {

CamCalibState::CamCalibState(const tavirel::calibration::Args& args)
    : verbose(args.verbose),
      min_corners(args.min_corners),
      cache_path(args.cache_path),
      pattern(std::make_shared<CalibrationPattern>(args.pattern_definition)),
      cam_model(args.cam_model) {}

}  // namespace rigcal
