// The calibration tool's options: defaults, the preparation of the dataset
// and cache paths, and the pattern definitions made from a pattern type and a
// size or read from a file, with their four errors.

#include "tavirel/calibration/args.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tavirel::calibration::Args;
using tavirel::calibration::buildPatternDefinition;
using tavirel::calibration::kArgumentHelp;
using tavirel::calibration::prepareArgs;
using tavirel::calibration::resolvePatternDefinition;

// Checks how the options of the calibration tool are turned into usable input. Args starts with
// defaults, prepareArgs() checks the dataset path and completes the cache and base calibration
// paths in place, and resolvePatternDefinition() fills the pattern definition from a size or a
// file. Both functions change the Args they are given, so the tests look at the fields afterwards
// as well as at return values, exceptions and stderr.
TEST(CalibrationArgs, DefaultsAndOptionTable) {
    const Args a;
    EXPECT_EQ(a.dataset_path, "");
    EXPECT_EQ(a.cam_model, "pinhole-radtan8");
    EXPECT_EQ(a.pattern_type, "aprilgrid-6x6");
    // A negative size stands for "not given"; resolvePatternDefinition() relies on this to tell a
    // default from a choice by the user.
    EXPECT_EQ(a.tag_size, -1.0f);
    EXPECT_FALSE(a.verbose);
    EXPECT_EQ(a.min_corners, 5);
    EXPECT_EQ(a.huber_thresh, 4.0);
    EXPECT_EQ(a.imu_min_corners, 4);
    EXPECT_EQ(a.accel_noise_std, 0.016);
    EXPECT_EQ(a.gyro_noise_std, 0.000282);
    EXPECT_EQ(a.accel_bias_std, 0.001);
    EXPECT_EQ(a.gyro_bias_std, 0.0001);
    EXPECT_EQ(a.stop_thresh, 1e-8);
    EXPECT_EQ(a.max_iter, 70u);
    EXPECT_EQ(a.max_iter_imu, 50u);
    EXPECT_TRUE(a.keep_visual_extrinsics);
    // All these switches must be off: one that is on makes the whole expression true.
    EXPECT_FALSE(a.visual_only || a.opt_cam_time_offset || a.opt_imu_scale || a.opt_mocap ||
                 a.use_base_calibration || a.save_visualization_data);
    EXPECT_EQ(a.shift_frame_timestamps_seconds, 0.0);
    EXPECT_EQ(a.duplicate_frame_threshold, -1.0);
    EXPECT_TRUE(a.pattern_definition.empty());
    // Spot checks by position: an option inserted or moved in the table shifts these indices, even
    // if its own text is right.
    EXPECT_STREQ(kArgumentHelp[0].name, "dataset_path");
    EXPECT_STREQ(kArgumentHelp[21].name, "keep_visual_extrinsics");
    EXPECT_STREQ(kArgumentHelp[28].help, "Save visualization data (requires --cache_path)");
    for (const auto& option : kArgumentHelp)
        EXPECT_GT(std::strlen(option.help), 5u) << option.name;
}

TEST(CalibrationArgs, PreparationCompletesThePaths) {
    const test_support::TempDir dir;
    Args missing;
    missing.dataset_path = dir.file("nothing");
    testing::internal::CaptureStderr();
    // A missing dataset is reported by the return value and a line on stderr, not by an exception.
    EXPECT_FALSE(prepareArgs(missing));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "No such folder: " + dir.file("nothing") + "\n");

    // A video file passes the check like a folder; a cache folder gets its
    // "/" and is created (only that one folder).
    Args video;
    // An empty file is enough, so preparation accepts the path without needing a readable video in
    // it.
    video.dataset_path = dir.write("board.mkv", "");
    video.cache_path = dir.file("cache");
    EXPECT_TRUE(prepareArgs(video));
    EXPECT_EQ(video.cache_path, dir.file("cache") + "/");
    EXPECT_TRUE(std::filesystem::is_directory(video.cache_path));
    // A second run must change nothing: the "/" is not doubled, and the folder that now exists is
    // no error.
    EXPECT_TRUE(prepareArgs(video));
    EXPECT_EQ(video.cache_path, dir.file("cache") + "/");
    // The base calibration path is filled in only when use_base_calibration is set, which it is
    // not here.
    EXPECT_TRUE(video.base_calibration_path.empty());

    Args nested;
    nested.dataset_path = dir.path();
    // The parent folder "a" does not exist, and since just one level is created, this ends in an
    // exception and not in a return value of false.
    nested.cache_path = dir.file("a/b");
    EXPECT_THROW(prepareArgs(nested), std::filesystem::filesystem_error);

    struct Case {
        std::string dataset, given, expected;
    };
    // Without a given path the file is looked for in the dataset folder, with one "/" whether or
    // not the folder already ends in it. A given path is kept as it is.
    for (const Case& c : {Case{dir.path(), "", dir.path() + "/calibration.json"},
                          Case{dir.path() + "/", "", dir.path() + "/calibration.json"},
                          Case{dir.path(), "/elsewhere.json", "/elsewhere.json"}}) {
        Args base;
        base.dataset_path = c.dataset;
        base.use_base_calibration = true;
        base.base_calibration_path = c.given;
        EXPECT_TRUE(prepareArgs(base));
        EXPECT_EQ(base.base_calibration_path, c.expected);
    }
}

