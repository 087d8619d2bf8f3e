/*
 * Checks that a map written in the binary map format reads back as the same map, and that damaged
 * or inconsistent bytes are refused in the expected way. Maps travel through string streams: one
 * helper turns a map into bytes, another reads bytes into a map, and the tests compare the result
 * or patch the bytes in between. A stored golden file pins the exact layout, so records can be
 * found in it by their bytes and overwritten. A failure has two shapes, a false return from
 * readMap and an exception with a fixed text, and the tests tell them apart.
 */
#include "slam/map_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "slam/map_file_checks.hpp"
#include "tests/slam/golden_map.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/seeded_map.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// The stream is binary so that no byte is translated on the way. A failed write is reported with
// EXPECT, because ASSERT needs a function returning void; the caller still gets whatever bytes
// reached the stream.
std::string written(const slam::Map& map, bool withPointClouds = true) {
    std::ostringstream out(std::ios::out | std::ios::binary);
    EXPECT_TRUE(slam::writeMap(map, out, withPointClouds));
    return out.str();
}

// Passes on the answer of readMap unjudged: false means a refused read, which the caller has to
// test, and exceptions go straight through.
bool readFrom(slam::Map& map, const std::string& bytes, bool ignoreVersion = false) {
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    return slam::readMap(map, in, ignoreVersion);
}

std::string goldenBytes() {
    const std::string bytes = test_support::readFile(golden::goldenPath());
    // An empty result is reported with its path but still returned, so the calling test carries on
    // and fails again at its own checks.
    EXPECT_FALSE(bytes.empty()) << golden::goldenPath();
    return bytes;
}

// Angle between two rotations, radians.
double angleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    // angularDistance expects unit quaternions, hence the normalising. It takes q and -q as the
    // same rotation, so a sign flipped on the way through the file does not count as a difference.
    return a.normalized().angularDistance(b.normalized());
}

// Poses are compared with a tolerance, unlike the other fields, since a rotation may change in its
// last digits on the round trip. The angle is given far more room than the translation.
void expectPose(const util::SE3& actual, const util::SE3& expected, const std::string& what) {
    EXPECT_LT((actual.translation - expected.translation).norm(), 1e-12) << what;
    EXPECT_LT(angleBetween(actual.rotation, expected.rotation), 1e-7) << what;
}

void expectKeyPointBits(const slam::DescriptorObservationBase& actual,
                        const slam::DescriptorObservationBase& expected) {
    // These values have to come back exactly as written, so equality is asked for and not
    // nearness. The scale factor is zero after reading, whatever the original held.
    EXPECT_EQ(actual.direction, expected.direction);
    EXPECT_EQ(actual.logScale, expected.logScale);
    EXPECT_EQ(actual.scaleFactor, 0.0f);  // word 4 is not stored
}

TEST(MapFile, WritesTheGoldenFileByteForByte) {
    const auto map = golden::buildMap();
    // With the wrapper, map points 5 and 7 name the same descriptors, which is how the golden file
    // comes to have three table entries. The bare map would be written with five and could not
    // match.
    golden::SharedDescriptorMap shared(*map);
    const std::string bytes = written(shared);
    const std::string expected = goldenBytes();
    // Equal sizes are required first, so the index below stays inside both strings. Comparing byte
    // by byte gives the offset of the first difference instead of a dump of two binary strings.
    ASSERT_EQ(bytes.size(), expected.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], expected[i]) << "first difference at byte " << i;
}

TEST(MapFile, WithoutSharingEveryStorageGetsItsOwnTableEntry) {
    const auto map = golden::buildMap();
    const std::string bytes = written(*map);
    std::int32_t count;
    // The count sits at byte 32: 4 bytes of version length, six characters of 4 bytes each, then 4
    // more bytes. It is copied out with memcpy because the string data need not be aligned for an
    // int.
    std::memcpy(&count, bytes.data() + 4 + 6 * 4 + 4, 4);
    EXPECT_EQ(count, 5);  // 2 + 2 + 1: the map's own stores are never shared
}

