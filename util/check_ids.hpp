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
// Sample consensus and pose finding.
constexpr int kCheckConsensusUninitialised = 5031;  // a consensus run before a good initialisation
constexpr int kCheckFindPoseMinimumInliers = 5032;  // a pose finder with a minimum of 0 or less
constexpr int kCheckFindPoseCameraPoints = 5033;    // camera points not one per correspondence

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
constexpr int kCheckKannalaBrandtRotation = 5211;  // a rotation given to a Kannala-Brandt camera
constexpr int kCheckBrownConradyRotation = 5212;   // a rotation given to a Brown-Conrady camera
constexpr int kCheckOmnidirRotation = 5213;        // a rotation given to an omnidirectional camera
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
// Track RANSAC.
constexpr int kCheckRansacTrackMap = 5260;    // a track map not one entry per reference track
constexpr int kCheckRansacFrameLists = 5261;  // current frames fewer than reference frames
constexpr int kCheckRotRansacInput = 5262;    // rotation RANSAC lists of different sizes
constexpr int kCheckUprightInput = 5263;      // upright estimation lists of different sizes
// Tracking helpers, variant trackers and the tracker driver.
constexpr int kCheckTrackingFrameCamera = 5300;   // a stereo check of frames without camera models
constexpr int kCheckTrackingPyramid = 5301;       // point tracking between frames without pyramids
constexpr int kCheckTrackerMissingFrames = 5302;  // missing frames allowed for a one-pair variant
constexpr int kCheckTrackerHistory = 5303;        // a one-pair variant without camera-0 history
constexpr int kCheckTrackerFrameLists = 5304;     // variant lists not one per camera
// Tracker control and the descriptor tracker.
constexpr int kCheckControlViewCameras = 5350;   // a reference view with fewer cameras than now
constexpr int kCheckControlNoFrames = 5351;      // pose prediction for a set without tracker frames
constexpr int kCheckDescriptorNullFrame = 5352;  // a missing frame given to the descriptor tracker
constexpr int kCheckDescriptorPrediction = 5353;  // a predictor not giving one point per point

// Odometry: triangulation, filter and pipeline.
constexpr int kCheckTrackFrameSelectionMode = 5401;  // an unknown track frame selection mode
constexpr int kCheckTrackDisplacementMode = 5402;    // an unknown track displacement mode
constexpr int kCheckCamPoseTimeBeforeStart = 807;    // a camera-pose time before the start
constexpr int kCheckAugmentBeforeStart = 1281;  // a trail augmentation before the filter started
constexpr int kCheckControlBackEnd = 5403;      // a step that finds no back end (a rebuild failed)
constexpr int kCheckCameraPoseFrame = 114;      // a trail camera pose of a null frame
constexpr int kCheckVisualUpdateDebugFrame = 334;  // a visual-update debug pixel of a null frame
constexpr int kCheckTaskWaitOnProcessingThread =
    5404;  // a posted task waited for on its own thread
constexpr int kCheckSlamMapPointUpdateLimit =
    1267;  // SLAM-result updates configured with a map-point limit below 1
constexpr int kCheckSlamResultFrame = 5450;  // a SLAM-result update without the first camera
// The filter back end (block 5470-5519).
constexpr int kCheckStationarityWindow = 5470;   // a stationarity window shorter than 3 samples
constexpr int kCheckSessionStateMissing = 5471;  // a session rebuilt from one without its state
constexpr int kCheckOutputBeforeStart = 5472;    // an output asked of a filter that has not started
constexpr int kCheckOutputCameraMatrix = 5473;   // a pose trail before any frame gave the camera
constexpr int kCheckConditionBeforeStart = 5474;  // conditioning before the filter started
constexpr int kCheckAdapterTrailFrame = 5475;     // a trail frame number out of range
// The SLAM hand-over and the optimisation-path session (block 5520-5544).
constexpr int kCheckSlamIncompatibleTracker = 5520;  // SLAM with the legacy temporal tracker
constexpr int kCheckSlamCameraMatrix = 5521;         // a SLAM pose before any frame gave the camera
constexpr int kCheckAftLockBiases = 387;             // lockBiases on the optimisation path
constexpr int kCheckAftConditionOnLastPose = 388;    // conditionOnLastPose on the optimisation path
// Point clouds and lidar filtering (block 5570-5599).
constexpr int kCheckPointCloudTrackerFrames = 5570;  // a point-cloud step without tracker frames

// Optimisation back end: the problem adapter of the system's own solver
// refuses the kinds that only the Ceres-based adapter evaluates.
constexpr int kCheckAdapterVariableCamera = 317;  // a reprojection with a variable camera
constexpr int kCheckAdapterVariableIntrinsics =
    322;                                           // a depth reprojection with variable intrinsics
constexpr int kCheckAdapterIntrinsicsPrior = 327;  // an intrinsics prior

