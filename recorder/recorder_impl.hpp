#ifndef TAVIREL_RECORDER_RECORDER_IMPL_HPP
#define TAVIREL_RECORDER_RECORDER_IMPL_HPP

// The recorder's implementation, split by concern: recorder.cpp holds
// construction, the writer and the JSON and text lines, sensor_lines.cpp the
// sensor, GNSS, VPS and pose lines, frame_lines.cpp the frames lines. Private
// to the recorder.
//
// Threads: the record operations run on any caller's thread and only copy
// values into a job; the templates and the data file are touched only by the
// writer thread after construction.

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "recorder/line_file.hpp"
#include "recorder/line_templates.hpp"
#include "recorder/recorder.hpp"
#include "recorder/video/ffmpeg_recording_pipe.hpp"
#include "recorder/video/video_recorder.hpp"
#include "util/thread_pool.hpp"

namespace recorder {

// The camera objects of a frames-line job (frame_lines.hpp).
struct CameraObject;
struct DepthObject;

class RecorderImpl : public Recorder {
public:
    RecorderImpl(const std::string& folder, const odometry::Parameters& parameters,
                 const std::string& fileName);
    ~RecorderImpl() override;

    void recordAcc(double time, const tavirel::Vector3d& acceleration) override;
    void recordGyro(double time, const tavirel::Vector3d& angularRate) override;
    void recordMagnetometer(double time, const tavirel::Vector3d& field) override;
    void recordWorldMagneticField(double time, const tavirel::Vector3d& field) override;
    void recordGnss(double time, const tavirel::WgsCoordinates& coordinates,
                    const tavirel::Quaternion& orientation, const tavirel::Matrix3x3& covariance,
                    double orientationVariance) override;
    void recordGnss(double time, const tavirel::WgsCoordinates& coordinates,
                    const tavirel::Matrix3x3& covariance, double accuracy) override;
    void recordAltitude(double time, float altitude) override;
    void recordVps(double time, const std::vector<tavirel::CameraRayToWgsMatch>& matches,
                   int cameraIndex) override;
    void recordVps(double time, const std::vector<tavirel::CameraRayTo3DMatch>& matches,
                   int cameraIndex) override;
    void recordVioOutput(std::shared_ptr<const tavirel::VioOutput> output) override;
    void recordPose(const std::string& name, const tavirel::Pose& pose) override;
    void recordPoseWgs(const std::string& name, double time,
                       const tavirel::WgsCoordinates& coordinates,
                       const tavirel::Quaternion& orientation) override;
    void recordExternalPose(const tavirel::Pose& pose, const tavirel::Matrix3x3& positionCovariance,
                            double orientationVariance) override;
    void recordVelocity(double time, const tavirel::Vector3d& velocity,
                        const tavirel::Matrix3x3& covariance) override;
    void recordSpeed(double time, double speed, double variance) override;
    void recordMonoFrame(double time, int width, int height, const std::uint8_t* pixels,
                         const Intrinsics* intrinsics, tavirel::ColorFormat colorFormat,
                         float frameRate) override;
    void recordStereoFrame(double time, int width, int height, const std::uint8_t* pixels0,
                           const std::uint8_t* pixels1, const Intrinsics* intrinsics0,
                           const Intrinsics* intrinsics1, tavirel::ColorFormat colorFormat,
                           float frameRate) override;
    void recordFrameSet(const tavirel::InputFrameSet& frameSet, float frameRate) override;
    void recordMonoFrame(double time, int width, int height,
                         const tavirel::MonocularFeature* features, std::size_t count,
                         const std::uint8_t* pixels, const Intrinsics* intrinsics,
                         tavirel::ColorFormat colorFormat, float frameRate) override;
    void recordMonoFeatures(double time, int width, int height,
                            const tavirel::MonocularFeature* features, std::size_t count) override;
    void recordStereoFeatures(double time, int width, int height,
                              const tavirel::StereoFeature* features, std::size_t count) override;
    void recordMonoDepthFeatures(double time, int width, int height,
                                 const tavirel::MonocularFeature* features, std::size_t count,
                                 const std::uint8_t* depth, tavirel::ColorFormat depthFormat,
                                 const std::uint8_t* image0, const std::uint8_t* image1,
                                 tavirel::ColorFormat imageFormat, float depthScale,
                                 float frameRate) override;
    void recordStereoDepthFeaturePair(
        double time, int width, int height, const tavirel::MonocularFeature* features0,
        std::size_t count0, const tavirel::MonocularFeature* features1, std::size_t count1,
        const std::uint8_t* depth0, const std::uint8_t* depth1, tavirel::ColorFormat depthFormat,
        const std::uint8_t* imageA1, const std::uint8_t* imageA2, const std::uint8_t* imageB1,
        const std::uint8_t* imageB2, tavirel::ColorFormat imageFormat, float depthScale,
        float frameRate) override;
    void recordUnalignedStereoDepth(double time, int width, int height,
                                    const tavirel::MonocularFeature* features, std::size_t count,
                                    int depthWidth, int depthHeight, const std::uint8_t* depth,
                                    tavirel::ColorFormat depthFormat, float depthScale,
                                    const std::uint8_t* image, tavirel::ColorFormat imageFormat,
                                    float frameRate) override;
    void recordRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
                         const std::uint8_t* color, const std::uint8_t* depth,
                         tavirel::ColorFormat colorFormat, tavirel::ColorFormat depthFormat,
                         float depthScale, float frameRate, bool aligned) override;
    void recordJsonString(const std::string& text) override;
    void recordJson(const nlohmann::json& value) override;
    std::size_t failedLineCount() const override;
    void flush() override;

private:
    // Queues a job that builds lines and writes them. An error the job raises
    // costs its line, never the writer.
    void queue(std::function<void()> job);
    // Writer thread only.
    void writeLine(const nlohmann::json& line);
    void writeText(const std::string& text, bool hasLineEnd);
    void lineFailed(const std::string& reason);
    void recordSensor(nlohmann::json LineTemplates::*line, double time, const tavirel::Vector3d& v);
    // A ray and the point (or WGS coordinates) it sees.
    using VpsRow = std::array<double, 6>;
    void recordVpsLine(nlohmann::json LineTemplates::*line, const char* targetKey, double time,
                       std::vector<VpsRow> rows, int cameraIndex);

