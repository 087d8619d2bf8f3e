// The corner and initial-pose cache files: their bytes for the smallest
// cases, round trips, a file cut at every offset (the archive's read error
// naming the element it cut, and the entries read before it kept), stored
// counts far beyond the file, repeated keys and a file that cannot be written.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <cereal/details/helpers.hpp>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_cache.hpp"

namespace {

using rigcal::CornerMap;
using rigcal::FrameCameraKey;
using rigcal::InitPoseMap;

// Little-endian bytes, built value by value; `layout` keeps where each
// element the reader asks for begins and how long it is.
struct Bytes {
    std::string data;
    // Pairs of offset and length in `data`. After `count(1).key(10, 0)` they are {0, 8}, {8, 8}
    // and {16, 8}.
    std::vector<std::pair<std::size_t, std::size_t>> layout;

    // The width written is that of the argument's own type, so callers must pass exactly the
    // stored type: `put(std::int32_t(3))` adds 4 bytes, `put(3.0)` adds 8. The bytes are copied in
    // host order, which gives the little-endian form only on a little-endian machine.
    template <class T>
    Bytes& put(T v) {
        // Recorded before the append, while `data.size()` is still the offset at which this value
        // begins.
        layout.push_back({data.size(), sizeof v});
        char raw[sizeof v];
        std::memcpy(raw, &v, sizeof v);
        data.append(raw, sizeof v);
        return *this;
    }
    // The parameter type widens the argument, so `count(1)` adds 8 bytes although the literal is
    // an int.
    Bytes& count(std::uint64_t n) { return put(n); }
    Bytes& key(std::int64_t t, std::uint64_t camera) { return put(t).put(camera); }
};

// The three lists have the same length, and their values differ by index so that a shifted or
// swapped element shows. For n = 2 and base = 1.0 the corners are (1, 1) and (2, 0.75), the ids 1
// and 5, the radii 2.0 and 2.5; n = 0 leaves all three empty.
rigcal::CornerObservations observations(int n, double base) {
    rigcal::CornerObservations o;
    for (int i = 0; i < n; ++i) {
        o.corners.emplace_back(base + i, base - 0.25 * i);
        o.corner_ids.push_back(4 * i + 1);
        o.radii.push_back(2.0 + 0.5 * i);
    }
    return o;
}

// Three runs, each behind its own 8-byte count: positions at 16 bytes a corner, ids at 4, radii at
// 8. Four corners take 72 + 24 + 40 = 136 bytes, and 152 with the 16-byte key that the caller puts
// first.
void putObservations(Bytes& b, const rigcal::CornerObservations& o) {
    b.count(o.corners.size());
    for (const auto& p : o.corners)
        b.put(p.x()).put(p.y());
    b.count(o.corner_ids.size());
    for (int id : o.corner_ids)
        b.put(static_cast<std::int32_t>(id));
    b.count(o.radii.size());
    for (double r : o.radii)
        b.put(r);
}

// The quaternion's four coefficients of ±0.5 have squares that sum to exactly 1, so it is a valid
// rotation as given.
rigcal::InitPose pose(int corners, double base) {
    rigcal::InitPose p;
    p.T_w_c =
        rigcal::SE3(Eigen::Quaterniond(0.5, -0.5, 0.5, 0.5), Eigen::Vector3d(base, -1.5, 2.25));
    // Deliberately independent of `corners`, so a reader that mixed up this number and the corner
    // count would be noticed.
    p.inlier_count = 17;
    for (int i = 0; i < corners; ++i)
        p.projected_corners.emplace_back(base + i, 2.0 * i);
    return p;
}

// Seven doubles, the inlier count, then the projected corners behind their count. The quaternion
// goes out as x, y, z, w, whereas the Eigen constructor used in `pose` takes w first.
void putPose(Bytes& b, const rigcal::InitPose& p) {
    const Eigen::Vector3d& t = p.T_w_c.translation();
    const Eigen::Quaterniond& q = p.T_w_c.unitQuaternion();
    b.put(t.x()).put(t.y()).put(t.z()).put(q.x()).put(q.y()).put(q.z()).put(q.w());
    b.put(p.inlier_count).count(p.projected_corners.size());
    for (const auto& c : p.projected_corners)
        b.put(c.x()).put(c.y());
}

// Both maps share one stream, the accepted corners first, so even an empty rejected map leaves its
// 8-byte count at the end.
std::string cornerFile(const CornerMap& corners, const CornerMap& rejected) {
    std::ostringstream out;
    rigcal::writeCornerMaps(out, corners, rejected);
    return out.str();
}

std::string poseFile(const InitPoseMap& poses) {
    std::ostringstream out;
    rigcal::writeInitPoses(out, poses);
    return out.str();
}

TEST(CalibrationCache, BytesOfTheSmallestFiles) {
    // A negative first member sets the high bytes of the stored value too, so a key narrowed or
    // stored without its sign would change the bytes.
    const FrameCameraKey key{-123456789, 1};
    struct Case {
        const char* name;
        std::string written;
        std::string expected;
        // Worked out by hand, apart from `expected`, so a width that the writer and `Bytes` both
        // had wrong would still fail.
        std::size_t size;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"two empty corner maps", cornerFile({}, {}), Bytes().count(0).count(0).data, 16});
    {
        CornerMap corners;
        corners[key] = {};
        // The key, then three zero counts of 24 bytes.
        cases.push_back(
            {"an image without corners, 8 + 16 + 24 + 8", cornerFile(corners, {}),
             Bytes().count(1).key(-123456789, 1).count(0).count(0).count(0).count(0).data, 56});
    }
    {
        CornerMap corners;
        corners[key] = observations(4, 10.0);
        Bytes b;
        b.count(1).key(-123456789, 1);
        putObservations(b, corners[key]);
        // The count of the empty rejected map, which follows the accepted one.
        b.count(0);
        cases.push_back({"4 corners, 8 + 152 + 8", cornerFile(corners, {}), b.data, 168});
    }
    {
        CornerMap rejected;
        rejected[key] = observations(4, 10.0);
        Bytes b;
        // Here the zero count comes first, for the empty accepted map; the total is again 8 + 8 +
        // 152 = 168.
        b.count(0).count(1).key(-123456789, 1);
        putObservations(b, rejected[key]);
        cases.push_back({"4 rejected corners", cornerFile({}, rejected), b.data, 168});
    }
    {
        InitPoseMap poses;
        // 472 = 16 for the key + 56 for seven doubles + 8 for the inlier count + 8 for the corner
        // count + 24 × 16 for the corners.
        poses[key] = pose(24, 3.0);
        Bytes b;
        b.count(1).key(-123456789, 1);
        putPose(b, poses[key]);
        cases.push_back(
            {"a pose with 24 projected corners, 8 + 472", poseFile(poses), b.data, 480});
    }
    cases.push_back({"no poses", poseFile({}), Bytes().count(0).data, 8});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written.size(), c.size);
        EXPECT_EQ(c.written, c.expected);
    }
}