// Engine API.
constexpr int kCheckNanOutputPose = 1809;  // an output-frame pose with a NaN
constexpr int kCheckGnssOutputReleased =
    48;  // the camera pose of a GNSS output whose output is gone
// Engine builder and engine object.
constexpr int kCheckBuilderWithoutData = 5950;     // an operation on a default-made builder
constexpr int kCheckEngineWithoutOdometry = 5951;  // an odometry task in recording-only mode
constexpr int kCheckNegativeFrameNumber = 5960;    // a frame input with a negative frame number
constexpr int kCheckNullFrameSet = 5961;           // addFrameSet without a frame set
constexpr int kCheckRecordFramesWithoutRecorder = 5962;  // recordFrames without recording inputs
constexpr int kCheckRecordFramesArguments = 5963;        // recordFrames without a required argument
constexpr int kCheckRectifiedCameraIndex = 5964;  // a rectified camera beyond the camera lists

// Optimisation back end: solver core.
constexpr int kCheckOptimizerPrecision = 38;         // a problem of the refused precision
constexpr int kCheckOptimizerVariant = 131;          // optimiser variant 2, not implemented
constexpr int kCheckSchurStructure = 6550;           // Schur structure sizes that do not fit
constexpr int kCheckSchurBlockPlacement = 6551;      // a Schur block outside its part
constexpr int kCheckSchurEliminatedCoupling = 6552;  // eliminated variables coupled
constexpr int kCheckStoreBlockShape = 6553;          // a block added again with another shape
constexpr int kCheckSchurVectorSize = 6554;          // a Schur vector of the wrong size
constexpr int kCheckQrBlockSize = 6555;              // a QR block of more than 16 values
constexpr int kCheckQrBlockShape = 6556;             // a QR block not of its column's width
constexpr int kCheckOptimizerNotSetUp = 6557;        // marginalising before any setup
constexpr int kCheckQrPivotShape = 6558;             // a QR pivot block that is not square
constexpr int kCheckQrExportSize = 6559;             // a QR block outside the dense result
constexpr int kCheckReportedBlockPlacement = 6560;   // a reported block outside the problem

// Optimisation back end: the system's own problem adapter.
constexpr int kCheckAdapterBlockTag = 85;            // a stored block whose tag names no kind
constexpr int kCheckMarginalizationPriorForm = 878;  // a marginalisation prior of an unknown form
constexpr int kCheckAdapterLateVariable = 6600;      // a variable registered after the layout
constexpr int kCheckAdapterRobustPoseGraph = 6601;   // a switchable pose-graph constraint
constexpr int kCheckAdapterUnregisteredVariable =
    6602;  // a block or prior naming an unregistered array
constexpr int kCheckAdapterMarginalizedVariables =
    6603;  // variables to keep that are not the leading free ones
constexpr int kCheckAdapterPriorSize = 6604;  // a prior whose sizes do not fit its variables
constexpr int kCheckAdapterCostQueryBeforeEvaluation =
    6605;  // a block cost asked before any evaluation of the residuals
// Optimisation back end: the Ceres problem adapter. 360 and 420 are fixed by
// the texts callers already rely on.
constexpr int kCheckCeresMarginalizationPrior = 360;  // a marginalisation prior given to Ceres
constexpr int kCheckCeresMarginalize = 420;           // marginalising on the Ceres back end
constexpr int kCheckCeresProjectionMissing =
    6620;  // a variable-intrinsics reprojection without its projection function
constexpr int kCheckCeresIntrinsicsPrior =
    6621;  // an intrinsics prior whose counts do not fit (unit count above the size)
constexpr int kCheckCeresVariable =
    6622;  // a variable registered twice, at a null address, with no values or a NaN orientation
constexpr int kCheckCeresBlockVariables =
    6623;  // a block or prior naming a null, unregistered or repeated array, or one of another size
constexpr int kCheckCeresUnknownBlock = 6624;  // a block cost asked for a handle never issued
// Replay and recorded input. Numbers below 6101 are fixed by the texts that
// reports and tests of recorded input already rely on.
constexpr int kCheckVideoProbedSize = 30;   // a video whose probed size is not positive
constexpr int kCheckVideoPipeMissing = 96;  // a frame read from a video reader that never started
constexpr int kCheckVideoFrameBuffer = 97;  // a frame matrix that could not be allocated
constexpr int kCheckPreloadedFrameNumber =
    198;                                       // a negative frame number asked of a preloaded video
