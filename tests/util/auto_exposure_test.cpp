/*
 * Feeds synthetic images to an exposure controller and checks the corrections it passes to its
 * callback. Brightness is averaged over a sparse grid, compared with a target and turned into a
 * correction with a proportional and an integral part. The first frame only sets the starting
 * time, so a correction needs at least two frames that are far enough apart. Most tests record the
 * outputs, while the closed-loop test lets them change the exposure of a simulated camera whose
 * next image goes back to the controller.
 */
#include "util/auto_exposure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Colour formats as the plain integers that the controller takes. The last one is used to provoke
// the error for a format it does not support.
constexpr int kGray = 1, kRgb = 2, kRgba = 3, kGray16 = 7;

// Rows are packed, so `pixels` must hold width × height × bytesPerPixel bytes.
struct Image {
    int width, height, bytesPerPixel;
    std::vector<std::uint8_t> pixels;
};

// The size is multiplied as int before the cast, which is enough for small images such as 64 × 48
// × 4 = 12288 bytes.
Image uniform(int width, int height, std::uint8_t value, int bytesPerPixel = 1) {
    return Image{
        width, height, bytesPerPixel,
        std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * bytesPerPixel), value)};
}

// Records every output given to the callback.
struct Recorder {
    std::vector<tavirel::AutoExposureOutput> outputs;
    // The callback captures `this`, so the recorder must stay in place and outlive the controller.
    // The tests declare it first for that reason.
    util::AutoExposure::Callback callback() {
        return [this](const tavirel::AutoExposureOutput& output) { outputs.push_back(output); };
    }
};

// The format is passed separately and must agree with the image's bytesPerPixel. The stride of 0
// stands for packed rows.
void feed(util::AutoExposure& controller, double time, const Image& image, int format = kGray,
          int tag = 0) {
    controller.update(time, image.width, image.height, image.pixels.data(), format, 0, tag);
}

// Returns the error text, or an empty string if the settings are accepted. The controller is
// dropped at once and never sees a frame, so a null callback is enough.
std::string errorOf(const util::AutoExposureSettings& settings) {
    try {
        util::AutoExposure::create(settings, nullptr);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(AutoExposure, SettingsAreValidatedInOrder) {
    struct Case {
        std::uint32_t target;
        float damping;
        int stride;
        std::string error;
    };
    // Rows with several bad values show the order of the checks: 256 with damping 0.05 and stride
    // 0 reports the target, and 0.09 with stride 0 reports the damping. The values 0.1 and 1.0
    // themselves are accepted.
    const Case cases[] = {
        {127, 1.0f, 5, ""},
        {255, 0.1f, 1, ""},
        {256, 0.05f, 0,
         "Tavirel error: Auto-exposure: invalid target brightness value 256 (0-255)"},
        {127, 0.09f, 0,
         "Tavirel error: Auto-exposure: aeDampingFactor (0.090000) must be in interval (0.1, 1.0)"},
        {127, 1.01f, 5,
         "Tavirel error: Auto-exposure: aeDampingFactor (1.010000) must be in interval (0.1, 1.0)"},
        {127, 0.5f, 0, "Tavirel error: Auto-exposure: aeStride must be > 0"},
    };
    for (const Case& c : cases) {
        util::AutoExposureSettings settings;
        settings.aeTargetBrightness = c.target;
        settings.aeDampingFactor = c.damping;
        settings.aeStride = c.stride;
        EXPECT_EQ(errorOf(settings), c.error) << c.target << " " << c.damping << " " << c.stride;
    }
}

TEST(AutoExposure, BrightnessSamplesASparseGrid) {
    // Pixel value = column index in a 40 × 30 grey image: the grid visits
    // columns 10, 15, 20, 25 (below 40 − 10) of rows 10 and 15.
    Image image{40, 30, 1, {}};
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x)
            image.pixels.push_back(static_cast<std::uint8_t>(x));
    }
    // The grid takes four columns in two rows, so 8 samples, with a mean of (10 + 15 + 20 + 25) /
    // 4 = 17.5.
    long sampled = 0;
    EXPECT_FLOAT_EQ(util::measureBrightness(40, 30, image.pixels.data(), kGray, 0, 10, 5, &sampled),
                    17.5f);
    EXPECT_EQ(sampled, 8);

    // A colour pixel counts as the floor of the mean of its first three bytes,
    // with rows a stride apart.
    const int stride = 3 * 30 + 7;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(stride * 30), 0);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30; ++x) {
            std::uint8_t* p = &rgb[static_cast<std::size_t>(y * stride + 3 * x)];
            // The sum 61 divided by 3 is 20.33, which drops to 20. The seven padding bytes after
            // each row stay 0 and must not enter the mean.
            p[0] = 10, p[1] = 20, p[2] = 31;
        }
    }
    EXPECT_FLOAT_EQ(util::measureBrightness(30, 30, rgb.data(), kRgb, stride, 10, 5), 20.0f);

    // Too small for the border: nothing sampled.
    EXPECT_EQ(util::measureBrightness(20, 20, image.pixels.data(), kGray, 0, 10, 5, &sampled),
              0.0f);
    // The grid starts at 10 and must stay below 20 − 10 = 10, so no position is left. The counter
    // is overwritten with 0 and does not keep the 8 from above.
    EXPECT_EQ(sampled, 0);
}

