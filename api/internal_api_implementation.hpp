#ifndef TAVIREL_API_INTERNAL_API_IMPLEMENTATION_HPP
#define TAVIREL_API_INTERNAL_API_IMPLEMENTATION_HPP

// The engine object: the one implementation of the engine interfaces. It owns
// everything an engine runs on: the output processor and the output
// function, the recorder (when recording), odometry::Control (absent in
// recording-only mode), the calibration accessor, the optional auto exposure
// and the input pools. Private to the API; the implementation is split by
// concern: internal_api_implementation.cpp (construction, teardown and the
// operations that forward), sensor_inputs.cpp (the inputs that are not
// camera frames), frame_inputs.cpp (the image inputs of one or two cameras),
// frame_cameras.cpp (the camera model of a frame), frame_copies.cpp (pooled
// colour and grey copies) and frame_sets.cpp (frame-set inputs and the
// completion step every frame path ends with).
//
// The engine adds no lock around its sensor operations: the recorder, Control
// and the output processor bring their own. The frame inputs share caches,
// pools and lazily built objects; one mutex (frameMutex) lets one frame input
// in at a time, so that a device thread and a host thread may both feed
// frames. The frame-set callback runs under it and must not feed frames. Teardown stops the
// odometry before the recorder goes, so that every output produced is recorded, and the recorder
// writes every queued line before it closes its file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "api/calibration.hpp"
#include "api/camera_calibration.hpp"
#include "api/internal_api.hpp"
#include "api/output_function.hpp"
#include "api/output_processor.hpp"
#include "api/visualization_helper.hpp"
#include "odometry/pipeline/back_end.hpp"
#include "odometry/pipeline/control.hpp"
#include "recorder/recorder.hpp"
#include "tracker/cameras/camera_definition.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config_history.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/images/image.hpp"
#include "tracker/stereo/frame_rectifier.hpp"
#include "util/allocator.hpp"
#include "util/auto_exposure.hpp"
#include "util/lidar_sample.hpp"

namespace api {

class InternalAPIImplementation : public InternalAPI {
public:
    InternalAPIImplementation(const DebugParameters& debugParameters,
                              std::unique_ptr<tavirel::Frontend> frontend,
                              const std::vector<CameraCalibration>& cameras,
                              odometry::BackEndFactory backEndFactory);
    ~InternalAPIImplementation() override;

    void setOutputCallback(const OutputCallback& callback) override;
    bool hasOutput() override;
    std::shared_ptr<const tavirel::VioOutput> getOutput() override;
    std::shared_ptr<const tavirel::VioOutput> waitForOutput() override;
    // Ends polling before the engine goes: a host thread inside waitForOutput
    // gets an empty result, and later outputs are dropped. For owners that
    // must wake their waiters before destroying the engine (device sessions).
    void closeOutputs();
    std::unique_ptr<tavirel::Visualization> createVisualization(const std::string& type) override;
    void recordJsonString(const std::string& text) override;
    void recordJson(const nlohmann::json& value) override;
    void lockBiases() override;
    void conditionOnLastPose() override;
    void processQueuedInputs() override;
    bool hasFailed() const override;
    void connectDebugAPI(odometry::DebugAPI& debugApi) override;
    void setFrameSetCallback(const FrameSetCallback& callback) override;
    void setVisualizationEnabled(bool enabled) override;
    VisualizationHelper& getVisualizationHelper() override;
    const DebugParameters& getDebugParameters() const override;

    // sensor_inputs.cpp
    void addAcc(double time, const tavirel::Vector3d& acceleration) override;
    void addGyro(double time, const tavirel::Vector3d& angularRate) override;
    void addMagnetometer(double time, const tavirel::Vector3d& field) override;
    void addWorldMagneticField(double time, const tavirel::Vector3d& field) override;
    void addAltitude(double time, float altitude) override;
    void addGnss(double time, const tavirel::WgsCoordinates& coordinates,
                 const tavirel::Quaternion& orientation, const tavirel::Matrix3x3& covariance,
                 double orientationVariance) override;
    void addGnss(double time, const tavirel::WgsCoordinates& coordinates,
                 const tavirel::Matrix3x3& covariance) override;
    void addFrameCameraRaysTo3D(double time,
                                const std::vector<tavirel::CameraRayTo3DMatch>& matches,
                                int cameraIndex) override;
    void addFrameCameraRaysToWgs(double time,
                                 const std::vector<tavirel::CameraRayToWgsMatch>& matches,
                                 int cameraIndex) override;
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(const tavirel::Pose& pose, const tavirel::Matrix3x3& positionCovariance,
                         double orientationVariance) override;
    void addVelocity(double time, const tavirel::Vector3d& velocity,
                     const tavirel::Matrix3x3& covariance) override;
    void addSpeed(double time, double speed, double variance) override;
    void addLidarSample(const util::LidarSample& sample) override;