    // Frames lines, writer thread only.
    void fillCameraJson(nlohmann::json& object, const CameraObject& camera);
    void startFramesLine(double time);
    void appendCameraNumber(nlohmann::json& object, int cameraIndex);
    void finishFramesLine();
    // Writes the entry's FREAK file and returns its path in the folder.
    std::string writeDescriptors(std::size_t entryIndex, const std::string& records);
    void appendDepthFeaturesObjects(const DepthObject& depth,
                                    const std::vector<CameraObject>& images);
    void recordMonoImage(double time, CameraObject camera, const std::uint8_t* pixels,
                         tavirel::ColorFormat colorFormat, float frameRate);
    // Queues a droppedFrame line per camera that lost its image ("cameraInd"),
    // or one bare line when none did; any thread.
    void frameDrop(double time, const std::vector<int>& cameras);

    // The video side of a frame-set entry: H.264 data to the camera's
    // encoded stream. False when the data was not taken. Caller's thread,
    // under videoMutex.
    struct EncodedVideoStream;
    bool recordEncodedFrame(const tavirel::InputFrame& entry, int cameraIndex, float frameRate);
    EncodedVideoStream& encodedVideoStream(const tavirel::InputFrame& entry, int cameraIndex,
                                           float frameRate);

    const std::string folder;
    const VideoSettings videoSettings;
    // The video step of a frame input runs under this lock together with the
    // queuing of its lines, so a droppedFrame line stays next to its frames
    // line and a camera's images reach its video in call order.
    std::mutex videoMutex;
    std::unique_ptr<VideoRecorder> videos;
    std::map<int, std::unique_ptr<EncodedVideoStream>> encodedStreams;
    LineFile file;
    std::size_t frameCounter = 0;
    std::map<int, std::size_t> cameraFrameCounters;
    // Descriptor folders written so far (entry index + 1), listed in the
    // descriptor info file.
    std::set<std::size_t> descriptorFolders;
    const int defaultVpsCameraIndex;
    LineTemplates templates;
    std::atomic<std::size_t> failedLines{0};
    std::atomic<bool> warned{false};
    // Last: destroyed first, after it has written everything queued.
    std::unique_ptr<util::Processor> writer;
};

// The H.264 data of one camera that delivers encoded frames: remuxed into
// its video by ffmpeg, or appended to a raw file when ffmpeg is missing.
struct RecorderImpl::EncodedVideoStream {
    std::string videoFileName;
    std::string rawFileName;
    tavirel::ColorFormat colorFormat = tavirel::ColorFormat::ENCODED_H264;
    float frameRate = 0.0f;
    std::unique_ptr<std::ofstream> rawFile;
    std::unique_ptr<FfmpegRecordingPipe> pipe;
};

}  // namespace recorder

#endif