TEST(CalibrationCache, FilesReadBackAsWritten) {
    CornerMap corners, rejected;
    // Keys run from -2000 to 2000 with the camera alternating between 0 and 1, and the entry at i
    // = 0 has no corners at all.
    for (int i = 0; i < 5; ++i)
        corners[FrameCameraKey{1000 * i - 2000, static_cast<std::uint64_t>(i % 2)}] =
            observations(i * 3, 0.1 * i);
    rejected[FrameCameraKey{5, 0}] = observations(2, 7.0);
    // An entry with empty lists must come back as an entry, not vanish.
    rejected[FrameCameraKey{-5, 3}] = {};
    const std::string bytes = cornerFile(corners, rejected);
    CornerMap readCorners, readRejected;
    readCorners[FrameCameraKey{99, 9}] = observations(1, 1.0);  // cleared by the read
    std::istringstream in(bytes + "trailing bytes are ignored");
    rigcal::readCornerMaps(in, readCorners, readRejected);
    for (const auto* pair : {&corners, &rejected}) {
        const CornerMap& written = *pair;
        // Comparing addresses, not contents, tells which of the two written maps this round is
        // about.
        const CornerMap& read = pair == &corners ? readCorners : readRejected;
        // With equal sizes, finding each written key in the read map also proves that the read map
        // holds no extra key.
        ASSERT_EQ(read.size(), written.size());
        for (const auto& entry : written) {
            const auto& r = read.at(entry.first);
            EXPECT_EQ(r.corners, entry.second.corners);
            EXPECT_EQ(r.corner_ids, entry.second.corner_ids);
            EXPECT_EQ(r.radii, entry.second.radii);
        }
    }

    InitPoseMap poses;
    for (int i = 0; i < 4; ++i)
        poses[FrameCameraKey{300 - 100 * i, static_cast<std::uint64_t>(i)}] = pose(i * 5, i);
    // The entry made at i = 0 already has this key, so only its inlier count changes, to cover a
    // stored zero.
    poses[FrameCameraKey{300, 0}].inlier_count = 0;
    InitPoseMap read;
    std::istringstream poseIn(poseFile(poses));
    rigcal::readInitPoses(poseIn, read);
    ASSERT_EQ(read.size(), poses.size());
    // Both maps are walked in step, which needs equal keys to come in the same order; the size
    // assertion above keeps `b` from running past its end.
    for (auto a = poses.begin(), b = read.begin(); a != poses.end(); ++a, ++b) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->second.inlier_count, b->second.inlier_count);
        EXPECT_EQ(a->second.projected_corners, b->second.projected_corners);
        EXPECT_EQ(a->second.T_w_c.translation(), b->second.T_w_c.translation());
        // The pose type keeps its quaternion at unit length: at most a rounding off.
        EXPECT_LT(
            (a->second.T_w_c.unitQuaternion().coeffs() - b->second.T_w_c.unitQuaternion().coeffs())
                .norm(),
            1e-15);
    }
}

