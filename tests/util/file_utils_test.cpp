/*
 * Checks the file helpers on real files in temporary folders: existence, folder creation, reading
 * whole files, searching parent folders and joining paths. Relative paths depend on the process's
 * working folder, so tests that use them first switch to the temporary one through a scoped
 * object. Most failures show as false or an empty string; reading a file is the one that throws.
 */
#include "util/file_utils.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::errorOf;

TEST(FileUtils, ExistenceAndDirectories) {
    test_support::TempDir dir;
    const std::string file = dir.write("f.txt", "x");
    EXPECT_TRUE(util::fileExists(file));
    EXPECT_FALSE(util::fileExists(dir.file("missing")));
    EXPECT_TRUE(util::isDirectory(dir.path()));
    EXPECT_FALSE(util::isDirectory(file));
    EXPECT_FALSE(util::isDirectory(dir.file("missing")));
    EXPECT_FALSE(util::isDirectory(""));
}

TEST(FileUtils, CreateDirectoriesMakesMissingParents) {
    test_support::TempDir dir;
    test_support::ScopedWorkingDirectory cwd(dir.path());
    struct Case {
        std::string path;
        bool result;
        std::string madeDirectory;
    };
    dir.write("a/keep", "");
    dir.write("file", "");
    // The cases run in order on the same folder, so the second finds what the first made. A
    // regular file can neither become a folder nor serve as a parent of one, so both "file" cases
    // fail.
    const Case cases[] = {
        {"a/b/c", true, "a/b/c"},
        {"a/b/c", true, "a/b/c"},  // exists already
        {"a", true, "a"},
        {"file", false, ""},
        {"file/sub", false, ""},
        {"", false, ""},
        {dir.file("abs/olute"), true, dir.file("abs/olute")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::createDirectories(c.path), c.result) << c.path;
        if (!c.madeDirectory.empty()) {
            EXPECT_TRUE(util::isDirectory(c.madeDirectory)) << c.path;
        }
    }
}

TEST(FileUtils, ReadFileTellsMissingFromEmpty) {
    test_support::TempDir dir;
    // The length is given because the text holds a zero byte; built from the literal alone, the
    // string would end after "a".
    const std::string binary("a\0b\r\n\xff", 6);
    EXPECT_EQ(util::readFile(dir.write("bytes", binary)), binary);
    EXPECT_EQ(util::readFile(dir.write("empty", "")), "");
    const std::string missing = dir.file("missing.yaml");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { util::readFile(missing); }),
              "Tavirel error: Could not open file `" + missing + "`.");
    // A folder does exist, so it gets the read error and not the open error of a missing file.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { util::readFile(dir.path()); }),
              "Tavirel error: Could not read file `" + dir.path() + "`.");
}

TEST(FileUtils, FindFileInParentFolders) {
    test_support::TempDir dir;
    test_support::ScopedWorkingDirectory cwd(dir.path());
    dir.write("a/b/f.txt", "");
    dir.write("top.json", "");
    dir.write("rec/here.yaml", "");
    struct Case {
        std::string path;
        int levels;
        std::string found;
    };
    // The level count says how many folders upwards may be tried after the path itself. For
    // "a/b/c/f.txt" with 1, "a/b/c/f.txt" fails and "a/b/f.txt" is found, though "a/b/c" does not
    // exist. With "a/b/c/d" one level reaches only "a/b/c", so two are needed.
    const Case cases[] = {
        {"a/b/c/f.txt", 1, "a/b/f.txt"}, {"a/b/c/f.txt", 0, ""},
        {"a/b/c/d/f.txt", 1, ""},        {"a/b/c/d/f.txt", 2, "a/b/f.txt"},
        {"rec/top.json", 1, "top.json"},  // the folder has no "/" left: the working folder
        {"rec/top.json", 0, ""},         {"rec/here.yaml", 0, "rec/here.yaml"},
        {"top.json", 3, "top.json"},     {"missing.json", 3, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::findFileInParentFolders(c.path, c.levels), c.found)
            << c.path << " levels " << c.levels;
    }
}

// Folders given as "." or with doubled or trailing slashes: the parent is the
// folder above the one they name, not that folder again.
TEST(FileUtils, FindFileInParentFoldersOfUnusualFolderNames) {
    test_support::TempDir dir;
    dir.write("top.json", "");
    dir.write("rec/sub/here.yaml", "");
    struct Case {
        std::string workingFolder;  // below the temporary folder
        std::string path;
        int levels;
        std::string found;
    };
    // A hit at level 0 returns the path as it was given, odd slashes included. Going up from ".."
    // must add another ".." and not strip it: stripping would turn "../here.yaml" into
    // "here.yaml", which exists in "rec/sub" and would be found by mistake.
    const Case cases[] = {
        {"", "rec//top.json", 1, "top.json"},
        {"", "rec/.//top.json", 1, "top.json"},
        {"", "rec/sub//./here.yaml", 0, "rec/sub//./here.yaml"},
        {"", "rec/sub//top.json", 1, ""},
        {"", "rec/sub//top.json", 2, "top.json"},
        {"rec", "./top.json", 1, "../top.json"},
        {"rec", "top.json", 1, "../top.json"},
        {"rec/sub", ".//top.json", 2, "../../top.json"},
        {"rec/sub", "../here.yaml", 1, ""},
        {"rec/sub", "./../sub/here.yaml", 0, "./../sub/here.yaml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workingFolder + " " + c.path);
        // Lives for one case only, so the previous working folder is back before the next case
        // sets its own.
        test_support::ScopedWorkingDirectory cwd(util::joinPath(dir.path(), c.workingFolder));
        EXPECT_EQ(util::findFileInParentFolders(c.path, c.levels), c.found);
    }
}

TEST(FileUtils, Paths) {
    struct Case {
        std::string folder, name, joined;
    };
    // An empty folder gives the bare name, since adding a slash would turn a relative path into an
    // absolute one. For "/" the slash is removed and put back, which gives "/x".
    const Case cases[] = {
        {"out/", "data.jsonl", "out/data.jsonl"},
        {"out", "data.jsonl", "out/data.jsonl"},
        {"", "x", "x"},
        {"/", "x", "/x"},
        {"a//", "x", "a//x"},  // one slash is removed
    };
    for (const Case& c : cases)
        EXPECT_EQ(util::joinPath(c.folder, c.name), c.joined) << c.folder;
    EXPECT_EQ(util::removeTrailingSlash(""), "");
    EXPECT_EQ(util::removeTrailingSlash("a/b/"), "a/b");
    EXPECT_EQ(util::removeTrailingSlash("a/b"), "a/b");
}

}  // namespace
