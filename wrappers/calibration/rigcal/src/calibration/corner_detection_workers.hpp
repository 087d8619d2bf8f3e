#ifndef TAVIREL_RIGCAL_CALIBRATION_CORNER_DETECTION_WORKERS_HPP
#define TAVIREL_RIGCAL_CALIBRATION_CORNER_DETECTION_WORKERS_HPP

// Target corners of every image of a dataset, found by ten worker threads.
// The calling thread walks the dataset frame by frame (images are decoded
// there, in frame order) and queues one job per image, at most ten waiting;
// each worker detects with a target of its own and stores the corners and
// rejected corners under the image's (frame time, camera) key. Progress goes
// to standard output every hundred frames.
//
// Threads: the caller and the workers, all of one call; one mutex guards the
// queue, the stop flag, both maps, the failure count and the progress lines,
// and one condition variable serves the producer (room in the queue, queue
// drained) and the workers (a job, or stop). Detection itself runs outside
// the lock. Nothing outlives the call.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tavirel/calibration/vio_dataset.hpp"
#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

namespace rigcal {

// The worker count of every calibration run.
constexpr std::size_t kCornerDetectionWorkers = 10;

// What the workers share with the caller.
struct CornerDetectionResults {
    CornerMap* corners = nullptr;
    CornerMap* rejected_corners = nullptr;
    // Images that gave no corners, or whose detection failed.
    std::size_t failures = 0;
};

// One queued image.
struct CornerDetectionJob {
    // Share of the frames already queued, when this job is to print a
    // progress line; else −1.
    float progress = -1.0f;
    std::size_t camera_index = 0;
    // The frame's time as its source recorded it, for the targets whose
    // detections come with the definition.
    std::int64_t source_time = 0;
    FrameCameraKey key;
    CameraImage image;
};

struct CornerDetectionWorkers {
    CornerDetectionResults* results = nullptr;
    std::vector<std::shared_ptr<AbstractCalibrationPattern>> targets;
    std::vector<std::thread> threads;
    std::deque<CornerDetectionJob> jobs;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // The first error that ended a worker outside detection; it stops them all.
    std::exception_ptr error;
};

// Fills `corners` and `rejected` (both cleared first) with one entry per
// image of the dataset: the detected and the rejected corners; an image
// without corners gets empty entries and counts as a failed detection, as
// does one whose detection throws (its message goes out as a warning). Ends
// with "\n" and, after failures, "Failed detections %zu/%zu.\n" (failures of
// frames × cameras). `workerCount` is for measuring; runs use the default.
void detectCornersParallel(const std::shared_ptr<VioDataset>& dataset, CalibrationPattern& pattern,
                           CornerMap& corners, CornerMap& rejected,
                           std::size_t workerCount = kCornerDetectionWorkers);

// Makes one target per worker (on the calling thread), then starts the workers.
void startCornerDetectionWorkers(CornerDetectionWorkers& pool, CalibrationPattern& pattern,
                                 CornerDetectionResults& results, std::size_t threadCount);

// The body of one worker thread.
void cornerDetectionWorker(CornerDetectionWorkers& pool, AbstractCalibrationPattern& target);

}  // namespace rigcal

#endif
