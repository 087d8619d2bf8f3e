#ifndef TAVIREL_CALIBRATION_ARGS_HPP
#define TAVIREL_CALIBRATION_ARGS_HPP

// The calibration tool's options: one plain record that the Python submodule
// fills from an argparse command line and that the calibration run reads and
// completes (it appends "/" to `cache_path`, fills `base_calibration_path`,
// defaults `tag_size` and fills `pattern_definition`). Fields 1 to 29 are the
// options; `pattern_definition` is internal. Value type; one thread at a time.

#include <cstddef>
#include <string>

namespace tavirel {
namespace calibration {

struct Args {
    std::string dataset_path;
    std::string cam_model = "pinhole-radtan8";
    std::string pattern_type = "aprilgrid-6x6";
    // Single precision on purpose: 0 or less (and NaN) mean "not given".
    float tag_size = -1.0f;
    bool verbose = false;
    std::string cache_path;
    std::string output;
    int min_corners = 5;
    double huber_thresh = 4.0;
    int imu_min_corners = 4;
    double accel_noise_std = 0.016;
    double gyro_noise_std = 0.000282;
    double accel_bias_std = 0.001;
    double gyro_bias_std = 0.0001;
    double stop_thresh = 1e-8;
    bool opt_cam_time_offset = false;
    bool opt_imu_scale = false;
    bool opt_mocap = false;
    std::size_t max_iter = 70;
    std::size_t max_iter_imu = 50;
    bool visual_only = false;
    bool keep_visual_extrinsics = true;
    std::string calib_pattern_path;
    bool use_base_calibration = false;
    double shift_frame_timestamps_seconds = 0.0;
    double duplicate_frame_threshold = -1.0;
    std::string base_calibration_path;
    std::string ffmpeg_vf;
    bool save_visualization_data = false;
    // The JSON text of the calibration-pattern definition.
    std::string pattern_definition;
};

// The option table: field name, help text, in field order. The Python
// submodule builds its options and properties from it.
struct ArgumentHelp {
    const char* name;
    const char* help;
};
extern const ArgumentHelp kArgumentHelp[29];

// Checks the dataset path and completes the record: false (with "No such
// folder: PATH" on standard error) when nothing exists at `dataset_path`;
// fills `base_calibration_path` under `use_base_calibration`; appends "/" to
// `cache_path` and creates that one folder when it does not exist.
// File-system failures are thrown as std::filesystem::filesystem_error.
bool prepareArgs(Args& args);

// Fills `pattern_definition` from `calib_pattern_path` or from `pattern_type`
// and `tag_size` (0.05 when no size is given and the dataset has one camera).
// Errors under the calibration tool's convention ("Tavirel ERROR: " line,
// then std::runtime_error "Tavirel " + message).
void resolvePatternDefinition(Args& args, bool singleCamera);

// The definition text of a pattern type such as "aprilgrid-6x6",
// "checkerboard-9x6" or "circlegrid-4x11" with `size` metres, or an empty
// text when the type cannot be read or names no known kind.
std::string buildPatternDefinition(const std::string& patternType, float size);

// The whole file into `content`; false when it cannot be opened.
bool readTextFile(const std::string& path, std::string& content);

}  // namespace calibration
}  // namespace tavirel

#endif