// The text of cereal's binary archive when the stream runs short: `asked` is the width of the
// element, `got` the bytes of it that were left.
std::string readError(std::size_t asked, std::size_t got) {
    return "Failed to read " + std::to_string(asked) + " bytes from input stream! Read " +
           std::to_string(got);
}

TEST(CalibrationCache, AFileCutAnywhereFailsOnTheElementItCuts) {
    const FrameCameraKey first{10, 0}, second{20, 1};
    CornerMap corners;
    corners[first] = observations(2, 1.0);
    CornerMap rejected;
    rejected[second] = observations(1, 2.0);
    const std::string cornerBytes = cornerFile(corners, rejected);
    Bytes cornerLayout;
    cornerLayout.count(1).key(10, 0);
    putObservations(cornerLayout, corners[first]);
    cornerLayout.count(1).key(20, 1);
    putObservations(cornerLayout, rejected[second]);
    // The offsets in `layout` mean something for the real file only if the hand-built bytes equal
    // the written ones.
    ASSERT_EQ(cornerBytes, cornerLayout.data);
    // Count, key, then two positions (8 + 32), two ids (8 + 8) and two radii (8 + 16): 104 bytes.
    const std::size_t firstEntryEnd = 8 + 16 + 8 + 32 + 8 + 8 + 8 + 16;

    InitPoseMap poses;
    poses[first] = pose(2, 1.0);
    poses[second] = pose(0, 2.0);
    const std::string poseBytes = poseFile(poses);
    Bytes poseLayout;
    poseLayout.count(2).key(10, 0);
    putPose(poseLayout, poses[first]);
    poseLayout.key(20, 1);
    putPose(poseLayout, poses[second]);
    ASSERT_EQ(poseBytes, poseLayout.data);

    for (const Bytes* file : {&cornerLayout, &poseLayout}) {
        const bool cornerCase = file == &cornerLayout;
        SCOPED_TRACE(cornerCase ? "corner file" : "pose file");
        // Stops short of the full size, because a whole file would read without an error; cut 0 is
        // the empty stream.
        for (std::size_t cut = 0; cut < file->data.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "cut at " << cut);
            std::size_t start = 0, size = 0;
            // The elements lie end to end, so exactly one contains the cut. Cut 20 of the corner
            // file falls in the element at 16, giving 8 bytes asked and 4 read; a cut at 16 itself
            // gives 0 read.
            for (const auto& element : file->layout)
                if (element.first <= cut && cut < element.first + element.second) {
                    start = element.first;
                    size = element.second;
                }
            std::istringstream in(file->data.substr(0, cut));
            // Fresh maps for each cut, so the sizes checked below come from this read alone.
            CornerMap c, r;
            InitPoseMap p;
            const std::string error = test_support::errorOf<cereal::Exception>([&] {
                if (cornerCase)
                    rigcal::readCornerMaps(in, c, r);
                else
                    rigcal::readInitPoses(in, p);
            });
            EXPECT_EQ(error, readError(size, cut - start));
            // The entries completed before the cut stay.
            if (cornerCase)
                EXPECT_EQ(c.size(), cut >= firstEntryEnd ? 1u : 0u);
            else
                EXPECT_EQ(p.size(), cut >= 8 + 16 + 56 + 8 + 8 + 32 ? 1u : 0u);
        }
    }
}

