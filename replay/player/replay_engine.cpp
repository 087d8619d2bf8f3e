/*
 * Drives a built engine by passing each replay call on to the call of the same name in
 * api::InternalAPI. The forwarder owns the engine and keeps a second, typed pointer to it,
 * obtained once at construction. It adds no queueing, locking or error handling, so what the
 * engine throws reaches the replay. Its own work is limited to converting argument types, such as
 * feature counts and some depth scales.
 */
#include "replay/player/replay_engine.hpp"

#include "util/error.hpp"

namespace replay {

namespace {

// Forwards to a built engine.
class EngineForwarder : public ReplayEngine {
public:
    // Takes ownership before the type is checked, so a refused engine is destroyed when the
    // constructor throws. A null engine is refused as well, since casting null gives null. Once
    // construction succeeds, the other methods can use `vio` without testing it.
    explicit EngineForwarder(std::unique_ptr<tavirel::Vio> built) : owner(std::move(built)) {
        vio = dynamic_cast<api::InternalAPI*>(owner.get());
        if (!vio)
            util::throwError("The replay needs an engine made by tavirel::Vio::Builder.");
    }

    // The pointer is only lent: it ends with this forwarder, and the caller must not delete it.
    api::InternalAPI* engine() override { return vio; }

    void setOutputCallback(const OutputCallback& callback) override {
        vio->setOutputCallback(callback);
    }
    void setFrameSetCallback(const FrameSetCallback& callback) override {
        vio->setFrameSetCallback(callback);
    }
    void setVisualizationEnabled(bool enabled) override { vio->setVisualizationEnabled(enabled); }
    void connectDebugAPI(odometry::DebugAPI& debugApi) override { vio->connectDebugAPI(debugApi); }
    void processQueuedInputs() override { vio->processQueuedInputs(); }
    bool hasFailed() override { return vio->hasFailed(); }

    // The inputs from here on take no lock; calling them one at a time is up to the replay's
    // queue.
    void addGyro(double t, const tavirel::Vector3d& v) override { vio->addGyro(t, v); }
    void addAcc(double t, const tavirel::Vector3d& v) override { vio->addAcc(t, v); }
    void addMagnetometer(double t, const tavirel::Vector3d& v) override {
        vio->addMagnetometer(t, v);
    }
    void addWorldMagneticField(double t, const tavirel::Vector3d& v) override {
        vio->addWorldMagneticField(t, v);
    }
    void addAltitude(double t, float altitude) override { vio->addAltitude(t, altitude); }
    void addSpeed(double t, double speed, double variance) override {
        vio->addSpeed(t, speed, variance);
    }
    void addFrameCameraRaysTo3D(double t, const std::vector<tavirel::CameraRayTo3DMatch>& m,
                                int camera) override {
        vio->addFrameCameraRaysTo3D(t, m, camera);
    }
    void addFrameCameraRaysToWgs(double t, const std::vector<tavirel::CameraRayToWgsMatch>& m,
                                 int camera) override {
        vio->addFrameCameraRaysToWgs(t, m, camera);
    }
    // The two addGnss overloads stay separate down to the engine, so a fix without orientation
    // arrives as such and needs no placeholder quaternion or variance.
    void addGnss(double t, const tavirel::WgsCoordinates& c, const tavirel::Quaternion& q,
                 const tavirel::Matrix3x3& covariance, double variance) override {
        vio->addGnss(t, c, q, covariance, variance);
    }
    void addGnss(double t, const tavirel::WgsCoordinates& c,
                 const tavirel::Matrix3x3& covariance) override {
        vio->addGnss(t, c, covariance);
    }
    void addLidarSample(const util::LidarSample& sample) override { vio->addLidarSample(sample); }
    void addAbsolutePose(const tavirel::Pose& pose, const tavirel::Matrix3x3& covariance,
                         double variance) override {
        vio->addAbsolutePose(pose, covariance, variance);
    }
    void addVelocity(double t, const tavirel::Vector3d& v,
                     const tavirel::Matrix3x3& covariance) override {
        vio->addVelocity(t, v, covariance);
    }
    void addTrigger(double t, int tag) override { vio->addTrigger(t, tag); }

