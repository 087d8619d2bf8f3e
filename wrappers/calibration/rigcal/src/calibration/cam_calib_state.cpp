/*
 * Takes a camera calibration from filmed board corners to refined intrinsics, extrinsics and frame
 * poses. The steps share the maps and the optimizer held by `CamCalibState`, and each builds on
 * what the earlier ones left there: `attachDataset`, `loadOrDetectCorners`, `initCamIntrinsics`,
 * `initFramePoses`, `estimateInitialExtrinsics`, `initializeOptimization`, then `optimizeStep`,
 * which returns true on convergence. Detected corners and initial poses can come from cache files,
 * which are checked against the dataset and the target and computed again when they do not fit. A
 * base calibration in the dataset replaces the guessing of intrinsics and extrinsics.
 */
#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <type_traits>
#include <utility>

#include <cereal/archives/json.hpp>

#include "rigcal/assert.hpp"
#include "rigcal/optimization/poses_optimize.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_cache.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_init.hpp"
#include "wrappers/calibration/rigcal/src/calibration/corner_detection_workers.hpp"

namespace rigcal {
namespace {

// Why a cache does not fit the dataset and target; empty when it fits.
class CacheCheck {
public:
    // Keeps a reference to the dataset's timestamps instead of a copy, so a check must not outlive
    // the dataset it was made from.
    CacheCheck(VioDataset& dataset, const CalibrationPattern& pattern)
        : times(dataset.imageTimestamps()),
          cameras(dataset.cameraCount()),
          targetCorners(pattern.corner_positions.size()) {}

    // Returns the problem as text, or an empty string when the key fits. The binary search relies
    // on the dataset's timestamps being in ascending order.
    std::string key(const FrameCameraKey& key) const {
        if (!std::binary_search(times.begin(), times.end(), key.frame_time))
            return describe(key) + " is not a frame of the dataset";
        // Camera indices count from 0: with 4 cameras, 3 passes and 4 is refused.
        if (key.camera_index >= cameras)
            return describe(key) + " is not a camera of the dataset";
        return {};
    }

    // Stops at the first problem found. `checkIds` is true for detected corners, whose ids must
    // name a corner of the target, and false for rejected ones, whose ids are not held to that
    // range.
    std::string corners(const CornerMap& map, bool checkIds) const {
        for (const auto& entry : map) {
            std::string problem = key(entry.first);
            if (!problem.empty())
                return problem;
            const CornerObservations& o = entry.second;
            // Ids and positions are parallel arrays. Their sizes have to agree before the loop
            // below, which reads both with one index.
            if (o.corner_ids.size() != o.corners.size())
                return describe(entry.first) + " has " + std::to_string(o.corners.size()) +
                       " corners and " + std::to_string(o.corner_ids.size()) + " ids";
            for (std::size_t i = 0; i < o.corners.size(); ++i) {
                if (!o.corners[i].allFinite())
                    return describe(entry.first) + " has a corner that is not a finite position";
                // Valid ids run from 0 to targetCorners - 1: for a target of 144 corners, 143
                // passes while -1 and 144 are refused.
                if (checkIds && (o.corner_ids[i] < 0 ||
                                 static_cast<std::size_t>(o.corner_ids[i]) >= targetCorners))
                    return describe(entry.first) + " has corner id " +
                           std::to_string(o.corner_ids[i]) + ", the target has " +
                           std::to_string(targetCorners) + " corners";
            }
        }
        return {};
    }

    // Poses also have to fit the corners they were found from.
    std::string poses(const InitPoseMap& map, const CornerMap& corners) const {
        for (const auto& entry : map) {
            std::string problem = key(entry.first);
            if (!problem.empty())
                return problem;
            const InitPose& pose = entry.second;
            const auto image = corners.find(entry.first);
            // An image without detections counts as 0 corners, so only a pose with 0 inliers
            // passes for it. With 40 detected corners, a pose of 41 inliers shows that the two
            // caches do not belong together.
            const std::size_t found = image == corners.end() ? 0 : image->second.corners.size();
            if (pose.inlier_count > found)
                return describe(entry.first) + " has a pose of " +
                       std::to_string(pose.inlier_count) + " inliers but " + std::to_string(found) +
                       " detected corners";
            if (!pose.T_w_c.translation().allFinite())
                return describe(entry.first) + " has a pose that is not finite";
            // Projections are kept per target corner, not per detected corner, hence the
            // comparison with the target's size. A pose without inliers may come without them.
            if (pose.inlier_count > 0 && pose.projected_corners.size() != targetCorners)
                return describe(entry.first) + " has " +
                       std::to_string(pose.projected_corners.size()) +
                       " projected corners, the target has " + std::to_string(targetCorners);
        }
        return {};
    }

private:
    // Names the image in every message by its timestamp and camera, the two parts of the key.
    static std::string describe(const FrameCameraKey& key) {
        return "image (" + std::to_string(key.frame_time) + " ns, camera " +
               std::to_string(key.camera_index) + ")";
    }

