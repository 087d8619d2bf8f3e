#ifndef TAVIREL_CALIBRATION_RUN_HPP
#define TAVIREL_CALIBRATION_RUN_HPP

// The calibration tool in one call: prepares the arguments, opens the
// dataset, fixes the pattern definition, runs the visual phase and (with IMU
// data, unless visual-only) the camera–IMU phase, and writes the results.
// Progress on standard output, complaints on standard error; failures are
// exceptions (calibration tool convention, "Tavirel ..."). The record is
// completed in place (cache_path, base_calibration_path, tag_size,
// pattern_definition) and keeps those changes, also when the run fails.
// Runs on the caller's thread (in Python, with the interpreter lock held).

#include <cstdint>

#include "tavirel/calibration/args.hpp"
#include "tavirel/calibration/calibration_phases.hpp"

namespace tavirel {
namespace calibration {

// Results of run.
constexpr std::int32_t kRunDone = 0;
// "No such folder: PATH": nothing exists at dataset_path.
constexpr std::int32_t kRunNoSuchDataset = 3;
// "Aborting.": no corner was found in the dataset; nothing is written.
constexpr std::int32_t kRunNoCorners = 4;

// With the phases this build has.
std::int32_t run(Args& args);
// With the given phases.
std::int32_t run(Args& args, CalibrationPhases& phases);

}  // namespace calibration
}  // namespace tavirel

#endif
