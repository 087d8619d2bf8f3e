#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "replay/player/internal_replay_impl.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace replay {

InternalReplayImpl::~InternalReplayImpl() {
    try {
        close();
    } catch (const std::exception& e) {
        util::warn("Closing the replay failed: %s", e.what());
    }
    // The engine goes before the queue and the callbacks it may still call.
    vio.reset();
    queue.reset();
}

void InternalReplayImpl::startReplay() {
    if (replayThread) {
        util::warn("Replay thread already exists!");
        return;
    }
    replayThread = std::make_unique<std::thread>([this] {
        // Nothing may escape the thread: an error ends the replay (so that
        // close returns) and is reported.
        try {
            runReplay();
        } catch (const std::exception& e) {
            util::warn("The replay stopped on an error: %s", e.what());
            try {
                endReplay();
            } catch (const std::exception& again) {
                util::warn("Ending the replay failed: %s", again.what());
            }
        }
        finished = true;
    });
}

void InternalReplayImpl::runReplay() {
    while (replayOneLine()) {
    }
}

bool InternalReplayImpl::replayOneLine() {
    started = true;
    odometry::InputSample sample;
    if (!closeRequested && !finished && !engineFailed && input->read(sample)) {
        if (feedVio) {
            try {
                queue->enqueue([this, sample] { frameStep(sample); });
            } catch (...) {
                // An engine that failed for good ends the replay at once
                // with its error; another job's error is the host's, as ever.
                if (!engineFailed)
                    throw;
                endReplay(std::current_exception());
            }
        } else {
            queue->enqueue([this, sample] {
                if (inputCallback)
                    inputCallback(sample);
                const double w = pace(sample);
                if (inputTimeCallback)
                    inputTimeCallback(sample, w);
            });
        }
        return true;
    }
    endReplay();
    return false;
}

void InternalReplayImpl::endReplay(std::exception_ptr earlierError) {
    // An error of the last jobs is reported here; the engine still goes, but
    // only once no job that uses it is left. Played to the end, the engine
    // first processes the frames it still queues: with its own processing
    // thread they would be lost with it.
    std::exception_ptr error = drainQueue();
    if (earlierError) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                util::warn("A replayed line failed: %s", e.what());
            } catch (...) {
                util::warn("A replayed line failed");
            }
        }
        error = earlierError;
    }
    if (!error) {
        try {
            if (vio && !closeRequested)
                vio->processQueuedInputs();
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Taken under the lock, destroyed outside it: the engine's output
    // threads end with it and may be in a host callback that calls a setter.
    std::unique_ptr<ReplayEngine> ended;
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        ended = std::move(vio);
    }
    ended.reset();
    const SkippedInput skipped = skippedInput();
    if (skipped.lines > 0 || skipped.samples > 0) {
        util::warn("The replay skipped %zu unusable lines of %s and %zu unusable samples.",
                   skipped.lines, reader->dataFolder().c_str(), skipped.samples);
    }
    finished = true;
    if (error)
        std::rethrow_exception(error);
}

std::exception_ptr InternalReplayImpl::drainQueue() {
    // A post can fail with the error of an earlier job before its own job is
    // queued, while later jobs still run: post again until one has run after
    // all of them. Each error comes once, so this ends.
    std::exception_ptr first;
    while (true) {
        try {
            queue->enqueue([] {}, true);
            return first;
        } catch (...) {
            if (!first) {
                first = std::current_exception();
                continue;
            }
            try {
                throw;
            } catch (const std::exception& e) {
                util::warn("A replayed line failed: %s", e.what());
            } catch (...) {
                util::warn("A replayed line failed");
            }
        }
    }
}

void InternalReplayImpl::setPlaybackSpeed(double speed) {
    playbackSpeed.exchange(speed);
}

void InternalReplayImpl::setDryRun(bool dryRun) {
    feedVio = !dryRun;
}

void InternalReplayImpl::close() {
    // From a thread that delivers outputs the close is only requested: the
    // end of the replay destroys the engine, which waits for that thread.
    // The reading thread ends the replay at its next line.
    if (onDeliveryThread()) {
        closeRequested = true;
        return;
    }
    // A failed job must not keep close from ending the replay thread.
    if (const std::exception_ptr error = drainQueue()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            util::warn("A replayed line failed: %s", e.what());
        }
    }
    closeRequested = true;
    if (!replayThread)
        return;
    if (replayThread->get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    while (started && !finished)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (replayThread->joinable())
        replayThread->join();
    replayThread.reset();
}

void InternalReplayImpl::setInputCallback(const InputCallback& callback) {
    inputCallback = callback;
}

void InternalReplayImpl::setInputTimeCallback(const InputTimeCallback& callback) {
    inputTimeCallback = callback;
}

void InternalReplayImpl::setVisualizationEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(engineMutex);
    if (vio)
        vio->setVisualizationEnabled(enabled);
}

void InternalReplayImpl::connectDebugAPI(odometry::DebugAPI& debugApi) {
    std::lock_guard<std::mutex> lock(engineMutex);
    if (vio)
        vio->connectDebugAPI(debugApi);
}

void InternalReplayImpl::addInputFilter(int kind) {
    if (kind == 0) {
        if (!gnssPause) {
            gnssPause = odometry::InputFilterGnssPause::create(input);
            wrapInput(gnssPause, "InputFilterGnssPause");
        }
        gnssPause->toggle();
    } else if (kind == 1) {
        if (!simulatedOcclusion) {
            simulatedOcclusion =
                odometry::InputFilterSimulatedOcclusion::create(input, parameters->parameters);
            wrapInput(simulatedOcclusion, "InputFilterSimulatedOcclusion");
        }
        simulatedOcclusion->toggle();
    }
}

CommandLineParameters* InternalReplayImpl::getCommandLineParameters() {
    return parameters.get();
}

api::InternalAPI* InternalReplayImpl::getVio() {
    std::lock_guard<std::mutex> lock(engineMutex);
    return vio ? vio->engine() : nullptr;
}

std::vector<std::string> InternalReplayImpl::inputChain() const {
    return chainNames;
}

InternalReplay::SkippedInput InternalReplayImpl::skippedInput() const {
    SkippedInput skipped;
    skipped.lines = reader ? reader->skippedLines() : 0;
    skipped.samples = skippedSamples.load();
    return skipped;
}

const util::TimerStats* InternalReplayImpl::latencyStatistics() const {
    return latency ? &latency->statistics() : nullptr;
}

}  // namespace replay