    // frame_inputs.cpp and frame_sets.cpp
    void addFrameMono(double time, int width, int height, const std::uint8_t* data,
                      tavirel::ColorFormat colorFormat, int frameNumber) override;
    void addFrameMonoWithCameraParameters(double time, const CameraParameters& cameraParameters,
                                          int width, int height, const std::uint8_t* data,
                                          tavirel::ColorFormat colorFormat,
                                          int frameNumber) override;
    void addFrameStereo(double time, int width, int height, const std::uint8_t* data0,
                        const std::uint8_t* data1, tavirel::ColorFormat colorFormat,
                        int frameNumber) override;
    void addFrameSet(const tavirel::InputFrameSet* frameSet) override;
    void addFrameMonoFeatures(double time, int width, int height,
                              const tavirel::MonocularFeature* features, std::size_t count,
                              const std::uint8_t* image, tavirel::ColorFormat colorFormat,
                              int frameNumber) override;
    void addFrameMonoFeaturesOnly(double time, int width, int height,
                                  const tavirel::MonocularFeature* features, std::size_t count,
                                  int frameNumber) override;
    void addFrameStereoFeatures(double time, int width, int height,
                                const tavirel::StereoFeature* features, std::size_t count,
                                const std::uint8_t* image0, const std::uint8_t* image1,
                                tavirel::ColorFormat colorFormat, int frameNumber) override;
    void addFrameStereoFeaturesOnly(double time, int width, int height,
                                    const tavirel::StereoFeature* features, std::size_t count,
                                    int frameNumber) override;
    void addFrameStereoDepth(double time, int width, int height,
                             const tavirel::MonocularFeature* features, std::size_t count,
                             const std::uint8_t* depth, tavirel::ColorFormat depthFormat,
                             const std::uint8_t* image0, const std::uint8_t* image1,
                             tavirel::ColorFormat colorFormat, float depthScale,
                             int frameNumber) override;
    void addFrameUnalignedStereoDepth(double time, int width, int height,
                                      const tavirel::MonocularFeature* features, std::size_t count,
                                      int depthWidth, int depthHeight, const std::uint8_t* depth,
                                      tavirel::ColorFormat depthFormat, float depthScale,
                                      const std::uint8_t* image, tavirel::ColorFormat colorFormat,
                                      int frameNumber) override;
    void addFrameRGBD(double time, int width, int height, int depthWidth, int depthHeight,
                      const std::uint8_t* color, const std::uint8_t* depth,
                      tavirel::ColorFormat colorFormat, tavirel::ColorFormat depthFormat,
                      double depthScale, int frameNumber) override;
    void addFrameRGBDSameSize(double time, int width, int height, const std::uint8_t* color,
                              const std::uint8_t* depth, tavirel::ColorFormat colorFormat,
                              tavirel::ColorFormat depthFormat, double depthScale,
                              int frameNumber) override;
    void addFrameRGBDUnaligned(double time, int width, int height, int depthWidth, int depthHeight,
                               const std::uint8_t* color, const std::uint8_t* depth,
                               tavirel::ColorFormat colorFormat, tavirel::ColorFormat depthFormat,
                               double depthScale, int frameNumber) override;
    void addFrameRGBDMaybeAligned(double time, int width, int height, int depthWidth,
                                  int depthHeight, const std::uint8_t* color,
                                  const std::uint8_t* depth, tavirel::ColorFormat colorFormat,
                                  tavirel::ColorFormat depthFormat, double depthScale,
                                  int frameNumber, bool aligned);
    void addTrackerFrameSet(const tracker::FrameSet& frameSet) override;
    void recordFrames(double time, double secondTime, const CameraParameters* camera0,
                      const CameraParameters* camera1, tavirel::ColorFormat colorFormat, int unused,
                      const util::Bitmap* bitmap0, const util::Bitmap* bitmap1) override;
    void recordFramesWithFocalLengths(double time, double secondTime, double focalLength0,
                                      double focalLength1, tavirel::ColorFormat colorFormat,
                                      int unused, const util::Bitmap* bitmap0,
                                      const util::Bitmap* bitmap1) override;

