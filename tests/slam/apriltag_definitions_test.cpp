/*
 * Checks how AprilTag definitions are loaded from a JSON file into a vector: which ids, sizes,
 * families and matrices are accepted, and which error text the others give. A table-driven test
 * writes a small file for each case, loads it, and compares both the error and the ids left in the
 * vector, since a failing load keeps the definitions read before the error. The other tests cover
 * the matrix layout, appending to a vector that already has an element, a file that cannot be
 * opened and text that is not valid JSON.
 */
#include "slam/apriltag_definitions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "slam/map_file_checks.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

const char* const kIdentity = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// Gives the JSON text of one definition. The id and matrix are inserted as raw text, so a case can
// pass a number, a boolean or a quoted string as the id. A non-empty rest has to begin with a
// comma because it follows the matrix directly; replacing it lets a case drop or spoil the size
// and family.
std::string tag(const std::string& id, const std::string& matrix = kIdentity,
                const std::string& rest = ", \"size\": 0.16, \"family\": \"tag36h11\"") {
    return "{\"id\": " + id + ", \"tagToWorld\": " + matrix + rest + "}";
}

// The table fixes the loader's rules. Ids are truncated toward zero before they are compared, so 7
// and 7.2 collide, while 4294967296, which is 2 to the power 32, is refused. Rotation rows must be
// orthonormal, with a scale of 1.001 already too much, and the bottom row may not be off even by
// 1e-9. A definition without a usable id is named by its index, while size and family errors name
// the id.
TEST(AprilTagDefinitions, Cases) {
    const std::string check = "Tavirel error: x:";
    struct Case {
        const char* name;
        std::string json;
        // The word PATH in this text is replaced by the path of the case's file, which is known
        // only at run time.
        std::string error;              // empty: loads
        std::vector<std::int32_t> ids;  // what the vector holds afterwards
    } cases[] = {
        {"floating id truncates", "[" + tag("3.9") + "]", "", {3}},
        {"negative floating id truncates toward zero", "[" + tag("-2.7") + "]", "", {-2}},
        {"boolean id", "[" + tag("true") + "]", "", {1}},
        {"empty array", "[]", "", {}},
        {"rotation scaled by 1.001",
         "[" + tag("4", "[[1.001,0,0,0],[0,1.001,0,0],[0,0,1.001,0],[0,0,0,1]]") + "]",
         "Tavirel error: AprilTag with id=4 has invalid invalid tagToWorld transformation matrix!",
         {}},
        {"rows not orthonormal",
         "[" + tag("4", "[[1,0.01,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
         "Tavirel error: AprilTag with id=4 has invalid invalid tagToWorld transformation matrix!",
         {}},
        {"bottom row off by a little",
         "[" + tag("5", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1.0000001]]") + "]",
         "Tavirel error: AprilTag with id=5 has invalid invalid tagToWorld transformation matrix!",
         {}},
        {"bottom row with a translation part",
         "[" + tag("5", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,1e-9,0,1]]") + "]",
         "Tavirel error: AprilTag with id=5 has invalid invalid tagToWorld transformation matrix!",
         {}},
        {"duplicate id keeps the first",
         "[" + tag("7") + "," + tag("7.2") + "]",
         "Tavirel error: AprilTag with id=7 is defined multiple times in PATH",
         {7}},
        {"missing tagToWorld",
         "[" + tag("1") + ", {\"id\": 2, \"size\": 1, \"family\": \"f\"}]",
         "Tavirel error: Json has no key: tagToWorld",
         {1}},
        {"three rows",
         "[" + tag("1", "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]") + "]",
         check + std::to_string(slam::kCheckAprilTagMatrixRows),
         {}},
        {"matrix not an array",
         "[" + tag("1", "{}") + "]",
         check + std::to_string(slam::kCheckAprilTagMatrixRows),
         {}},
        {"row of three",
         "[" + tag("1", "[[1,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
         check + std::to_string(slam::kCheckAprilTagMatrixColumns),
         {}},
        {"row holding text",
         "[" + tag("1", "[[1,0,0,\"0\"],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
         check + std::to_string(slam::kCheckAprilTagMatrixColumns),
         {}},
        {"root not an array",
         tag("1"),
         "Tavirel error: AprilTag definitions in PATH are not a JSON array",
         {}},
        {"element not an object",
         "[3]",
         "Tavirel error: AprilTag definition 0 in PATH is not an object",
         {}},
        {"missing id",
         "[{\"tagToWorld\": " + std::string(kIdentity) + ", \"size\": 1, \"family\": \"f\"}]",
         "Tavirel error: AprilTag definition 0 in PATH has no valid \"id\"",
         {}},
        {"id as text",
         "[" + tag("\"3\"") + "]",
         "Tavirel error: AprilTag definition 0 in PATH has no valid \"id\"",
         {}},
        {"id beyond 32 bits",
         "[" + tag("4294967296") + "]",
         "Tavirel error: AprilTag definition 0 in PATH has no valid \"id\"",
         {}},
        {"missing size",
         "[" + tag("1", kIdentity, ", \"family\": \"f\"") + "]",
         "Tavirel error: AprilTag with id=1 in PATH has no valid \"size\"",
         {}},
        {"family not text",
         "[" + tag("1", kIdentity, ", \"size\": 1, \"family\": 3") + "]",
         "Tavirel error: AprilTag with id=1 in PATH has no valid \"family\"",
         {}},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder and an empty vector, so ids kept after one failure cannot
        // show up in the next case.
        test_support::TempDir dir;
        const std::string path = dir.write("tags.json", c.json);
        std::vector<slam::AprilTagDefinition> definitions;
        std::string error = test_support::errorOf<std::runtime_error>(
            [&] { slam::loadAprilTagDefinitions(definitions, path); });
        // An empty expectation is turned into the text that errorOf gives when nothing was thrown,
        // so one comparison serves both outcomes.
        std::string expected = c.error.empty() ? "<no error>" : c.error;
        const std::size_t at = expected.find("PATH");
        if (at != std::string::npos)
            expected.replace(at, 4, path);
        EXPECT_EQ(error, expected) << c.name;
        // The ids are compared after failures too: when the second definition is bad the first one
        // stays, so the duplicate case ends with a single 7.
        std::vector<std::int32_t> ids;
        for (const slam::AprilTagDefinition& d : definitions)
            ids.push_back(d.id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

TEST(AprilTagDefinitions, ReadsRowsAsMatrixRowsAndAppends) {
    test_support::TempDir dir;
    // A quarter turn about z with the translation (1, 2, 3) in the last column.
    const std::string path =
        dir.write("tags.json",
                  "[{\"id\": 12, \"size\": 0.5, \"family\": \"tagStandard41h12\", \"other\": [1],"
                  " \"tagToWorld\": [[0,-1,0,1],[1,0,0,2],[0,0,1,3],[0,0,0,1]]},"
                  " {\"id\": 13, \"size\": true, \"family\": \"tag36h11\", \"tagToWorld\": " +
                      std::string(kIdentity) + "}]");
    // One default element is there beforehand, so the two markers of the file land at indices 1
    // and 2.
    std::vector<slam::AprilTagDefinition> definitions(1);
    slam::loadAprilTagDefinitions(definitions, path);
    ASSERT_EQ(definitions.size(), 3u);  // appended to what was there
    const slam::AprilTagDefinition& d = definitions[1];
    EXPECT_EQ(d.id, 12);
    EXPECT_EQ(d.size, 0.5f);
    EXPECT_EQ(d.family, "tagStandard41h12");
    EXPECT_EQ(d.tagToWorld.translation, Eigen::Vector3d(1, 2, 3));
    // The quarter turn takes (1, 0, 0) to (0, 1, 0) and the translation adds (1, 2, 3), giving (1,
    // 3, 3). With the rotation's rows taken as columns the turn would go the other way and end at
    // (1, 1, 3).
    const Eigen::Vector3d x = util::SE3::transformPoint(d.tagToWorld, Eigen::Vector3d(1, 0, 0));
    EXPECT_LT((x - Eigen::Vector3d(1, 3, 3)).norm(), 1e-12);
    // The file gives this size as true, which is read as the number 1.
    EXPECT_EQ(definitions[2].size, 1.0f);
}

TEST(AprilTagDefinitions, MissingFileAndSyntaxErrors) {
    test_support::TempDir dir;
    std::vector<slam::AprilTagDefinition> definitions;
    const std::string missing = dir.file("none.json");
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { slam::loadAprilTagDefinitions(definitions, missing); }),
              "Tavirel error: Cannot open file: " + missing);
    const std::string comment = dir.write("c.json", "// markers\n[]");
    // By default the nlohmann parser accepts no comments. Its parse_error does not derive from
    // std::runtime_error, so a handler for that type alone does not catch syntax errors, unlike
    // the error for a missing file.
    EXPECT_THROW(slam::loadAprilTagDefinitions(definitions, comment), nlohmann::json::parse_error);
}

}  // namespace
