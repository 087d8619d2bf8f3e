/*
 * Checks how image type names map to colour formats, and that a name outside the table ends in two
 * stderr lines and a std::runtime_error instead of a fallback format.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "wrappers/oak/src/plugin/color_format.hpp"

namespace {

using tavirel::ColorFormat;
using tavirel::daiPlugin::colorFormatOfTypeName;

TEST(ColorFormatOfTypeName, KnownTypes) {
    struct Case {
        const char* name;
        ColorFormat format;
    };
    const Case cases[] = {
        {"RAW8", ColorFormat::GRAY},   {"GRAY8", ColorFormat::GRAY},
        {"NV12", ColorFormat::GRAY},   {"RAW16", ColorFormat::GRAY16},
        {"RGB888p", ColorFormat::RGB}, {"BGR888p", ColorFormat::BGR},
        {"NONE", ColorFormat::NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(colorFormatOfTypeName(c.name), c.format) << c.name;
}

TEST(ColorFormatOfTypeName, OtherTypesAreRefusedAfterAWarning) {
    // Names compare exactly: case and suffix matter.
    for (const char* name : {"YUV420p", "raw8", "RAW8 ", "GRAY", ""}) {
        // GoogleTest allows one stderr capture at a time, so each name opens its own here and the
        // GetCapturedStderr() after the catch closes it, also when nothing was thrown.
        testing::internal::CaptureStderr();
        try {
            colorFormatOfTypeName(name);
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::runtime_error& e) {
            // The exception text has no "ERROR:" marker; the logged line has it.
            EXPECT_STREQ(e.what(), "Tavirel Cannot convert image to Tavirel format") << name;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Tavirel WARN: Unsupported image format ") + name +
                      "\nTavirel ERROR: Cannot convert image to Tavirel format\n");
    }
}

}  // namespace
