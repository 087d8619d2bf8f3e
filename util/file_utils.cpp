/*
 * Probes paths, creates folders, reads whole files and searches upwards for a file.
 * createDirectories and findFileInParentFolders build on the probes isDirectory and fileExists,
 * and the path helpers work on the text alone.
 */
#include "util/file_utils.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/types.h>

#include "util/error.hpp"

namespace util {

bool fileExists(const std::string& path) {
    std::ifstream stream(path);
    return stream.is_open();
}

bool isDirectory(const std::string& path) {
    struct stat status;
    if (path.empty() || ::stat(path.c_str(), &status) != 0)
        return false;
    return S_ISDIR(status.st_mode);
}

bool createDirectories(const std::string& path) {
    if (path.empty())
        return false;
    if (::mkdir(path.c_str(), 0777) == 0)
        return true;
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == ENOENT) {
        std::size_t cut = path.rfind('/');
        if (cut == std::string::npos)
            cut = path.rfind('\\');
        // Without a separator, or with the only one in front as in "/a", there is no parent left
        // that could be created.
        if (cut == std::string::npos || cut == 0)
            return false;
        if (!createDirectories(path.substr(0, cut)))
            return false;
        // EEXIST is expected for a trailing slash: "a/b/" first creates its parent "a/b", which is
        // the same folder, and then finds it there. It also covers another process creating the
        // folder in between.
        return ::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && isDirectory(path));
    }
    if (error == EEXIST)
        return isDirectory(path);
    return false;
}

std::string readFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throwError("Could not open file `%s`.", path.c_str());
    std::string content;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        content.append(buffer, n);
    // A folder opens but cannot be read: that is an error, not an empty file.
    const bool failed = std::ferror(file) != 0;
    // The error flag belongs to the stream, so it is read before the stream is closed.
    std::fclose(file);
    if (failed)
        throwError("Could not read file `%s`.", path.c_str());
    return content;
}

std::string findFileInParentFolders(const std::string& path, int levels) {
    if (fileExists(path))
        return path;
    if (levels <= 0)
        return "";
    // Lexically normal first: a folder given as "." or "folder//" has its
    // real parent above it, not itself.
    namespace fs = std::filesystem;
    const fs::path normal = fs::path(path).lexically_normal();
    const fs::path name = normal.filename();
    // A path that still ends in a separator names no file to look for.
    if (name.empty())
        return "";
    fs::path folder = normal.parent_path();
    if (folder.empty())
        folder = ".";
    for (int level = 0; level < levels; ++level) {
        const std::string last = folder.filename().string();
        // Above "." lies "..", and above that "../..". Plain parent_path would turn ".." into an
        // empty path and so lead back down.
        if (last == "." || last == "..")
            folder = (folder / "..").lexically_normal();
        else if (folder.has_relative_path())
            folder = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
        else
            return "";  // the root has no parent
        const std::string candidate = (folder / name).lexically_normal().string();
        if (fileExists(candidate))
            return candidate;
    }
    return "";
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    return removeTrailingSlash(folder) + "/" + name;
}

std::string removeTrailingSlash(const std::string& path) {
    if (!path.empty() && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

}  // namespace util
