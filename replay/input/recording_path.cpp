/*
 * Walks the name one component at a time, counting the depth below the folder, and joins the two
 * only if the count never goes negative.
 */
#include "replay/input/recording_path.hpp"

#include "util/file_utils.hpp"

namespace replay {

bool recordingFilePath(const std::string& folder, const std::string& relative, std::string& path) {
    if (!relative.empty() && relative[0] == '/')
        return false;
    int depth = 0;
    std::size_t begin = 0;
    while (begin <= relative.size()) {
        std::size_t end = relative.find('/', begin);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(begin, end - begin);
        if (part == "..") {
            // "a/../b" counts 1, 0, 1 and passes; "a/../../b" reaches −1 and is refused.
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        begin = end + 1;
    }
    path = util::joinPath(folder, relative);
    return true;
}

}  // namespace replay
