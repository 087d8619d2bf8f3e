// FREAK descriptors that the engine's recorder wrote come back through the
// recorded-input reader and the FREAK parser filter, record for record.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "replay/filters/input_filters.hpp"
#include "replay/input/input_jsonl.hpp"
#include "tests/replay/scripted_input.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using odometry::InputSample;

// Makes features that differ by frame, camera and position. With the counts used here the first
// byte is different for each feature (camera 0 of frame 1 starts at 7, camera 1 at 10), so a
// record handed to the wrong owner is noticed. The coordinates and values are exact in a float,
// which allows comparing them with equality.
std::vector<tavirel::DescriptorFeature> descriptors(int frame, int camera, int count) {
    std::vector<tavirel::DescriptorFeature> out(count);
    for (int n = 0; n < count; ++n) {
        tavirel::DescriptorFeature& f = out[n];
        for (int b = 0; b < 64; ++b)
            f.descriptor[b] = static_cast<std::uint8_t>(frame * 7 + camera * 3 + n + b);
        f.x = 10.0f * n + camera;
        f.y = 0.5f * frame;
        f.value = 0.25f + n;
        f.attribute = 0;
        f.size = 7 + n;
    }
    return out;
}

TEST(RecordedDescriptors, TheParserReadsWhatTheRecorderWrote) {
    test_support::TempDir dir;
    odometry::Parameters parameters;
    parameters.odometry.recordBinary = true;
    const int frames = 3;
    // Camera 0 carries 2 descriptors per frame, camera 1 three; frame 1 of
    // camera 1 has none.
    std::vector<std::vector<std::vector<tavirel::DescriptorFeature>>> given(frames);
    {
        // The recorder lives only inside this block, so it is destroyed before the reader opens
        // the same folder.
        auto recorder = recorder::Recorder::create(dir.path(), parameters);
        const std::vector<std::uint8_t> pixels(8 * 6, 100);
        for (int f = 0; f < frames; ++f) {
            // Filled before the lists below are made, because those only point into these vectors.
            // The vectors are also what the result is compared with at the end.
            given[f] = {descriptors(f, 0, 2), descriptors(f, 1, f == 1 ? 0 : 3)};
            tavirel::DescriptorFeatureList lists[2];
            tavirel::InputFrame entries[2];
            for (int c = 0; c < 2; ++c) {
                // For camera 1 of frame 1 the count is 0: the entry still carries a list, but an
                // empty one.
                lists[c] = {given[f][c].data(), given[f][c].size()};
                entries[c].data = pixels.data();
                entries[c].width = 8;
                entries[c].height = 6;
                entries[c].extraData = &lists[c];
                entries[c].extraDataType = tavirel::kExtraDataDescriptorFeatures;
            }
            recorder->recordFrameSet(tavirel::InputFrameSet{entries, 2, 0.1 * f, f}, 10.0f);
        }
    }

    auto reader = odometry::createInputJSONL(dir.path(), parameters);
    std::vector<InputSample> samples;
    // Samples without frames are left out, so that position f in `samples` is frame set f.
    for (InputSample& s : replay_test::readAll(*reader, 1000)) {
        if (!s.hasFrames)
            continue;
        // As decoded by the read-images step.
        s.hasImages = true;
        for (int c = 0; c < 2; ++c)
            s.images[c] = util::Bitmap::createFromColorFormat(8, 6, tavirel::ColorFormat::GRAY);
        // The vector being looped over is a temporary that lives until the loop ends, so its
        // elements can be moved out.
        samples.push_back(std::move(s));
    }
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(frames));
    // The parser takes the samples from the script but gets the folder too, where the recorder
    // left its files.
    auto parser = odometry::createFilterFreakParser(replay_test::script(samples), dir.path());
    const std::vector<InputSample> out = replay_test::readAll(*parser);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE("frame " + std::to_string(f) + " camera " + std::to_string(c));
            const auto& read = out[f].frames[c].freakFeatures;
            const auto& written = given[f][c];
            // Must stop the test on a mismatch, as the loop below indexes both lists by the same
            // n. The empty set of frame 1 is checked by this line alone.
            ASSERT_EQ(read.size(), written.size());
            for (std::size_t n = 0; n < read.size(); ++n) {
                EXPECT_EQ(std::memcmp(read[n].descriptor, written[n].descriptor, 64), 0);
                EXPECT_EQ(read[n].x, written[n].x);
                EXPECT_EQ(read[n].y, written[n].y);
                EXPECT_EQ(read[n].value, written[n].value);
                // The read side holds the size as a float; the sizes 7 to 9 convert exactly.
                EXPECT_EQ(read[n].size, static_cast<float>(written[n].size));
            }
        }
    }
}

}  // namespace
