#include "recorder/recording_folder.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

#include "recorder/recorder.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace recorder {

namespace {

namespace fs = std::filesystem;

const char* const kVideoExtensions[] = {"mkv", "mp4", "avi", "mov", "webm", "h264", "bin"};

// "data" for camera 0, "data2", "data3", ... for the others.
const char* const kVideoStem = "data([2-9]|[1-9][0-9]+)?";

bool isVideoFile(const std::string& name, const std::string& videoExtension) {
    static const std::regex pattern(std::string("^") + kVideoStem + "\\.([A-Za-z0-9]+)(\\.json)?$");
    std::smatch match;
    if (!std::regex_match(name, match, pattern))
        return false;
    const std::string extension = match[2].str();
    if (extension == videoExtension)
        return true;
    for (const char* known : kVideoExtensions)
        if (extension == known)
            return true;
    return false;
}

void removeFile(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error)
        util::throwError("Could not remove `%s` of the earlier recording: %s.",
                         path.string().c_str(), error.message().c_str());
}

// Removes the files of `folder` whose names match `filePattern`, then the
// folder itself once it is empty.
void removeRecordingSubfolder(const fs::path& folder, const std::regex& filePattern) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file(error) &&
            std::regex_match(entry.path().filename().string(), filePattern))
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

    static const std::regex descriptorFolder("^freak[1-9][0-9]*$");
    static const std::regex descriptorFile("^[0-9]{8}\\.bin$");
    static const std::regex previewFolder(std::string("^") + kVideoStem + "_preview$");
    static const std::regex previewFile("^[0-9]{8}\\.png$");
    const std::string copies[] = {kDataFileName, kCalibrationFileName, kConfigurationFileName,
                                  kVioConfigFileName};

    std::vector<fs::path> files;
    std::vector<std::pair<fs::path, const std::regex*>> subfolders;
    for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory(error) && !entry.is_symlink(error)) {
            if (std::regex_match(name, descriptorFolder))
                subfolders.emplace_back(entry.path(), &descriptorFile);
            else if (std::regex_match(name, previewFolder))
                subfolders.emplace_back(entry.path(), &previewFile);
            continue;
        }
        bool ours = isVideoFile(name, videoExtension);
        for (const std::string& copy : copies)
            ours = ours || name == copy;
        if (ours)
            files.push_back(entry.path());
    }
    if (error)
        util::throwError("Could not read the recording folder `%s`: %s.", folder.c_str(),
                         error.message().c_str());
    for (const auto& subfolder : subfolders)
        removeRecordingSubfolder(subfolder.first, *subfolder.second);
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
    if (!stream)
        util::throwError("Could not write `%s`.", path.c_str());
}

}  // namespace recorder