    const std::vector<std::int64_t>& times;
    std::uint64_t cameras;
    std::size_t targetCorners;
};

// Counts corners over all images, not images: entries of 30, 0 and 12 corners give 42. Images
// without a corner add nothing, so 0 means that nothing was found even if the map has entries.
std::uint64_t cornerCount(const CornerMap& corners) {
    std::uint64_t count = 0;
    for (const auto& entry : corners)
        count += entry.second.corners.size();
    return count;
}

// Reads a cache file with `read`, checks it with `check`; false (and a
// warning) when it cannot be read or does not fit, true when it was loaded.
template <class Read, class Check>
bool loadCache(const std::string& name, Read read, Check check) {
    std::ifstream in(name, std::ios::binary);
    // A file that cannot be opened, such as on a first run, is no reason for a warning; the caller
    // just computes the data.
    if (!in)
        return false;
    std::string problem;
    // Reading and checking share one `try`: an exception from either becomes the problem text, so
    // a damaged cache costs a recomputation and does not end the calibration.
    try {
        read(in);
        // Runs only after a complete read, since a read that throws skips it.
        problem = check();
    } catch (const std::exception& e) {
        problem = e.what();
    }
    if (problem.empty())
        return true;
    util::warn("Ignoring the cache %s: %s. Computing it again.", name.c_str(), problem.c_str());
    return false;
}

// Replaces the whole file. Unlike a failed load, a failed save throws; a file that could not be
// opened ends in the same error, because the stream is already in a failed state when it is tested
// at the end.
template <class Write>
void saveCache(const std::string& name, Write write) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    write(out);
    // Pushes buffered bytes out before the test below; without it, a full disk might only show
    // when the destructor closes the file, where the error would be lost.
    out.flush();
    if (!out)
        util::throwHostError("Could not write the cache file %s.", name.c_str());
}

// The parameters are a column vector; transposing them prints one line per camera instead of one
// line per value.
void printParameterRow(const char* prefix, std::size_t i, const Eigen::VectorXd& parameters) {
    std::cout << prefix << i << ": " << parameters.transpose() << std::endl;
}

}  // namespace

// Builds the pattern at once, so a bad pattern definition already throws here. The camera model
// text is only stored; `initCamIntrinsics` parses it when the number of cameras is known.
CamCalibState::CamCalibState(const tavirel::calibration::Args& args)
    : verbose(args.verbose),
      min_corners(args.min_corners),
      cache_path(args.cache_path),
      pattern(std::make_shared<CalibrationPattern>(args.pattern_definition)),
      cam_model(args.cam_model) {}

// ---------------------------------------------------------------------------
// Supporting operations

std::vector<std::string> parseCameraTypes(const std::string& text, std::uint64_t cameraCount) {
    // Splits at commas, then fits the list to the cameras. One name serves all: "a" with 4 cameras
    // gives four times "a", "a,b" with 2 cameras gives one each, and "a,b" with 4 cameras throws.
    // With a camera count of 0 the names are returned as written.
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string piece =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        CameraModelVariant::fromName(piece);  // refuses an unknown or empty name
        names.push_back(piece);
        if (comma == std::string::npos)
            break;
        // May equal the text's length after a trailing comma. `substr` accepts that position and
        // yields an empty piece, so "a," is refused by `fromName` rather than silently read as
        // "a".
        start = comma + 1;
    }
    if (cameraCount > 0 && names.size() == 1)
        names.assign(cameraCount, names.front());
    if (cameraCount > 0 && names.size() != cameraCount)
        util::throwHostError("Number of cameras %zu does not match number of camera types %zu.",
                             static_cast<std::size_t>(cameraCount), names.size());
    return names;
}