TEST(MapFile, ReadsTheGoldenFile) {
    auto map = slam::createMap();
    ASSERT_TRUE(readFrom(*map, goldenBytes()));

    // Descriptors: both sharing map points get the two descriptors.
    EXPECT_EQ(map->descriptorSize(), 4u);
    ASSERT_EQ(map->mapPointCount(), 3u);
    const std::vector<std::uint8_t> a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, c = {9, 10, 11, 12};
    // Both points name table entries 1 and 2, so each has to show A first and B second; a reader
    // that gave the descriptors to only one of them would fail here.
    for (int id : {5, 7}) {
        const slam::MapPointDescriptorView view = map->mapPointDescriptors(id);
        ASSERT_EQ(view.size(), 2u) << id;
        expectKeyPointBits(view[0].keyPoint(), golden::kA);
        expectKeyPointBits(view[1].keyPoint(), golden::kB);
        EXPECT_EQ(std::vector<std::uint8_t>(view[0].descriptor(), view[0].descriptor() + 4), a);
        EXPECT_EQ(std::vector<std::uint8_t>(view[1].descriptor(), view[1].descriptor() + 4), b);
    }
    const slam::MapPointDescriptorView own = map->mapPointDescriptors(9);
    ASSERT_EQ(own.size(), 1u);
    expectKeyPointBits(own[0].keyPoint(), golden::kC);
    EXPECT_EQ(std::vector<std::uint8_t>(own[0].descriptor(), own[0].descriptor() + 4), c);
    EXPECT_EQ(map->getMapPoint(7).position, Eigen::Vector3d(-1.0, 0.5, 4.0));

    // Cameras come back under ids raised by 1000000.
    ASSERT_EQ(map->cameraCount(), 2u);
    ASSERT_TRUE(map->hasCamera(1000000) && map->hasCamera(1000001));
    const slam::Camera& bal = map->getCamera(1000001);
    expectPose(bal.pose, util::SE3(Eigen::Vector3d(0.125, 0, 0), golden::kHalfTurnZ), "camera");
    ASSERT_EQ(bal.model->type(), slam::Camera::Model::kBal);
    EXPECT_EQ(std::vector<double>(bal.model->parameters(), bal.model->parameters() + 3),
              (std::vector<double>{500.0, 0.01, -0.002}));
    EXPECT_EQ(map->getCamera(1000000).model->type(), slam::Camera::Model::kPinhole);

    // Key frames, their chain and links.
    ASSERT_EQ(map->keyFrameCount(), 3u);
    // The previous pointers are compared with the addresses of these references: a key frame has
    // to point at the one held in this map, not at an equal copy. The clouds further down are
    // reached through them too.
    const slam::KeyFrame& k1 = map->getKeyFrame(1, false);
    const slam::KeyFrame& k2 = map->getKeyFrame(2, false);
    const slam::KeyFrame& k3 = map->getKeyFrame(3, false);
    EXPECT_EQ(k1.time, 0.5);
    EXPECT_EQ(k1.previous, nullptr);
    EXPECT_EQ(k2.previous, &k1);
    EXPECT_EQ(k3.previous, &k2);
    expectPose(k1.vioPose, util::SE3(Eigen::Vector3d(1, 2, 3), golden::kHalfTurnX), "k1 vio");
    expectPose(k3.pose, util::SE3(Eigen::Vector3d(1, 0, 0), golden::kHalfTurnZ), "k3");
    ASSERT_TRUE(map->hasOdometryLink(1, 2));
    // Key frame 3 follows key frame 2 without an odometry link, so the chain of previous frames
    // and the links are restored independently of each other.
    EXPECT_FALSE(map->hasOdometryLink(2, 3));
    const slam::OdometryLink& link = map->getOdometryLink(1, 2);
    EXPECT_EQ(link.kind(), slam::OdometryLink::kRelativePose);
    expectPose(link.relativePose(), util::SE3(Eigen::Vector3d(-0.5, 0, 0), golden::kHalfTurnZ),
               "odometry link");
    EXPECT_EQ(link.statistics(), golden::statistics(0.25f, 0.25f));
    int loopLinks = 0;
    // Links are asked for from every key frame and counted, so one filed under the wrong start or
    // read twice changes the total.
    for (int from : {1, 2, 3}) {
        for (const auto& entry : map->loopClosureLinks(from)) {
            ++loopLinks;
            EXPECT_EQ(entry.second.from, from);
            EXPECT_EQ(entry.second.weight, 1.0);
        }
    }
    EXPECT_EQ(loopLinks, 2);
    EXPECT_EQ(map->loopClosureLinks(1).begin()->second.to, 3);
    EXPECT_EQ(map->loopClosureLinks(1).begin()->second.statistics, golden::statistics(0, 0.5f));

    // Observations keep their order; key-point cameras are raised too.
    EXPECT_EQ(map->observedMapPointIds(1), (std::vector<int>{5, 7}));
    // The list 9, 5 is not in ascending order, which shows that the stored order is kept and the
    // ids are not sorted.
    EXPECT_EQ(map->observedMapPointIds(2), (std::vector<int>{9, 5}));
    const slam::MapPointObservation& o15 = map->getObservation(1, 5);
    EXPECT_EQ(o15.depth, 2.5f);
    EXPECT_TRUE(o15.useDepth);
    ASSERT_EQ(o15.keyPoints.size(), 2u);
    EXPECT_EQ(o15.keyPoints[1].cameraId, 1000001);
    EXPECT_EQ(o15.keyPoints[1].x, 11.0f);
    const slam::MapPointObservation& o25 = map->getObservation(2, 5);
    ASSERT_EQ(o25.keyPoints.size(), 3u);
    EXPECT_EQ(o25.keyPoints[2].cameraId, 1000000);
    EXPECT_EQ(o25.keyPoints[2].y, 24.0f);
    // A depth of -1 comes back as stored although useDepth is false; the flag, not the sign of the
    // depth, tells whether it counts.
    EXPECT_EQ(map->getObservation(1, 7).depth, -1.0f);
    EXPECT_FALSE(map->getObservation(1, 7).useDepth);

    // Clouds.
    ASSERT_NE(k1.pointCloud, nullptr);
    EXPECT_EQ(k1.pointCloud->positions.size(), 2u);
    EXPECT_EQ(k1.pointCloud->normals[1], Eigen::Vector3f(1, 0, 0));
    EXPECT_EQ(k1.pointCloud->colors.channels, 3);
    EXPECT_EQ(k1.pointCloud->colors.bytes, (std::vector<std::uint8_t>{255, 0, 0, 10, 20, 30}));
    EXPECT_EQ(k2.pointCloud, nullptr);
    ASSERT_NE(k3.pointCloud, nullptr);
    // A cloud may hold positions alone. That is different from key frame 2, which has no cloud at
    // all and therefore a null pointer.
    EXPECT_TRUE(k3.pointCloud->normals.empty());
    EXPECT_TRUE(k3.pointCloud->colors.empty());

    // Pose samples: kind 1 with its values, markers 3, 2 and 4.
    std::vector<int> kinds;
    // Key frame and kind are packed into one number, so the list checks both and their order: 13
    // is kind 3 at key frame 1, and 24 is kind 4 at key frame 2. Key frame 3 adds nothing.
    for (int id : {1, 2, 3})
        for (const slam::KeyFramePoseSample& s : map->keyFramePoseSamples(id))
            kinds.push_back(id * 10 + s.kind);
    EXPECT_EQ(kinds, (std::vector<int>{11, 13, 22, 24}));
    const slam::AbsolutePoseSample& sample = map->findKeyFramePoseSample(1, 1)->sample;
    EXPECT_EQ(sample.time, 0.75);
    EXPECT_TRUE(sample.hasOrientation);
    EXPECT_EQ(sample.positionCovariance(2, 2), 0.25);
    EXPECT_EQ(sample.orientationCovariance(2, 2), 0.0625);
}

