/*
 * Checks what saving a map leaves on disk, as binary, CSV, PLY and PCD, and what the debug output
 * writes as JSON lines. The tests build a small fixed map, write it to a string stream or a
 * temporary folder, and compare text or bytes exactly. For the binary format the stream writer's
 * output is the reference, so those tests show that saveMap and the writer agree, not that the
 * layout is right. The others cover error messages, the state of the folder after a failed save,
 * and the poses in the debug output.
 */
#include "slam/map_export.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <dirent.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "slam/map_file.hpp"
#include "slam/map_file_checks.hpp"
#include "tests/slam/golden_map.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// The golden map with normals on key frame 3's cloud, so that every cloud
// fits the columns the first one chooses.
std::unique_ptr<slam::Map> exportMap() {
    // Each call builds a new map, so a test may change or spoil its copy. The single normal
    // matches the one point in key frame 3's cloud.
    auto map = golden::buildMap();
    map->getKeyFrame(3, false).pointCloud->normals = {Eigen::Vector3f(0, 1, 0)};
    return map;
}

std::string binary(const slam::Map& map, bool withPointClouds) {
    std::ostringstream out;
    // EXPECT is required here: the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_TRUE(slam::writeMap(map, out, withPointClouds));
    return out.str();
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // readdir also reports the folder itself and its parent, and gives names in no fixed
        // order. Dropping those two and sorting lets the result be compared with a literal list.
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string firstLine(const std::string& path) {
    const std::vector<std::string> lines = test_support::readLines(path);
    // An empty file yields a marker instead of a call to front() on an empty vector, which would
    // be undefined.
    return lines.empty() ? "<none>" : lines.front();
}

TEST(SaveMap, ChoosesTheFormatByName) {
    const auto map = exportMap();
    const std::string withClouds = binary(*map, true);
    const std::string withoutClouds = binary(*map, false);
    // The awkward names test the matching of endings. "m.sparse.csv" also ends in ".csv", so the
    // longer ending has to win. "points.csv" has 10 characters, fewer than the 11 of
    // ".sparse.csv", and "abc" is shorter than ".csv", so neither may be read before its start.
    // "out._" has two rows because it makes two files and a row looks at one.
    struct Case {
        std::string name;
        std::vector<std::string> files;  // what the folder holds afterwards
        std::string check;               // the file to look at
        std::string expected;            // its first line, or "<binary with>"/"<binary without>"
    } cases[] = {
        {"m.csv", {"m.csv"}, "m.csv", "x,y,z,r,g,b,nx,ny,nz"},
        {"m.sparse.csv", {"m.sparse.csv"}, "m.sparse.csv", "x,y,z"},
        {"points.csv", {"points.csv"}, "points.csv", "x,y,z,r,g,b,nx,ny,nz"},  // 10 characters
        {"m.ply", {"m.ply"}, "m.ply", "ply"},
        {"m.pcd", {"m.pcd"}, "m.pcd", "# .PCD v.7 - Point Cloud Data file format"},
        {"out._", {"out.bin", "out.pcd"}, "out.pcd", "# .PCD v.7 - Point Cloud Data file format"},
        {"out._", {"out.bin", "out.pcd"}, "out.bin", "<binary without>"},
        {"m.bin", {"m.bin"}, "m.bin", "<binary with>"},
        {"noextension", {"noextension"}, "noextension", "<binary with>"},
        {"abc", {"abc"}, "abc", "<binary with>"},  // 3 characters, no known ending
        {"m.txt", {"m.txt"}, "m.txt", "<binary with>"},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so the listing holds exactly what this save made and would
        // reveal a leftover temporary file.
        test_support::TempDir dir;
        slam::saveMap(*map, dir.file(c.name));
        EXPECT_EQ(filesIn(dir.path()), c.files) << c.name;
        const std::string path = dir.file(c.check);
        // The markers call for a comparison of the whole file. Comparing inside EXPECT_TRUE keeps
        // a mismatch from printing the binary contents.
        if (c.expected == "<binary with>")
            EXPECT_TRUE(test_support::readFile(path) == withClouds) << c.name;
        else if (c.expected == "<binary without>")
            EXPECT_TRUE(test_support::readFile(path) == withoutClouds) << c.name;
        else
            EXPECT_EQ(firstLine(path), c.expected) << c.name;
    }
}

TEST(SaveMap, SparseAndCloudlessExportsListMapPoints) {
    auto map = exportMap();
    std::ostringstream sparse;
    // The sparse flag selects the map points although the key frames have clouds.
    ASSERT_TRUE(slam::writeMapCsv(*map, true, sparse));
    EXPECT_EQ(sparse.str(), "x,y,z\n1,2,3\n-1,0.5,4\n0.25,-2,8\n");
    // Once no key frame has a cloud, the full export below falls back to the same three map
    // points, with coordinates only and no colour or normal columns.
    for (auto& entry : map->keyFrames())
        entry.second.pointCloud.reset();
    std::ostringstream ply;
    ASSERT_TRUE(slam::writeMapPly(*map, false, ply));
    EXPECT_EQ(ply.str(),
              "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
              "property float z\nend_header\n1 2 3\n-1 0.5 4\n0.25 -2 8\n");
}

TEST(SaveMap, CloudLinesInEachFormat) {
    const auto map = exportMap();
    // Key frame 1 has the identity pose; key frame 3 a half turn about z at (1, 0, 0),
    // so its point (0, 0.5, 1) lands at (1, -0.5, 1) and its normal (0, 1, 0) at (0, -1, 0).
    std::ostringstream csv, ply, pcd;
    ASSERT_TRUE(slam::writeMapCsv(*map, false, csv));
    ASSERT_TRUE(slam::writeMapPly(*map, false, ply));
    ASSERT_TRUE(slam::writeMapPcd(*map, false, pcd));
    EXPECT_EQ(csv.str(),
              "x,y,z,r,g,b,nx,ny,nz\n0.5,1,2,255,0,0,0,0,1\n-1,0,4,10,20,30,1,0,0\n"
              "1,-0.5,1,0,0,0,0,-1,0\n");  // a cloud without colours writes 0 0 0
    // With clouds, PLY coordinates have four decimals and each line ends in a space before the
    // newline, unlike the CSV rows and the cloudless PLY above, which print 0.5 and 0.25 as they
    // are.
    const std::string plyText = ply.str();
    EXPECT_NE(plyText.find("end_header\n0.5000 1.0000 2.0000 255 0 0 0.0000 0.0000 1.0000 \n"),
              std::string::npos);
    EXPECT_NE(plyText.find("\n1.0000 -0.5000 1.0000 0 0 0 0.0000 -1.0000 0.0000 \n"),
              std::string::npos);
    // Red 255 is the float of bits 0x00ff0000.
    EXPECT_NE(pcd.str().find("DATA ascii\n0.5000 1.0000 2.0000 2.341805152028775895e-38\n"),
              std::string::npos)
        << pcd.str();
}

TEST(SaveMap, Failures) {
    const auto map = exportMap();
    test_support::TempDir dir;
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { slam::saveMap(*map, ""); }),
              "Tavirel error: x:" + std::to_string(slam::kCheckSaveMapEmptyPath));
    // The folder "missing" is never created, so the file cannot be opened. The binary and the text
    // export must report this in the same words.
    const std::string missing = dir.path() + "/missing/m.bin";
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { slam::saveMap(*map, missing); }),
              "Tavirel error: failed to open " + missing + " for writing");
    const std::string missingCsv = dir.path() + "/missing/m.csv";
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { slam::saveMap(*map, missingCsv); }),
              "Tavirel error: failed to open " + missingCsv + " for writing");
    // Calls the exporter directly with a format number it rejects. Going through saveMap with this
    // name would not get here, since "m.txt" is saved as binary.
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { slam::exportMapText(*map, dir.file("m.txt"), 3, false); }),
              "Tavirel error: Unkown text format!");
    // "._" writes the cloud file first; an unwritable ".bin" is a write failure.
    ASSERT_EQ(mkdir(dir.file("dir.bin").c_str(), 0755), 0);
    EXPECT_EQ(
        test_support::errorOf<std::runtime_error>([&] { slam::saveMap(*map, dir.file("dir._")); }),
        "Tavirel error: failed to write map");
    // A cloud with fewer normals than points where the file has the column.
    auto spoilt = exportMap();
    // Only key frame 3 loses its normals. The first cloud still has them and so the column stays,
    // and the lookup for key frame 3 runs past the end of an empty vector.
    spoilt->getKeyFrame(3, false).pointCloud->normals.clear();
    EXPECT_EQ(test_support::errorOf<std::out_of_range>(
                  [&] { slam::saveMap(*spoilt, dir.file("spoilt.csv")); }),
              "invalid vector subscript");
    // The rows of the earlier key frame must not remain as a partial file.
    EXPECT_TRUE(test_support::readFile(dir.file("spoilt.csv")).empty());
}