// Rebuilds the model from four pinhole values and fixed start values for its other parameters;
// whatever those held before is lost. The kind of model stays the one the variant holds on entry,
// so callers choose the model first.
void setPinholeStartValues(const Eigen::Vector4d& pinhole, CameraModelVariant& camera) {
    std::visit(
        [&](auto& model) {
            using Model = std::decay_t<decltype(model)>;
            // Starts uninitialised. A model with more than four parameters needs its own branch
            // below, or the rest would hold arbitrary values; a model with exactly four needs
            // none.
            typename Model::VecN p;
            p.template head<4>() = pinhole;
            if constexpr (std::is_same_v<Model, ExtendedUnifiedCamera<double>>) {
                p[4] = 0.5;
                p[5] = 1.0;
            } else if constexpr (std::is_same_v<Model, DoubleSphereCamera<double>>) {
                p[4] = 0.0;
                p[5] = 0.5;
            } else if constexpr (std::is_same_v<Model, KannalaBrandtCamera4<double>>) {
                p.template tail<4>().setZero();
            } else if constexpr (std::is_same_v<Model, KannalaBrandtCamera18<double>>) {
                p.template tail<18>().setConstant(0.01);
            } else if constexpr (std::is_same_v<Model, UnifiedCamera<double>>) {
                p[4] = 0.5;
            } else if constexpr (std::is_same_v<Model, PinholeRadtan8Camera<double>>) {
                p.template tail<8>().setZero();
            }
            // This model's constructor takes a second argument, so the call must be chosen at
            // compile time. Either way the assignment goes to the alternative already in the
            // variant and leaves the camera's `intrinsics_limit` alone.
            if constexpr (std::is_same_v<Model, PinholeRadtan8Camera<double>>)
                model = Model(p, 0.0);
            else
                model = Model(p);
        },
        camera.variant);
}

// The full number of parameters of the model's type, a compile-time constant that
// `intrinsics_limit` does not lower; callers compare the two.
int intrinsicParameterCount(const CameraModelVariant& camera) {
    return std::visit([](const auto& model) { return std::decay_t<decltype(model)>::N; },
                      camera.variant);
}

// Drops poses whose camera is no farther from the board's origin than `kMinInitPoseDistance`.
// Later steps treat a missing entry as "no pose", so erasing is enough to keep them out of the
// extrinsics and the frame poses.
void removeInvalidPoses(InitPoseMap& poses) {
    const std::size_t total = poses.size();
    // The loop header does not advance: `erase` invalidates the current iterator and returns the
    // next one, so only the branch that keeps a pose steps on.
    for (auto it = poses.begin(); it != poses.end();) {
        // Also a pose that is not a number goes.
        if (!(it->second.T_w_c.translation().norm() > kMinInitPoseDistance))
            it = poses.erase(it);
        else
            ++it;
    }
    const std::size_t removed = total - poses.size();
    if (removed > 0)
        std::cout << "Removed " << removed << "/" << total << " invalid poses." << std::endl;
}

// The path is a prefix, not a directory: "run1_" leads to "run1_calibration.json". No prefix or no
// file leaves the optimizer as it is. A file that is there but cannot be parsed throws, whereas
// the corner and pose caches are then recomputed.
void loadCachedCalibration(PosesOptimization& optimizer, const std::string& cachePath) {
    if (cachePath.empty())
        return;
    const std::string name = cachePath + "calibration.json";
    std::ifstream file(name);
    if (!file)
        return;
    // Reads into a new object and hands it over only after the checks, so an error leaves the
    // optimizer's calibration untouched.
    auto calibration = std::make_shared<Calibration<double>>();
    try {
        cereal::JSONInputArchive archive(file);
        archive(*calibration);
    } catch (const cereal::Exception& e) {
        util::throwHostError("Could not read the cached calibration %s: %s", name.c_str(),
                             e.what());
    }
    // Later code uses one camera index for models, resolutions and poses alike, so the lists must
    // have the same length. Only the vignettes may be missing altogether.
    const std::size_t cameras = calibration->intrinsics.size();
    if (calibration->resolution.size() != cameras || calibration->T_imu_cam.size() != cameras ||
        (!calibration->vignette.empty() && calibration->vignette.size() != cameras))
        util::throwHostError(
            "The cached calibration %s has %zu camera models, %zu resolutions and %zu camera "
            "poses.",
            name.c_str(), cameras, calibration->resolution.size(), calibration->T_imu_cam.size());
    optimizer.calibration = std::move(calibration);
    std::cout << "Loaded serialized calibration from: " << name << std::endl;
}

