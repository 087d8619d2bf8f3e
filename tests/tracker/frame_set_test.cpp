/*
 * Tests how a frame set is filled from host input, copied, reset, pooled and asked for the frames
 * its trackers use. The filling and copying tests build a HostInput and pass it through
 * setInputFrames; the selection tests prepare the frames directly, attach a configuration and call
 * getTrackerFrames. Images refer to the host's pixels instead of copying them, so a HostInput has
 * to outlive the sets whose pixels are still read. Frames are held by pointer, and several tests
 * compare those addresses to tell a reused Frame from a new one.
 */
#include "tracker/frames/frame_set.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/frame_set_fixtures.hpp"
#include "tracker/primitives/image_pyramid.hpp"
#include "util/allocator.hpp"
#include "util/check_ids.hpp"

namespace {

using tracker::Frame;
using tracker::FrameSet;
using tracker::FrameSetConfig;

// Host-side pixels and entries for a frame-set input.
struct HostInput {
    // Needs n of at least 1, because entry 0 is given the features. The entries hold raw pointers
    // into pixels and features, so a copied HostInput would still point at the buffers of the one
    // it was copied from.
    explicit HostInput(std::size_t n) : pixels(n), entries(n) {
        for (std::size_t i = 0; i < n; ++i) {
            // 256 bytes hold 8 rows of 32 bytes, of which the 16 gray pixels fill half. Frame i is
            // filled with the value 10 + i.
            pixels[i].assign(16 * 8 * 2, static_cast<std::uint8_t>(10 + i));
            tavirel::InputFrame& e = entries[i];
            e.data = pixels[i].data();
            e.width = 16;
            e.height = 8;
            e.stride = 32;  // padded rows
            e.colorFormat = tavirel::ColorFormat::GRAY;
            // A different scale for each entry (0.001, 0.002, 0.003) shows up frames filled from
            // the wrong entry.
            e.depthScale = 0.001f * (i + 1);
        }
        // Entry 0 alone gets features, so a test can also see that the other frames end up with
        // none.
        features = {{7, 1.5f, 2.5f}, {9, 3.0f, 4.0f}};
        entries[0].features = features.data();
        entries[0].featureCount = features.size();
    }
    // The result points into entries and owns nothing; it is valid as long as this object lives
    // and entries is not reallocated.
    tavirel::InputFrameSet frameSet(double time, int number) const {
        return {entries.data(), entries.size(), time, number};
    }
    std::vector<std::vector<std::uint8_t>> pixels;
    std::vector<tavirel::InputFrame> entries;
    std::vector<tavirel::MonocularFeature> features;
};

TEST(FrameSet, NewSetsAndResize) {
    FrameSet set;
    EXPECT_EQ(set.config, nullptr);
    EXPECT_EQ(set.frameNumber, -1);
    EXPECT_EQ(set.tag, 0);
    EXPECT_TRUE(set.frames.empty());
    set.resize(3);
    ASSERT_EQ(set.frames.size(), 3u);
    // Frames made by resize already hold their defaults: -1 for scale, source index and width, and
    // an all-zero imuToCamera instead of an identity.
    for (const auto& f : set.frames) {
        EXPECT_EQ(f->depthScale, -1.0);
        EXPECT_EQ(f->sourceIndex, -1);
        EXPECT_EQ(f->width, -1);
        EXPECT_FALSE(f->hasImage);
        EXPECT_TRUE(f->imuToCamera.isZero());
    }
    // Shrinking from 3 frames to 1 has to keep the first Frame object itself, so its address is
    // compared and not its contents.
    const Frame* kept = set.frames[0].get();
    set.resize(1);
    EXPECT_EQ(set.frames[0].get(), kept);
    set.resize(0);
    EXPECT_TRUE(set.frames.empty());
}

TEST(FrameSet, FillsFromHostInput) {
    const HostInput host(3);
    const std::shared_ptr<const FrameSetConfig> config = FrameSetConfig::create();
    struct Case {
        int count;
        std::size_t frames;
    };
    // A count of -1 takes all 3 entries, 1 takes just the first, and 3 is the largest count this
    // input allows.
    for (const Case& c : std::vector<Case>{{-1, 3}, {1, 1}, {3, 3}}) {
        SCOPED_TRACE(c.count);
        FrameSet set;
        set.setInputFrames(host.frameSet(12.5, 42), config, c.count);
        EXPECT_EQ(set.config, config);
        EXPECT_EQ(set.time, 12.5);
        // The single time of the input goes to both time and frameTime.
        EXPECT_EQ(set.frameTime, 12.5);
        EXPECT_EQ(set.frameNumber, 42);
        ASSERT_EQ(set.frames.size(), c.frames);
        for (std::size_t i = 0; i < c.frames; ++i) {
            const Frame& f = *set.frames[i];
            EXPECT_TRUE(f.hasImage);
            ASSERT_NE(f.image, nullptr);
            // Host pixels are referenced with their stride, not copied.
            EXPECT_EQ(f.image->getConstData(), host.pixels[i].data());
            EXPECT_EQ(f.image->getStride(), 32);
            EXPECT_EQ(f.image->getWidth(), 16);
            EXPECT_EQ(f.width, 16);
            EXPECT_EQ(f.height, 8);
            EXPECT_FLOAT_EQ(f.depthScale, 0.001f * (i + 1));
            EXPECT_EQ(f.features.size(), i == 0 ? 2u : 0u);
        }
    }
    FrameSet set;
    // Asking for 4 frames of an input with 3 has to throw instead of reading past the entries.
    EXPECT_THROW(set.setInputFrames(host.frameSet(1, 1), config, 4), std::out_of_range);
    // A null entry pointer with a count of 2 is reported the same way, here with the count
    // argument left at its default.
    const tavirel::InputFrameSet missingEntries{nullptr, 2, 0.0, 0};
    EXPECT_THROW(set.setInputFrames(missingEntries, config), std::out_of_range);
}

TEST(FrameSet, PooledSetsReuseFramesAndReplaceContents) {
    util::Allocator<FrameSet> pool("FrameSet");
    HostInput host(2);
    const std::shared_ptr<const FrameSetConfig> config = FrameSetConfig::create();

    auto set = pool.next();
    set->setInputFrames(host.frameSet(1.0, 1), config);
    const Frame* frame0 = set->frames[0].get();
    // Leftover data that the host input never supplies; the refill below has to clear it.
    set->frames[1]->cameraValues = {5};
    // Kept just to recognise the object by address once the pool hands it out again.
    const FrameSet* record = set.get();
    set.reset();

    // The released set comes back with its Frame objects; filling it again
    // leaves exactly the new input.
    std::shared_ptr<FrameSet> again;
    // The pool may hand out another object first, so up to five are tried. The previous pick is
    // released only after pool.next() has returned, so it is still in use while the next one is
    // chosen.
    for (int i = 0; i < 5 && (!again || again.get() != record); ++i)
        again = pool.next();
    ASSERT_EQ(again.get(), record);
    // Shrinking a vector does not reallocate it, so the feature pointer in entry 0 stays valid and
    // only the count needs updating.
    host.features.resize(1);
    host.entries[0].featureCount = 1;
    again->setInputFrames(host.frameSet(2.0, 2), config);
    // The second identical fill shows that features are replaced: appending would leave more than
    // the one feature expected below.
    again->setInputFrames(host.frameSet(2.0, 2), config);
    EXPECT_EQ(again->frames[0].get(), frame0);
    ASSERT_EQ(again->frames[0]->features.size(), 1u);
    EXPECT_EQ(again->frames[0]->features[0].id, 7);
    EXPECT_TRUE(again->frames[1]->cameraValues.empty());
    EXPECT_EQ(again->time, 2.0);
}

TEST(FrameSet, InputEdgeCases) {
    HostInput host(2);
    // An entry without pixels still counts as having an image: hasImage becomes true while the
    // image pointer stays null.
    host.entries[1].data = nullptr;
    host.entries[1].isDepth = true;
    // Descriptor features as extra data become FREAK records.
    tavirel::DescriptorFeature descriptor{};
    // The largest value is 63 * 3 = 189, so no byte wraps and all 64 differ; a shifted or
    // shortened copy would fail the memcmp.
    for (int i = 0; i < 64; ++i)
        descriptor.descriptor[i] = static_cast<std::uint8_t>(i * 3);
    descriptor.x = 4.5f;
    descriptor.y = 6.25f;
    descriptor.value = 0.75f;
    descriptor.attribute = 99;
    descriptor.size = 31;
    // The list points at the local descriptor and the entry points at the list, so both have to
    // stay alive through the setInputFrames calls.
    const tavirel::DescriptorFeatureList list{&descriptor, 1};
    host.entries[0].extraData = &list;
    host.entries[0].extraDataType = tavirel::kExtraDataDescriptorFeatures;

    FrameSet set;
    // A null configuration is accepted when filling a set.
    set.setInputFrames(host.frameSet(0, 0), nullptr);
    EXPECT_TRUE(set.frames[1]->hasImage);
    EXPECT_EQ(set.frames[1]->image, nullptr);
    EXPECT_TRUE(set.frames[1]->isDepthFrame());
    ASSERT_EQ(set.frames[0]->descriptorFeatures.size(), 1u);
    const auto& d = set.frames[0]->descriptorFeatures[0];
    EXPECT_EQ(std::memcmp(d.descriptor, descriptor.descriptor, 64), 0);
    EXPECT_EQ(d.x, 4.5f);
    EXPECT_EQ(d.y, 6.25f);
    EXPECT_EQ(d.value, 0.75f);
    EXPECT_EQ(d.size, 31.0f);
    // The attribute value 99 is not carried over into extra, which stays at -1.
    EXPECT_EQ(d.extra, -1.0f);

    // The same set is filled again with a type that is not known. The warning is expected word for
    // word, the descriptor record from the first fill has to disappear, and the ordinary features
    // still arrive.
    host.entries[0].extraDataType = 3;
    testing::internal::CaptureStderr();
    set.setInputFrames(host.frameSet(0, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is "
              "unknown type (3)! Ignoring it\n");
    EXPECT_TRUE(set.frames[0]->descriptorFeatures.empty());
    EXPECT_EQ(set.frames[0]->features.size(), 2u);
}

TEST(FrameSet, CopyAndReset) {
    const HostInput host(2);
    FrameSet source;
    source.setInputFrames(host.frameSet(3.0, 9), nullptr);
    source.frames[1]->cameraValues = {1, 2};
    source.frames[1]->sourceIndex = 0;
    source.auxiliaryGroups.resize(2);
    source.auxiliaryGroups[1].time = 4.0;

    FrameSet copy;
    // A count of -1 copies all the frames, as it does in setInputFrames.
    copy.copyFrom(source, nullptr, -1);
    ASSERT_EQ(copy.frames.size(), 2u);
    EXPECT_EQ(copy.time, 3.0);
    EXPECT_EQ(copy.frameNumber, 9);
    EXPECT_EQ(copy.frames[0]->image, source.frames[0]->image);  // shared
    EXPECT_EQ(copy.frames[0]->features.size(), 2u);             // copied
    EXPECT_NE(copy.frames[0]->features.data(), source.frames[0]->features.data());
    EXPECT_EQ(copy.frames[1]->cameraValues, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(copy.frames[1]->sourceIndex, 0);
    ASSERT_EQ(copy.auxiliaryGroups.size(), 2u);
    EXPECT_EQ(copy.auxiliaryGroups[1].time, 4.0);

    // Copying a set onto itself keeps its auxiliary groups.
    source.copyFrom(source, nullptr, -1);
    EXPECT_EQ(source.auxiliaryGroups.size(), 2u);
    EXPECT_EQ(source.frames[0]->features.size(), 2u);

    FrameSet shorter;
    // A count of 1 keeps just the first frame, while 3 exceeds the 2 frames of the source and
    // throws.
    shorter.copyFrom(source, nullptr, 1);
    EXPECT_EQ(shorter.frames.size(), 1u);
    EXPECT_THROW(shorter.copyFrom(source, nullptr, 3), std::out_of_range);

    // The tag survives a reset, and so does the number of frames; the frames' contents and the
    // auxiliary groups do not.
    copy.tag = 17;
    copy.reset(5.0, 10, nullptr);
    EXPECT_EQ(copy.frames.size(), 2u);
    EXPECT_EQ(copy.tag, 17);
    EXPECT_TRUE(copy.auxiliaryGroups.empty());
    for (const auto& f : copy.frames) {
        EXPECT_FALSE(f->hasImage);
        EXPECT_EQ(f->image, nullptr);
        EXPECT_TRUE(f->features.empty());
        EXPECT_EQ(f->depthScale, -1.0);
    }
}

// A configuration with the roles given directly.
std::shared_ptr<const FrameSetConfig> configWith(
    const std::function<void(FrameSetConfig&)>& setUp) {
    // The roles are set while the configuration is still mutable; the caller receives it as const.
    auto config = FrameSetConfig::create();
    setUp(*config);
    return config;
}

// Checks the order of preference: the list of all frames first, then the aligned pair, then the
// unaligned pair. In the first two cases a lower-ranked pair is configured as well, so the winner
// is chosen by rank and not for being the only one.
TEST(FrameSet, TrackerFramePreference) {
    FrameSet set;
    set.resize(4);
    for (auto& f : set.frames)
        f->hasImage = true;
    // Frame 2 has no image. The all-frames list shows it as null and keeps its position, whereas
    // the unaligned pair (0, 2) still returns the frame itself.
    set.frames[2]->hasImage = false;
    std::vector<Frame*> frames(4);
    for (int i = 0; i < 4; ++i)
        frames[i] = set.frames[i].get();
    struct Case {
        std::string name;
        std::function<void(FrameSetConfig&)> setUp;
        std::vector<Frame*> expected;
    };
    const std::vector<Case> cases = {
        {"allFramesWin",
         [](FrameSetConfig& c) {
             c.setAllFrames({0, 1, 2, 3}, tracker::FrameDescriptorKind::ORB);
             c.setAlignedRgbdPair(1, 3);
         },
         {frames[0], frames[1], nullptr, frames[3]}},
        {"alignedOverUnaligned",
         [](FrameSetConfig& c) {
             c.setUnalignedRgbdPair(0, 2);
             c.setAlignedRgbdPair(1, 3);
         },
         {frames[1], frames[3]}},
        // Pair entries come whatever their image flag.
        {"unaligned",
         [](FrameSetConfig& c) { c.setUnalignedRgbdPair(0, 2); },
         {frames[0], frames[2]}},
        {"imageFramesLast", [](FrameSetConfig&) {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set.config = configWith(c.setUp);
        // Starting with a stale entry shows that getTrackerFrames replaces the contents of out;
        // the last case has to leave it empty.
        std::vector<Frame*> out = {frames[3]};
        set.getTrackerFrames(out);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(set.hasFrameSelection(), !c.expected.empty());
    }
    // With 4 frames the valid indices are 0 to 3. The configuration accepts index 4, and the error
    // comes only when the frames are looked up.
    set.config = configWith([](FrameSetConfig& c) { c.setAlignedRgbdPair(1, 4); });
    std::vector<Frame*> out;
    EXPECT_THROW(set.getTrackerFrames(out), std::out_of_range);
}

// Without pairs or descriptors the trackers take the camera frames; without
// camera frames (every frame a depth frame) the frames that carry images.
TEST(FrameSet, TrackerFramesFallBackToCameraThenImageFrames) {
    FrameSetConfig::Settings settings;
    settings.overlapMode = 1;
    {
        FrameSet set;
        test_support::fill(set, {test_support::colour(), test_support::colour()});
        auto config = FrameSetConfig::create();
        // The update reads the filled set, so it comes after fill and before the configuration is
        // moved into the set as const.
        config->update(set, test_support::rigTransforms(2), {}, settings);
        set.config = std::move(config);
        std::vector<Frame*> out;
        set.getTrackerFrames(out);
        EXPECT_EQ(out, (std::vector<Frame*>{set.frames[0].get(), set.frames[1].get()}));
        // A listed frame that lost its image is listed as null.
        set.frames[1]->hasImage = false;
        // The configuration is not updated again: the list still names frame 1, and the image flag
        // is checked at each lookup.
        set.getTrackerFrames(out);
        EXPECT_EQ(out, (std::vector<Frame*>{set.frames[0].get(), nullptr}));
    }
    {
        FrameSet set;
        test_support::fill(set, {test_support::depth(), test_support::depth()});
        // These pointers are non-null but have no real Image behind them, so nothing on this path
        // may dereference them.
        set.images = {test_support::someImage(), test_support::someImage()};
        auto config = FrameSetConfig::create();
        config->update(set, test_support::rigTransforms(2), {}, settings);
        // Makes sure that the fallback to image frames is what gets tested; it has to come before
        // config is moved away.
        ASSERT_FALSE(config->fields().hasCameraFrames);
        set.config = std::move(config);
        std::vector<Frame*> out;
        set.getTrackerFrames(out);
        EXPECT_EQ(out, (std::vector<Frame*>{set.frames[0].get(), set.frames[1].get()}));
    }
}

TEST(FrameSet, EnsureImagePyramidBuildsOnceFromTheImage) {
    auto factory = tracker::ImagePyramid::Factory::create({});
    FrameSet set;
    // A width of 0 makes fill skip the bitmap while hasImage stays true, so the failure below
    // comes from the missing bitmap and not from the flag.
    test_support::fill(set, {test_support::colour(64, 48), test_support::colour(0, 0)});
    Frame& withImage = *set.frames[0];
    withImage.ensureImagePyramid(*factory);
    ASSERT_NE(withImage.pyramid, nullptr);
    EXPECT_EQ(withImage.pyramid->levels().front().cols, 64);
    EXPECT_EQ(withImage.pyramid->levels().front().rows, 48);
    // A pyramid already there is kept.
    const auto first = withImage.pyramid;
    withImage.ensureImagePyramid(*factory);
    EXPECT_EQ(withImage.pyramid, first);
    // No image to build from.
    Frame& withoutImage = *set.frames[1];
    EXPECT_EQ(test_support::messageOf([&] { withoutImage.ensureImagePyramid(*factory); }),
              "Tavirel error: x:" + std::to_string(util::kCheckFramePyramidImage));
    EXPECT_EQ(withoutImage.pyramid, nullptr);
}

}  // namespace
