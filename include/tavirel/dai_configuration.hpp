#ifndef TAVIREL_DAI_CONFIGURATION_HPP
#define TAVIREL_DAI_CONFIGURATION_HPP

// How the device plugin uses a DepthAI camera device: which cameras and
// on-device nodes are built, IMU rates, device queue sizes, SLAM options,
// recording and raw engine parameters. A plain record, copied by value: the
// pipeline and the session each keep their own copy.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavirel/types.hpp"

namespace tavirel {
namespace daiPlugin {

struct Configuration {
    bool useStereo = true;
    bool useSlam = true;
    bool useFeatureTracker = true;
    bool fastVio = false;
    bool lowLatency = false;
    bool forceRectified = false;
    bool forceUnrectified = false;
    bool useColor = false;
    bool useColorStereoCameras = false;
    // Not usable for live tracking: the session records only.
    bool useEncodedVideo = false;
    bool useGrayDepth = false;
    std::string mapSavePath;
    std::string mapLoadPath;
    bool useVioAutoExposure = false;
    // Non-empty enables marker detection and forces SLAM on.
    std::string aprilTagPath;
    bool meshRectification = false;     // deprecated, unused
    bool depthScaleCorrection = false;  // deprecated, unused
    bool extendedDisparity = false;
    bool fastImu = false;
    bool useReaderThread = true;       // deprecated, unused
    std::uint32_t imuFrequencyHz = 0;  // deprecated: non-zero only warns
    std::uint32_t accFrequencyHz = 500;
    std::uint32_t gyroFrequencyHz = 400;
    bool ensureSufficientUsbSpeed = true;
    bool silenceUsbWarnings = false;
    std::uint32_t monoQueueSize = 8;
    std::uint32_t depthQueueSize = 20;
    std::uint32_t imuQueueSize = 50;
    // With SLAM and the feature tracker, one full image in every N frames goes
    // to SLAM key frames; must be > 0 when SLAM is on.
    std::int32_t keyframeCandidateEveryNthFrame = 6;
    std::string inputResolution = "400p";
    std::string recordingFolder;
    bool recordingOnly = false;
    bool disableCameras = false;
    // IMU to GNSS antenna, metres; null when there is none. Copies share it.
    std::shared_ptr<Vector3d> imuToGnss;
    // Named engine parameter sets, in order; append rather than replace.
    std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
    // Raw engine parameters. "isRae" and "useRaeBackCameras" are switches of
    // the plugin and never reach the engine.
    std::map<std::string, std::string> internalParameters;
};

// True when internalParameters holds "isRae" (or "useRaeBackCameras") with the
// value "true" or "True"; any other value means false.
bool isRae(const Configuration& configuration);
bool useRaeBackCameras(const Configuration& configuration);

// The engine parameter text of a configuration, a YAML mapping written through
// a YAML emitter: paths are quoted, internal parameter values are written as the
// YAML value they read as (or as a quoted string when they are not one value),
// so that no option can add keys or documents. Fails (host error) when SLAM is
// on and keyframeCandidateEveryNthFrame is not positive.
std::string configurationToYaml(const Configuration& configuration);

}  // namespace daiPlugin
}  // namespace tavirel

#endif