// ---------------------------------------------------------------------------
// The steps

void CamCalibState::attachDataset(std::shared_ptr<VioDataset> data) {
    dataset = std::move(data);
    // An existing optimizer is kept when another dataset is attached; a cached calibration, if
    // there is one, then takes the place of its calibration.
    if (!optimizer)
        optimizer = std::make_shared<PosesOptimization>();
    loadCachedCalibration(*optimizer, cache_path);
    // The projections are keyed by the frames of the dataset they were computed for, so they go
    // when the data changes.
    projected_corners.clear();
}

// Returns the number of detected corners, from the cache or a fresh detection; rejected corners
// are not counted. Needs the dataset attached.
std::uint64_t CamCalibState::loadOrDetectCorners() {
    const std::string name = cache_path.empty() ? std::string() : cache_path + kDetectedCornersFile;
    if (!name.empty()) {
        const CacheCheck check(*dataset, *pattern);
        const bool loaded = loadCache(
            name,
            [&](std::istream& in) {
                // The maps are members and may hold an earlier result, so they are emptied before
                // the file's entries go in.
                detected_corners.clear();
                rejected_corners.clear();
                readCornerMaps(in, detected_corners, rejected_corners);
            },
            [&] {
                // The rejected corners are looked at only when the detected ones fit, so that the
                // first problem is the one reported.
                std::string problem = check.corners(detected_corners, true);
                return problem.empty() ? check.corners(rejected_corners, false) : problem;
            });
        if (loaded) {
            std::cout << "Loaded detected corners from: " << name << std::endl;
            return cornerCount(detected_corners);
        }
    }
    detectCornersParallel(dataset, *pattern, detected_corners, rejected_corners);
    const std::uint64_t count = cornerCount(detected_corners);
    // Returns before saving: an empty result is not cached, so the next run detects again.
    if (count == 0) {
        std::cout << "Failed to detect any corners." << std::endl;
        return 0;
    }
    if (name.empty())
        return count;
    saveCache(name,
              [&](std::ostream& out) { writeCornerMaps(out, detected_corners, rejected_corners); });
    std::cout << "Saved detected corners to: " << name << std::endl;
    return count;
}

