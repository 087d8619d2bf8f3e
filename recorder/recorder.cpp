/*
 * Holds the path that lines take from a call to the data file. Callers wrap their work in a job
 * with queue, a single writer thread runs the jobs in order, and writeLine or writeText passes the
 * text to the file. Text that comes from the host is checked on the calling thread, where an error
 * can still reach the caller; failures on the writer thread are counted by lineFailed instead. The
 * line templates and the file are used without a lock, which relies on that single thread.
 */
#include "recorder/recorder_impl.hpp"

#include <exception>

#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"
#include "util/threads.hpp"
#include "util/warning.hpp"

namespace recorder {

const char* const kDataFileName = "data.jsonl";
const char* const kCalibrationFileName = "calibration.json";
const char* const kConfigurationFileName = "configuration.json";
const char* const kVioConfigFileName = "vio_config.yaml";
const char* const kDescriptorInfoFileName = "info.json";

namespace {

// Creates the folder as part of working out the path, so that it exists by the time the file
// member opens its file in it.
std::string dataFilePath(const std::string& folder, const std::string& fileName) {
    if (!util::createDirectories(folder))
        util::throwError("Could not create the recording folder `%s`.", folder.c_str());
    return util::joinPath(folder, fileName);
}

VideoSettings videoSettingsOf(const odometry::Parameters& parameters) {
    const auto& p = parameters.odometry;
    VideoSettings s;
    s.colorCodec = p.recordColorCodec;
    s.depthCodec = p.recordDepthCodec;
    s.container = p.recordContainer;
    s.outputPixelFormat = p.recordPixelFormat;
    s.previewInterval = p.recordPreviewInterval;
    s.previewScale = p.recordPreviewScale;
    s.verbose = p.recordVerbose;
    return s;
}

}  // namespace

RecorderImpl::RecorderImpl(const std::string& folder, const odometry::Parameters& parameters,
                           const std::string& fileName)
    : folder(folder),
      videoSettings(videoSettingsOf(parameters)),
      videos(VideoRecorder::create(folder, videoSettings, parameters.odometry.recordBinary,
                                   parameters.odometry.recordDepthOnly)),
      file(dataFilePath(folder, fileName)),
      defaultVpsCameraIndex(parameters.odometry.vpsDefaultCameraIndex) {
    // Written directly, before the writer thread exists, so no queued line can come ahead of it.
    writeLine(templates.version);
    // One thread only: more would break the line order and the unlocked use of the templates.
    writer = util::Processor::create(1);
    writer->enqueue([] { util::setThreadName("RecJSONL"); });
}

RecorderImpl::~RecorderImpl() {
    // Every line queued so far is written before the file closes.
    writer->drain();
    // The writer goes first because its jobs use the other members; the streams and videos are
    // closed once no job can run.
    writer.reset();
    // ffmpeg finishes each file once its input closes.
    encodedStreams.clear();
    videos.reset();
}

// Catches what a job throws on the writer thread, so one bad line is counted as lost and the later
// jobs still run.
void RecorderImpl::queue(std::function<void()> job) {
    writer->enqueue([this, job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            lineFailed(e.what());
        }
    });
}

void RecorderImpl::writeLine(const nlohmann::json& line) {
    writeText(line.dump(), false);
}

void RecorderImpl::writeText(const std::string& text, bool hasLineEnd) {
    std::string error;
    if (!(hasLineEnd ? file.writeRaw(text, error) : file.writeLine(text, error)))
        lineFailed(error);
}

void RecorderImpl::lineFailed(const std::string& reason) {
    ++failedLines;
    // The exchange returns the old value, so just one call sees false and prints, even if two
    // threads fail at once.
    if (!warned.exchange(true))
        util::warn(
            "Could not write a line of the recording `%s`: %s. Later lost lines are "
            "counted without further warnings.",
            file.path().c_str(), reason.c_str());
}

std::size_t RecorderImpl::failedLineCount() const {
    return failedLines.load();
}

void RecorderImpl::flush() {
    writer->drain();
}

void RecorderImpl::recordVioOutput(std::shared_ptr<const tavirel::VioOutput> output) {
    // The text is made on the writer thread, so the caller does not wait for it.
    queue([this, output = std::move(output)] { writeText(output->asJson(), false); });
}

void RecorderImpl::recordJsonString(const std::string& text) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        util::throwError("recordJsonString needs one JSON value: %s", e.what());
    }
    const std::size_t lineBreak = text.find('\n');
    // For a two-character value plus a line end, the break is at 2 and 2 + 1 equals the size 3, so
    // the text goes out as it is. With a break at 1 in a text of 4, the parsed value is written
    // instead, since a break inside would split the line.
    if (lineBreak == std::string::npos || lineBreak + 1 == text.size()) {
        const bool hasLineEnd = lineBreak != std::string::npos;
        queue([this, text, hasLineEnd] { writeText(text, hasLineEnd); });
    } else {
        queue([this, value = std::move(value)] { writeLine(value); });
    }
}

void RecorderImpl::recordJson(const nlohmann::json& value) {
    std::string text;
    try {
        // Serialised before queuing, so a value that cannot be written fails in this call and not
        // later on the writer thread.
        text = value.dump();
    } catch (const nlohmann::json::exception& e) {
        util::throwError("recordJson cannot write the value: %s", e.what());
    }
    queue([this, text = std::move(text)] { writeText(text, false); });
}

std::unique_ptr<Recorder> Recorder::create(const std::string& folder,
                                           const odometry::Parameters& parameters,
                                           const std::string& fileName) {
    return std::make_unique<RecorderImpl>(folder, parameters, fileName);
}

}  // namespace recorder