TEST(AutoExposure, ProportionalIntegralStep) {
    Recorder recorder;
    auto controller = util::AutoExposure::create(util::AutoExposureSettings(), recorder.callback());
    feed(*controller, 1.0, uniform(64, 48, 27));  // first frame only records the time
    EXPECT_TRUE(recorder.outputs.empty());
    feed(*controller, 1.1, uniform(64, 48, 27));  // below the minimum interval
    EXPECT_TRUE(recorder.outputs.empty());
    // The skipped frame at 1.1 leaves the reference time at 1.0. The interval is therefore 0.2,
    // which the integral of 20 depends on.
    feed(*controller, 1.2, uniform(64, 48, 27), kGray, 42);
    ASSERT_EQ(recorder.outputs.size(), 1u);
    const tavirel::AutoExposureOutput& out = recorder.outputs[0];
    // error 100, integral 100 × 0.2 = 20, u = 20 / 5 + 100.
    EXPECT_EQ(out.brightnessChange, 104);
    EXPECT_EQ(out.brightness, 27);
    // The settings were left alone, so these four limits are the defaults, passed on with the
    // correction.
    EXPECT_EQ(out.minExposureTime, 1000);
    EXPECT_EQ(out.maxExposureTime, 30000);
    EXPECT_EQ(out.minGain, 100);
    EXPECT_EQ(out.maxGain, 800);
    EXPECT_EQ(out.time, 1.2);
    EXPECT_EQ(out.tag, 42);
    // An error of 100 grey levels is far from the target, so the controller must not report
    // convergence yet.
    EXPECT_FALSE(controller->isConverged());
}

TEST(AutoExposure, CorrectionIsClampedAndConvergenceSticks) {
    // The extreme targets push the proportional term alone to the limits.
    struct Case {
        std::uint32_t target;
        std::uint8_t value;
        int change;
    };
    const Case cases[] = {{255, 0, 255}, {0, 255, -255}};
    for (const Case& c : cases) {
        Recorder recorder;
        util::AutoExposureSettings settings;
        settings.aeTargetBrightness = c.target;
        auto controller = util::AutoExposure::create(settings, recorder.callback());
        for (int i = 0; i < 20; ++i)
            feed(*controller, 0.2 * i, uniform(64, 48, c.value, 4), kRgba);
        // Twenty frames give 19 corrections because the first one only sets the time.
        ASSERT_EQ(recorder.outputs.size(), 19u);
        for (const auto& out : recorder.outputs)
            EXPECT_EQ(out.brightnessChange, c.change);
    }
    // With the default target a black image asks for less than the limit.
    {
        Recorder recorder;
        auto controller =
            util::AutoExposure::create(util::AutoExposureSettings(), recorder.callback());
        // The error is 127 and the integral grows by 127 × 0.2 = 25.4 per frame, so it reaches its
        // limit of 255 at the eleventh measured frame. Fifty frames leave ample room, and the
        // correction settles at 127 + 51 = 178.
        for (int i = 0; i < 50; ++i)
            feed(*controller, 0.2 * i, uniform(64, 48, 0));
        for (const auto& out : recorder.outputs)
            EXPECT_LE(out.brightnessChange, 255);
        EXPECT_EQ(recorder.outputs.back().brightnessChange,
                  127 + 255 / 5);  // integral at its limit
    }

    Recorder recorder;
    auto controller = util::AutoExposure::create(util::AutoExposureSettings(), recorder.callback());
    feed(*controller, 0.0, uniform(64, 48, 130));
    // Brightness 130 misses the default target of 127 by only 3, which counts as converged and
    // produces no correction.
    feed(*controller, 0.2, uniform(64, 48, 130));
    EXPECT_TRUE(controller->isConverged());
    EXPECT_TRUE(recorder.outputs.empty());
    // The drop to 10 brings a correction, but the converged flag stays set. The flag therefore
    // says that the target was reached once, not that the image is still near it.
    feed(*controller, 0.4, uniform(64, 48, 10));
    EXPECT_TRUE(controller->isConverged());
    EXPECT_EQ(recorder.outputs.size(), 1u);
}

