#ifndef TAVIREL_UTIL_CHECK_IDS_HPP
#define TAVIREL_UTIL_CHECK_IDS_HPP

// The engine's internal-check numbers, one table for every subsystem. A failed
// check throws "Tavirel error: x:N" with the number named here, so a report from
// the field points at one place. Numbers that callers and stored texts rely on
// keep their established values; every other check takes the next free number
// of its subsystem's block (shared utilities 5001, parameters 5101, visual
// front end 5201, odometry 5401, recording 5801, engine API 5901, replay 6101,
// device plugin 6301, Python module 6401, optimisation back end 6501, SLAM
// 6801, dense reconstruction 7101, calibration 7301). Tests name the constant,
// never the literal.

namespace util {

// Shared utilities.
constexpr int kCheckAllocatorFactory = 5001;       // a pool built without a factory
constexpr int kCheckEmptyBitmap = 5002;            // an operation on an empty bitmap
constexpr int kCheckFpsWindow = 5003;              // a frame-rate estimator with a window of 0
constexpr int kCheckRemapBilinearChannels = 5004;  // bilinear remapping of multi-byte channels
constexpr int kCheckRingBufferCapacity = 5005;     // a ring made with capacity 0
constexpr int kCheckStringFormat = 5006;           // an unrenderable format or a result of 2 GiB
constexpr int kCheckProcessorThreads = 5007;       // a processor made without workers

// Parameters and configuration.
constexpr int kCheckImuToGnssSize = 5101;     // "imuToGnss" not of three numbers
constexpr int kCheckImuToForwardSize = 5102;  // "imuToForward" not of three numbers

// Visual front end.
constexpr int kCheckFrameCameraEntry = 5201;   // a frame without its camera entry
constexpr int kCheckFrameSetConfig = 5202;     // a frame set without configuration
constexpr int kCheckFramePyramidImage = 5203;  // a pyramid asked of a frame without image
constexpr int kCheckConfigFrameCount = 5204;   // fewer frames than the configuration has cameras
constexpr int kCheckConfigRectifiedColour = 5205;  // rectified copies of a colour frame
constexpr int kCheckConfigFrameList = 5206;        // a role list naming a frame without image
constexpr int kCheckConfigPair = 5207;             // a pair whose second frame is not a depth frame
constexpr int kCheckConfigImageFrames = 5208;      // an image-frame index without its image
constexpr int kCheckConfigCameraCopy = 5209;       // a frame whose values differ from its entry
constexpr int kCheckDetectorDebugImage = 5210;  // a visualisation record with too few debug images
constexpr int kCheckUndistortRectifiedInput =
    5221;                                           // mono undistortion of input declared rectified
constexpr int kCheckImageWithoutDepthFrame = 5222;  // a point cloud of an image kind without depth
constexpr int kCheckStereoDepthUnrectified = 5223;  // stereo depth of images not rectified
constexpr int kCheckPlainImageKind =
    5224;  // a plain image tracked from or compared with another kind
constexpr int kCheckRgbdImageKind = 5225;        // an RGB-D image paired with another kind
constexpr int kCheckRgbdSecondaryDetect = 5226;  // detection on an RGB-D second view
constexpr int kCheckPreTrackedImageKind = 5227;  // a pre-tracked image paired with another kind
constexpr int kCheckPreTrackedSecondaryDetect = 5228;  // detection on a pre-tracked second view
constexpr int kCheckPreTrackedStereoMaps = 5229;  // a pre-tracked stereo view without its tables
constexpr int kCheckFrontendImageKind = 5230;     // a front-end image paired with another kind
constexpr int kCheckFrontendSameImage = 5231;     // a front-end image tracked from itself
constexpr int kCheckFrontendDepth = 5232;         // depth asked of a front-end image
constexpr int kCheckFrontendMissing = 5233;       // a front-end factory made without a front end

// Odometry: triangulation, filter and pipeline.
constexpr int kCheckTrackFrameSelectionMode = 5401;  // an unknown track frame selection mode
constexpr int kCheckTrackDisplacementMode = 5402;    // an unknown track displacement mode
constexpr int kCheckCamPoseTimeBeforeStart = 807;    // a camera-pose time before the start
constexpr int kCheckAugmentBeforeStart = 1281;  // a trail augmentation before the filter started
constexpr int kCheckControlBackEnd = 5403;      // a step that finds no back end (a rebuild failed)
constexpr int kCheckCameraPoseFrame = 114;      // a trail camera pose of a null frame

// Replay and recorded input. Numbers below 6101 are fixed by the texts that
// reports and tests of recorded input already rely on.
constexpr int kCheckVideoProbedSize = 30;         // a video whose probed size is not positive
constexpr int kCheckVideoPipeMissing = 96;        // a frame read from a video reader that never started
constexpr int kCheckVideoFrameBuffer = 97;        // a frame matrix that could not be allocated
constexpr int kCheckPreloadedFrameNumber = 198;   // a negative frame number asked of a preloaded video
constexpr int kCheckFrameSubFactor = 208;         // frame subsampling by a factor below 1
constexpr int kCheckImuSubFactor = 234;           // IMU subsampling by a factor below 1
constexpr int kCheckPngGraySize = 301;            // an 8-bit PNG decode of the wrong byte count
constexpr int kCheckPngBitDepth = 308;            // a PNG frame of an unexpected bit depth
constexpr int kCheckPng16Size = 309;              // a 16-bit PNG decode of the wrong byte count
constexpr int kCheckVideoReaderMissing = 376;     // a queued video input without its reader
constexpr int kCheckFrameCameraIndex = 434;       // a recorded frame of a camera index outside 0-4

// SLAM mapping: descriptors and detectors.
constexpr int kCheckDetectorKind = 55;            // a detector made for a descriptor kind without one
constexpr int kCheckDescriptorDebugImage = 102;     // a debug image asked of a detector without one
constexpr int kCheckDescriptorKind = 574;         // a descriptor kind outside the known ones
constexpr int kCheckDescriptorKindUnavailable = 590;  // a descriptor kind this build cannot make

}  // namespace util

#endif
