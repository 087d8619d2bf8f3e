/*
 * Detects calibration target corners in all images of a dataset with one producer and several
 * worker threads. The calling thread starts the workers, walks the frames and pushes jobs into a
 * bounded queue; workers pop jobs, detect without holding the lock, and store results under the
 * pool mutex. Shutdown goes through one stop flag: on success it is set after the queue has
 * emptied, on failure at once. Every path joins the threads before the pool is destroyed, and a
 * worker's own error is rethrown on the calling thread.
 */
#include "wrappers/calibration/rigcal/src/calibration/corner_detection_workers.hpp"

#include <cstdio>
#include <exception>

#include "util/error.hpp"
#include "util/warning.hpp"

namespace rigcal {
namespace {

void clear(CornerObservations& observations) {
    observations.corners.clear();
    observations.corner_ids.clear();
    observations.radii.clear();
}

void warnFailure(const CornerDetectionJob& job, const char* what) {
    util::warn("Corner detection failed on frame %lld, camera %zu: %s",
               static_cast<long long>(job.key.frame_time), job.camera_index, what);
}

// Runs the target on one image. A detection that throws loses only its
// image: it is stored without corners, which counts it as failed.
void detectOne(AbstractCalibrationPattern& target, const CornerDetectionJob& job,
               CornerObservations& corners, CornerObservations& rejected) {
    // The worker reuses both objects for every image, so leftovers of the previous one must go
    // first.
    clear(corners);
    clear(rejected);
    try {
        target.detectCorners(*job.image.image, corners, rejected, job.source_time,
                             static_cast<int>(job.camera_index));
        return;
    } catch (const std::exception& e) {
        warnFailure(job, e.what());
    } catch (...) {
        warnFailure(job, "unknown exception");
    }
    // Reached only after a throw: drops whatever the detector had filled in before it failed.
    clear(corners);
    clear(rejected);
}

// Sets the stop flag once the queue has drained and joins every worker.
void stopWorkers(CornerDetectionWorkers& pool, bool drain) {
    {
        std::unique_lock<std::mutex> lock(pool.mutex);
        // The error test ends the wait when failed workers will never empty the queue. Without
        // `drain`, jobs still queued are dropped.
        if (drain)
            pool.wake.wait(lock, [&] { return pool.jobs.empty() || pool.error; });
        pool.stop = true;
    }
    pool.wake.notify_all();
    for (std::thread& thread : pool.threads) {
        if (thread.joinable())
            thread.join();
    }
}

// False when the workers have stopped on an error of their own.
bool queueJob(CornerDetectionWorkers& pool, CornerDetectionJob&& job) {
    {
        std::unique_lock<std::mutex> lock(pool.mutex);
        // Keeps decoded images bounded: with ten threads, ten jobs wait while up to ten more are
        // being detected. Testing stop as well keeps the producer from waiting for room that
        // stopped workers will never make.
        pool.wake.wait(lock, [&] { return pool.jobs.size() < pool.threads.size() || pool.stop; });
        if (pool.stop)
            return false;
        pool.jobs.push_back(std::move(job));
    }
    // One wake-up is enough: the producer is running here, so only workers can be waiting.
    pool.wake.notify_one();
    return true;
}

void feedFrames(CornerDetectionWorkers& pool, VioDataset& dataset) {
    const std::vector<std::int64_t>& times = dataset.imageTimestamps();
    const std::vector<std::int64_t>& sourceTimes = dataset.recordedTimestamps();
    const std::size_t frames = times.size();
    for (std::size_t i = 0; i < frames; ++i) {
        std::vector<CameraImage> entries = dataset.imagesAt(times[i]);
        for (std::size_t j = 0; j < entries.size(); ++j) {
            if (!entries[j].image)
                continue;
            CornerDetectionJob job;
            // Starts at frame 1, not 0, because a share of 0 would fail the worker's `> 0` test.
            // With 250 frames, frames 1, 101 and 201 print 0%, 40% and 80%.
            if (j == 0 && i % 100 == 1)
                job.progress = static_cast<float>(i) / static_cast<float>(frames);
            // The position in the frame's list, so a skipped image does not shift the cameras
            // after it.
            job.camera_index = j;
            job.source_time = i < sourceTimes.size() ? sourceTimes[i] : times[i];
            job.key = FrameCameraKey{times[i], j};
            job.image = std::move(entries[j]);
            if (!queueJob(pool, std::move(job)))
                return;
        }
    }
}

}  // namespace

void startCornerDetectionWorkers(CornerDetectionWorkers& pool, CalibrationPattern& pattern,
                                 CornerDetectionResults& results, std::size_t threadCount) {
    if (threadCount == 0)
        util::throwError("corner detection needs at least one worker");
    pool.results = &results;
    // All targets exist before the first thread starts, so a makeTarget that throws leaves no
    // worker running.
    for (std::size_t i = 0; i < threadCount; ++i)
        pool.targets.push_back(std::shared_ptr<AbstractCalibrationPattern>(pattern.makeTarget()));
    for (const auto& target : pool.targets)
        pool.threads.emplace_back(cornerDetectionWorker, std::ref(pool), std::ref(*target));
}

namespace {

void workOnJobs(CornerDetectionWorkers& pool, AbstractCalibrationPattern& target) {
    CornerObservations corners, rejected;
    CornerDetectionJob job;
    std::unique_lock<std::mutex> lock(pool.mutex);
    for (;;) {
        pool.wake.wait(lock, [&] { return pool.stop || !pool.jobs.empty(); });
        // Stop wins over queued jobs, which is why a normal finish waits for an empty queue before
        // setting it. A job already taken is still finished and stored.
        if (pool.stop)
            return;
        // Taking the job lets go of the previous job's image.
        job = std::move(pool.jobs.front());
        pool.jobs.pop_front();
        lock.unlock();
        // Producer and workers share the condition variable; waking just one waiter could pick
        // another worker and leave the producer asleep despite the free slot.
        pool.wake.notify_all();

        detectOne(target, job, corners, rejected);

        lock.lock();
        CornerDetectionResults& results = *pool.results;
        // Passed without a move: `corners` is still tested below, and both objects serve the next
        // image.
        results.corners->emplace(job.key, corners);
        results.rejected_corners->emplace(job.key, rejected);
        if (corners.corners.empty())
            ++results.failures;
        if (job.progress > 0.0f) {
            std::printf("\rCorner detection progress %.0f%%", job.progress * 100.0);
            std::fflush(stdout);
        }
    }
}

}  // namespace

void cornerDetectionWorker(CornerDetectionWorkers& pool, AbstractCalibrationPattern& target) {
    // Detection errors stay with their image; what else fails (storing the
    // results when memory runs out) stops every worker and reaches the caller.
    try {
        workOnJobs(pool, target);
    } catch (...) {
        {
            // Unwinding out of workOnJobs has already released its lock, so taking the mutex here
            // cannot deadlock.
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (!pool.error)
                pool.error = std::current_exception();
            pool.stop = true;
        }
        pool.wake.notify_all();
    }
}

void detectCornersParallel(const std::shared_ptr<VioDataset>& dataset, CalibrationPattern& pattern,
                           CornerMap& corners, CornerMap& rejected, std::size_t workerCount) {
    corners.clear();
    rejected.clear();
    CornerDetectionResults results;
    results.corners = &corners;
    results.rejected_corners = &rejected;
    CornerDetectionWorkers pool;
    // The workers must be joined before the pool goes, whatever fails: a
    // thread that cannot start, or a dataset that cannot give a frame.
    try {
        startCornerDetectionWorkers(pool, pattern, results, workerCount);
        feedFrames(pool, *dataset);
    } catch (...) {
        stopWorkers(pool, false);
        throw;
    }
    stopWorkers(pool, true);
    // Read without the mutex, since the joins above have ended every worker.
    if (pool.error)
        std::rethrow_exception(pool.error);
    std::printf("\n");
    if (results.failures > 0)
        std::printf(
            "Failed detections %zu/%zu.\n", results.failures,
            dataset->imageTimestamps().size() * static_cast<std::size_t>(dataset->cameraCount()));
    std::fflush(stdout);
}

}  // namespace rigcal