TEST(MapFile, VersionMismatchFailsUnlessIgnored) {
    const std::string golden = goldenBytes();
    // Builds a file with another version in front: the length, one 4-byte integer for each
    // character, then the golden bytes from where its own version ends.
    auto withVersion = [&](const std::string& version) {
        std::string bytes;
        const std::int32_t length = static_cast<std::int32_t>(version.size());
        bytes.append(reinterpret_cast<const char*>(&length), 4);
        for (char c : version) {
            const std::int32_t code = static_cast<unsigned char>(c);
            bytes.append(reinterpret_cast<const char*>(&code), 4);
        }
        // The golden version 1.38.3 has six characters, so 4 + 6·4 = 28 bytes are dropped and the
        // rest of the file is kept as it is.
        return bytes + golden.substr(4 + 6 * 4);
    };
    struct Case {
        std::string version;
    } cases[] = {{"1.38.4"}, {"0.38.3"}, {"1.38."}, {"1.38.30"}, {""}};
    // The texts differ from 1.38.3 in one digit, lack the last digit, have one too many or are
    // empty. The comparison therefore has to cover the whole text; a common prefix is not enough.
    for (const Case& c : cases) {
        auto map = slam::createMap();
        EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                      [&] { readFrom(*map, withVersion(c.version)); }),
                  "Tavirel error: Binary map version (" + c.version +
                      ") must be the same as the SDK version (1.38.3)")
            << c.version;
        // The map that was given to the refused read is used again. Ignoring the version still
        // means stepping over it by its own length: 1.38.30 takes 4 + 7·4 = 32 bytes where 1.38.3
        // takes 28, and the content has to be found after either.
        EXPECT_TRUE(readFrom(*map, withVersion(c.version), true)) << c.version;
        EXPECT_EQ(map->keyFrameCount(), 3u);
    }
}

TEST(MapFile, LargeCameraIdWarnsOnSaveAndLoadsRaised) {
    auto map = golden::buildMap();
    const double pinhole[4] = {1, 1, 0, 0};
    map->addCamera(600000).model =
        slam::Camera::Model::create(slam::Camera::Model::kPinhole, pinhole, 4);
    testing::internal::CaptureStderr();
    // Only the save runs between the two capture calls. The exact match also shows that camera
    // 600000 brings a single warning and that cameras 0 and 1 bring none.
    const std::string bytes = written(*map);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Large camera ID detected. This is likely break in map load\n");
    auto loaded = slam::createMap();
    ASSERT_TRUE(readFrom(*loaded, bytes));
    // The reader adds 1000000 to the stored id, so 600000 becomes 1600000 and is no longer found
    // under its old number.
    EXPECT_TRUE(loaded->hasCamera(1600000));
    EXPECT_FALSE(loaded->hasCamera(600000));
}

