#ifndef TAVIREL_UTIL_FILE_UTILS_HPP
#define TAVIREL_UTIL_FILE_UTILS_HPP

// Files, folders and paths. Paths are plain strings; the system writes "/" as
// separator and accepts "/" and "\\" where a parent folder is looked for. No
// state; any thread. Only readFile raises errors; the others report failure by
// their results.

#include <string>

namespace util {

// Whether the file can be opened for reading.
bool fileExists(const std::string& path);

// Whether the path's status can be read and it is a directory.
bool isDirectory(const std::string& path);

// Creates the folder, and missing parents first (the path up to its last "/",
// else its last "\\"). An existing folder is a success, an existing file a
// failure.
bool createDirectories(const std::string& path);

// The whole content, byte for byte. A file that cannot be opened or read is an
// engine error "Could not open file `PATH`." or "Could not read file `PATH`.";
// an empty file gives an empty string.
std::string readFile(const std::string& path);

// The path itself when it opens; otherwise its file name looked up in up to
// `levels` folders above the path's folder (the working folder once the path
// has no folder left); empty when none opens.
std::string findFileInParentFolders(const std::string& path, int levels);

// removeTrailingSlash(folder) + "/" + name; an empty folder gives the name alone.
std::string joinPath(const std::string& folder, const std::string& name);

// The path without its last character when that is "/"; otherwise a copy.
std::string removeTrailingSlash(const std::string& path);

}  // namespace util

#endif