TEST(SaveMap, FailedSaveKeepsThePreviousFile) {
    test_support::TempDir dir;
    // The existing file stands for an earlier save that a failing one must not damage.
    const std::string path = dir.write("map.bin", "previous");
    auto map = exportMap();
    map->addCamera(3);  // no model: the writer stops with its check
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { slam::saveMap(*map, path); }),
              "Tavirel error: x:" + std::to_string(slam::kCheckMapWriteCameraModel));
    EXPECT_EQ(test_support::readFile(path), "previous");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"map.bin"});  // no temporary left
    // The same path then takes a good save, which replaces the old content completely and can be
    // loaded again.
    slam::saveMap(*exportMap(), path);
    EXPECT_TRUE(test_support::readFile(path) == binary(*exportMap(), true));
    auto loaded = slam::createMap();
    slam::loadMap(*loaded, path, false);
    EXPECT_EQ(loaded->keyFrameCount(), 3u);
}

TEST(DebugMapJson, LinesWithSortedKeysAndLinkColours) {
    test_support::TempDir dir;
    auto map = exportMap();
    // Both transforms have a rotation and a translation, about different axes, so composing them
    // in the wrong order or leaving out the inverse would move the expected poses.
    const util::SE3 output(Eigen::Vector3d(0.5, -1, 2),
                           Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())));
    const util::SE3 camera(Eigen::Vector3d(0.1, 0.2, 0.3),
                           Eigen::Quaterniond(Eigen::AngleAxisd(-1.1, Eigen::Vector3d::UnitX())));
    // The weight sets the link colour from red at 0 to green at 1. A weight of 0.5 gives 127.5 for
    // both, cut to 127 or 7f, hence #7f7f00; a weight of 1.0 gives #00ff00.
    map->getLoopClosureLink(3, 1).weight = 0.5;
    map->addLoopClosureLink(3, 2).weight = 1.0;
    const std::string path = dir.file("debug.jsonl");
    slam::writeDebugMapJson(*map, util::SE3::matrix(output), util::SE3::matrix(camera), path);
    const std::vector<std::string> lines = test_support::readLines(path);
    ASSERT_EQ(lines.size(), 3u);
    // The prefix is 21 characters long. Key frame 2 has no loop closure, so its orientation
    // follows the id directly and the loop closure keys are left out instead of being written
    // empty.
    EXPECT_EQ(lines[1].substr(0, 21), "{\"id\":2,\"orientation\"");
    EXPECT_EQ(lines[1].find("loopClosure"), std::string::npos);
    const nlohmann::json third = nlohmann::json::parse(lines[2]);
    // The JSON library dumps without spaces and with sorted keys, so a line that survives parsing
    // and dumping unchanged was already in that form.
    EXPECT_EQ(third.dump(), lines[2]);  // compact, keys in order
    EXPECT_EQ(lines[2].find("{\"id\":3,\"loopClosureIds\":[1,2],\"loopClosureLinkColors\":"
                            "[\"#7f7f00\",\"#00ff00\"],\"orientation\":{\"w\":"),
              0u);
    EXPECT_EQ(third["time"], 1.5);
    for (int id : {1, 2, 3}) {
        const nlohmann::json line = nlohmann::json::parse(lines[id - 1]);
        // The expected pose is the key frame's pose, then the camera, then the inverse of the
        // output transform. Line id - 1 belongs to key frame id, as the lines follow the id order.
        const util::SE3 expected =
            util::SE3::compose(util::SE3::compose(map->getKeyFrame(id, false).pose, camera),
                               util::SE3::inverse(output));
        const Eigen::Vector3d t(line["position"]["x"], line["position"]["y"],
                                line["position"]["z"]);
        const Eigen::Quaterniond q(line["orientation"]["w"], line["orientation"]["x"],
                                   line["orientation"]["y"], line["orientation"]["z"]);
        EXPECT_LT((t - expected.translation).norm(), 1e-12) << id;
        // The angle between rotations is compared because a quaternion and its negative stand for
        // the same rotation, and a comparison by component would reject one of them.
        EXPECT_LT(q.angularDistance(expected.rotation), 1e-9) << id;
    }
}

TEST(DebugMapJson, UnopenableFileWarns) {
    test_support::TempDir dir;
    const auto map = exportMap();
    testing::internal::CaptureStderr();
    // Unlike saveMap, this writer must not throw when the file cannot be opened; it only warns on
    // stderr. Capturing has to begin before the call, and fetching the text ends it.
    slam::writeDebugMapJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(),
                            dir.path() + "/missing/debug.jsonl");
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warning.rfind("Tavirel WARN: ", 0), 0u) << warning;
    EXPECT_NE(warning.find("missing/debug.jsonl"), std::string::npos) << warning;
}

}  // namespace
