#ifndef TAVIREL_TOOLS_SIM_VIDEO_WRITER_HPP
#define TAVIREL_TOOLS_SIM_VIDEO_WRITER_HPP

// A sequence's frames from one camera as a single video file, without the
// recording folder around it (for detection tests that need images only).

#include <string>

#include "tools/sim/recording_writer.hpp"
#include "tools/sim/sequence.hpp"

namespace sim {

// Writes every frame of `camera` that is not dropped, in order, to `path`:
// FFV1 when options.lossless (frames read back equal the rendered ones),
// otherwise H.264 with options.crf and preset. Throws (engine error form)
// when the camera does not exist or ffmpeg fails.
void writeCameraVideo(const Sequence& sequence, int camera, const std::string& path,
                      const RecordingOptions& options);

}  // namespace sim

#endif