// A loaded map (cameras raised to 1000000 and up) that a session gave its own
// cameras 0 and 1 is saved again: the file reads back, with every key point on
// the camera it was taken with. A live camera no key point uses is left out;
// one that key points use keeps its model under an id the reader keeps.
TEST(MapFile, LoadedMapWithLiveCamerasOfTheSameIdsReadsBack) {
    // The first model parameter tells the cameras apart after the round trip: 200 and 300 for the
    // live ones, 400 and 500 for those of the golden file.
    const double livePinhole[4] = {200.0, 200.0, 160.0, 120.0};
    const double liveBal[3] = {300.0, 0.0, 0.0};
    const struct {
        const char* name;
        bool liveKeyPoints;  // a key frame observes through live camera 0
        std::size_t cameras;
    } cases[] = {
        {"live cameras unused", false, 2},
        {"live camera 0 used", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = slam::createMap();
        ASSERT_TRUE(readFrom(*map, goldenBytes()));
        // The live ids 0 and 1 are those the loaded cameras had in the golden file. A writer that
        // merely took 1000000 off the loaded ids would give two cameras the same stored id.
        map->addCamera(0).model =
            slam::Camera::Model::create(slam::Camera::Model::kPinhole, livePinhole, 4);
        map->addCamera(1).model =
            slam::Camera::Model::create(slam::Camera::Model::kBal, liveBal, 3);
        if (c.liveKeyPoints) {
            map->addKeyFrame(4).time = 2.0;
            // One observation uses live camera 0 and loaded camera 1000000 side by side, so
            // merging or swapping the two shows up in neighbouring key points.
            map->addObservation(4, 9).keyPoints = {{0, 1.5f, 2.5f}, {1000000, 3.5f, 4.5f}};
        }
        auto loaded = slam::createMap();
        ASSERT_TRUE(readFrom(*loaded, written(*map)));
        // Live camera 1 has no key point in either case and is dropped. Live camera 0 is kept in
        // the second case only, which makes 2 + 1 = 3.
        ASSERT_EQ(loaded->cameraCount(), c.cameras);
        // The loaded cameras and their key points are where they were.
        ASSERT_TRUE(loaded->hasCamera(1000000) && loaded->hasCamera(1000001));
        EXPECT_EQ(loaded->getCamera(1000000).model->parameters()[0], 400.0);
        EXPECT_EQ(loaded->getCamera(1000001).model->parameters()[0], 500.0);
        EXPECT_EQ(loaded->getObservation(2, 5).keyPoints[1].cameraId, 1000001);
        EXPECT_EQ(loaded->getObservation(2, 5).keyPoints[2].cameraId, 1000000);
        if (c.liveKeyPoints) {
            const std::vector<slam::KeyPointReference>& keyPoints =
                loaded->getObservation(4, 9).keyPoints;
            ASSERT_EQ(keyPoints.size(), 2u);
            // The new id of the live camera is left open on purpose: it has to exist, differ from
            // the loaded camera's id and lead to the model with parameter 200.
            ASSERT_TRUE(loaded->hasCamera(keyPoints[0].cameraId));
            EXPECT_NE(keyPoints[0].cameraId, 1000000);
            EXPECT_EQ(loaded->getCamera(keyPoints[0].cameraId).model->parameters()[0], 200.0);
            EXPECT_EQ(keyPoints[0].x, 1.5f);
            EXPECT_EQ(keyPoints[1].cameraId, 1000000);
        }
        // Saved once more, the map reads back the same again.
        auto again = slam::createMap();
        ASSERT_TRUE(readFrom(*again, written(*loaded)));
        EXPECT_EQ(again->cameraCount(), c.cameras);
    }
}

TEST(MapFile, ObservationStoredWithMapPointZeroIsSkipped) {
    std::string bytes = goldenBytes();
    // Key frame 1's observation of map point 7: depth -1, flag 0, id 7.
    std::string pattern(9, '\0');
    const float depth = -1.0f;
    const std::int32_t id = 7;
    // The nine bytes are the depth in bytes 0 to 3, the flag in byte 4 and the id in bytes 5 to 8.
    // The flag stays at the zero the string was filled with.
    std::memcpy(&pattern[0], &depth, 4);
    std::memcpy(&pattern[5], &id, 4);
    // The pattern has to occur exactly once, otherwise the patch could hit some other record and
    // the test would prove nothing.
    const std::size_t at = bytes.find(pattern);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(pattern, at + 1), std::string::npos);
    // Only the id is cleared. The key points behind it stay in the file, so the reader has to
    // consume them before dropping the observation, or the next record would be read from the
    // wrong place.
    std::memset(&bytes[at + 5], 0, 4);
    auto map = slam::createMap();
    ASSERT_TRUE(readFrom(*map, bytes));
    EXPECT_EQ(map->observedMapPointIds(1), std::vector<int>{5});
    EXPECT_EQ(map->getObservation(2, 5).keyPoints.size(), 3u);  // the rest is read on
    // Skipping concerns the observation alone; the map point it used to name is still loaded.
    EXPECT_TRUE(map->hasMapPoint(7));
}

TEST(MapFile, WithoutPointCloudsThreeZeroCounts) {
    const auto map = golden::buildMap();
    auto loaded = slam::createMap();
    ASSERT_TRUE(readFrom(*loaded, written(*map, false)));
    for (const auto& entry : loaded->keyFrames())
        EXPECT_EQ(entry.second.pointCloud, nullptr) << entry.first;
    // The counts are written either way and cancel out, leaving the cloud data: three positions of
    // 12 bytes, two normals of 12 and two colours of 3, or 36 + 24 + 6 = 66 bytes.
    EXPECT_EQ(written(*map, true).size() - written(*map, false).size(),
              (2 + 1) * 12u + 2 * 12u + 2 * 3u);
}

