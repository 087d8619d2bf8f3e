// The texture measure of the visual update: the image noise estimate, the
// strength of a patch against it and the factor on a track's deviation.

#include "odometry/filter/feature_texture.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tracker/frames/frame_set.hpp"
#include "util/bitmap.hpp"

namespace {

constexpr int kWidth = 320, kHeight = 240;

// Grey levels of a 320 x 240 image: `shade` (x, y), plus white noise of the
// given deviation, rounded and clipped to 8 bits.
cv::Mat image(double noise, const std::function<double(int, int)>& shade, unsigned seed = 5) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    cv::Mat m(kHeight, kWidth, CV_8UC1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            m.at<std::uint8_t>(y, x) =
                cv::saturate_cast<std::uint8_t>(std::lround(shade(x, y) + noise * normal(engine)));
    return m;
}

double flat(int, int) {
    return 128.0;
}
// A slow ramp of paint, as a plain wall in uneven light.
double ramp(int x, int y) {
    return 90.0 + 0.2 * x + 0.1 * y;
}
// Squares of 10 pixels, dark and bright.
double checker(int x, int y) {
    return ((x / 10 + y / 10) % 2) ? 200.0 : 60.0;
}
// A vertical edge at x = 160.
double edge(int x, int) {
    return x < 160 ? 70.0 : 180.0;
}

// The noise comes back from plain, shaded and partly textured images alike:
// shading cancels in the mask and edges on a minority of pixels do not move
// the median.
TEST(FeatureTexture, ImageNoiseIsEstimatedDespiteShadingAndSomeTexture) {
    struct Case {
        std::string name;
        double noise;
        std::function<double(int, int)> shade;
        double tolerance;  // relative
    };
    const std::vector<Case> cases = {
        {"plain", 4.0, flat, 0.1},
        {"shaded", 4.0, ramp, 0.1},
        {"weak noise", 1.5, flat, 0.2},
        {"textured left third", 3.0,
         [](int x, int y) { return x < kWidth / 3 ? checker(x, y) : 128.0; }, 0.15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(odometry::estimateImageNoise(image(c.noise, c.shade)), c.noise,
                    c.tolerance * c.noise);
    }
    // No noise, too small or not 8-bit grey: nothing to estimate; a ramp
    // without noise leaves only its rounding to whole grey levels.
    EXPECT_EQ(odometry::estimateImageNoise(image(0.0, flat)), 0.0);
    EXPECT_LT(odometry::estimateImageNoise(image(0.0, ramp)), 0.5);
    EXPECT_EQ(odometry::estimateImageNoise(cv::Mat(2, 2, CV_8UC1, cv::Scalar(9))), 0.0);
    EXPECT_EQ(odometry::estimateImageNoise(cv::Mat(50, 50, CV_32FC1, cv::Scalar(9))), 0.0);
}

// A corner is strong against the noise; a straight edge and a plain patch are
// only as strong as the noise floor (s^2 / 2), so their tracks get wide
// deviations and a corner's keeps the update's own.
TEST(FeatureTexture, CornersKeepTheirDeviationEdgesAndPlainPatchesWiden) {
    const double noise = 4.0;
    const double floor = 0.5 * noise * noise;
    struct Case {
        std::string name;
        std::function<double(int, int)> shade;
        float x, y;
        double minStrength, maxStrength;  // in noise floors
        double minFactor, maxFactor;
    };
    const std::vector<Case> cases = {
        {"checker corner", checker, 100.0f, 100.0f, 64.0, 1e9, 1.0, 1.0},
        {"straight edge", edge, 160.0f, 120.0f, 0.3, 2.0, 5.5, 15.0},
        {"plain", flat, 100.0f, 100.0f, 0.3, 2.0, 5.5, 15.0},
        {"shaded plain", ramp, 200.0f, 50.0f, 0.3, 2.0, 5.5, 15.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat m = image(noise, c.shade);
        const double strength = odometry::patchStrength(m, c.x, c.y, 5);
        EXPECT_GE(strength, c.minStrength * floor);
        EXPECT_LE(strength, c.maxStrength * floor);
        const double factor = odometry::textureNoiseFactor(strength, noise);
        EXPECT_GE(factor, c.minFactor);
        EXPECT_LE(factor, c.maxFactor);
    }
}

TEST(FeatureTexture, FactorFollowsTheSquareRootOfTheStrength) {
    const double noise = 2.0, floor = 2.0;
    struct Case {
        double strength, factor;
    };
    const std::vector<Case> cases = {
        {64.0 * floor, 1.0}, {1000.0 * floor, 1.0}, {16.0 * floor, 2.0},
        {4.0 * floor, 4.0},  {floor, 8.0},          {0.0, 64.0},
        {-1.0, 64.0},        {1e-9, 64.0},          {std::nan(""), 64.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strength);
        EXPECT_DOUBLE_EQ(odometry::textureNoiseFactor(c.strength, noise), c.factor);
    }
    // A noise-free image gives no floor to compare with.
    EXPECT_EQ(odometry::textureNoiseFactor(0.5, 0.0), 1.0);
}

// Near the border the patch is what lies inside; outside the image, or for a
// pixel that is not a number, there is none.
TEST(FeatureTexture, PatchesAtAndBeyondTheBorder) {
    const cv::Mat m = image(4.0, checker);
    EXPECT_GT(odometry::patchStrength(m, 0.0f, 0.0f, 5), 0.0);
    EXPECT_GT(odometry::patchStrength(m, kWidth - 1.0f, kHeight - 1.0f, 5), 0.0);
    EXPECT_EQ(odometry::patchStrength(m, -20.0f, 10.0f, 5), -1.0);
    EXPECT_EQ(odometry::patchStrength(m, 10.0f, kHeight + 30.0f, 5), -1.0);
    EXPECT_EQ(odometry::patchStrength(m, std::nanf(""), 10.0f, 5), -1.0);
}

// The weights of a frame set: each camera's own image and noise; 1 for a
// camera without a grey image or outside the set.
TEST(FeatureTexture, WeightsUseEachCamerasImage) {
    cv::Mat plain = image(4.0, flat);
    cv::Mat textured = image(4.0, checker);
    std::vector<std::unique_ptr<tracker::Frame>> owned;
    std::vector<tracker::Frame*> frames;
    for (int i = 0; i < 3; ++i) {
        owned.push_back(tracker::Frame::create());
        frames.push_back(owned.back().get());
    }
    frames[0]->image = util::Bitmap::createReference(plain);
    frames[1]->image = util::Bitmap::createReference(textured);
    // Camera 2 holds no image.
    odometry::TextureWeights weights(5);
    weights.beginFrame(frames.size());
    EXPECT_GT(weights.factor(frames, 0, 100.0f, 100.0f), 5.0);
    EXPECT_EQ(weights.factor(frames, 1, 100.0f, 100.0f), 1.0);
    EXPECT_EQ(weights.factor(frames, 2, 100.0f, 100.0f), 1.0);
    EXPECT_EQ(weights.factor(frames, 3, 100.0f, 100.0f), 1.0);
    EXPECT_EQ(weights.factor(frames, -1, 100.0f, 100.0f), 1.0);
    // The next frame set's camera 0 sees texture: its noise is estimated anew
    // (a noise-free picture: every track keeps its deviation).
    cv::Mat clean = image(0.0, flat);
    frames[0]->image = util::Bitmap::createReference(clean);
    weights.beginFrame(frames.size());
    EXPECT_EQ(weights.factor(frames, 0, 100.0f, 100.0f), 1.0);
}

}  // namespace