constexpr int kCheckFrameSubFactor = 208;      // frame subsampling by a factor below 1
constexpr int kCheckImuSubFactor = 234;        // IMU subsampling by a factor below 1
constexpr int kCheckPngGraySize = 301;         // an 8-bit PNG decode of the wrong byte count
constexpr int kCheckPngBitDepth = 308;         // a PNG frame of an unexpected bit depth
constexpr int kCheckPng16Size = 309;           // a 16-bit PNG decode of the wrong byte count
constexpr int kCheckVideoReaderMissing = 376;  // a queued video input without its reader
constexpr int kCheckFrameCameraIndex = 434;    // a recorded frame of a camera index outside 0-4
constexpr int kCheckReplayRgbToPrimaryRows = 149;  // "rgbToPrimary" of neither 3 nor 4 rows
constexpr int kCheckReplayRgbToPrimaryRowLength =
    151;  // an "rgbToPrimary" row whose length differs from the row count
constexpr int kCheckReplayDepthChannels = 400;        // an RGB-D depth image of several channels
constexpr int kCheckReplayBuilderWithoutData = 1034;  // a replay builder without settings

// SLAM mapping: descriptors and detectors.
constexpr int kCheckDescriptorKind = 574;             // a descriptor kind outside the known ones
constexpr int kCheckDescriptorKindUnavailable = 590;  // a descriptor kind this build cannot make
constexpr int kCheckDescriptorPropertiesKind = 642;  // descriptor properties of a kind above 8
constexpr int kCheckFloatDescriptorKind = 476;       // float descriptor properties of a kind above 8
constexpr int kCheckOrbPythonMatcher = 611;    // the Python matcher asked for ORB descriptors
constexpr int kCheckFloatPythonMatcher = 599;  // the Python matcher asked for kinds 2 to 7
constexpr int kCheckOtherPythonMatcher = 620;  // the Python matcher asked for any other kind
constexpr int kCheckOpenCvDetectorKind = 55;   // an OpenCV detector of a kind other than 1 or 2
constexpr int kCheckOpenCvDetectorDebugImage = 102;  // a debug image asked of an OpenCV detector

// SLAM mapping: map records, camera models and the map store.
constexpr int kCheckObservationWithoutKeyPoint =
    17;                                         // a depth point of an observation without key point
constexpr int kCheckCameraParameterCount = 29;  // camera parameters of the wrong count
constexpr int kCheckKeyFrameRemovalTwoLinks =
    312;  // removing a key frame linked both to its predecessor and its successor
constexpr int kCheckKeyFrameIdTaken = 6801;  // a key frame added under an id already in the map
// SLAM mapping: the map's full consistency check, in the order it runs.
constexpr int kCheckMapKeyFrameId = 76;            // a key frame stored under another id
constexpr int kCheckMapObservedPointExists = 78;   // a key frame observing a missing map point
constexpr int kCheckMapObservationExists = 79;     // an observed point without its observation
constexpr int kCheckMapSecondNeighborExists = 83;  // a second-neighbour map point that is missing
constexpr int kCheckMapPreviousIdOrder = 87;       // a previous key frame with a larger id
constexpr int kCheckMapPreviousTimeOrder = 88;     // a previous key frame with a later time
constexpr int kCheckMapPreviousStored = 90;  // a previous key frame that is not the stored record
constexpr int kCheckMapFirstHasNoPrevious = 92;     // the first key frame with a previous one
constexpr int kCheckMapPreviousAdjacent = 95;       // a previous key frame not next in id order
constexpr int kCheckMapPreviousPresent = 97;        // a later key frame without previous one
constexpr int kCheckMapCandidatePointExists = 103;  // the candidate observing a missing map point
constexpr int kCheckMapCandidateObservation = 104;  // a candidate's point without its observation
constexpr int kCheckMapCandidatePreviousStored =
    108;  // the candidate's previous not the stored record
constexpr int kCheckMapCandidatePreviousNewest = 109;  // the candidate's previous not the newest
constexpr int kCheckMapCandidateWithoutPrevious =
    111;                               // a candidate without previous key frame in a non-empty map
constexpr int kCheckMapPointId = 116;  // a map point stored under another id
constexpr int kCheckMapObserverExists = 120;  // an observer that is neither key frame nor candidate
constexpr int kCheckMapObservedOnce = 125;    // a map point listed twice by one key frame
constexpr int kCheckMapPointRecord = 127;     // a map point found as another record
constexpr int kCheckMapObserverListsPoint = 130;  // an observer whose list lacks the map point

// SLAM runner, mapper output and map files: the mapper's undistorted frames
// (numbers fixed by the texts hosts already see).
constexpr int kCheckUndistorterFocalScale = 444;  // a fitted focal scale not finite and positive
constexpr int kCheckUndistorterWidth = 453;       // undistortion of images narrower than 1 pixel
constexpr int kCheckUndistorterHeight = 454;      // undistortion of images lower than 1 pixel

// Dense reconstruction.
constexpr int kCheckAtlasImageSize = 49;  // a first texture image as large as the atlas
constexpr int kCheckReconstructionKeyFrameColour =
    95;  // a key-frame image asked of a frame set without colour frame

}  // namespace util

#endif
