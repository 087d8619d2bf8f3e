/*
 * Chooses and opens the reader for a source, and gives the readers frame memory that can be
 * refilled without changing pixels someone else still holds.
 */
#include "replay/video/reader.hpp"

#include "util/error.hpp"

namespace replay {

void releaseIfShared(cv::Mat& m) {
    // An atomic read: a holder on another thread may be letting go just now.
    if (!m.u || CV_XADD(&m.u->refcount, 0) != 1)
        m.release();
}

void frameMatrix(cv::Mat& m, int rows, int cols, int type) {
    releaseIfShared(m);
    // A matrix just released has no rows, so it fails this test and gets new memory.
    if (m.rows == rows && m.cols == cols && m.type() == type && m.isContinuous())
        return;
    m = cv::Mat(rows, cols, type);
}

std::unique_ptr<Reader> Reader::create(const VideoInputConfig& config) {
    std::unique_ptr<Reader> reader;
    // Tested before `ffmpeg`, so image folders open even with that off.
    if (config.imageFolder) {
        reader = createImageReader(config.path);
    } else if (!config.ffmpeg) {
        util::throwError("Only ImageReader is supported in this build.");
    } else {
        reader = createFFMpegReader(config);
    }
    if (!reader->isOpen())
        util::throwError("Could not open video: %s", config.path.c_str());
    return reader;
}

}  // namespace replay
