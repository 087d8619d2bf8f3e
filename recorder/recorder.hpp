#ifndef TAVIREL_RECORDER_RECORDER_HPP
#define TAVIREL_RECORDER_RECORDER_HPP

// Writes what an engine is given, and what it outputs, to a recording folder
// that the replay reads back: one JSON object per line of data.jsonl,
// beginning with the version line.
//
// Owned by the engine object when it records. Every record operation may be
// called from any thread, several at once: it copies its values into a job
// and queues the job to the recorder's single writer thread ("RecJSONL"),
// which builds and writes the lines in queuing order, each line whole and
// written through to the file before the next. Input calls never wait for
// the disk. Destruction writes every line queued before it, then closes the
// file.
//
// Lines are compact JSON with the keys of every object in ascending byte
// order; numbers are written as the JSON library writes a double (100.0,
// 12.5, 1e-05; null for a number that is not finite), integers as plain
// integers; 32-bit floats are widened to double first.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavirel/bitmap.hpp"
#include "tavirel/input_frame.hpp"
#include "tavirel/types.hpp"
#include "tavirel/vio_output.hpp"

namespace odometry {
struct Parameters;
}

namespace recorder {

// The file names of a recording folder.
extern const char* const kDataFileName;           // "data.jsonl"
extern const char* const kCalibrationFileName;    // "calibration.json"
extern const char* const kConfigurationFileName;  // "configuration.json"
extern const char* const kVioConfigFileName;      // "vio_config.yaml"
// Names the record layout of the FREAK descriptor files for their readers.
extern const char* const kDescriptorInfoFileName;  // "info.json"

// Intrinsics recorded with a camera image, in pixels.
struct Intrinsics {
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    double principalPointX = -1.0;
    double principalPointY = -1.0;
};

class Recorder {
public:
    // Creates `folder` (with missing parents) and the data file `fileName` in
    // it, replacing an existing one, and writes the version line. Engine
    // errors "Could not create the recording folder `FOLDER`." and "Could not
    // open `PATH` for writing: REASON.". Reads the default VPS camera index
    // from `parameters`.
    static std::unique_ptr<Recorder> create(const std::string& folder,
                                            const odometry::Parameters& parameters,
                                            const std::string& fileName = kDataFileName);

    virtual ~Recorder() = default;

    virtual void recordAcc(double time, const tavirel::Vector3d& acceleration) = 0;
    virtual void recordGyro(double time, const tavirel::Vector3d& angularRate) = 0;
    virtual void recordMagnetometer(double time, const tavirel::Vector3d& field) = 0;
    virtual void recordWorldMagneticField(double time, const tavirel::Vector3d& field) = 0;
    // A fix with orientation (no "accuracy"), and one without (no orientation).
    virtual void recordGnss(double time, const tavirel::WgsCoordinates& coordinates,
                            const tavirel::Quaternion& orientation,
                            const tavirel::Matrix3x3& covariance, double orientationVariance) = 0;
    virtual void recordGnss(double time, const tavirel::WgsCoordinates& coordinates,
                            const tavirel::Matrix3x3& covariance, double accuracy) = 0;
    virtual void recordAltitude(double time, float altitude) = 0;
    // A negative camera index is recorded as the default VPS camera index.
    virtual void recordVps(double time, const std::vector<tavirel::CameraRayToWgsMatch>& matches,
                           int cameraIndex) = 0;
    virtual void recordVps(double time, const std::vector<tavirel::CameraRayTo3DMatch>& matches,
                           int cameraIndex) = 0;
    // The line is the output's asJson text; the output is kept alive until
    // its line is written.
    virtual void recordVioOutput(std::shared_ptr<const tavirel::VioOutput> output) = 0;
    // A name that is not valid UTF-8 is refused with an engine error.
    virtual void recordPose(const std::string& name, const tavirel::Pose& pose) = 0;
    virtual void recordPoseWgs(const std::string& name, double time,
                               const tavirel::WgsCoordinates& coordinates,
                               const tavirel::Quaternion& orientation) = 0;
    virtual void recordExternalPose(const tavirel::Pose& pose,
                                    const tavirel::Matrix3x3& positionCovariance,
                                    double orientationVariance) = 0;
    virtual void recordVelocity(double time, const tavirel::Vector3d& velocity,
                                const tavirel::Matrix3x3& covariance) = 0;
    virtual void recordSpeed(double time, double speed, double variance) = 0;
    // Frames lines of camera inputs, and their images to one video per camera
    // (see recorder/video/video_recorder.hpp); an image the videos did not
    // take gives a droppedFrame line before its frames line. Frame operations
    // may be called from several threads; their images are written one call
    // at a time. Unsupported formats and ffmpeg failures are engine errors of
    // the call, which then records nothing.
    //
    // Frames lines: one camera object per image with
    // "cameraInd", the size, "colorFormat" when pixels are given (RGBA, BGR
    // and BGRA named as RGB) and "cameraParameters" when the intrinsics carry
    // a positive focal length x or principal point x. Stereo objects also
    // carry "number", the count of earlier objects of that camera. The
    // pixels themselves are not kept; `frameRate` is that of the videos.
    virtual void recordMonoFrame(double time, int width, int height, const std::uint8_t* pixels,
                                 const Intrinsics* intrinsics, tavirel::ColorFormat colorFormat,
                                 float frameRate) = 0;
    virtual void recordStereoFrame(double time, int width, int height, const std::uint8_t* pixels0,
                                   const std::uint8_t* pixels1, const Intrinsics* intrinsics0,
                                   const Intrinsics* intrinsics1, tavirel::ColorFormat colorFormat,
                                   float frameRate) = 0;
    // One camera object per entry, entry i as camera i; depth entries with
    // their depth keys and features. Images go to the videos with their row
    // stride; H.264 entries are added to the camera's "dataN.mkv" (remuxed by
    // ffmpeg), or appended to "dataN.h264" without ffmpeg; FREAK descriptor
    // records (extraDataType 7) go to "freakN/NNNNNNNN.bin", named by the
    // line's number.
    virtual void recordFrameSet(const tavirel::InputFrameSet& frameSet, float frameRate) = 0;

