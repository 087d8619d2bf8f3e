/*
 * Checks the parsed command-line arguments and turns the pattern options into the JSON text that
 * describes the calibration target. prepareArgs stops on a missing dataset folder and fills in the
 * derived paths. resolvePatternDefinition then stores the target description in the same Args,
 * either copied from a file or built by buildPatternDefinition from a type and a size. A missing
 * dataset is reported by a false return, whereas unusable pattern options go through
 * util::throwHostError.
 */
#include "tavirel/calibration/args.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tavirel/calibration/vio_dataset.hpp"
#include "util/error.hpp"

namespace tavirel {
namespace calibration {

// The size is fixed here: an entry too many does not compile, but one too few leaves an empty
// entry at the end, so change the 29 together with the list.
const ArgumentHelp kArgumentHelp[29] = {
    {"dataset_path", "Path to dataset"},
    {"cam_model",
     "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan8, eucm, ds. Can be a "
     "comma-separated list for multi-cam calibration with different models."},
    {"pattern_type", "Calibration pattern type (aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM)"},
    {"tag_size", "Calibration pattern 'tag' size (meters)"},
    {"verbose", "Print extra information about optimization."},
    {"cache_path", "Work directory"},
    {"output", "Path to output calibration.json (parent folder must exist)."},
    {"min_corners", "Minimum corner count in Camera calibration"},
    {"huber_thresh", "Huber threshold"},
    {"imu_min_corners", "Minimum corner count in Camera-IMU calibration"},
    {"accel_noise_std", "Accelerometer noise std"},
    {"gyro_noise_std", "Gyroscope noise std"},
    {"accel_bias_std", "Accelerometer bias random walk std"},
    {"gyro_bias_std", "Gyroscope bias random walk std"},
    {"stop_thresh", "Optimization error stop threshold"},
    {"opt_cam_time_offset", "Optimize time camera-IMU offset"},
    {"opt_imu_scale", "Optimize IMU scale"},
    {"opt_mocap", "Optimize external poses"},
    {"max_iter", "Maximum number of optimization iterations for camera phase"},
    {"max_iter_imu", "Maximum number of optimization iterations for camera-IMU phase"},
    {"visual_only", "Do not calibrate IMU-to-camera extrinsics"},
    {"keep_visual_extrinsics",
     "Do not use camera-to-camera extrinsics from the IMU-camera calibration phase (they may be "
     "less accurate)"},
    {"calib_pattern_path", "Path to calibration pattern (e.g., Aprilgrid) config file"},
    {"use_base_calibration",
     "If set and calibration.json file exists in the dataset path, then that calibration will "
     "be used as base"},
    {"shift_frame_timestamps_seconds",
     "Before calibration, add this value (seconds) to every camera frame timestamp (in order to "
     "match camera and IMU clocks)"},
    {"duplicate_frame_threshold",
     "Discard images that are nearly copies of each other (replace with black frames)"},
    {"base_calibration_path", "This calibration will be used as base"},
    {"ffmpeg_vf", "FFmpeg filter options."},
    {"save_visualization_data", "Save visualization data (requires --cache_path)"},
};

// Returns false only for the missing dataset folder; the changes below are written back into args,
// so it has to run before the paths are used.
bool prepareArgs(Args& args) {
    // The throwing query: "not found" is false, any other failure an error.
    if (!std::filesystem::exists(args.dataset_path)) {
        std::cerr << "No such folder: " << args.dataset_path << std::endl;
        return false;
    }
    // An explicit base path wins: the dataset's own calibration.json is filled in only when none
    // was given.
    if (args.use_base_calibration && args.base_calibration_path.empty())
        args.base_calibration_path = joinPath(args.dataset_path, "calibration.json");
    if (!args.cache_path.empty()) {
        // With the slash in place a file name can be appended directly: "work" becomes "work/",
        // while "work/" stays as it is.
        if (args.cache_path.back() != '/')
            args.cache_path += "/";
        // Creates the last folder of the path only; if its parent does not exist, create_directory
        // throws.
        if (!std::filesystem::exists(args.cache_path))
            std::filesystem::create_directory(args.cache_path);
    }
    return true;
}

namespace {

// The value goes in verbatim, so a JSON string must bring its own quotes, as "\"aprilgrid\"" does.
// The member written at the end needs last = true, because JSON allows no trailing comma.
std::string member(const char* key, const std::string& value, bool last = false) {
    return std::string("  \"") + key + "\": " + value + (last ? "" : ",");
}

std::string lines(std::initializer_list<std::string> members) {
    std::string text = "{";
    for (const std::string& line : members)
        text += "\n" + line;
    return text + "\n}";
}

}  // namespace

// Splits the type at its first dash and the rest at the x: "aprilgrid-6x8" gives the kind
// "aprilgrid", 6 columns and 8 rows. An empty string means failure, either from an unknown kind or
// from fewer than two dimensions.
std::string buildPatternDefinition(const std::string& patternType, float size) {
    std::istringstream stream(patternType);
    std::string kind;
    if (!std::getline(stream, kind, '-'))
        return "";
    std::string rest;
    stream >> rest;
    // Turning each x into a space lets the stream extraction below do the splitting: "6x8" becomes
    // "6 8".
    for (char& c : rest) {
        if (c == 'x')
            c = ' ';
    }
    std::istringstream dimensions(rest);
    std::string first, second;
    if (!(dimensions >> first >> second))
        return "";
    char formatted[64];
    // Six significant digits hide the float's rounding: 0.05f widened to double is about
    // 0.0500000007 but prints as 0.05.
    std::snprintf(formatted, sizeof formatted, "%g", static_cast<double>(size));
    const std::string s = formatted;
    if (kind == "aprilgrid") {
        // The spacing is a constant here, so a grid with another one has to come from a file
        // through calib_pattern_path.
        return lines({member("kind", "\"aprilgrid\""), member("tagCols", first),
                      member("tagRows", second), member("tagSize", s),
                      member("tagSpacing", "0.3", true)});
    }
    if (kind == "circlegrid") {
        return lines({member("kind", "\"circlegrid\""), member("cols", first),
                      member("rows", second), member("pointDistanceMeters", s, true)});
    }
    if (kind == "checkerboard") {
        return lines({member("kind", "\"checkerboard\""), member("targetCols", first),
                      member("targetRows", second), member("rowSpacingMeters", s),
                      member("colSpacingMeters", s, true)});
    }
    return "";
}

// Returns false only if the file does not open, and then leaves content as it was; an empty file
// succeeds with empty content.
bool readTextFile(const std::string& path, std::string& content) {
    std::ifstream file(path);
    if (!file)
        return false;
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// Takes the target from exactly one source. Size and path together are an error, and so is giving
// neither, except with a single camera, which falls back to a default size.
void resolvePatternDefinition(Args& args, bool singleCamera) {
    // A size of zero or below counts as not given.
    const bool sizeGiven = args.tag_size > 0.0f;
    const bool pathGiven = !args.calib_pattern_path.empty();
    if (sizeGiven && pathGiven)
        util::throwHostError(
            "Both --tag_size and --calib_pattern_path provided. Please provide only one.");
    if (pathGiven) {
        std::string content;
        if (!readTextFile(args.calib_pattern_path, content))
            util::throwHostError("Could not read calibration pattern file: %s",
                                 args.calib_pattern_path.c_str());
        // The file's text is passed on unparsed, so a mistake in it does not show up here.
        args.pattern_definition = content;
        return;
    }
    if (!sizeGiven) {
        if (!singleCamera)
            util::throwHostError(
                "No calibration pattern provided. Please provide either --tag_size or "
                "--calib_pattern_path.");
        // Written back to args, so later readers of tag_size see the size that the definition was
        // built with.
        args.tag_size = 0.05f;
    }
    const std::string definition = buildPatternDefinition(args.pattern_type, args.tag_size);
    if (definition.empty())
        util::throwHostError("Invalid pattern definition: %s, %f", args.pattern_type.c_str(),
                             static_cast<double>(args.tag_size));
    args.pattern_definition = definition;
}

}  // namespace calibration
}  // namespace tavirel
