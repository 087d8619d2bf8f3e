/*
 * Checks how a folder is readied for a new recording and how small text files are written into it,
 * using real files in temporary folders. The folder tests create one-byte files by relative name,
 * call the function once, and compare the sorted tree that is left with an exact list, so a file
 * wrongly kept fails just as one wrongly removed does. The error tests compare whole messages,
 * path included.
 */
#include "recorder/recording_folder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::errorOf;

// Every file and folder under `root`, relative to it, sorted.
std::vector<std::string> listTree(const std::string& root) {
    // Folders are entries of their own here, so an emptied folder that stayed behind would show up
    // in a comparison.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        names.push_back(fs::relative(entry.path(), root).string());
    // Directory iteration has no fixed order. The sort is by character code, which puts "data.csv"
    // before "data1.mkv" and both before "data_preview".
    std::sort(names.begin(), names.end());
    return names;
}

void touch(const std::string& path) {
    // An output stream does not create missing folders, so names such as "freak1/readme.md" need
    // their parent made first.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

TEST(RecordingFolder, AnEarlierRecordingIsReplacedWhole) {
    test_support::TempDir temp;
    const std::vector<std::string> recording = {"data.jsonl",
                                                "calibration.json",
                                                "configuration.json",
                                                "vio_config.yaml",
                                                "data.mkv",
                                                "data2.mkv",
                                                "data3.h264",
                                                "data12.avi",
                                                "data.bin",
                                                "data.bin.json",
                                                "data4.mov",
                                                "freak1/00000000.bin",
                                                "freak2/00000017.bin",
                                                "data_preview/00000001.png",
                                                "data2_preview/00000002.png",
                                                "data.webm",
                                                "data.qt"};
    // Near misses of the names above: "data1.mkv" has a number the recording list does not use,
    // "data2.txt" another ending, and "freak0" another folder number.
    const std::vector<std::string> theirs = {"notes.txt",
                                             "data.csv",
                                             "data1.mkv",
                                             "data2.txt",
                                             "freak1/readme.md",
                                             "freak0/00000000.bin",
                                             "data_preview/thumb.jpg",
                                             "photos/data.mkv"};
    for (const std::string& name : recording)
        touch(temp.file(name));
    for (const std::string& name : theirs)
        touch(temp.file(name));

    // The second argument matches the ending of "data.qt", which has to go as well. "freak2" and
    // "data2_preview" vanish once empty, while "freak1" and "data_preview" stay for the foreign
    // file in them.
    recorder::prepareRecordingFolder(temp.path(), "qt");

    EXPECT_EQ(listTree(temp.path()),
              (std::vector<std::string>{"data.csv", "data1.mkv", "data2.txt", "data_preview",
                                        "data_preview/thumb.jpg", "freak0", "freak0/00000000.bin",
                                        "freak1", "freak1/readme.md", "notes.txt", "photos",
                                        "photos/data.mkv"}));
}

TEST(RecordingFolder, AFolderWithoutRecordingIsLeftAlone) {
    test_support::TempDir temp;
    // The test above expects both of these names to be removed. Here no "data.jsonl" lies beside
    // them, and both survive.
    touch(temp.file("data.mkv"));
    touch(temp.file("calibration.json"));
    recorder::prepareRecordingFolder(temp.path(), "mkv");
    EXPECT_EQ(listTree(temp.path()), (std::vector<std::string>{"calibration.json", "data.mkv"}));

    // Neither "a" nor "a/b" exists yet, so the call has to create the whole chain.
    const std::string fresh = temp.file("a/b/c");
    recorder::prepareRecordingFolder(fresh, "mkv");
    EXPECT_TRUE(fs::is_directory(fresh));
}

TEST(RecordingFolder, ErrorsNameThePath) {
    test_support::TempDir temp;
    // A plain file cannot be the parent of a folder, which makes creation fail whatever the user's
    // rights.
    const std::string file = temp.write("plain", "x");
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { recorder::prepareRecordingFolder(file + "/rec", "mkv"); }),
              "Tavirel error: Could not create the recording folder `" + file + "/rec`.");
    // The writer does not create the "missing" folder, so opening the file fails.
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { recorder::writeTextFile(temp.file("missing/calibration.json"), "{}"); }),
              "Tavirel error: Could not write `" + temp.file("missing/calibration.json") + "`.");
}

TEST(RecordingFolder, TextFilesEndInOneLineEnd) {
    test_support::TempDir temp;
    const std::string path = temp.file("vio_config.yaml");
    recorder::writeTextFile(path, "a: 1");
    // The second write replaces the first text. A line end is added even to text that has one, so
    // "b: 2\n" is read back with two.
    recorder::writeTextFile(path, "b: 2\n");
    EXPECT_EQ(test_support::readFile(path), "b: 2\n\n");
}

}  // namespace
