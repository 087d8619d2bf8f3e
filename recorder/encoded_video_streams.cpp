// Frame-set entries that arrive already encoded as H.264: each camera's
// stream is remuxed into its video by ffmpeg without re-encoding, or, when
// ffmpeg is not installed, appended to "dataN.h264" (several recordings into
// one folder then follow each other in that file).

#include "recorder/recorder_impl.hpp"
#include "util/child_process.hpp"
#include "util/warning.hpp"

namespace recorder {

RecorderImpl::EncodedVideoStream& RecorderImpl::encodedVideoStream(const tavirel::InputFrame& entry,
                                                                   int cameraIndex,
                                                                   float frameRate) {
    std::unique_ptr<EncodedVideoStream>& slot = encodedStreams[cameraIndex];
    if (slot)
        return *slot;
    auto stream = std::make_unique<EncodedVideoStream>();
    stream->colorFormat = entry.colorFormat;
    stream->frameRate = frameRate;
    if (util::commandExists("ffmpeg")) {
        stream->videoFileName = videoFileName(folder, cameraIndex, "mkv");
        FfmpegRecordingPipe::Settings s;
        s.width = entry.width;
        s.height = entry.height;
        s.inputFormat = "h264";
        s.outputFile = stream->videoFileName;
        s.previewInterval = videoSettings.previewInterval;
        s.previewScale = videoSettings.previewScale;
        s.verbose = videoSettings.verbose;
        // A failure here leaves the slot empty, so the next frame tries again.
        stream->pipe = FfmpegRecordingPipe::create(s);
    } else {
        stream->rawFileName = videoFileName(folder, cameraIndex, "h264");
        stream->rawFile =
            std::make_unique<std::ofstream>(stream->rawFileName, std::ios::binary | std::ios::app);
        if (!stream->rawFile->is_open())
            util::warn("Error opening file, cannot record video: %s", stream->rawFileName.c_str());
    }
    slot = std::move(stream);
    return *slot;
}

bool RecorderImpl::recordEncodedFrame(const tavirel::InputFrame& entry, int cameraIndex,
                                      float frameRate) {
    if (entry.dataSize == 0) {
        util::warn("Data is encoded video, yet dataSize is zero, cannot record video!");
        return false;
    }
    EncodedVideoStream* stream = nullptr;
    try {
        stream = &encodedVideoStream(entry, cameraIndex, frameRate);
    } catch (...) {
        encodedStreams.erase(cameraIndex);
        throw;
    }
    if (stream->pipe)
        return stream->pipe->writeBytes(entry.data, entry.dataSize);
    if (stream->rawFile && stream->rawFile->is_open()) {
        stream->rawFile->write(static_cast<const char*>(entry.data),
                               static_cast<std::streamsize>(entry.dataSize));
        stream->rawFile->flush();
        return stream->rawFile->good();
    }
    util::warn("File is not open for writing: %s", stream->rawFileName.c_str());
    return false;
}

}  // namespace recorder
