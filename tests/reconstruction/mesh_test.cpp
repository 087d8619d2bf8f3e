/*
 * Checks the reconstruction mesh at its two ends: looking up one triangle through the index
 * arrays, and writing the whole mesh as OBJ, MTL and PNG files. Nearly every test starts from the
 * same two-triangle quad and adds just the arrays it needs, so what a test leaves unset is part of
 * what it checks. Lookup failures are expected as exceptions with an exact message. Writing
 * distinguishes a folder that cannot be created, which throws, from a file that cannot be opened,
 * which only warns on stderr.
 */
#include "reconstruction/mesh.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using reconstruction::Mesh;

// Two triangles sharing the edge between vertices 1 and 2. Vertex 3 is lifted to z = 1, so the
// faces are not coplanar and a normal taken from the wrong face shows up.
Mesh quad() {
    Mesh mesh;
    mesh.positions = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 1}};
    mesh.faces = {{0, 1, 2}, {1, 3, 2}};
    return mesh;
}

TEST(Mesh, BareMeshTriangleHasDefaults) {
    const Mesh mesh = quad();
    const Mesh::Triangle t = mesh.getTriangle(1, true);
    // Face 1 is {1, 3, 2}, so its second corner is vertex 3.
    EXPECT_EQ(t.positions[1], Eigen::Vector3f(2, 2, 1));
    EXPECT_EQ(t.quality, 1.0f);
    // Without a flag array the result is -1, which keeps "unknown" apart from the 0 and 1 of a
    // stored flag.
    EXPECT_EQ(t.textured, -1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(t.normals[k], Eigen::Vector3f::Zero());  // no normal indices: no face normal
        EXPECT_EQ(t.colors[k], Eigen::Vector3f::Zero());
        EXPECT_EQ(t.textureCoordinates[k], Eigen::Vector2f::Zero());
    }
}

TEST(Mesh, TriangleResolvesEveryIndexArray) {
    Mesh mesh = quad();
    mesh.normals = {{0, 0, 1}, {1, 0, 0}};
    // Corner 2 of face 0 has normal index 1, hence (1, 0, 0) below, while corners 0 and 1 take the
    // other normal.
    mesh.normalIndices = {{0, 0, 1}, {1, 1, 1}};
    // Bytes are scaled by 1/255: 51 / 255 = 0.2, and 255 gives 1.
    const std::uint8_t grey = 51;
    mesh.colors.pushGray(grey);
    mesh.colors.pushGray(255);
    mesh.colorIndices = {{0, 1, 0}, {1, 1, 1}};
    mesh.textureCoordinates = {{0.25f, 0.5f}};
    mesh.textureCoordinateIndices = {{0, 0, 0}, {0, 0, 0}};
    mesh.qualities = {0.5f, 0.75f};
    mesh.textured = {false, true};

    const Mesh::Triangle t = mesh.getTriangle(0, false);
    EXPECT_EQ(t.normals[2], Eigen::Vector3f(1, 0, 0));
    EXPECT_EQ(t.colors[0], Eigen::Vector3f::Constant(0.2f));  // grey on every channel
    EXPECT_EQ(t.colors[1], Eigen::Vector3f::Ones());
    EXPECT_EQ(t.textureCoordinates[1], Eigen::Vector2f(0.25f, 0.5f));
    EXPECT_EQ(t.quality, 0.5f);
    EXPECT_EQ(t.textured, 0);
    EXPECT_EQ(mesh.getTriangle(1, false).textured, 1);

    // Face normal of (2,0,0), (2,2,1), (0,2,0): (0,2,1) × (−2,2,0), normalised.
    const Mesh::Triangle f = mesh.getTriangle(1, true);
    // Passing true puts the geometric normal on all three corners in place of the stored one,
    // which is (1, 0, 0) throughout face 1.
    const Eigen::Vector3f n = Eigen::Vector3f(-2, -2, 4).normalized();
    for (int k = 0; k < 3; ++k)
        EXPECT_LT((f.normals[k] - n).norm(), 1e-6f);
}

// Each case spoils a fresh quad of 4 positions and 2 faces, then asks for one face. Face 2 and
// position 4 are the first indices past the end, so an off-by-one bound would be caught.
TEST(Mesh, TriangleIndicesOutsideTheirArraysFail) {
    struct Case {
        const char* name;
        std::function<void(Mesh&)> spoil;
        std::size_t face;
    } cases[] = {
        {"face index", [](Mesh&) {}, 2},
        {"position index", [](Mesh& m) { m.faces[0][2] = 4; }, 0},
        {"normal index",
         [](Mesh& m) {
             // The normals array is still empty, so even index 0 lies outside it.
             m.normalIndices = {{0, 0, 0}, {0, 0, 0}};
         },
         0},
        {"normal indices not per face",
         [](Mesh& m) {
             m.normals = {{0, 0, 1}};
             // One entry for two faces: face 0 would resolve, face 1 has no entry.
             m.normalIndices = {{0, 0, 0}};
         },
         1},
        {"quality", [](Mesh& m) { m.qualities = {1.0f}; }, 1},
    };
    for (const Case& c : cases) {
        Mesh mesh = quad();
        c.spoil(mesh);
        EXPECT_EQ(
            test_support::errorOf<std::out_of_range>([&] { mesh.getTriangle(c.face, false); }),
            "invalid vector subscript")
            << c.name;
    }
}