    // The pixel pointer is passed on without a copy, so the buffer has to stay valid at least
    // until the call returns. The same goes for the image, depth and feature pointers of the other
    // frame calls.
    void addFrameMono(double t, int width, int height, const std::uint8_t* pixels,
                      tavirel::ColorFormat format, int frameNumber) override {
        vio->addFrameMono(t, width, height, pixels, format, frameNumber);
    }
    void addFrameMonoFeaturesOnly(double t, int width, int height,
                                  const tavirel::MonocularFeature* features, int count,
                                  int frameNumber) override {
        vio->addFrameMonoFeaturesOnly(t, width, height, features, featureCount(count), frameNumber);
    }
    // One width, height and format describe both images, so the two buffers must share the same
    // layout.
    void addFrameStereo(double t, int width, int height, const std::uint8_t* first,
                        const std::uint8_t* second, tavirel::ColorFormat format,
                        int frameNumber) override {
        vio->addFrameStereo(t, width, height, first, second, format, frameNumber);
    }
    void addFrameStereoDepth(double t, int width, int height,
                             const tavirel::MonocularFeature* features, int count,
                             const std::uint8_t* depth, tavirel::ColorFormat depthFormat,
                             const std::uint8_t* image0, const std::uint8_t* image1,
                             tavirel::ColorFormat format, double depthScale,
                             int frameNumber) override {
        // The engine's call takes the depth scale as a float here, and the cast makes the
        // narrowing explicit: 0.001 becomes about 0.00100000005.
        vio->addFrameStereoDepth(t, width, height, features, featureCount(count), depth,
                                 depthFormat, image0, image1, format,
                                 static_cast<float>(depthScale), frameNumber);
    }
    // The image size comes before the depth size, and all four are plain ints, so a swapped pair
    // would still compile. The scale also stands elsewhere than in addFrameStereoDepth: before the
    // image, not after its format.
    void addFrameUnalignedStereoDepth(double t, int width, int height,
                                      const tavirel::MonocularFeature* features, int count,
                                      int depthWidth, int depthHeight, const std::uint8_t* depth,
                                      tavirel::ColorFormat depthFormat, double depthScale,
                                      const std::uint8_t* image, tavirel::ColorFormat format,
                                      int frameNumber) override {
        vio->addFrameUnalignedStereoDepth(
            t, width, height, features, featureCount(count), depthWidth, depthHeight, depth,
            depthFormat, static_cast<float>(depthScale), image, format, frameNumber);
    }
    // Colour comes before depth in both the buffers and the formats. Each pair has a single type,
    // so the compiler would not notice an exchange. Unlike the stereo depth calls, this one and
    // the unaligned variant pass the scale on without a cast.
    void addFrameRGBD(double t, int width, int height, int depthWidth, int depthHeight,
                      const std::uint8_t* color, const std::uint8_t* depth,
                      tavirel::ColorFormat colorFormat, tavirel::ColorFormat depthFormat,
                      double depthScale, int frameNumber) override {
        vio->addFrameRGBD(t, width, height, depthWidth, depthHeight, color, depth, colorFormat,
                          depthFormat, depthScale, frameNumber);
    }
    void addFrameRGBDUnaligned(double t, int width, int height, int depthWidth, int depthHeight,
                               const std::uint8_t* color, const std::uint8_t* depth,
                               tavirel::ColorFormat colorFormat, tavirel::ColorFormat depthFormat,
                               double depthScale, int frameNumber) override {
        vio->addFrameRGBDUnaligned(t, width, height, depthWidth, depthHeight, color, depth,
                                   colorFormat, depthFormat, depthScale, frameNumber);
    }
    void addFrameSet(const tavirel::InputFrameSet& frameSet) override {
        // The engine's call takes a pointer; the reference in this interface means that it points
        // to an actual frame set. No copy is made here, so the caller's object must last through
        // the call.
        vio->addFrameSet(&frameSet);
    }
    void addTrackerFrameSet(const tracker::FrameSet& frameSet) override {
        vio->addTrackerFrameSet(frameSet);
    }

private:
    // Turns the replay's signed count into the engine's unsigned one. Zero and negative counts
    // both give 0; a plain cast would wrap -1 to the largest std::size_t and have the engine read
    // far past the array.
    static std::size_t featureCount(int count) {
        return count > 0 ? static_cast<std::size_t>(count) : 0;
    }

    // Holds the engine's lifetime, while `vio` points into the same object. Replacing or resetting
    // `owner` alone would leave `vio` dangling.
    std::unique_ptr<tavirel::Vio> owner;
    api::InternalAPI* vio = nullptr;
};

}  // namespace

// The engine is consumed in any case: on success the returned object owns it, and on a type error
// it is gone when the exception arrives.
std::unique_ptr<ReplayEngine> createReplayEngine(std::unique_ptr<tavirel::Vio> engine) {
    return std::make_unique<EngineForwarder>(std::move(engine));
}

}  // namespace replay