    // Camera inputs with features tracked by the device. The feature form of
    // recordMonoFrame lists the features in camera 0's object and records
    // the image when given.
    virtual void recordMonoFrame(double time, int width, int height,
                                 const tavirel::MonocularFeature* features, std::size_t count,
                                 const std::uint8_t* pixels, const Intrinsics* intrinsics,
                                 tavirel::ColorFormat colorFormat, float frameRate) = 0;
    virtual void recordMonoFeatures(double time, int width, int height,
                                    const tavirel::MonocularFeature* features,
                                    std::size_t count) = 0;
    // Cameras 0 and 1, each with its own point of every feature.
    virtual void recordStereoFeatures(double time, int width, int height,
                                      const tavirel::StereoFeature* features,
                                      std::size_t count) = 0;
    // A depth image aligned with camera images of the same size: the depth
    // (with the features) as camera 0, the images as cameras 1 and 2 when
    // `imageFormat` is not NONE. Without depth and images only a droppedFrame
    // line goes with the frames line.
    virtual void recordMonoDepthFeatures(double time, int width, int height,
                                         const tavirel::MonocularFeature* features,
                                         std::size_t count, const std::uint8_t* depth,
                                         tavirel::ColorFormat depthFormat,
                                         const std::uint8_t* image0, const std::uint8_t* image1,
                                         tavirel::ColorFormat imageFormat, float depthScale,
                                         float frameRate) = 0;
    // Two depth devices in one call: two frames lines, cameras 0-2 then 3-5.
    virtual void recordStereoDepthFeaturePair(
        double time, int width, int height, const tavirel::MonocularFeature* features0,
        std::size_t count0, const tavirel::MonocularFeature* features1, std::size_t count1,
        const std::uint8_t* depth0, const std::uint8_t* depth1, tavirel::ColorFormat depthFormat,
        const std::uint8_t* imageA1, const std::uint8_t* imageA2, const std::uint8_t* imageB1,
        const std::uint8_t* imageB2, tavirel::ColorFormat imageFormat, float depthScale,
        float frameRate) = 0;
    // A depth image of its own size (not aligned) as camera 0, the image as
    // camera 1.
    virtual void recordUnalignedStereoDepth(double time, int width, int height,
                                            const tavirel::MonocularFeature* features,
                                            std::size_t count, int depthWidth, int depthHeight,
                                            const std::uint8_t* depth,
                                            tavirel::ColorFormat depthFormat, float depthScale,
                                            const std::uint8_t* image,
                                            tavirel::ColorFormat imageFormat, float frameRate) = 0;
    // Colour as camera 0, depth as camera 1; without either buffer no video
    // frame is written and a droppedFrame line goes with the frames line.
    virtual void recordRGBDFrame(double time, int width, int height, int depthWidth,
                                 int depthHeight, const std::uint8_t* color,
                                 const std::uint8_t* depth, tavirel::ColorFormat colorFormat,
                                 tavirel::ColorFormat depthFormat, float depthScale,
                                 float frameRate, bool aligned) = 0;

    // Host text that must be one JSON value (no comments); anything else is
    // refused here with an engine error and nothing is written. Text without
    // a line break is written unchanged; text whose only line break is its
    // last character is written unchanged without another line end; any
    // other text is written compactly on one line.
    virtual void recordJsonString(const std::string& text) = 0;
    // The value written compactly. One that cannot be serialised (a string
    // that is not valid UTF-8) is refused here with an engine error.
    virtual void recordJson(const nlohmann::json& value) = 0;

    // Lines that could not be written so far (the system refused the write,
    // or a queued output could not be turned into text). The first such line
    // prints one warning; later ones are only counted.
    virtual std::size_t failedLineCount() const = 0;
    // Returns once every line queued before the call has been written.
    virtual void flush() = 0;
};

}  // namespace recorder

#endif
