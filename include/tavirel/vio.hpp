#ifndef TAVIREL_VIO_HPP
#define TAVIREL_VIO_HPP

// The VIO engine as the host sees it. A host makes one with Vio::builder(),
// sets configuration, calibration, callbacks and an optional recording
// folder, and calls build(); then it feeds samples through the input
// operations and receives VioOutput objects by its output callback or by
// polling. Destroying the engine stops its threads.
//
// Input operations may be called from the host's threads (at most two at
// once: a device thread and a host thread); times are seconds. Outputs are
// delivered on the engine's output thread, or on the thread that fed the
// input when outputs are not threaded.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavirel/auto_exposure_output.hpp"
#include "tavirel/bitmap.hpp"
#include "tavirel/frontend.hpp"
#include "tavirel/input_frame.hpp"
#include "tavirel/mapping.hpp"
#include "tavirel/types.hpp"
#include "tavirel/vio_output.hpp"
#include "tavirel/visualization.hpp"

namespace tavirel {

class Vio {
public:
    class Builder;
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
    using AutoExposureCallback = std::function<void(const AutoExposureOutput&)>;

    // A builder with default settings.
    static Builder builder();

    virtual ~Vio() = default;

    // Must be set before the first output; refused when outputs are polled.
    virtual void setOutputCallback(const OutputCallback& callback) = 0;

    virtual void addAcc(double time, const Vector3d& acceleration) = 0;
    virtual void addGyro(double time, const Vector3d& angularRate) = 0;
    virtual void addMagnetometer(double time, const Vector3d& field) = 0;
    virtual void addWorldMagneticField(double time, const Vector3d& field) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    // A GNSS fix with its ENU orientation and its variance, and one without.
    virtual void addGnss(double time, const WgsCoordinates& coordinates,
                         const Quaternion& orientation, const Matrix3x3& covariance,
                         double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates& coordinates,
                         const Matrix3x3& covariance) = 0;
    // Camera-ray matches of a visual-positioning result; a negative camera
    // index stands for the configured default camera.
    virtual void addFrameCameraRaysTo3D(double time, const std::vector<CameraRayTo3DMatch>& matches,
                                        int cameraIndex) = 0;
    virtual void addFrameCameraRaysToWgs(double time,
                                         const std::vector<CameraRayToWgsMatch>& matches,
                                         int cameraIndex) = 0;
    // One camera image with packed rows of `width` pixels in `colorFormat`
    // (GRAY, RGB, RGBA, BGR, BGRA, GRAY16 or GRAY_FLOAT32). The pixels are
    // read during the call only. Needs `useStereo: False`; a negative frame
    // number is an internal error.
    virtual void addFrameMono(double time, int width, int height, const std::uint8_t* data,
                              ColorFormat colorFormat, int frameNumber) = 0;
    // The images of cameras 0 and 1, of the same size and format. Needs
    // `useStereo: True`.
    virtual void addFrameStereo(double time, int width, int height, const std::uint8_t* data0,
                                const std::uint8_t* data1, ColorFormat colorFormat,
                                int frameNumber) = 0;
    // Every camera image of one instant, entry i being camera i (rows may be
    // strided). Without `useStereo` only the first entry is tracked. Entries
    // of ENCODED_H264 are recorded, never processed. Null is an internal
    // error.
    virtual void addFrameSet(const InputFrameSet* frameSet) = 0;

