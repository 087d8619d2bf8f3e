// The map reader on the golden file cut at every byte and on seeded byte
// flips: every load ends in an answer (a map or the read error), never in a
// crash, a hang or an allocation beyond a fixed bound.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "slam/map_file.hpp"
#include "tests/support/largest_allocation.hpp"
#include "tests/support/temp_dir.hpp"

#if !TAVIREL_WATCH_ALLOCATIONS
// Any single request above the bound ends the run under the sanitizer.
extern "C" const char* __asan_default_options() {
    return "max_allocation_size_mb=16";
}
#endif

namespace {

// A file of a few kilobytes needs no request larger than this.
constexpr std::size_t kAllocationBound = 4u << 20;

std::string goldenBytes() {
    const std::string bytes =
        test_support::readFile(test_support::sourceDir() + "/tests/slam/data/golden_map.bin");
    EXPECT_GT(bytes.size(), 1000u);
    return bytes;
}

// "ok", "read error", or the message of the engine error; anything else
// (another exception type) is reported as such.
std::string load(slam::Map& map, const std::string& bytes, std::size_t& largest) {
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    const test_support::LargestAllocation watch;
    std::string answer;
    try {
        answer = slam::readMap(map, in, false) ? "ok" : "read error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        answer = what.rfind("Tavirel error: ", 0) == 0 ? "engine error" : "other: " + what;
    } catch (const std::exception& e) {
        answer = std::string("other: ") + e.what();
    }
    largest = watch.bytes();
    return answer;
}

TEST(MapFileRobustness, EveryTruncationIsTheReadError) {
    const std::string golden = goldenBytes();
    auto map = slam::createMap();
    std::size_t largest = 0;
    for (std::size_t length = 0; length < golden.size(); ++length) {
        std::size_t used = 0;
        ASSERT_EQ(load(*map, golden.substr(0, length), used), "read error") << length;
        ASSERT_EQ(map->keyFrameCount() + map->mapPointCount() + map->cameraCount(), 0u) << length;
        largest = std::max(largest, used);
    }
    ASSERT_EQ(load(*map, golden, largest), "ok");
    EXPECT_LE(largest, kAllocationBound);
    // The loader's wording for the same failure.
    test_support::TempDir dir;
    const std::string path = dir.write("cut.bin", golden.substr(0, golden.size() - 1));
    try {
        slam::loadMap(*map, path, false);
        ADD_FAILURE() << "a cut file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Tavirel error: failed to read map from " + path);
    }
}

TEST(MapFileRobustness, SeededByteFlipsEndInAnAnswer) {
    const std::string golden = goldenBytes();
    std::mt19937 random(20261217);
    std::uniform_int_distribution<std::size_t> position(0, golden.size() - 1);
    std::uniform_int_distribution<int> flips(1, 4);
    std::uniform_int_distribution<int> value(0, 255);
    std::map<std::string, int> answers;
    std::size_t largest = 0;
    auto map = slam::createMap();
    for (int run = 0; run < 10000; ++run) {
        std::string bytes = golden;
        const int n = flips(random);
        for (int k = 0; k < n; ++k)
            bytes[position(random)] = static_cast<char>(value(random));
        std::size_t used = 0;
        const std::string answer = load(*map, bytes, used);
        ASSERT_EQ(answer.rfind("other", 0), std::string::npos) << run << ": " << answer;
        ++answers[answer];
        largest = std::max(largest, used);
    }
    EXPECT_LE(largest, kAllocationBound);
    // Flips in values load; flips in counts, ids and references do not.
    EXPECT_GT(answers["ok"], 0);
    EXPECT_GT(answers["read error"], 0);
    for (const auto& entry : answers)
        std::cout << entry.first << ": " << entry.second << "\n";
}

// A count that promises more than the rest of the stream holds fails at once,
// also where the stream cannot say how much is left.
TEST(MapFileRobustness, HugeCountsFailWithoutLargeAllocations) {
    std::string bytes = goldenBytes();
    const std::int32_t huge = 0x7fffffff;
    // The descriptor table's count follows the version (28 bytes) and the size.
    bytes.replace(32, 4, reinterpret_cast<const char*>(&huge), 4);
    auto map = slam::createMap();
    std::size_t largest = 0;
    EXPECT_EQ(load(*map, bytes, largest), "read error");
    EXPECT_LE(largest, kAllocationBound);

    // Through a stream buffer that cannot seek.
    class Unseekable : public std::stringbuf {
    public:
        explicit Unseekable(const std::string& s) : std::stringbuf(s, std::ios::in) {}

    protected:
        pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override {
            return pos_type(off_type(-1));
        }
        pos_type seekpos(pos_type, std::ios::openmode) override { return pos_type(off_type(-1)); }
    };
    Unseekable buffer(bytes);
    std::istream in(&buffer);
    const test_support::LargestAllocation watch;
    // Read as entries, what follows the table may repeat an index: the
    // reader's own check, an engine error, is an answer too.
    try {
        EXPECT_FALSE(slam::readMap(*map, in, false));
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Tavirel error: ", 0), 0u) << e.what();
    }
    EXPECT_LE(watch.bytes(), kAllocationBound);
    Unseekable intact(goldenBytes());
    std::istream good(&intact);
    EXPECT_TRUE(slam::readMap(*map, good, false));
}

}  // namespace