    // For tests: frame inputs counted so far, and the frame-set
    // configurations published (the two initial ones included).
    std::uint64_t frameCount() const;
    std::size_t frameSetConfigurationCount() const;

private:
    // Frame path; frameMutex held.
    void addFrame(double time, util::Bitmap& bitmap, tavirel::ColorFormat colorFormat,
                  const CameraParameters& cameraParameters, int frameNumber, bool rebuildCamera);
    void addStereoFrames(double time, double secondTime, util::Bitmap& bitmap0,
                         util::Bitmap& bitmap1, tavirel::ColorFormat colorFormat,
                         const CameraParameters& cameraParameters0,
                         const CameraParameters& cameraParameters1, int frameNumber);
    // Auto exposure (when `bitmap` is given), the frame counter,
    // recording-only mode and the leading frames: false when the frame goes
    // no further.
    bool acceptFrame(double time, const util::Bitmap* bitmap, tavirel::ColorFormat colorFormat,
                     int frameNumber);
    // feature_depth_inputs.cpp; frameMutex held. Depth pixels and images
    // are optional; `trackerFeatures` holds the features.
    struct FeatureFrame {
        double time = 0.0;
        int width = 0;
        int height = 0;
        int depthWidth = 0;
        int depthHeight = 0;
        const std::uint8_t* depth = nullptr;
        tavirel::ColorFormat depthFormat = tavirel::ColorFormat::NONE;
        double depthScale = 1.0;
        const std::uint8_t* image0 = nullptr;
        const std::uint8_t* image1 = nullptr;
        tavirel::ColorFormat colorFormat = tavirel::ColorFormat::NONE;
        bool aligned = true;
        int frameNumber = 0;
    };
    void addFrameWithFeatures(const FeatureFrame& frame);
    void addStereoFeatureFrames(const FeatureFrame& frame);
    // Copies the pixels into pooled bitmaps of the engine's own frame set
    // (blue-first formats turned red first) and hands that set to the
    // frame-set path.
    void addCopiedFrames(double time, int frameNumber, const util::Bitmap* const* bitmaps,
                         std::size_t count, tavirel::ColorFormat colorFormat, const char* poolName);
    // The RGB-D copy path: colour and depth copied into pooled bitmaps of
    // the engine's own frame set, frame 1 the depth of the marked pair.
    void addCopiedRgbdFrames(double time, int frameNumber, const util::Bitmap& colour,
                             tavirel::ColorFormat colorFormat, const util::Bitmap& depth,
                             double depthScale, bool aligned);
    // The RGB-D direct path: the frames of the set get the pixels and the
    // depth of the colour image, and the pair is marked in the configuration.
    void handRgbdPairToFrames(tracker::FrameSet& frameSet, const tracker::Image& colour,
                              double depthScale, bool aligned);
    // The front-end image factory when the builder was given a front end
    // (made on first use); null otherwise. Its images need single-channel
    // bitmaps: "Frontend tracker requires single-channel images".
    tracker::Image::FrontendFactory* frontendImages(const util::Bitmap& first);
    void addTrackerFrameSetLocked(const tracker::FrameSet& frameSet);
    // `input`, when given, is the host's frame set the frames were made
    // from: its colour formats tell blue-first entries.
    void prepareTrackerFrameSet(std::shared_ptr<tracker::FrameSet> frameSet, bool convertAll,
                                const tavirel::InputFrameSet* input = nullptr);
    // The colour frame's index when frame `index` is the depth of the
    // configuration's aligned pair and the calibration has no camera for it;
    // else -1.
    int registeredColourIndex(const tracker::FrameSet& frameSet, std::size_t index) const;
    void processFrameSet(const std::shared_ptr<tracker::FrameSet>& frameSet);
    void handFramesToControl(std::shared_ptr<tracker::FrameSet> frameSet);
    void recordFramesLocked(double time, const CameraParameters* camera0,
                            const CameraParameters* camera1, tavirel::ColorFormat colorFormat,
                            const util::Bitmap* bitmap0, const util::Bitmap* bitmap1);
    // The helper for frames of `width` x `height`, made on first use;
    // null while visualisation is off.
    VisualizationHelper* visualization(int width, int height);
    // frame_copies.cpp
    std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap& bitmap,
                                                   tavirel::ColorFormat colorFormat);
    // `colorFormat` tells blue-first pixels (BGR, BGRA), which a bitmap
    // itself reports as RGB or RGBA.
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap& bitmap,
                                                  tavirel::ColorFormat colorFormat);
    // frame_cameras.cpp
    tracker::CameraDefinition cameraDefinitionForFrame(const CameraParameters& cameraParameters,
                                                       int width, int height,
                                                       int cameraIndex) const;
    std::shared_ptr<const tracker::Camera> cameraForFrame(int cameraIndex,
                                                          tracker::CameraDefinition definition,
                                                          int width, int height, bool rebuild);
    // The frames of one camera keep the size and channel count of its first
    // frame that reached the odometry (the camera model and the image
    // buffers are made for them); another frame is refused with an engine
    // error. keepFrameShapes fixes the shapes checked since the last call
    // for the cameras that had none.
    void checkFrameShape(std::size_t cameraIndex, int width, int height, int channels);
    // With frameMutex held: the pixels of frame inputs go to the engine's own
    // image tracker (not to a host front end, not only to a recording).
    bool tracksPixels() const;
    void keepFrameShapes();
    // Gives the output function the cameras of the cache.
    void publishCameras();
    tracker::Image::Transforms extrinsics() const;

    // The recorder of the gated inputs, or null when they are not recorded.
    recorder::Recorder* inputRecorder() const;
    // Control when the odometry runs; null in recording-only mode.
    odometry::Control* odometryControl() const;
    odometry::Control& requireControl() const;

    DebugParameters debug;
    std::unique_ptr<Calibration> calibration;
    std::unique_ptr<tavirel::Frontend> frontend;
    std::unique_ptr<util::AutoExposure> autoExposure;
    // Lidar inputs may come from two threads; the pool is not locked itself.
    std::mutex lidarPoolMutex;
    util::Allocator<util::LidarSample> lidarPool;
    FrameSetCallback frameSetCallback;
    bool visualizationEnabled = false;
    bool colorCopiesWanted = true;
    // Control keeps the address of this pointer; it points at the host's hook.
    odometry::DebugAPI* debugApi = nullptr;
    // Frame path, guarded by frameMutex.
    std::mutex frameMutex;
    std::uint64_t frameCounter = 0;
    tracker::FrameSetConfigHistory frameSetConfigs;
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory;
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedImages;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdImages;
    // The features of the current feature input, in the tracker's records.
    std::vector<tracker::Feature> trackerFeatures;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier;
    std::unique_ptr<VisualizationHelper> visualizationHelper;
    // The colour-copy, grey-copy and input-copy slots; filled on first need.
    std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> inputCopyPool;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
    util::Allocator<tracker::DepthFrame> depthFramePool;
    // Per camera index: the model last built, its camera-to-output matrix
    // and, with stereo rectification, the rectified camera.
    std::vector<std::shared_ptr<CameraImpl>> cameraCache;
    std::vector<Eigen::Matrix4d> cameraMatrices;
    std::vector<std::shared_ptr<CameraImpl>> rectifiedCameras;
    tracker::FrameSet ownFrameSet;
    struct FrameShape {
        int width = 0;
        int height = 0;
        int channels = 0;
    };
    std::vector<FrameShape> frameShapes;
    std::vector<FrameShape> pendingFrameShapes;
    std::unique_ptr<OutputProcessor> outputProcessor;
    std::unique_ptr<OutputFunction> outputFunction;
    std::unique_ptr<recorder::Recorder> recorder;
    // Declared last, destroyed first: no output is produced once the
    // recorder and the output function go.
    std::unique_ptr<odometry::Control> control;
};

// A pool of bitmaps of `like`'s size in `format`, for copies of the input.
std::unique_ptr<util::Allocator<util::Bitmap>> inputPool(const util::Bitmap& like,
                                                         tavirel::ColorFormat format,
                                                         const char* name);
// BGR and BGRA: formats whose bitmaps report RGB or RGBA.
bool isBlueFirst(tavirel::ColorFormat colorFormat);
// A copy of `from` into `to` (re-allocated when its size or type differs),
// with blue-first pixels of `colorFormat` put in red-first order.
void copyInRedFirstOrder(const util::Bitmap& from, tavirel::ColorFormat colorFormat,
                         util::Bitmap& to);

// Refuses configurations that need Python-implemented components ("Compiled
// without Python backend support."), then makes the engine.
std::unique_ptr<InternalAPI> createInternalAPI(const InternalAPI::DebugParameters& debugParameters,
                                               std::unique_ptr<tavirel::Frontend> frontend,
                                               const std::vector<CameraCalibration>& cameras,
                                               odometry::BackEndFactory backEndFactory);

}  // namespace api

#endif