// Consistency failures the file can hold, each with its answer.
TEST(MapFile, InconsistentContentFailsWithItsError) {
    const std::string golden = goldenBytes();
    // Replaces the first occurrence of a byte pattern in a fresh copy of the golden file. The
    // replacements used below are as long as their patterns, so everything behind them keeps its
    // offset and one inconsistency is tested at a time.
    auto patched = [&](const std::string& find, const std::string& replace) {
        std::string bytes = golden;
        const std::size_t at = bytes.find(find);
        EXPECT_NE(at, std::string::npos);
        // For a pattern that was not found, replace throws out_of_range, so a case cannot run on
        // unpatched bytes.
        bytes.replace(at, find.size(), replace);
        return bytes;
    };
    // Gives the bytes of a value as they lie in memory, so the patterns match only where the
    // machine's byte order is that of the file.
    auto i32 = [](std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto f32 = [](float v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const std::string readError = "<read error>";
    // The high word of the double -1.0, which starts camera 1's pose.
    const std::int32_t minusOneHigh = static_cast<std::int32_t>(0xbff00000u);
    // The expected error is either the marker for a false return or the full text of the
    // exception.
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        // Map point 9's descriptor names entry 4, which the table lacks.
        {"dangling descriptor index",
         patched(i32(3) + f32(1.0f) + f32(0) + f32(0) + f32(0.125f),
                 i32(4) + f32(1.0f) + f32(0) + f32(0) + f32(0.125f)),
         readError},
        {"descriptor index 0",
         patched(i32(3) + f32(1.0f) + f32(0) + f32(0) + f32(0.125f),
                 i32(0) + f32(1.0f) + f32(0) + f32(0) + f32(0.125f)),
         "Tavirel error: x:409"},
        {"repeated descriptor index",
         patched(i32(3) + std::string("\x09\x0a\x0b\x0c", 4),
                 i32(2) + std::string("\x09\x0a\x0b\x0c", 4)),
         "Tavirel error: x:392"},
        // Entries 7 and 7 where 2 and 3 were: the second 7 repeats an index
        // met after the numbering 1, 2, 3 … broke off.
        {"repeated descriptor index out of turn",
         [&] {
             std::string bytes = golden;
             for (const char* entry : {"\x05\x06\x07\x08", "\x09\x0a\x0b\x0c"}) {
                 // The index stands directly before the four descriptor bytes, so the search goes
                 // by the descriptor and steps back by 4.
                 const std::size_t at = bytes.find(std::string(entry, 4)) - 4;
                 bytes.replace(at, 4, i32(7));
             }
             return bytes;
         }(),
         "Tavirel error: x:392"},
        // Key frame 1 observes map point 7, which becomes 8.
        {"observation of a missing map point",
         patched(f32(-1.0f) + std::string(1, '\0') + i32(7),
                 f32(-1.0f) + std::string(1, '\0') + i32(8)),
         readError},
        // Key frame 3's previous becomes key frame 4.
        {"missing previous key frame", patched(i32(2) + i32(0) + i32(1), i32(4) + i32(0) + i32(1)),
         readError},
        // The loop-closure link of key frame 3 points at key frame 6.
        {"dangling loop-closure link", patched(i32(1) + i32(3) + i32(1), i32(1) + i32(3) + i32(6)),
         readError},
        // A key point of camera 2, which the file does not hold.
        {"key point of a missing camera", patched(i32(1) + f32(5.5f), i32(2) + f32(5.5f)),
         readError},
        // Camera 1 stored as 1000000, the raised id of camera 0.
        {"repeated camera id",
         patched(i32(1) + i32(0) + i32(minusOneHigh), i32(1000000) + i32(0) + i32(minusOneHigh)),
         readError},
        {"observation without key points",
         patched(f32(3.0f) + std::string(1, '\0') + i32(9) + i32(1),
                 f32(3.0f) + std::string(1, '\0') + i32(9) + i32(0)),
         "Tavirel error: x:475"},
    };
    for (const Case& c : cases) {
        auto map = slam::createMap();
        std::string error;
        try {
            // A normal return is turned into text as well, so all outcomes, including an
            // unexpected success, can be compared with one string.
            error = readFrom(*map, c.bytes) ? "<no error>" : readError;
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
        // Emptiness is required only where readMap returned false; for the cases that throw, the
        // test makes no claim about what the map holds.
        if (error == readError) {
            EXPECT_EQ(map->keyFrameCount() + map->mapPointCount() + map->cameraCount(), 0u)
                << c.name << ": a failed read leaves the map empty";
        }
    }
}

// A table whose entries come in another order than 1, 2, 3 … is read by its
// indexes: entries 1 and 3 of the golden file swapped.
TEST(MapFile, DescriptorTableInAnyOrder) {
    auto i32 = [](std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    std::string bytes = goldenBytes();
    const std::string first = std::string("\x01\x02\x03\x04", 4);
    const std::string third = std::string("\x09\x0a\x0b\x0c", 4);
    // Each pattern includes the descriptor bytes, so the second search finds the old entry 3 and
    // not the one just renumbered to 3. Eight bytes are replaced: the index and its descriptor.
    bytes.replace(bytes.find(i32(1) + first), 8, i32(3) + first);
    bytes.replace(bytes.find(i32(3) + third), 8, i32(1) + third);
    auto map = slam::createMap();
    ASSERT_TRUE(readFrom(*map, bytes));
    auto bytesOf = [&](int mapPoint, std::size_t position) {
        const std::uint8_t* d = map->mapPointDescriptors(mapPoint)[position].descriptor();
        return std::string(reinterpret_cast<const char*>(d), 4);
    };
    // Points 5 and 7 still name entries 1 and 2, and entry 1 now carries the bytes 9 to 12. Point
    // 9 names entry 3, which now carries 1 to 4. Going by position in the table would give the old
    // result.
    for (int id : {5, 7}) {
        EXPECT_EQ(bytesOf(id, 0), third) << id;
        EXPECT_EQ(bytesOf(id, 1), std::string("\x05\x06\x07\x08", 4)) << id;
    }
    EXPECT_EQ(bytesOf(9, 0), first);
}

// The store's descriptors are numbered in walk order, without a table of
// their addresses; the file is the one that table gives, which a map that
// does not know its storage is unshared still takes.
TEST(MapFile, StoreNumbersDescriptorsAsTheAddressTableWould) {
    struct Case {
        const char* name;
        std::unique_ptr<slam::Map> map;
    } cases[] = {
        {"seeded", test_support::makeSeededMap({10, 100, 2, 3, 32, 3, 20, false}, 7)},
        {"golden, unshared", golden::buildMap()},
        {"descriptors of no bytes",
         [] {
             auto map = golden::buildMap();
             const slam::DescriptorObservationBase keyPoint = golden::kA;
             // Descriptors without bytes need no storage of their own, so two of them may lie at
             // the same address. Here numbering by address and numbering in walk order could come
             // apart, and the files still have to agree.
             for (int id : {5, 7, 9}) {
                 map->resetMapPointDescriptors(id);
                 map->addMapPointDescriptor(id, keyPoint, nullptr, 0);
                 map->addMapPointDescriptor(id, keyPoint, nullptr, 0);
             }
             return map;
         }()},
    };
    for (const Case& c : cases) {
        slam::test_support::ForwardingMap unknown(*c.map);
        // Compared inside EXPECT_TRUE, so a failure prints the case name and not two long binary
        // strings.
        EXPECT_TRUE(written(*c.map) == written(unknown)) << c.name;
    }
}

// Map points far apart get no bit per id in the reader's checks; their
// observations are checked all the same.
TEST(MapFile, SparseMapPointIds) {
    auto map = golden::buildMap();
    // The id fits a 32-bit int, but one bit for each id up to it would take about 250 million
    // bytes, next to golden ids no greater than 9.
    const int sparse = 2000000000;
    const std::uint8_t bytes[4] = {1, 1, 1, 1};
    map->addMapPoint(sparse).position = Eigen::Vector3d(5, 5, 5);
    map->addMapPointDescriptor(sparse, golden::kC, bytes, 4);
    slam::MapPointObservation& observation = map->addObservation(3, sparse);
    observation.depth = 6.5f;
    // At least one key point is needed, since the reader refuses an observation that has none.
    observation.keyPoints = {{1, 1.0f, 2.0f}};
    const std::string file = written(*map);
    auto loaded = slam::createMap();
    ASSERT_TRUE(readFrom(*loaded, file));
    EXPECT_EQ(loaded->observedMapPointIds(3), (std::vector<int>{9, sparse}));
    EXPECT_EQ(loaded->getObservation(3, sparse).depth, 6.5f);

    auto i32 = [](std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto f32 = [](float v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // The record of the new observation: its depth, a zero flag as useDepth was not set, and its
    // id. The search below relies on these nine bytes to find the place to patch.
    const std::string stored = f32(6.5f) + std::string(1, '\0') + i32(sparse);
    // The three absent ids lie just below the largest one, in the gap between 7 and 9, and below
    // the smallest, so a check of the range alone would let the first two pass.
    for (const int missing : {sparse - 1, 8, -3}) {
        std::string bytes = file;
        bytes.replace(bytes.find(stored), stored.size(),
                      f32(6.5f) + std::string(1, '\0') + i32(missing));
        // The same map takes the bad bytes after the good ones, so a failed read also has to
        // remove what an earlier read had put there.
        EXPECT_FALSE(readFrom(*loaded, bytes)) << missing;
        EXPECT_EQ(loaded->mapPointCount(), 0u) << missing;
    }
}

// A key frame whose list names a point twice writes it twice; reading the
// file back refuses the repeat, with the ids close together or not.
TEST(MapFile, KeyFrameObservingAPointTwiceFails) {
    // The near id keeps the range of ids small and the far one stretches it to two billion, so the
    // repeat has to be noticed with either way of keeping track.
    for (const int far : {10, 2000000000}) {
        auto map = golden::buildMap();
        const std::uint8_t bytes[4] = {1, 1, 1, 1};
        map->addMapPoint(far).position = Eigen::Vector3d(5, 5, 5);
        map->addMapPointDescriptor(far, golden::kC, bytes, 4);
        map->addObservation(2, far).keyPoints = {{1, 1.0f, 2.0f}};
        map->addObservation(2, 9).keyPoints = {{1, 1.0f, 2.0f}};
        // The test depends on addObservation appending id 9 although it is already listed. Should
        // that change, this line fails instead of the refusal below losing its meaning.
        ASSERT_EQ(map->observedMapPointIds(2), (std::vector<int>{9, 5, far, 9}));
        auto loaded = slam::createMap();
        EXPECT_FALSE(readFrom(*loaded, written(*map))) << far;
        EXPECT_EQ(loaded->mapPointCount() + loaded->keyFrameCount(), 0u) << far;
    }
}

TEST(MapFile, LoadReportsOpenAndReadFailures) {
    test_support::TempDir dir;
    auto map = slam::createMap();
    const std::string missing = dir.file("missing.bin");
    EXPECT_EQ(
        test_support::errorOf<std::runtime_error>([&] { slam::loadMap(*map, missing, false); }),
        "Tavirel error: failed to open " + missing + " for reading");
    // The cut works only while the golden file is longer than 1500 bytes; a shorter one would be
    // written whole and load without an error.
    const std::string cut = dir.write("cut.bin", goldenBytes().substr(0, 1500));
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { slam::loadMap(*map, cut, false); }),
              "Tavirel error: failed to read map from " + cut);
    // The map that went through both failures then loads the good file, so neither left anything
    // behind that stands in the way.
    slam::loadMap(*map, golden::goldenPath(), false);
    EXPECT_EQ(map->keyFrameCount(), 3u);
}

TEST(MapFile, WriterChecksWhatItWrites) {
    struct Case {
        const char* name;
        // Breaks one thing in a freshly built golden map, so the check number in the error can
        // only come from that change. With two points in key frame 1, one normal is left after the
        // pop, or 3 colour bytes instead of 6.
        std::function<void(slam::Map&)> spoil;
        int check;
    } cases[] = {
        {"camera without model", [](slam::Map& m) { m.addCamera(4); },
         slam::kCheckMapWriteCameraModel},
        {"normals not one per point",
         [](slam::Map& m) { m.getKeyFrame(1, false).pointCloud->normals.pop_back(); },
         slam::kCheckMapWriteNormalCount},
        {"colours not one per point",
         [](slam::Map& m) { m.getKeyFrame(1, false).pointCloud->colors.bytes.resize(3); },
         slam::kCheckMapWriteColorCount},
    };
    for (const Case& c : cases) {
        auto map = golden::buildMap();
        c.spoil(*map);
        std::ostringstream out;
        EXPECT_EQ(
            test_support::errorOf<std::runtime_error>([&] { slam::writeMap(*map, out, true); }),
            "Tavirel error: x:" + std::to_string(c.check))
            << c.name;
    }
    // A failed stream is an answer, not an error.
    auto map = golden::buildMap();
    std::ostringstream failed;
    failed.setstate(std::ios::badbit);
    EXPECT_FALSE(slam::writeMap(*map, failed, true));
}

// Field by field, against the map the file was written from.
void expectSameMap(const slam::Map& loaded, const slam::Map& original) {
    // With the counts equal, finding every original id in the loaded map shows that the two sets
    // of ids are the same, so the loops below need to go one way only.
    ASSERT_EQ(loaded.mapPointCount(), original.mapPointCount());
    ASSERT_EQ(loaded.keyFrameCount(), original.keyFrameCount());
    ASSERT_EQ(loaded.cameraCount(), original.cameraCount());
    EXPECT_EQ(loaded.descriptorSize(), original.descriptorSize());
    const std::size_t size = original.descriptorSize();
    for (const auto& entry : original.mapPoints()) {
        const int id = entry.first;
        ASSERT_TRUE(loaded.hasMapPoint(id)) << id;
        ASSERT_EQ(loaded.getMapPoint(id).position, entry.second.position) << id;
        const slam::MapPointDescriptorView a = loaded.mapPointDescriptors(id);
        const slam::MapPointDescriptorView b = original.mapPointDescriptors(id);
        ASSERT_EQ(a.size(), b.size()) << id;
        for (std::size_t d = 0; d < a.size(); ++d) {
            ASSERT_EQ(std::memcmp(a[d].descriptor(), b[d].descriptor(), size), 0) << id;
            ASSERT_EQ(a[d].keyPoint().direction, b[d].keyPoint().direction) << id;
            ASSERT_EQ(a[d].keyPoint().logScale, b[d].keyPoint().logScale) << id;
        }
    }
    for (const auto& entry : original.cameras()) {
        // The original id is looked up unchanged, so the comparison suits maps whose cameras
        // already have ids from 1000000 up; a camera 0 would come back as 1000000 and not be found
        // here.
        const slam::Camera& camera = loaded.getCamera(entry.first);
        expectPose(camera.pose, entry.second.pose, "camera");
        ASSERT_EQ(camera.model->type(), entry.second.model->type());
        const int n = camera.model->parameterCount();
        ASSERT_EQ(n, entry.second.model->parameterCount());
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(camera.model->parameters()[i], entry.second.model->parameters()[i]);
    }
    for (const auto& entry : original.keyFrames()) {
        const int id = entry.first;
        const slam::KeyFrame& o = entry.second;
        const slam::KeyFrame* l = loaded.findKeyFrame(id, false);
        ASSERT_NE(l, nullptr) << id;
        ASSERT_EQ(l->time, o.time) << id;
        expectPose(l->pose, o.pose, "pose");
        expectPose(l->vioPose, o.vioPose, "vio pose");
        // Key frames are compared by id because the pointers belong to different maps; 0 stands
        // for having no previous one.
        ASSERT_EQ(l->previous ? l->previous->id : 0, o.previous ? o.previous->id : 0) << id;
        if (o.previous != nullptr) {
            const int p = o.previous->id;
            ASSERT_EQ(loaded.hasOdometryLink(p, id), original.hasOdometryLink(p, id)) << id;
            if (original.hasOdometryLink(p, id)) {
                const slam::OdometryLink& a = loaded.getOdometryLink(p, id);
                const slam::OdometryLink& b = original.getOdometryLink(p, id);
                expectPose(a.relativePose(), b.relativePose(), "odometry link");
                ASSERT_EQ(a.statistics(), b.statistics());
                // The loaded link is held against a fixed kind and not against the original's:
                // whatever the original was made from, it is read back as a relative pose.
                ASSERT_EQ(a.kind(), slam::OdometryLink::kRelativePose);
            }
        }
        ASSERT_EQ(loaded.observedMapPointIds(id), original.observedMapPointIds(id)) << id;
        for (int m : original.observedMapPointIds(id)) {
            const slam::MapPointObservation& a = loaded.getObservation(id, m);
            const slam::MapPointObservation& b = original.getObservation(id, m);
            ASSERT_EQ(a.depth, b.depth);
            ASSERT_EQ(a.useDepth, b.useDepth);
            ASSERT_EQ(a.keyPoints.size(), b.keyPoints.size());
            for (std::size_t r = 0; r < a.keyPoints.size(); ++r) {
                ASSERT_EQ(a.keyPoints[r].cameraId, b.keyPoints[r].cameraId);
                ASSERT_EQ(a.keyPoints[r].x, b.keyPoints[r].x);
                ASSERT_EQ(a.keyPoints[r].y, b.keyPoints[r].y);
            }
        }
        const auto la = loaded.loopClosureLinks(id);
        const auto lb = original.loopClosureLinks(id);
        ASSERT_EQ(la.size(), lb.size()) << id;
        // Both lists are walked in step, which relies on the equal sizes checked above and on the
        // links coming in the same order.
        for (auto a = la.begin(), b = lb.begin(); b != lb.end(); ++a, ++b) {
            ASSERT_EQ(a->second.to, b->second.to);
            expectPose(a->second.relativePose, b->second.relativePose, "loop link");
            ASSERT_EQ(a->second.statistics, b->second.statistics);
            // The weight is compared with 1.0 and not with the original's, so a different weight
            // in the original would go unnoticed.
            ASSERT_EQ(a->second.weight, 1.0);
        }
        ASSERT_EQ(l->pointCloud != nullptr, o.pointCloud != nullptr) << id;
        if (o.pointCloud) {
            ASSERT_EQ(l->pointCloud->positions, o.pointCloud->positions);
            ASSERT_EQ(l->pointCloud->normals, o.pointCloud->normals);
            ASSERT_EQ(l->pointCloud->colors.bytes, o.pointCloud->colors.bytes);
        }
        // Only the kinds are compared, and sorted first, so the samples of a key frame may come
        // back in another order.
        std::vector<int> ka, kb;
        for (const slam::KeyFramePoseSample& s : loaded.keyFramePoseSamples(id))
            ka.push_back(s.kind);
        for (const slam::KeyFramePoseSample& s : original.keyFramePoseSamples(id))
            kb.push_back(s.kind);
        std::sort(ka.begin(), ka.end());
        std::sort(kb.begin(), kb.end());
        ASSERT_EQ(ka, kb) << id;
    }
}

void roundTrip(const test_support::SeededMapSize& size, std::uint32_t seed) {
    const auto original = test_support::makeSeededMap(size, seed);
    const std::string bytes = written(*original);
    auto loaded = slam::createMap();
    ASSERT_TRUE(readFrom(*loaded, bytes));
    // A failed ASSERT in there ends only that function, so the second write below still runs and
    // can add its own failure.
    expectSameMap(*loaded, *original);
    const std::string again = written(*loaded);
    ASSERT_EQ(again.size(), bytes.size());
    // Rotations off the grid may change in their last bits when read, within the tolerance of
    // expectPose. For those maps only the length of the second file has to match.
    if (size.gridRotations) {
        EXPECT_TRUE(again == bytes) << "a read-back map writes the bytes it came from";
    }
}

// Seeds 2 and 3 each run twice with nothing but the rotation flag changed, which separates a
// rounding effect from a real loss. The row of zeros covers a file with no records to read.
TEST(MapFile, SeededMapsRoundTrip) {
    struct Case {
        test_support::SeededMapSize size;
        std::uint32_t seed;
    } cases[] = {
        {{1, 1, 1, 1, 32, 1, 1, true}, 1},        {{10, 100, 2, 2, 32, 3, 20, true}, 2},
        {{10, 100, 2, 2, 32, 3, 20, false}, 2},   {{200, 5000, 3, 1, 64, 5, 50, true}, 3},
        {{200, 5000, 3, 1, 64, 5, 50, false}, 3}, {{0, 0, 0, 0, 32, 0, 0, true}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        roundTrip(c.size, c.seed);
    }
}

TEST(MapFile, LargeSeededMapsRoundTrip) {
    // Stands before the first map is made, so a skipped run spends nothing on building a million
    // entries.
    TAVIREL_SKIP_UNLESS_HEAVY();
    roundTrip({10000, 1000000, 2, 2, 32, 10, 100, true}, 5);
    roundTrip({10000, 1000000, 2, 2, 32, 10, 100, false}, 6);
}

}  // namespace
