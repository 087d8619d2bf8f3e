#include "tracker/frames/frame_set_config_history.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "tests/tracker/frame_set_fixtures.hpp"

namespace {

using test_support::colour;
using test_support::depth;
using tracker::FrameSet;
using tracker::FrameSetConfig;
using tracker::FrameSetConfigHistory;

// Earlier frame sets keep exactly the configuration they were given, with
// their frames pointing at its entries, while later frame sets add cameras
// and roles.
TEST(FrameSetConfigHistory, SharedConfigurationsAreNeverChanged) {
    FrameSetConfigHistory history;
    EXPECT_EQ(history.publishedCount(), 2u);
    const auto calibration = test_support::rigTransforms(3);
    FrameSetConfig::Settings settings;
    settings.overlapMode = 2;

    auto first = std::make_shared<FrameSet>();
    test_support::fill(*first, {colour(), colour()});
    history.apply(*first, calibration, {}, settings);
    const auto firstConfig = first->config;
    const auto snapshot = FrameSetConfig::copy(*firstConfig);
    EXPECT_EQ(history.newest(), firstConfig);
    EXPECT_EQ(history.publishedCount(), 3u);

    // The same setup again: the same configuration, no new one.
    auto second = std::make_shared<FrameSet>();
    test_support::fill(*second, {colour(), colour()});
    history.apply(*second, calibration, {}, settings);
    EXPECT_EQ(second->config, firstConfig);
    EXPECT_EQ(history.publishedCount(), 3u);
    EXPECT_EQ(second->frames[1]->cameraEntry, &firstConfig->fields().cameras[1]);

    // A third camera and a depth frame make a new configuration.
    auto third = std::make_shared<FrameSet>();
    test_support::fill(*third, {colour(), colour(), depth()});
    history.apply(*third, calibration, {}, settings);
    EXPECT_NE(third->config, firstConfig);
    EXPECT_EQ(third->config, history.newest());
    EXPECT_EQ(history.publishedCount(), 4u);
    EXPECT_EQ(third->config->fields().cameras.size(), 3u);
    EXPECT_EQ(third->frames[2]->cameraEntry, &third->config->fields().cameras[2]);

    EXPECT_TRUE(firstConfig->equals(*snapshot));
    EXPECT_EQ(firstConfig->fields().cameras.size(), 2u);
    EXPECT_FALSE(firstConfig->fields().hasAlignedRgbdPair);
    for (const auto& set : {first, second})
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(set->frames[i]->cameraEntry, &firstConfig->fields().cameras[i]);

    // A size change is a change too.
    auto fourth = std::make_shared<FrameSet>();
    test_support::fill(*fourth, {colour(), colour(), depth(320, 240)});
    history.apply(*fourth, calibration, {}, settings);
    EXPECT_NE(fourth->config, third->config);
    EXPECT_EQ(third->config->fields().cameras[2].width, 640);
    EXPECT_EQ(fourth->config->fields().cameras[2].width, 320);
}

TEST(FrameSetConfigHistory, FailedDerivationPublishesNothing) {
    FrameSetConfigHistory history;
    FrameSetConfig::Settings settings;
    FrameSet set;
    test_support::fill(set, {colour(), colour()});
    const auto before = history.newest();
    EXPECT_THROW(history.apply(set, test_support::rigTransforms(1), {}, settings),
                 std::out_of_range);
    EXPECT_EQ(history.newest(), before);
    EXPECT_EQ(history.publishedCount(), 2u);
    EXPECT_TRUE(before->fields().cameras.empty());
    for (const auto& f : set.frames)
        EXPECT_EQ(f->cameraEntry, nullptr);
    // The next frame set starts from the unchanged newest configuration.
    history.apply(set, test_support::rigTransforms(2), {}, settings);
    EXPECT_EQ(set.config->fields().cameras.size(), 2u);
}

// A marked depth pair holds whatever the frame sizes would suggest, is
// published once, and leaves frame sets started before the mark alone.
TEST(FrameSetConfigHistory, MarkedDepthPairOutlastsTheDerivation) {
    struct Case {
        const char* name;
        bool aligned;
        int depthWidth, depthHeight;
    };
    // Derivation alone would pick the other kind in each case.
    const Case cases[] = {
        {"aligned depth of another size", true, 320, 240},
        {"unaligned depth of the colour size", false, 640, 480},
    };
    const auto calibration = test_support::rigTransforms(2);
    FrameSetConfig::Settings settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSetConfigHistory history;
        auto before = std::make_shared<FrameSet>();
        test_support::fill(*before, {colour(), colour()});
        history.apply(*before, calibration, {}, settings);
        const std::size_t published = history.publishedCount();

        history.markRgbdPair(0, 1, c.aligned);
        history.markRgbdPair(0, 1, c.aligned);
        EXPECT_EQ(history.publishedCount(), published + 1);
        EXPECT_FALSE(before->config->fields().hasAlignedRgbdPair);
        EXPECT_FALSE(before->config->fields().hasUnalignedRgbdPair);

        for (int round = 0; round < 2; ++round) {
            FrameSet set;
            test_support::fill(set, {colour(), depth(c.depthWidth, c.depthHeight)});
            history.apply(set, calibration, {}, settings);
            EXPECT_EQ(set.hasAlignedRgbdPair(), c.aligned);
            EXPECT_EQ(set.hasUnalignedRgbdPair(), !c.aligned);
            const auto pair = c.aligned ? set.getAlignedRgbdPair() : set.getUnalignedRgbdPair();
            EXPECT_EQ(pair[0], set.frames[0].get());
            EXPECT_EQ(pair[1], set.frames[1].get());
        }
        // Derived configurations inherit the mark: marking again adds none.
        const std::size_t derived = history.publishedCount();
        history.markRgbdPair(0, 1, c.aligned);
        EXPECT_EQ(history.publishedCount(), derived);
    }
}

}  // namespace
