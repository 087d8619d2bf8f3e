/*
 * Exercises FrameSetConfig::update, which derives camera entries, frame roles and overlap
 * rectangles from a frame set, its calibration and the settings. Most tests fill a set from frame
 * specs, update a new configuration and compare its fields with a table row. The first update
 * settles the roles; later updates check the frames against what is stored and append entries for
 * new cameras. Frames point into the entries of the configuration that was last bound to them, so
 * a copied configuration has to be bound before frames refer to it.
 */
#include "tracker/frames/frame_set_config.hpp"
#include "util/check_ids.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/frame_set_fixtures.hpp"
#include "tracker/frames/frame_set.hpp"

namespace {

using test_support::colour;
using test_support::depth;
using test_support::FrameSpec;
using test_support::messageOf;
using test_support::rectifiedCopy;
using tracker::FrameSet;
using tracker::FrameSetConfig;
using tracker::OverlapRect;
using FrameList = FrameSetConfig::FrameList;

// Mode 1 yields no rectangles whatever the fraction is. Tests of roles, entries and failures use
// it because the default settings project through the frames' cameras, and those tests never call
// giveCameras.
FrameSetConfig::Settings noOverlaps() {
    FrameSetConfig::Settings s;
    s.overlapMode = 1;
    return s;
}

using test_support::someImage;

TEST(FrameSetConfig, RolesOfCameraSetups) {
    struct Case {
        std::string name;
        std::vector<FrameSpec> frames;
        FrameSetConfig::Settings settings;
        // Frame indexes within the set. Rectified copies take over the camera role: with inputs 0
        // and 1 and copies 2 and 3, cameraFrames is {2, 3} and the inputs are listed as
        // unrectified.
        FrameList cameraFrames, rectifiedFrames, unrectifiedFrames;
        // An index of -1 means there is no such pair. An aligned pair fills the unaligned indexes
        // as well, so the alignedRgbd row expects 0 and 1 twice, whereas a depth image of another
        // size fills just the unaligned ones.
        int alignedColour, alignedDepth, unalignedColour, unalignedDepth;
        tracker::FrameDescriptorKind kind;
        // The expected result of getTrackerFrames, order included. A colour and depth pair comes
        // out colour first, so depthFirstRgbd expects {1, 0}.
        FrameList trackerFrames;
        // Stays last and has a default, so that rows without an image object can leave it out.
        bool imageBacked = false;
    };
    using K = tracker::FrameDescriptorKind;
    FrameSetConfig::Settings orb = noOverlaps(), freak = noOverlaps(), freak2 = noOverlaps(),
                             both = noOverlaps();
    orb.orbDescriptors = true;
    freak.freakDescriptors = true;
    freak2.freakDescriptorsAlternative = true;
    both.orbDescriptors = both.freakDescriptors = true;
    // Features on a depth frame leave its depth role unchanged; the one expected difference from a
    // plain pair is hasFeatureDepthFrame.
    FrameSpec depthWithFeatures = depth();
    depthWithFeatures.features = {{3, 1.0f, 2.0f}};
    // An imageWidth of 0 leaves the frame without a bitmap, so its size has to come from width and
    // height.
    FrameSpec sizedOnly;
    sizedOnly.imageWidth = 0;
    sizedOnly.width = 320;
    sizedOnly.height = 200;

    const std::vector<Case> cases = {
        {"mono", {colour()}, {}, {0}, {}, {0}, -1, -1, -1, -1, K::NONE, {0}},
        {"stereo",
         {colour(), colour()},
         noOverlaps(),
         {0, 1},
         {},
         {0, 1},
         -1,
         -1,
         -1,
         -1,
         K::NONE,
         {0, 1}},
        {"stereoWithRectifiedCopies",
         {colour(), colour(), rectifiedCopy(0), rectifiedCopy(1)},
         noOverlaps(),
         {2, 3},
         {2, 3},
         {0, 1},
         -1,
         -1,
         -1,
         -1,
         K::NONE,
         {2, 3}},
        {"alignedRgbd",
         {colour(), depth()},
         noOverlaps(),
         {0},
         {},
         {0},
         0,
         1,
         0,
         1,
         K::NONE,
         {0, 1}},
        // The colour member is the first non-depth frame, in either order.
        {"depthFirstRgbd",
         {depth(), colour()},
         noOverlaps(),
         {1},
         {},
         {1},
         1,
         0,
         1,
         0,
         K::NONE,
         {1, 0}},
        {"unalignedRgbd",
         {colour(), depth(320, 240)},
         noOverlaps(),
         {0},
         {},
         {0},
         -1,
         -1,
         0,
         1,
         K::NONE,
         {0, 1}},
        {"rgbdWithFeatureDepth",
         {colour(), depthWithFeatures},
         noOverlaps(),
         {0},
         {},
         {0},
         0,
         1,
         0,
         1,
         K::NONE,
         {0, 1}},
        {"orb", {colour(), colour()}, orb, {0, 1}, {}, {0, 1}, -1, -1, -1, -1, K::ORB, {0, 1}},
        {"freak",
         {colour(), colour()},
         freak,
         {0, 1},
         {},
         {0, 1},
         -1,
         -1,
         -1,
         -1,
         K::FREAK,
         {0, 1}},
        {"freakAlternative", {colour()}, freak2, {0}, {}, {0}, -1, -1, -1, -1, K::FREAK, {0}},
        {"orbWinsOverFreak", {colour()}, both, {0}, {}, {0}, -1, -1, -1, -1, K::ORB, {0}},
        // No bitmap but an explicit size and an image object from a factory.
        {"imageBacked",
         {sizedOnly},
         noOverlaps(),
         {0},
         {},
         {0},
         -1,
         -1,
         -1,
         -1,
         K::NONE,
         {0},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSet set;
        test_support::fill(set, c.frames);
        if (c.imageBacked)
            set.images[0] = someImage();
        auto config = FrameSetConfig::create();
        config->update(set, test_support::rigTransforms(c.frames.size()), {}, c.settings);
        // getTrackerFrames works from the set's configuration, so one must be assigned before the
        // call. Copying does not rebind the frames: they still point at the entries of config,
        // which is why the last loop compares addresses with f and not with set.config.
        set.config = FrameSetConfig::copy(*config);
        const auto& f = config->fields();
        EXPECT_EQ(f.cameras.size(), c.frames.size());
        EXPECT_EQ(f.cameraFrames, c.cameraFrames);
        EXPECT_EQ(f.hasCameraFrames, !c.cameraFrames.empty());
        EXPECT_EQ(f.rectifiedFrames, c.rectifiedFrames);
        EXPECT_EQ(f.hasRectifiedFrames, !c.rectifiedFrames.empty());
        EXPECT_EQ(f.unrectifiedFrames, c.unrectifiedFrames);
        EXPECT_EQ(f.hasAlignedRgbdPair, c.alignedColour >= 0);
        EXPECT_EQ(f.alignedColourIndex, c.alignedColour);
        EXPECT_EQ(f.alignedDepthIndex, c.alignedDepth);
        // The flags exclude each other even though the indexes do not: an aligned pair also has
        // unaligned indexes, but its unaligned flag stays false.
        EXPECT_EQ(f.hasUnalignedRgbdPair, c.alignedColour < 0 && c.unalignedColour >= 0);
        EXPECT_EQ(f.unalignedColourIndex, c.unalignedColour);
        EXPECT_EQ(f.unalignedDepthIndex, c.unalignedDepth);
        EXPECT_EQ(f.descriptorKind, c.kind);
        // allFrames is filled only if a descriptor kind is chosen, and then lists every frame of
        // the set.
        EXPECT_EQ(f.allFrames.size(), c.kind == K::NONE ? 0u : c.frames.size());
        // This expectation hangs on the row's name, so renaming that row means changing this line
        // too.
        EXPECT_EQ(f.hasFeatureDepthFrame, c.name == "rgbdWithFeatureDepth");
        EXPECT_EQ(f.hasImageFrames, c.imageBacked);
        for (const auto& entry : f.cameras)
            EXPECT_TRUE(entry.overlaps.empty());
        std::vector<tracker::Frame*> trackerFrames;
        set.getTrackerFrames(trackerFrames);
        ASSERT_EQ(trackerFrames.size(), c.trackerFrames.size());
        for (std::size_t i = 0; i < trackerFrames.size(); ++i)
            EXPECT_EQ(trackerFrames[i], set.frames[c.trackerFrames[i]].get());
        // Frames point at their entries.
        for (std::size_t i = 0; i < set.frames.size(); ++i)
            EXPECT_EQ(set.frames[i]->cameraEntry, &f.cameras[i]);
    }
}

// Covers the three sources of a camera size: a bitmap alone, an explicit size alone, and both
// together, where the explicit size wins.
TEST(FrameSetConfig, CameraEntries) {
    FrameSet set;
    FrameSpec sized;
    sized.imageWidth = 0;
    sized.width = 100;
    sized.height = 50;
    FrameSpec overridden = colour(640, 480);
    overridden.width = 320;
    overridden.height = 240;
    test_support::fill(set, {colour(), sized, overridden});
    Eigen::Matrix4d own = Eigen::Matrix4d::Zero();
    own(2, 3) = 0.5;  // one non-zero element: the frame's own transform holds
    set.frames[1]->imuToCamera = own;
    set.frames[2]->cameraValues = {4, 2};
    const auto calibration = test_support::rigTransforms(3);
    // Two shutters for three cameras are accepted: the list may be shorter than the set, and the
    // last camera then gets a roll time of 0. Transforms have no such fallback, as the noTransform
    // row in the Failures test shows.
    const std::vector<tracker::RollingShutter> shutters = {{0.01, true}, {0.02, false}};

    auto config = FrameSetConfig::create();
    config->update(set, calibration, shutters, noOverlaps());
    const auto& cams = config->fields().cameras;
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(cams[0].imuToCamera, calibration[0]);
    EXPECT_EQ(cams[1].imuToCamera, own);
    EXPECT_EQ(cams[2].imuToCamera, calibration[2]);
    EXPECT_EQ(cams[0].rollingShutter.rollTime, 0.01);
    EXPECT_TRUE(cams[0].rollingShutter.leftToRight);
    EXPECT_EQ(cams[1].rollingShutter.rollTime, 0.02);
    EXPECT_EQ(cams[2].rollingShutter.rollTime, 0.0);  // the calibration has none
    EXPECT_EQ(cams[1].width, 100);
    EXPECT_EQ(cams[1].height, 50);
    EXPECT_EQ(cams[2].width, 320);  // explicit sizes replace the bitmap's
    EXPECT_EQ(cams[2].cameraValues, (std::vector<std::uint64_t>{4, 2}));
    EXPECT_EQ(set.frames[2]->getCameraIndex(), 2u);
    EXPECT_EQ(set.frames[2]->getCameraHeight(), 240);
    EXPECT_EQ(set.frames[1]->getImuToCamera(), own);

    // Updating again with the same frames changes nothing.
    const auto before = FrameSetConfig::copy(*config);
    config->update(set, calibration, shutters, noOverlaps());
    EXPECT_TRUE(config->equals(*before));
    EXPECT_TRUE(before->equals(*config));
    // A NaN is never equal, not even to itself.
    set.frames[0]->imuToCamera(0, 0) = std::numeric_limits<double>::quiet_NaN();
    // Entries that config already holds are kept on later updates, so it takes a new configuration
    // to carry the NaN into an entry.
    auto fresh = FrameSetConfig::create();
    fresh->update(set, calibration, shutters, noOverlaps());
    EXPECT_FALSE(fresh->equals(*FrameSetConfig::copy(*fresh)));
}

TEST(FrameSetConfig, Failures) {
    struct Case {
        std::string name;
        std::vector<FrameSpec> frames;
        // The number of transforms passed to update; noTransform gives 1 for two frames, so the
        // lookup for frame 1 fails.
        std::size_t calibrationSize;
        std::string message;
    };
    // Neither a bitmap nor an explicit size, which leaves update nothing to take the camera's size
    // from.
    FrameSpec unsized;
    unsized.imageWidth = 0;
    const std::string outOfRange = "invalid vector subscript";
    // Two rectified copies are fine by themselves, as stereoWithRectifiedCopies shows. In
    // twoRectifiedColours the added depth frame needs one colour partner, and two rectified
    // candidates fail the check.
    const std::vector<Case> cases = {
        {"noSize",
         {colour(), unsized},
         2,
         "Tavirel error: Missing bitmaps and frame dimensions in Frame."},
        {"noTransform", {colour(), colour()}, 1, outOfRange},
        {"twoRectifiedColours",
         {colour(), rectifiedCopy(0), rectifiedCopy(0), depth()},
         4,
         "Tavirel error: x:" + std::to_string(util::kCheckConfigRectifiedColour)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSet set;
        test_support::fill(set, c.frames);
        auto config = FrameSetConfig::create();
        EXPECT_EQ(messageOf([&] {
                      config->update(set, test_support::rigTransforms(c.calibrationSize), {},
                                     noOverlaps());
                  }),
                  c.message);
    }
    // Fewer frames than configured cameras.
    FrameSet set;
    test_support::fill(set, {colour(), colour()});
    auto config = FrameSetConfig::create();
    config->update(set, test_support::rigTransforms(2), {}, noOverlaps());
    // The configuration now has two entries for one frame. Entries are not dropped to match a
    // smaller set, so the next update has to fail.
    set.resize(1);
    EXPECT_EQ(
        messageOf([&] { config->update(set, test_support::rigTransforms(2), {}, noOverlaps()); }),
        "Tavirel error: x:" + std::to_string(util::kCheckConfigFrameCount));
}

// After a first update has derived the roles, frames that no longer match
// them fail the configuration's consistency checks at the next update.
TEST(FrameSetConfig, InconsistentFramesFailTheChecks) {
    struct Case {
        std::string name;
        std::vector<FrameSpec> frames;
        // A row sets either before or change, and the loop picks its path by whether before is
        // set.
        std::function<void(FrameSetConfig&)> before;  // on the configuration, before updating
        std::function<void(FrameSet&)> change;        // on the frames, between the updates
        // The check's id, which the error message carries after "x:".
        int check;
    };
    const std::vector<Case> cases = {
        {"listedFrameWithoutImage",
         {colour(), colour()},
         nullptr,
         [](FrameSet& set) { set.frames[1]->hasImage = false; },
         util::kCheckConfigFrameList},
        {"pairWithoutDepthFrame",
         {colour(), colour()},
         [](FrameSetConfig& c) { c.setAlignedRgbdPair(0, 1); },
         nullptr,
         util::kCheckConfigPair},
        {"imageFrameWithoutImage",
         {depth(), depth()},
         nullptr,
         [](FrameSet& set) { set.images[1].reset(); },
         util::kCheckConfigImageFrames},
        {"frameDiffersFromItsEntry",
         {colour(), colour()},
         nullptr,
         [](FrameSet& set) { set.frames[1]->sourceIndex = 0; },
         util::kCheckConfigCameraCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSet set;
        test_support::fill(set, c.frames);
        // Both frames get an image object in every row, so that imageFrameWithoutImage has one to
        // take away after the roles are derived.
        set.images = {someImage(), someImage()};
        auto config = FrameSetConfig::create();
        // With before, the pair is planted in an empty configuration and the first update is left
        // out, so the update below is the only one. Without it, change must be set, because
        // calling an empty std::function throws.
        if (c.before) {
            c.before(*config);
        } else {
            // The first update has to succeed, or the error below could stem from the initial
            // setup and not from the change. messageOf returns "<no error>" when nothing is
            // thrown.
            ASSERT_EQ(messageOf([&] {
                          config->update(set, test_support::rigTransforms(2), {}, noOverlaps());
                      }),
                      "<no error>");
            c.change(set);
        }
        EXPECT_EQ(messageOf([&] {
                      config->update(set, test_support::rigTransforms(2), {}, noOverlaps());
                  }),
                  "Tavirel error: x:" + std::to_string(c.check));
    }
}

// Flattens the rectangles camera by camera, so those with source 0 come first. Expected lists have
// to follow this order, since expectRects compares position by position.
std::vector<OverlapRect> allRects(const FrameSetConfig& config) {
    std::vector<OverlapRect> rects;
    for (const auto& entry : config.fields().cameras)
        rects.insert(rects.end(), entry.overlaps.begin(), entry.overlaps.end());
    return rects;
}

// Indexes must match exactly, but coordinates get a tolerance of 1e-3 pixels, because a float
// product such as 0.3f * 640 need not be exactly 192. The size assertion leaves just this helper
// when it fails; the calling test carries on.
void expectRects(const std::vector<OverlapRect>& actual, const std::vector<OverlapRect>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].sourceIndex, expected[i].sourceIndex);
        EXPECT_EQ(actual[i].targetIndex, expected[i].targetIndex);
        EXPECT_NEAR(actual[i].left, expected[i].left, 1e-3);
        EXPECT_NEAR(actual[i].top, expected[i].top, 1e-3);
        EXPECT_NEAR(actual[i].right, expected[i].right, 1e-3);
        EXPECT_NEAR(actual[i].bottom, expected[i].bottom, 1e-3);
    }
}

TEST(FrameSetConfig, OverlapModes) {
    struct Case {
        std::string name;
        // Mode 1 gives no rectangles and mode 2 whole images for every ordered pair. Mode 3 splits
        // the width between cameras 0 and 1 and between 2 and 3; mode 4 splits the height between
        // 0 and 2 and between 1 and 3. Mode 0 with a fraction of 0 or more uses that fraction for
        // camera 0 and its right neighbour.
        int mode;
        // A negative value stands for no fraction, and the width split then covers whole images.
        // Zero is a real fraction and leaves no overlap.
        float fraction;
        std::vector<FrameSpec> frames;
        std::vector<OverlapRect> expected;  // in entry order
    };
    const std::vector<FrameSpec> two = {colour(), colour()};
    const std::vector<FrameSpec> four = {colour(), colour(), colour(), colour()};
    // A split takes its share from opposite edges. For widthSplit, 0.3 * 640 = 192, so one
    // direction covers 0 to 192 and the other 640 - 192 = 448 to 640. For heightSplit, 0.25 * 480
    // = 120 gives 0 to 120 and 360 to 480. For neighbourFraction, 0.4 * 640 = 256 gives 0 to 256
    // and 384 to 640.
    const std::vector<Case> cases = {
        {"none", 1, 0.5f, two, {}},
        {"zeroFraction", 0, 0.0f, two, {}},
        {"wholeImages",
         2,
         -1.0f,
         {colour(), colour(), colour()},
         {{0, 1, 0, 0, 640, 480},
          {0, 2, 0, 0, 640, 480},
          {1, 0, 0, 0, 640, 480},
          {1, 2, 0, 0, 640, 480},
          {2, 0, 0, 0, 640, 480},
          {2, 1, 0, 0, 640, 480}}},
        {"fractionOne", 0, 1.0f, two, {{0, 1, 0, 0, 640, 480}, {1, 0, 0, 0, 640, 480}}},
        // Whole-image rectangles are clipped to the smaller target image.
        {"wholeImagesOfOtherSizes",
         2,
         -1.0f,
         {colour(), colour(320, 240)},
         {{0, 1, 0, 0, 320, 240}, {1, 0, 0, 0, 320, 240}}},
        {"widthSplit",
         3,
         0.3f,
         four,
         {{0, 1, 0, 0, 192, 480},
          {1, 0, 448, 0, 640, 480},
          {2, 3, 0, 0, 192, 480},
          {3, 2, 448, 0, 640, 480}}},
        {"widthSplitWholeWithoutFraction",
         3,
         -1.0f,
         two,
         {{0, 1, 0, 0, 640, 480}, {1, 0, 0, 0, 640, 480}}},
        {"heightSplit",
         4,
         0.25f,
         four,
         {{0, 2, 0, 0, 640, 120},
          {1, 3, 0, 0, 640, 120},
          {2, 0, 0, 360, 640, 480},
          {3, 1, 0, 360, 640, 480}}},
        {"neighbourFraction", 0, 0.4f, two, {{0, 1, 0, 0, 256, 480}, {1, 0, 384, 0, 640, 480}}},
        // Only camera 0 (or a copy made from it) pairs with its right neighbour.
        {"neighbourFractionThreeCameras",
         0,
         0.4f,
         {colour(), colour(), colour()},
         {{0, 1, 0, 0, 256, 480}, {1, 0, 384, 0, 640, 480}}},
        // Fractions beyond 1 are taken as 1: the split stays in the image.
        {"fractionClamped", 0, 1.5f, two, {{0, 1, 0, 0, 640, 480}, {1, 0, 0, 0, 640, 480}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSet set;
        test_support::fill(set, c.frames);
        FrameSetConfig::Settings settings;
        settings.overlapMode = c.mode;
        settings.overlapFraction = c.fraction;
        auto config = FrameSetConfig::create();
        config->update(set, test_support::rigTransforms(c.frames.size()), {}, settings);
        expectRects(allRects(*config), c.expected);
    }

    // An odd camera count in the width-split mode.
    FrameSet set;
    // Cameras 0 and 1 form a pair, but camera 2 would need a camera 3 that does not exist, and the
    // lookup throws.
    test_support::fill(set, {colour(), colour(), colour()});
    FrameSetConfig::Settings settings;
    settings.overlapMode = 3;
    auto config = FrameSetConfig::create();
    EXPECT_THROW(config->update(set, test_support::rigTransforms(3), {}, settings),
                 std::out_of_range);
}

TEST(FrameSetConfig, ProjectedOverlapsAndFrameOverlaps) {
    FrameSet set;
    test_support::fill(set, {colour(), colour()});
    // Projection needs the camera models, which the fixed overlap modes do without.
    test_support::giveCameras(set);
    auto config = FrameSetConfig::create();
    FrameSetConfig::Settings settings;  // projection with the scene at 50 m
    const auto transforms = test_support::rigTransforms(2);
    config->update(set, transforms, {}, settings);
    set.config = FrameSetConfig::copy(*config);
    // Until this call the frames point at the entries of config. Binding moves them to the copy
    // that the set holds.
    set.config->bindFrames(set);

    OverlapRect rect10, rect01;
    // The expected rectangles come from calling the projection directly with the same 50 m. The
    // arguments name the source first and the target second, so rect10 has source 1 and target 0.
    ASSERT_TRUE(tracker::computeOverlapRect(1, 0, *set.frames[1], *set.frames[0], rect10, 50.0f));
    ASSERT_TRUE(tracker::computeOverlapRect(0, 1, *set.frames[0], *set.frames[1], rect01, 50.0f));
    expectRects(allRects(*set.config), {rect01, rect10});
    EXPECT_GT(rect10.left, 0.0f);  // camera 1 misses a strip on camera 0's left
    EXPECT_LT(rect01.right, 640.0f);

    std::vector<tracker::FrameOverlap> overlaps;
    // The list is reversed and has a null in the middle. Results follow the list, so source frame
    // 1 comes first, and positions count the null slot, which puts frame 0 at position 2.
    set.getFrameOverlaps({set.frames[1].get(), nullptr, set.frames[0].get()}, overlaps);
    ASSERT_EQ(overlaps.size(), 2u);
    EXPECT_EQ(overlaps[0].source, set.frames[1].get());
    EXPECT_EQ(overlaps[0].target, set.frames[0].get());
    EXPECT_EQ(overlaps[0].sourcePosition, 0u);
    EXPECT_EQ(overlaps[0].targetPosition, 2u);
    EXPECT_EQ(overlaps[0].left, rect10.left);
    EXPECT_EQ(overlaps[1].source, set.frames[0].get());
    // A rectangle whose target camera is not listed is skipped.
    set.getFrameOverlaps({set.frames[1].get()}, overlaps);
    // The vector held two overlaps from the call before, so an empty one also shows that old
    // results are cleared.
    EXPECT_TRUE(overlaps.empty());
}

TEST(FrameSetConfig, LaterCamerasOnlyAdd) {
    FrameSet set;
    test_support::fill(set, {colour(), colour()});
    FrameSetConfig::Settings settings;
    settings.overlapMode = 2;
    auto config = FrameSetConfig::create();
    // Three transforms for two frames: surplus calibration is accepted, so the same list serves
    // the later update with three cameras.
    config->update(set, test_support::rigTransforms(3), {}, settings);
    // Frames keep raw pointers to their entries, so adding a camera must not move the existing
    // ones, or frames bound earlier would be left with dangling pointers.
    const auto* entry0 = &config->fields().cameras[0];
    test_support::fill(set, {colour(), colour(), colour()});
    config->update(set, test_support::rigTransforms(3), {}, settings);
    const auto& f = config->fields();
    // Existing entries stay where they were.
    EXPECT_EQ(&f.cameras[0], entry0);
    // Roles are not recomputed; rectangles are added for pairs with the new camera.
    EXPECT_EQ(f.cameraFrames, (FrameList{0, 1}));
    // Four of the six rectangles are new: 0 to 2, 1 to 2, 2 to 0 and 2 to 1. The two from the
    // first update must appear once each, not twice.
    expectRects(allRects(*config), {{0, 1, 0, 0, 640, 480},
                                    {0, 2, 0, 0, 640, 480},
                                    {1, 0, 0, 0, 640, 480},
                                    {1, 2, 0, 0, 640, 480},
                                    {2, 0, 0, 0, 640, 480},
                                    {2, 1, 0, 0, 640, 480}});
}

}  // namespace