    // Frames whose features the camera device tracked: the engine uses the
    // features, not the pixels (an image given here is only recorded).
    // A non-zero count with no features is an internal error. Mono forms
    // need `useStereo: False`, stereo forms `useStereo: True`.
    virtual void addFrameMonoFeatures(double time, int width, int height,
                                      const MonocularFeature* features, std::size_t count,
                                      const std::uint8_t* image, ColorFormat colorFormat,
                                      int frameNumber) = 0;
    virtual void addFrameMonoFeaturesOnly(double time, int width, int height,
                                          const MonocularFeature* features, std::size_t count,
                                          int frameNumber) = 0;
    virtual void addFrameStereoFeatures(double time, int width, int height,
                                        const StereoFeature* features, std::size_t count,
                                        const std::uint8_t* image0, const std::uint8_t* image1,
                                        ColorFormat colorFormat, int frameNumber) = 0;
    virtual void addFrameStereoFeaturesOnly(double time, int width, int height,
                                            const StereoFeature* features, std::size_t count,
                                            int frameNumber) = 0;
    // Features of camera 0 with a depth image (GRAY or GRAY16, times
    // `depthScale` in metres) registered to camera 0 and of its size, and
    // optionally the images of cameras 0 and 1. Without `useStereo` the depth
    // is ignored.
    virtual void addFrameStereoDepth(double time, int width, int height,
                                     const MonocularFeature* features, std::size_t count,
                                     const std::uint8_t* depth, ColorFormat depthFormat,
                                     const std::uint8_t* image0, const std::uint8_t* image1,
                                     ColorFormat colorFormat, float depthScale,
                                     int frameNumber) = 0;
    // The same with a depth image of its own size and camera (camera 1).
    virtual void addFrameUnalignedStereoDepth(double time, int width, int height,
                                              const MonocularFeature* features, std::size_t count,
                                              int depthWidth, int depthHeight,
                                              const std::uint8_t* depth, ColorFormat depthFormat,
                                              float depthScale, const std::uint8_t* image,
                                              ColorFormat colorFormat, int frameNumber) = 0;
    // A colour image (camera 0) with a depth image: registered to it
    // (aligned; the SameSize form with its size), or of a camera of its own
    // (camera 1, unaligned). Without `useStereo` only the colour image is
    // used.
    virtual void addFrameRGBD(double time, int width, int height, int depthWidth, int depthHeight,
                              const std::uint8_t* color, const std::uint8_t* depth,
                              ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
                              int frameNumber) = 0;
    virtual void addFrameRGBDSameSize(double time, int width, int height, const std::uint8_t* color,
                                      const std::uint8_t* depth, ColorFormat colorFormat,
                                      ColorFormat depthFormat, double depthScale,
                                      int frameNumber) = 0;
    virtual void addFrameRGBDUnaligned(double time, int width, int height, int depthWidth,
                                       int depthHeight, const std::uint8_t* color,
                                       const std::uint8_t* depth, ColorFormat colorFormat,
                                       ColorFormat depthFormat, double depthScale,
                                       int frameNumber) = 0;
    // Asks for an output at `time`; that output carries `tag`.
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(const Pose& pose, const Matrix3x3& positionCovariance,
                                 double orientationVariance) = 0;
    virtual void addVelocity(double time, const Vector3d& velocity,
                             const Matrix3x3& covariance) = 0;
    virtual void addSpeed(double time, double speed, double variance) = 0;

    // No visualisation type is available: always an engine error
    // "Unsupported visualization type: TYPE.".
    virtual std::unique_ptr<Visualization> createVisualization(const std::string& type) = 0;
    // Writes one JSON text as a line of the recording; nothing without a
    // recording folder. Text that is not one JSON value is refused.
    virtual void recordJsonString(const std::string& text) = 0;
};

// Settings of an engine to build. Copies share one set of settings: every
// setter changes it and returns a copy, so calls chain and earlier copies see
// the change. A default-made builder holds no settings, and every operation
// on it is an internal error.
class Vio::Builder {
public:
    class Data {
    public:
        virtual ~Data() = default;
    };

    Builder() = default;
    explicit Builder(std::shared_ptr<Data> data);

    Builder setConfigurationYAML(const std::string& yaml) const;
    Builder setConfigurationJSON(const std::string& json) const;
    Builder setCalibrationJSON(const std::string& calibration) const;
    // Every camera's calibration is scaled so that camera 0 has `width`
    // pixels across; `height` takes no part.
    Builder setCalibrationJSONScaled(const std::string& calibration, int width, int height) const;
    // Records inputs and outputs there; empty: no recording.
    Builder setRecordingFolder(const std::string& folder) const;
    // Records and runs no odometry; no output is ever produced.
    Builder setRecordingOnly(bool recordingOnly) const;
    // Taken over; one set earlier is destroyed. Goes to the next build only.
    Builder setFrontend(std::unique_ptr<Frontend> frontend) const;
    // Switches the SLAM side on; mapper outputs are delivered on an engine thread.
    Builder setMapperCallback(const MapperCallback& callback) const;
    Builder setAutoExposureCallback(const AutoExposureCallback& callback) const;

    // A new engine. Engine errors for a configuration or calibration that is
    // refused, and for a recording folder that cannot be made.
    std::unique_ptr<Vio> build() const;

    // The shared settings, for the system's own builders (replay).
    const std::shared_ptr<Data>& data() const { return settings; }

private:
    std::shared_ptr<Data> settings;
};

}  // namespace tavirel

#endif