TEST(Mesh, ClearKeepsCapacityAndEmptyLooksAtPositions) {
    Mesh mesh = quad();
    mesh.normals.resize(100);
    mesh.qualities.resize(50);
    mesh.texture = cv::Mat(4, 4, CV_8UC3);
    mesh.colors.pushGray(3);
    // Taken before clear(), since the test compares the capacity on both sides of the call.
    const std::size_t positions = mesh.positions.capacity();
    mesh.clear();
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.faces.empty() && mesh.normals.empty() && mesh.qualities.empty());
    EXPECT_EQ(mesh.positions.capacity(), positions);
    EXPECT_GE(mesh.normals.capacity(), 100u);
    EXPECT_GE(mesh.qualities.capacity(), 50u);
    EXPECT_TRUE(mesh.texture.empty());
    EXPECT_EQ(mesh.colors.channels, 0);
    EXPECT_TRUE(mesh.colors.bytes.empty());

    // Faces alone do not make a mesh non-empty; without positions there is nothing for them to
    // refer to.
    Mesh facesOnly;
    facesOnly.faces = {{0, 1, 2}};
    EXPECT_TRUE(facesOnly.empty());
    EXPECT_FALSE(quad().empty());
}

TEST(Mesh, WritesTexturedObjWithMaterialAndTexture) {
    test_support::TempDir dir;
    Mesh mesh = quad();
    mesh.textureCoordinates = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // Sharing the position indices makes both numbers of each "v/vt" pair equal in the face lines.
    mesh.textureCoordinateIndices = mesh.faces;
    mesh.textured = {true, false};
    mesh.texture = cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    mesh.writeObj(dir.path() + "/out/mesh.obj");
    const std::vector<std::string> obj = test_support::readLines(dir.path() + "/out/mesh.obj");
    ASSERT_FALSE(obj.empty());
    EXPECT_EQ(obj.front(), "mtllib mesh.mtl");
    EXPECT_EQ(obj.back(), "f 1/1 2/2 3/3");  // the textured face comes after "usemtl"
    // The untextured face is written first although it is face 1. OBJ counts from one, so {1, 3,
    // 2} becomes 2, 4, 3.
    EXPECT_EQ(obj[obj.size() - 3], "f 2/2 4/4 3/3");
    EXPECT_EQ(obj[obj.size() - 2], "usemtl texture 1");
    const std::vector<std::string> mtl = test_support::readLines(dir.path() + "/out/mesh.mtl");
    ASSERT_EQ(mtl.size(), 7u);
    EXPECT_EQ(mtl.back(), "map_Kd mesh.png");
    EXPECT_FALSE(test_support::readFile(dir.path() + "/out/mesh.png").empty());
}

TEST(Mesh, WithoutTextureNoMaterialAndSixDigits) {
    test_support::TempDir dir;
    Mesh mesh = quad();
    // Six significant digits turn 1.23456789 into 1.23457 in the file.
    mesh.positions[3] = Eigen::Vector3f(1.23456789f, 0, 0);
    mesh.normals = {{0, 0, 1}};
    // Normals without texture coordinates leave the middle field blank, as in "1//1".
    mesh.normalIndices = {{0, 0, 0}, {0, 0, 0}};
    mesh.writeObj(dir.file("plain.obj"));
    const std::vector<std::string> obj = test_support::readLines(dir.file("plain.obj"));
    const std::vector<std::string> expected = {"v 0 0 0",         "v 2 0 0",  "v 0 2 0",
                                               "v 1.23457 0 0",   "vn 0 0 1", "f 1//1 2//1 3//1",
                                               "f 2//1 4//1 3//1"};
    EXPECT_EQ(obj, expected);
    EXPECT_TRUE(test_support::readFile(dir.file("plain.mtl")).empty());
    EXPECT_TRUE(test_support::readFile(dir.file("plain.png")).empty());
}

TEST(Mesh, NameWithoutFolderWritesIntoTheWorkingDirectory) {
    test_support::TempDir dir;
    test_support::ScopedWorkingDirectory inside(dir.path());
    quad().writeObj("here.obj");
    // Four vertex lines and two face lines.
    EXPECT_EQ(test_support::readLines(dir.file("here.obj")).size(), 6u);
}

TEST(Mesh, FolderThatCannotBeMadeFailsAndUnopenableFileWarns) {
    test_support::TempDir dir;
    // A regular file stands where a folder is needed, so no directory can be created beneath it.
    const std::string file = dir.write("file", "x");
    EXPECT_EQ(
        test_support::errorOf<std::runtime_error>([&] { quad().writeObj(file + "/sub/mesh.obj"); }),
        "Tavirel error: Could not create directory: " + file + "/sub/");
    // A directory already holds the output name, so the folder exists but the file cannot be
    // opened for writing.
    ASSERT_EQ(mkdir(dir.file("taken.obj").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    quad().writeObj(dir.file("taken.obj"));
    const std::string warning = testing::internal::GetCapturedStderr();
    // A match at position 0 means the captured text starts with the prefix.
    EXPECT_EQ(warning.rfind("Tavirel WARN: ", 0), 0u) << warning;
    EXPECT_NE(warning.find(dir.file("taken.obj")), std::string::npos) << warning;
}

TEST(Mesh, SavePngFailures) {
    test_support::TempDir dir;
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { Mesh::savePng(cv::Mat(2, 2, CV_32FC1), dir.file("f.png")); }),
              "Tavirel error: unsupported image type");
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { Mesh::savePng(cv::Mat(2, 2, CV_8UC2), dir.file("f.png")); }),
              "Tavirel error: unsupported image type");
    // The single-channel 8-bit image passes the type check, so the failure comes from the write
    // itself: savePng does not create the missing folder, whereas writeObj creates its own.
    const std::string missing = dir.path() + "/missing/f.png";
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [&] { Mesh::savePng(cv::Mat(2, 2, CV_8UC1), missing); }),
              "Tavirel error: Failed to save image " + missing + ".");
}

}  // namespace
