/*
 * Clears an earlier recording out of a folder before a new one goes in, and writes small text
 * files. The data file marks a folder as holding a recording; without it nothing is removed. One
 * pass over the folder sorts entries by kind and name into plain files and subfolders, using name
 * tests built on numberLength and videoStemEnd. Removal starts only after that pass: subfolders
 * first, then files, the data file last.
 */
#include "recorder/recording_folder.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "recorder/recorder.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace recorder {

namespace {

namespace fs = std::filesystem;

const char* const kVideoExtensions[] = {"mkv", "mp4", "avi", "mov", "webm", "h264", "bin"};

// Digits of a decimal number without leading zero starting at `pos`; 0 when none.
std::size_t numberLength(const std::string& text, std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
        ++end;
    // The leading-zero test reads text[pos] only after a digit was found there. From position 4,
    // "data12.mkv" gives 2 and "data07.mkv" gives 0.
    return end == pos || text[pos] == '0' ? 0 : end - pos;
}

// Where the video stem at the start of `name` ends: "data" for camera 0,
// "data2", "data3", ... for the others; npos without one.
std::size_t videoStemEnd(const std::string& name) {
    if (name.compare(0, 4, "data") != 0)
        return std::string::npos;
    const std::size_t digits = numberLength(name, 4);
    // Numbering goes from "data" straight to "data2", so "data1" is no stem, while "data10" has
    // two digits and passes.
    if (digits == 1 && name[4] == '1')
        return std::string::npos;
    return 4 + digits;
}

bool isVideoFile(const std::string& name, const std::string& videoExtension) {
    const std::size_t stem = videoStemEnd(name);
    if (stem == std::string::npos || stem >= name.size() || name[stem] != '.')
        return false;
    std::string extension = name.substr(stem + 1);
    const std::string side = ".json";
    // A side file is judged by its video: "data2.mkv.json" has its stem end at 5 and the extension
    // "mkv.json", which is cut to "mkv". A bare "json" is too short to be cut.
    if (extension.size() > side.size() &&
        extension.compare(extension.size() - side.size(), side.size(), side) == 0)
        extension.resize(extension.size() - side.size());
    // An empty extension, as in "data.", is refused even when videoExtension is empty too.
    if (extension.empty() || extension == videoExtension)
        return !extension.empty();
    for (const char* known : kVideoExtensions)
        if (extension == known)
            return true;
    return false;
}

bool isPreviewFolder(const std::string& name) {
    const std::size_t stem = videoStemEnd(name);
    return stem != std::string::npos && name.substr(stem) == "_preview";
}

bool isDescriptorFolder(const std::string& name) {
    // The digits must reach the end of the name: "freak12" gives 2 == 7 - 5, "freak2b" gives 1
    // against 2. The size test keeps out a bare "freak", where both sides would be 0.
    return name.compare(0, 5, "freak") == 0 && name.size() > 5 &&
           numberLength(name, 5) == name.size() - 5;
}

// Eight digits and `extension`, as the recorder numbers descriptor and preview files.
bool isNumberedFile(const std::string& name, const std::string& extension) {
    // The size is tested first because compare throws when its start lies beyond the end of the
    // name.
    if (name.size() != 8 + extension.size() || name.compare(8, extension.size(), extension) != 0)
        return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

void removeFile(const fs::path& path) {
    std::error_code error;
    // A path that no longer exists sets no error, so it does not count as a failure. A directory
    // is removed only when it is empty.
    fs::remove(path, error);
    if (error)
        util::throwError("Could not remove `%s` of the earlier recording: %s.",
                         path.string().c_str(), error.message().c_str());
}

// Removes the numbered files of `folder` with `extension`, then the folder
// itself once it is empty.
void removeRecordingSubfolder(const fs::path& folder, const std::string& extension) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file(error) &&
            isNumberedFile(entry.path().filename().string(), extension))
            removeFile(entry.path());
    }
    if (fs::is_empty(folder, error) && !error)
        removeFile(folder);
}

}  // namespace

void prepareRecordingFolder(const std::string& folder, const std::string& videoExtension) {
    if (!util::createDirectories(folder))
        util::throwError("Could not create the recording folder `%s`.", folder.c_str());
    const fs::path root(folder);
    std::error_code error;
    if (!fs::is_regular_file(root / kDataFileName, error))
        return;

    const std::string copies[] = {kDataFileName, kCalibrationFileName, kConfigurationFileName,
                                  kVioConfigFileName};

    // Paths are collected first and removed after the loop, so the folder does not change while it
    // is being listed.
    std::vector<fs::path> files;
    std::vector<std::pair<fs::path, std::string>> subfolders;
    for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        // A symbolic link to a directory is not entered. It goes through the file name tests
        // below, and a match removes the link, not its target.
        if (entry.is_directory(error) && !entry.is_symlink(error)) {
            if (isDescriptorFolder(name))
                subfolders.emplace_back(entry.path(), ".bin");
            else if (isPreviewFolder(name))
                subfolders.emplace_back(entry.path(), ".png");
            continue;
        }
        bool ours = isVideoFile(name, videoExtension);
        for (const std::string& copy : copies)
            ours = ours || name == copy;
        ours = ours || name == kDescriptorInfoFileName;
        if (ours)
            files.push_back(entry.path());
    }
    if (error)
        util::throwError("Could not read the recording folder `%s`: %s.", folder.c_str(),
                         error.message().c_str());
    for (const auto& subfolder : subfolders)
        removeRecordingSubfolder(subfolder.first, subfolder.second);
    // data.jsonl goes last: a removal that fails midway leaves a folder that
    // is still recognised as holding a recording.
    for (const fs::path& file : files)
        if (file.filename() != kDataFileName)
            removeFile(file);
    removeFile(root / kDataFileName);
}

void writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream stream(path, std::ios::out | std::ios::trunc);
    stream << text << '\n';
    stream.close();
    // One test covers opening, writing and closing: a failed open makes the later output do
    // nothing, and close() flushes the buffer, so a late write error shows up here.
    if (!stream)
        util::throwError("Could not write `%s`.", path.c_str());
}

}  // namespace recorder