// Fills one intrinsics entry per camera, by one of two ways. With a base calibration it copies the
// models and replaces those that differ from the wanted ones; otherwise it guesses pinhole values
// from the detected corners, which must be there by then. A camera left without a guess is an
// error.
void CamCalibState::initCamIntrinsics() {
    if (verbose)
        std::cout << "\nStarted camera intrinsics initialization" << std::endl;
    if (!optimizer)
        optimizer = std::make_shared<PosesOptimization>();
    int width = 0, height = 0;
    dataset->imageSize(width, height);
    if (!(width > 0 && height > 0))
        reportAssertionFailure("width > 0 && height > 0", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    const std::uint64_t cameraCount = dataset->cameraCount();
    const std::vector<std::string> types = parseCameraTypes(cam_model, cameraCount);

    if (const Calibration<double>* base = dataset->baseCalibration()) {
        // A copy of its own, because the entries are changed below and by the optimisation, while
        // the dataset's base calibration has to stay as it was.
        optimizer->calibration = std::make_shared<Calibration<double>>(*base);
        Calibration<double>& calibration = *optimizer->calibration;
        const std::size_t baseCameras = calibration.T_imu_cam.size();
        if (baseCameras != types.size())
            util::throwHostError(
                "Base calibration camera count %zu does not match data camera count %zu.",
                baseCameras, types.size());
        if (calibration.intrinsics.size() != baseCameras)
            util::throwHostError("Base calibration has %zu camera poses but %zu camera models.",
                                 baseCameras, calibration.intrinsics.size());
        for (std::size_t i = 0; i < baseCameras; ++i) {
            CameraModelVariant& camera = calibration.intrinsics[i];
            const CameraModelVariant wanted = CameraModelVariant::fromName(types[i]);
            // Besides the model's name, a positive limit has to equal the full parameter count of
            // the base's model: a limit of 6 against a model of 8 parameters is a mismatch, 8
            // against 8 is not.
            const bool mismatch = camera.modelName() != wanted.modelName() ||
                                  (wanted.intrinsics_limit > 0 &&
                                   wanted.intrinsics_limit != intrinsicParameterCount(camera));
            if (mismatch) {
                std::printf(
                    "Camera #%zu: Base camera calibration model `%s` does not match `--cam_model "
                    "%s`, replacing intrinsics.\n",
                    i, camera.modelName().c_str(), types[i].c_str());
                std::fflush(stdout);
                // Must be copied out before the next line overwrites the camera. The four pinhole
                // values are the part that carries over from one model to another.
                const Eigen::Vector4d pinhole = camera.intrinsicsVector().head<4>();
                camera = wanted;
                setPinholeStartValues(pinhole, camera);
            } else {
                std::printf("Camera #%zu: Copied base camera calibration.\n", i);
                std::fflush(stdout);
            }
        }
    } else {
        optimizer->resetCalib(cameraCount, types);
        Calibration<double>& calibration = *optimizer->calibration;
        const std::vector<std::int64_t>& times = dataset->imageTimestamps();
        // Up to 100 images are all looked at; beyond that every third one will do. For 101 images
        // these are 0, 3, ... 99, so 34 images.
        const std::size_t step = times.size() <= 100 ? 1 : 3;
        // A negative setting counts as 0; cast directly to an unsigned type it would become a huge
        // minimum that no image meets.
        const std::size_t minCount =
            static_cast<std::size_t>(std::max<std::int64_t>(min_pose_corners, 0));
        std::vector<bool> initialised(cameraCount, false);
        Eigen::Vector4d guess;
        for (std::size_t i = 0; i < cameraCount; ++i) {
            // First attempt: one image is enough, and the search ends at the first one that gives
            // a guess. Cameras that fail here go to the homography attempt below.
            for (std::size_t k = 0; k < times.size() && !initialised[i]; k += step) {
                const auto entry = detected_corners.find({times[k], i});
                if (entry == detected_corners.end())
                    continue;
                if (initIntrinsicsFromLines(entry->second.corners, entry->second.corner_ids,
                                            *pattern, width, height, guess, minCount)) {
                    initialised[i] = true;
                    setPinholeStartValues(guess, calibration.intrinsics[i]);
                }
            }
        }
        // Second attempt, for cameras that no single image could start: it takes all the sampled
        // images of the camera together, leaving out those with fewer than `minCount` corners.
        for (std::size_t i = 0; i < cameraCount; ++i) {
            if (initialised[i])
                continue;
            std::vector<const CornerObservations*> images;
            for (std::size_t k = 0; k < times.size(); k += step) {
                const auto entry = detected_corners.find({times[k], i});
                // Points into `detected_corners`, which must not change while the list is in use.
                if (entry != detected_corners.end() && entry->second.corners.size() >= minCount)
                    images.push_back(&entry->second);
            }
            if (initPinholeFromHomographies(images, *pattern, width, height, guess)) {
                initialised[i] = true;
                std::cout << "Initialized camera " << i
                          << " with pinhole model. You should set pinhole model for this camera!"
                          << std::endl;
                setPinholeStartValues(guess, calibration.intrinsics[i]);
            }
        }
        // A camera without a guess would start from zero focal lengths, which
        // no optimisation recovers from.
        for (std::size_t i = 0; i < cameraCount; ++i) {
            if (!initialised[i])
                util::throwHostError(
                    "Camera #%zu: could not initialize its intrinsics: no image of it shows "
                    "enough of the target (%zu corners on a line, or %zu corners for a "
                    "homography in views that are not all fronto-parallel).",
                    i, minCount, minCount);
        }
    }

    Calibration<double>& calibration = *optimizer->calibration;
    for (CameraModelVariant& camera : calibration.intrinsics) {
        const int limit = camera.intrinsics_limit;
        // Sends every parameter after the fourth back to its start value, also those below the
        // limit: with 8 parameters and a limit of 6, the last four are reset. A negative limit, or
        // one that covers all parameters, changes nothing. The four values are copied into a
        // temporary before the model is replaced.
        if (limit >= 0 && limit < intrinsicParameterCount(camera))
            setPinholeStartValues(camera.intrinsicsVector().head<4>(), camera);
    }
    if (verbose) {
        std::cout << "Done camera intrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < calibration.intrinsics.size(); ++i)
            printParameterRow("Cam ", i, calibration.intrinsics[i].intrinsicsVector());
    }
    // The dataset gives one image size, so every camera gets the same resolution; this also
    // overrides what a base calibration brought along.
    calibration.resolution.assign(cameraCount, {width, height});
}

// Finds a pose per image from the detected corners and the current intrinsics, so both have to be
// ready. The cached poses are checked against the same corners.
void CamCalibState::initFramePoses() {
    const std::string name = cache_path.empty() ? std::string() : cache_path + kInitPosesFile;
    if (!name.empty()) {
        const CacheCheck check(*dataset, *pattern);
        const bool loaded = loadCache(
            name,
            [&](std::istream& in) {
                initial_poses.clear();
                readInitPoses(in, initial_poses);
            },
            [&] { return check.poses(initial_poses, detected_corners); });
        if (loaded) {
            // Comes after the check, which looks at the file's full contents. Poses from a cache
            // thus pass the same distance filter as computed ones.
            removeInvalidPoses(initial_poses);
            std::cout << "Loaded initial poses from:    " << name << std::endl;
            return;
        }
    }
    if (verbose)
        std::cout << "\nStarted initial camera pose computation " << std::endl;
    computeInitialFramePoses(*optimizer->calibration, *pattern, detected_corners, initial_poses,
                             static_cast<std::size_t>(std::max<std::int64_t>(min_pose_corners, 0)));
    // Filtered before saving, so the cache holds only the poses that are kept.
    removeInvalidPoses(initial_poses);
    if (name.empty())
        return;
    saveCache(name, [&](std::ostream& out) { writeInitPoses(out, initial_poses); });
    std::cout << "Saved initial camera poses to: " << name << std::endl;
}

// Places the cameras relative to camera 0, using frames in which two cameras see the board at
// once: both poses refer to the same board, so it drops out of their product. Extrinsics of a base
// calibration are kept as they are.
void CamCalibState::estimateInitialExtrinsics() {
    std::cout << std::endl;
    if (dataset->baseCalibration()) {
        std::cout << "Using initial extrinsics from base calibration." << std::endl;
        return;
    }
    std::cout << "Estimating initial extrinsics." << std::endl;
    Calibration<double>& calibration = *optimizer->calibration;
    const std::size_t cameraCount = calibration.T_imu_cam.size();

    // For every pair of cameras that see the target in one frame with enough
    // inliers each: the frame where the weaker of the two has most.
    struct Shared {
        std::uint64_t score = 0;
        std::int64_t time = 0;
    };
    std::map<std::pair<std::size_t, std::size_t>, Shared> pairs;
    // Gives the pose only if it has at least `min_corners` inliers, otherwise null. The sign is
    // tested before the cast to unsigned; a negative minimum makes no pose usable.
    const auto usable = [&](std::int64_t t, std::size_t camera) -> const InitPose* {
        const auto it = initial_poses.find({t, camera});
        if (it == initial_poses.end() || min_corners < 0 ||
            it->second.inlier_count < static_cast<std::uint64_t>(min_corners))
            return nullptr;
        return &it->second;
    };
    for (const std::int64_t t : dataset->imageTimestamps()) {
        for (std::size_t a = 0; a < cameraCount; ++a) {
            const InitPose* first = usable(t, a);
            if (!first)
                continue;
            // Starting after `a` visits each pair once and stores it with the smaller index first,
            // the order the lookup below rebuilds with min and max.
            for (std::size_t b = a + 1; b < cameraCount; ++b) {
                const InitPose* second = usable(t, b);
                if (!second)
                    continue;
                // A relative pose is only as good as its weaker side: 40 and 12 inliers score 12,
                // less than 20 and 18, which score 18.
                const std::uint64_t score = std::min(first->inlier_count, second->inlier_count);
                const auto row = pairs.find({a, b});
                // Only a strictly higher score replaces the row, so among equal frames the first
                // one in the dataset's order stays.
                if (row == pairs.end())
                    pairs[{a, b}] = {score, t};
                else if (row->second.score < score)
                    row->second = {score, t};
            }
        }
    }

    // From camera 0 outwards: each pass solves the unsolved camera that
    // shares the best frame with any solved one.
    if (cameraCount > 0)
        calibration.T_imu_cam[0] = SE3();
    std::vector<bool> solved(cameraCount, false);
    if (cameraCount > 0)
        solved[0] = true;
    // Each pass solves one camera, so cameraCount - 1 passes are enough. With scores of 30 for
    // cameras 0-1, 10 for 0-2 and 25 for 1-2, the first pass solves camera 1 from 0 and the second
    // solves camera 2 from 1, as 25 beats 10.
    for (std::size_t pass = 1; pass < cameraCount; ++pass) {
        bool found = false;
        std::size_t from = 0, to = 0;
        Shared best;
        for (std::size_t c = 0; c < cameraCount; ++c) {
            if (solved[c])
                continue;
            for (std::size_t s = 0; s < cameraCount; ++s) {
                if (!solved[s])
                    continue;
                const auto row = pairs.find({std::min(c, s), std::max(c, s)});
                if (row == pairs.end())
                    continue;
                if (!found || row->second.score > best.score) {
                    found = true;
                    best = row->second;
                    from = s;
                    to = c;
                }
            }
        }
        // None of the remaining cameras shares a usable frame with a solved one, and further
        // passes would find the same; they are named in the warnings below.
        if (!found)
            break;
        // `at` finds both entries: the pair was recorded only because both cameras had a usable
        // pose at this time, and the poses have not changed since.
        const SE3& T_w_from = initial_poses.at({best.time, from}).T_w_c;
        const SE3& T_w_to = initial_poses.at({best.time, to}).T_w_c;
        // Read from right to left: camera `to` into the board's frame, from there into camera
        // `from`, then through the pose already solved. Swapping the factors would give a
        // different transform.
        calibration.T_imu_cam[to] = calibration.T_imu_cam[from] * T_w_from.inverse() * T_w_to;
        solved[to] = true;
    }
    for (std::size_t c = 0; c < cameraCount; ++c) {
        if (!solved[c])
            util::warn(
                "Camera #%zu shares no frame with enough corners with the other cameras: its "
                "extrinsics start from the identity.",
                c);
    }
    if (verbose) {
        std::cout << "Done camera extrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < cameraCount; ++i)
            std::cout << "T_c0_c" << i << ":\n" << calibration.T_imu_cam[i].matrix() << std::endl;
    }
}

// Hands the optimizer its start state: board corners, one pose per usable frame, and the corners
// of each image in those frames. Needs the intrinsics, the initial poses and the extrinsics from
// the steps before.
void CamCalibState::initializeOptimization() {
    PosesOptimization& opt = *optimizer;
    const Calibration<double>& calibration = *opt.calibration;
    opt.corner_pos_3d = pattern->corner_positions;
    const std::size_t cameraCount = calibration.T_imu_cam.size();
    std::set<FrameCameraKey> invalid;
    for (const std::int64_t t : dataset->imageTimestamps()) {
        // Starts below 0 so that a pose with 0 inliers still counts as found; a frame without any
        // pose keeps -1. On equal counts the lower camera index wins.
        std::int64_t bestCount = -1;
        std::size_t best = 0;
        for (std::size_t j = 0; j < cameraCount; ++j) {
            const auto it = initial_poses.find({t, j});
            if (it != initial_poses.end() &&
                static_cast<std::int64_t>(it->second.inlier_count) > bestCount) {
                bestCount = static_cast<std::int64_t>(it->second.inlier_count);
                best = j;
            }
        }
        // If even the best camera has too few inliers, the frame gets no pose, and the images of
        // all its cameras are marked so that their corners stay out.
        if (bestCount < min_corners) {
            for (std::size_t j = 0; j < cameraCount; ++j)
                invalid.insert({t, j});
            continue;
        }
        // Takes the best camera's pose back through its extrinsics to get the pose of the whole
        // rig; the other cameras of the frame then follow from their own extrinsics.
        opt.frame_poses[t] =
            initial_poses.at({t, best}).T_w_c * calibration.T_imu_cam[best].inverse();
    }
    std::size_t measurements = 0;
    for (const auto& entry : detected_corners) {
        // Corners go in only where a frame pose and a camera entry exist, as each of them is a
        // measurement against both.
        if (invalid.count(entry.first) || entry.first.camera_index >= cameraCount ||
            !opt.frame_poses.count(entry.first.frame_time))
            continue;
        opt.addFrameCorners(entry.first.frame_time, static_cast<int>(entry.first.camera_index),
                            entry.second.corners, entry.second.corner_ids);
        // Counts images, not corners. None at all means there is nothing to optimise, which is
        // reported as an error.
        ++measurements;
    }
    if (measurements == 0)
        util::throwHostError("Initializing optimization failed: Only invalid frames.");
    opt.prev_mean_reprojection_error = 0;
    opt.rejection_count = 0;
    // Comes after the last frame pose and the last set of corners have been added.
    opt.computeOffsets();
    computeProjections();
    std::cout << "\nInitialized optimization." << std::endl;
}

// Runs one Levenberg-Marquardt step, reports it and refreshes the projections. The result says
// whether to stop; without an optimizer it is true, so that a loop waiting for convergence ends.
bool CamCalibState::optimizeStep(const CamCalibStepOptions& options, bool verboseReport,
                                 const std::string& label,
                                 std::map<std::string, double>* statistics) {
    if (!optimizer)
        return true;
    const auto start = std::chrono::steady_clock::now();
    double error = 0.0, reprojection = 0.0;
    int points = 0;
    const bool converged = optimizer->levenbergMarquardtStep(
        options.opt_intrinsics, options.opt_extrinsics_translation, options.huber_thresh,
        options.stop_thresh, error, points, reprojection, verboseReport);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Integer division cuts off the fraction: 1999999 ns are shown as 1 ms.
    const long long milliseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    const double n = static_cast<double>(points);
    reportStepStatistics(statistics, error, points, reprojection);
    if (verboseReport) {
        const Calibration<double>& calibration = *optimizer->calibration;
        std::cout << "==================================" << std::endl;
        for (std::size_t i = 0; i < calibration.intrinsics.size(); ++i) {
            printParameterRow("intrinsics ", i, calibration.intrinsics[i].intrinsicsVector());
            std::cout << "T_i_c" << i << ":\n" << calibration.T_imu_cam[i].matrix() << std::endl;
        }
        std::cout << "Current error: " << error << " num_points " << points << " mean_error "
                  << error / n << " reprojection_error " << reprojection << " mean reprojection "
                  << reprojection / n << " opt_time " << milliseconds << "ms." << std::endl;
        if (converged)
            std::cout << "Optimization Converged !!" << std::endl;
        std::cout << "==================================" << std::endl;
    } else {
        // Flushes the C++ stream before writing through stdio, to keep the output in order. The
        // leading carriage return makes each step overwrite the line of the step before.
        std::cout << std::flush;
        std::printf("\r%sMean reprojection error: %.8f", label.c_str(), reprojection / n);
        std::fflush(stdout);
    }
    // The step may have moved frame poses, extrinsics and intrinsics, so the earlier projections
    // no longer match them.
    computeProjections();
    return converged;
}

// Projects every corner of the board into every image from the optimizer's current state. Old
// results are cleared first, so the map is empty, not stale, when a prerequisite is missing.
void CamCalibState::computeProjections() {
    projected_corners.clear();
    if (!optimizer || !optimizer->calibration || !dataset)
        return;
    const Calibration<double>& calibration = *optimizer->calibration;
    const std::size_t cameraCount =
        std::min(calibration.T_imu_cam.size(), calibration.intrinsics.size());
    for (const std::int64_t t : dataset->imageTimestamps()) {
        const auto pose = optimizer->frame_poses.find(t);
        for (std::size_t j = 0; j < cameraCount; ++j) {
            // Creates the entry before the pose is looked at: an image whose frame has no pose
            // still gets one, with no points in it.
            CornerProjections& entry = projected_corners[{t, j}];
            if (pose == optimizer->frame_poses.end())
                continue;
            // Frame pose times extrinsics takes camera coordinates to the board; projecting needs
            // the opposite direction, hence the inverse.
            const Eigen::Matrix4d T_c_w =
                (pose->second * calibration.T_imu_cam[j]).inverse().matrix();
            calibration.intrinsics[j].projectPoints(pattern->corner_positions, T_c_w, entry.points,
                                                    entry.valid);
        }
    }
}

// Accepts null for a caller that wants no statistics.
void reportStepStatistics(std::map<std::string, double>* statistics, double error, int points,
                          double reprojection) {
    if (!statistics)
        return;
    // As a double, so that 0 points give a NaN or infinite mean where an integer division would be
    // undefined.
    const double n = static_cast<double>(points);
    // The map then holds the values of this step alone, whatever the caller had in it.
    statistics->clear();
    (*statistics)["energy_error"] = error;
    (*statistics)["num_points"] = n;
    (*statistics)["mean_energy_error"] = error / n;
    (*statistics)["reprojection_error"] = reprojection;
    (*statistics)["mean_reprojection_error"] = reprojection / n;
}

}  // namespace rigcal