TEST(CalibrationPatternDefinition, GeneratedTextsAreExact) {
    EXPECT_EQ(buildPatternDefinition("aprilgrid-6x6", 0.05f),
              "{\n  \"kind\": \"aprilgrid\",\n  \"tagCols\": 6,\n  \"tagRows\": 6,\n"
              "  \"tagSize\": 0.05,\n  \"tagSpacing\": 0.3\n}");
    // The single size serves as both the row and the column spacing.
    EXPECT_EQ(buildPatternDefinition("checkerboard-9x6", 0.025f),
              "{\n  \"kind\": \"checkerboard\",\n  \"targetCols\": 9,\n  \"targetRows\": 6,\n"
              "  \"rowSpacingMeters\": 0.025,\n  \"colSpacingMeters\": 0.025\n}");
    EXPECT_EQ(buildPatternDefinition("circlegrid-4x11", 0.02f),
              "{\n  \"kind\": \"circlegrid\",\n  \"cols\": 4,\n  \"rows\": 11,\n"
              "  \"pointDistanceMeters\": 0.02\n}");
    // A third dimension is ignored; sizes in %g form; dimensions copied as text.
    EXPECT_EQ(buildPatternDefinition("aprilgrid-6x6x2", 0.05f),
              buildPatternDefinition("aprilgrid-6x6", 0.05f));
    // Very small sizes switch to exponent form, which is still a valid JSON number.
    EXPECT_NE(buildPatternDefinition("aprilgrid-7x3", 0.00001f).find("\"tagSize\": 1e-05,"),
              std::string::npos);
    // The dimensions are not checked to be numbers: "a" lands unquoted in the text, and no error
    // is raised at this point.
    EXPECT_NE(buildPatternDefinition("aprilgrid-axb", 0.05f).find("\"tagCols\": a,"),
              std::string::npos);
    // An empty string is the sign of failure. It covers unknown kinds, a wrong capital letter and
    // a missing second dimension; resolvePatternDefinition() turns it into its "Invalid pattern
    // definition" error.
    for (const char* bad : {"", "aprilgrid", "aprilgrid-6", "Aprilgrid-6x6", "grid-6x6", "-6x6"})
        EXPECT_EQ(buildPatternDefinition(bad, 0.05f), "") << bad;
}

TEST(CalibrationPatternDefinition, SizeFileAndTheFourErrors) {
    const test_support::TempDir dir;
    const std::string file = dir.write("pattern.json", "{\"tagCols\": 2}");
    struct Case {
        const char* name;
        std::string patternType;
        float tagSize;
        std::string patternPath;
        bool singleCamera;
        std::string error;  // empty: accepted
        std::string definition;
        float tagSizeAfter;
    };
    const std::string aprilgrid = buildPatternDefinition("aprilgrid-6x6", 0.05f);
    // A size counts as given only above 0, so −1, 0 and NaN all mean absent. With neither size nor
    // file, a single camera falls back to 0.05 and several cameras get an error. Giving both is
    // refused before the file is opened, as the missing file shows. An empty file is accepted and
    // gives an empty definition. In "bad type" the fallback size has already been stored when the
    // type is refused, so it stays in the arguments.
    const Case cases[] = {
        {"defaults, one camera", "aprilgrid-6x6", -1.0f, "", true, "", aprilgrid, 0.05f},
        {"defaults, two cameras", "aprilgrid-6x6", -1.0f, "", false,
         "No calibration pattern provided. Please provide either --tag_size or "
         "--calib_pattern_path.",
         "", -1.0f},
        {"NaN size counts as absent", "aprilgrid-6x6", std::nanf(""), "", false,
         "No calibration pattern provided. Please provide either --tag_size or "
         "--calib_pattern_path.",
         "", std::nanf("")},
        {"size and missing file", "aprilgrid-6x6", 0.02f, dir.file("none.json"), true,
         "Both --tag_size and --calib_pattern_path provided. Please provide only one.", "", 0.02f},
        {"size 0 with a file", "aprilgrid-6x6", 0.0f, file, false, "", "{\"tagCols\": 2}", 0.0f},
        {"unreadable file", "aprilgrid-6x6", -1.0f, dir.file("none.json"), false,
         "Could not read calibration pattern file: " + dir.file("none.json"), "", -1.0f},
        {"empty file", "aprilgrid-6x6", -1.0f, dir.write("empty.json", ""), false, "", "", -1.0f},
        {"bad type", "aprilgrid-6", -1.0f, "", true,
         "Invalid pattern definition: aprilgrid-6, 0.050000", "", 0.05f},
        {"bad kind", "Aprilgrid-6x6", 0.04f, "", false,
         "Invalid pattern definition: Aprilgrid-6x6, 0.040000", "", 0.04f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args;
        args.pattern_type = c.patternType;
        args.tag_size = c.tagSize;
        args.calib_pattern_path = c.patternPath;
        testing::internal::CaptureStderr();
        const std::string error = test_support::errorOf<std::runtime_error>(
            [&] { resolvePatternDefinition(args, c.singleCamera); });
        // Ends the capture before the first check, so the messages of failed checks are not
        // swallowed.
        const std::string stderrText = testing::internal::GetCapturedStderr();
        if (c.error.empty()) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(stderrText, "");
        } else {
            // The same text reaches the user twice, in the exception and on stderr, but only the
            // stderr line carries "ERROR:" and a line end.
            EXPECT_EQ(error, "Tavirel " + c.error);
            EXPECT_EQ(stderrText, "Tavirel ERROR: " + c.error + "\n");
        }
        EXPECT_EQ(args.pattern_definition, c.definition);
        // NaN is not equal to itself, so EXPECT_EQ would fail even if the size was left untouched.
        if (std::isnan(c.tagSizeAfter))
            EXPECT_TRUE(std::isnan(args.tag_size));
        else
            EXPECT_EQ(args.tag_size, c.tagSizeAfter);
    }
}

}  // namespace