TEST(CalibrationCache, CountsBeyondTheFileFailWithoutAllocatingForThem) {
    // Equals 2^62 - 1. Sizing a list of 16-byte positions by it would overflow 64 bits, so a
    // reader that reserved space from the count would fail in another way than with the short read
    // expected here.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 4;
    struct Case {
        const char* name;
        std::string bytes;
        bool poses;
        std::string error;
    };
    // The bytes behind the huge count decide the error. For positions, one pair is read whole and
    // 4 bytes of the next x remain; for ids, the single id is used up and the next finds nothing;
    // for radii, 2 of 8 bytes remain. The pose's seventh double is w = 1, so its quaternion is a
    // valid rotation and only the corner count can fail.
    const Case cases[] = {
        {"entries", Bytes().count(huge).data, false, readError(8, 0)},
        {"positions",
         Bytes().count(1).key(1, 0).count(huge).put(1.0).put(2.0).put(std::int32_t(3)).data, false,
         readError(8, 4)},
        {"ids", Bytes().count(1).key(1, 0).count(0).count(huge).put(std::int32_t(3)).data, false,
         readError(4, 0)},
        {"radii",
         Bytes().count(1).key(1, 0).count(0).count(0).count(huge).put(std::int16_t(3)).data, false,
         readError(8, 2)},
        {"projected corners",
         Bytes()
             .count(1)
             .key(1, 0)
             .put(0.0)
             .put(0.0)
             .put(0.0)
             .put(0.0)
             .put(0.0)
             .put(0.0)
             .put(1.0)
             .put(std::uint64_t(4))
             .count(huge)
             .data,
         true, readError(8, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.bytes);
        CornerMap corners, rejected;
        InitPoseMap poses;
        EXPECT_EQ(test_support::errorOf<cereal::Exception>([&] {
                      if (c.poses)
                          rigcal::readInitPoses(in, poses);
                      else
                          rigcal::readCornerMaps(in, corners, rejected);
                  }),
                  c.error);
        // An entry cut short in the middle is not kept, unlike the completed entries of the
        // previous test.
        EXPECT_TRUE(corners.empty());
        EXPECT_TRUE(poses.empty());
    }
}

TEST(CalibrationCache, RepeatedKeysBrokenPosesAndUnwritableFiles) {
    // The first of a repeated key wins.
    Bytes twice;
    twice.count(2).key(7, 1);
    putObservations(twice, observations(1, 1.0));
    twice.key(7, 1);
    putObservations(twice, observations(2, 5.0));
    // The rejected map's count. The repeated entry has to be consumed in full for the reader to
    // arrive here.
    twice.count(0);
    std::istringstream in(twice.data);
    CornerMap corners, rejected;
    rigcal::readCornerMaps(in, corners, rejected);
    ASSERT_EQ(corners.size(), 1u);
    EXPECT_EQ(corners.begin()->second.corners.size(), 1u);

    // A pose whose quaternion gives no rotation is refused, not used.
    Bytes zero;
    zero.count(1).key(1, 0);
    for (int i = 0; i < 7; ++i)
        zero.put(0.0);
    // An inlier count of zero and no corners complete the file. That matters because cereal's
    // exception is itself a `std::runtime_error`, so a short read would also satisfy the check
    // below.
    zero.put(std::uint64_t(0)).count(0);
    std::istringstream zeroIn(zero.data);
    InitPoseMap poses;
    // Keeps whatever the refused read prints out of the test log.
    testing::internal::CaptureStderr();
    EXPECT_THROW(rigcal::readInitPoses(zeroIn, poses), std::runtime_error);
    testing::internal::GetCapturedStderr();

    const test_support::TempDir dir;
    // The directory does not exist, so the open fails. An ofstream only sets its fail bit then,
    // and the failure surfaces at the first write, the 8-byte entry count.
    std::ofstream out(dir.path() + "/missing/" + rigcal::kDetectedCornersFile, std::ios::binary);
    EXPECT_EQ(test_support::errorOf<cereal::Exception>(
                  [&] { rigcal::writeCornerMaps(out, corners, rejected); }),
              "Failed to write 8 bytes to output stream! Wrote 0");
    std::ofstream poseOut(dir.path() + "/missing/" + rigcal::kInitPosesFile, std::ios::binary);
    EXPECT_EQ(
        test_support::errorOf<cereal::Exception>([&] { rigcal::writeInitPoses(poseOut, poses); }),
        "Failed to write 8 bytes to output stream! Wrote 0");
}

}  // namespace