TEST(AutoExposure, ImageWithoutSamplesChangesNothing) {
    Recorder recorder;
    auto controller = util::AutoExposure::create(util::AutoExposureSettings(), recorder.callback());
    feed(*controller, 0.0, uniform(64, 48, 27));
    feed(*controller, 0.2, uniform(15, 15, 27));  // inside the 10-pixel border: no sample
    EXPECT_TRUE(recorder.outputs.empty());
    // If the empty frame had moved the time on, the interval would be 0.2 and the correction 104
    // instead of 108.
    feed(*controller, 0.4, uniform(64, 48, 27));
    ASSERT_EQ(recorder.outputs.size(), 1u);
    // dt runs from 0.0 and the integral starts at 0: 100 × 0.4 / 5 + 100.
    EXPECT_EQ(recorder.outputs[0].brightnessChange, 108);
}

TEST(AutoExposure, UnsupportedColourFormat) {
    auto controller = util::AutoExposure::create(util::AutoExposureSettings(), nullptr);
    const Image image = uniform(64, 48, 100, 2);
    feed(*controller, 0.0, image, kGray16);  // first frame: not measured
    try {
        // The format matters only once brightness is measured, so the exception leaves update() on
        // the second frame and not on the first.
        feed(*controller, 0.2, image, kGray16);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tavirel error: Auto-exposure: Unsupported color format: 7");
    }
}

// A camera whose image brightness follows the requested exposure: a textured
// scene of the given radiance, saturating at 255. The device applies each
// correction as a relative change of exposure time within its limits.
struct SimulatedCamera {
    double radiance;  // grey levels per unit of exposure time
    double exposure;  // device units
    double minExposure = 1000, maxExposure = 30000;

    Image capture() const {
        Image image{160, 120, 1, {}};
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const double texture = 0.6 + 0.8 * ((x / 8 + y / 8) % 2);  // checkerboard
                // The squares alternate between 0.6 and 1.4, whose mean is 1, so the average
                // brightness is about radiance × exposure. Above roughly 255 / 1.4 = 182 the
                // bright squares saturate and the average lags behind.
                const double value = radiance * exposure * texture;
                // Clamping comes before the cast because converting a double outside the range of
                // the target type is undefined behaviour.
                image.pixels.push_back(
                    static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, value))));
            }
        }
        return image;
    }

    void apply(const tavirel::AutoExposureOutput& out) {
        // The lower bound of 1 keeps a black image from causing a division by zero below.
        const double current = std::max<double>(out.brightness, 1.0);
        // Only half of the correction is applied. With exposure 1000, brightness 50 and a change
        // of 80 this gives 1000 × (50 + 40) / 50 = 1800.
        const double wanted = exposure * (current + 0.5 * out.brightnessChange) / current;
        exposure = std::min(maxExposure, std::max(minExposure, wanted));
    }
};

TEST(AutoExposure, ClosedLoopConvergesOnASimulatedCamera) {
    struct Case {
        const char* name;
        double radiance;
        double exposure;
    };
    // The unclipped starting levels are 20, 600, 500 and 120. Brightness 127 needs exposures of
    // about 6350, 6350, 1270 and 21167, all within the camera's limits of 1000 to 30000, so each
    // case can be solved.
    const Case cases[] = {
        {"dark start", 0.02, 1000},
        {"saturated start", 0.02, 30000},
        {"bright scene", 0.1, 5000},
        {"dim scene", 0.006, 20000},
    };
    const util::AutoExposureSettings settings;
    for (const Case& c : cases) {
        SimulatedCamera camera{c.radiance, c.exposure};
        // The callback changes the exposure used by the next capture. It refers to `camera`, which
        // is declared first and so outlives the controller.
        auto controller = util::AutoExposure::create(
            settings, [&camera](const tavirel::AutoExposureOutput& out) { camera.apply(out); });
        // The counter runs on through both loops so that the times 0.2 × frame keep rising. The
        // bound of 150 ends a run that never converges.
        int frame = 0;
        for (; frame < 150 && !controller->isConverged(); ++frame) {
            const Image image = camera.capture();
            controller->update(0.2 * frame, image.width, image.height, image.pixels.data(), kGray,
                               0, frame);
        }
        EXPECT_TRUE(controller->isConverged()) << c.name;
        // Keep running: the brightness stays near the target.
        for (int i = 0; i < 50; ++i, ++frame) {
            const Image image = camera.capture();
            controller->update(0.2 * frame, image.width, image.height, image.pixels.data(), kGray,
                               0, frame);
        }
        // A fresh capture shows the effect of the last correction, and its brightness may lie
        // between 117 and 137.
        const Image image = camera.capture();
        const float brightness = util::measureBrightness(image.width, image.height,
                                                         image.pixels.data(), kGray, 0, 10, 5);
        EXPECT_NEAR(brightness, 127, 10) << c.name;
    }
}

}  // namespace
