#ifndef TAVIREL_API_OUTPUT_PROCESSOR_HPP
#define TAVIREL_API_OUTPUT_PROCESSOR_HPP

// The last stage of the output road: receives every VIO output of the output
// function and every mapper output of the SLAM mapper, and delivers them to
// the host: queued for polling (hasOutput, getOutput, waitForOutput), given to
// the host's callback on the producer's thread, or given to it on an output
// thread of its own ("allOutput" for both kinds, or "vioOutput" and
// "mapperOutput"). A full queue discards its oldest entry with a warning, or
// makes the producer wait (blocking mode).
//
// Owned by the engine object, which makes it first and closes it last.
// Producers (the odometry thread, the SLAM thread, trigger callers) and
// consumers (output threads, the host's polling threads) meet only through
// the queue mutexes, which are leaf locks; callbacks run without any lock of
// the processor held. Callbacks are set before the first output.

#include <functional>
#include <memory>

#include "api/types/mapper_output_sink.hpp"
#include "api/types/mapper_output_task.hpp"
#include "tavirel/mapping.hpp"
#include "tavirel/vio_output.hpp"

namespace api {

class OutputProcessor : public MapperOutputSink {
public:
    // Whether the calling thread is running a callback of some processor
    // (on an output thread or on the producer's): a host that closes
    // something from there must not wait for the thread it runs on.
    static bool deliveringOnThisThread();

    using OutputCallback = std::function<void(std::shared_ptr<const tavirel::VioOutput>)>;
    using MapperCallback =
        std::function<void(std::shared_ptr<const tavirel::mapping::MapperOutput>)>;

    // Closes the processor as `close` does. When the host destroys its engine
    // from inside a callback on one of the output threads, which cannot join
    // itself, the queued outputs are dropped with an error message instead and
    // that thread ends on its own once the callback returns.
    ~OutputProcessor() override = default;

    // Queues the task for the mapper callback (or calls the callback at once
    // without output threads); dropped without a mapper callback. A discarded
    // task prints "Discarding mapper output! ...".
    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override = 0;
    // Queues the output for polling or for the callback's output thread, or
    // calls the callback at once without output threads; dropped when there is
    // neither polling nor a callback. A discarded output prints "Discarding
    // output! ... (polling)" or "(callback)" when the capacity is 2 or more.
    // An error that the callback raised on an output thread since the last
    // call is rethrown here, after the output was queued.
    virtual void addVioOutput(std::shared_ptr<const tavirel::VioOutput> output) = 0;
    // Rethrows (once) an error that a callback raised on an output thread and
    // that no producer has taken yet: the host's input calls use it, so that
    // the error reaches the host even when no further output is produced. One
    // still pending when the processor closes is printed as a warning.
    virtual void rethrowCallbackError() = 0;
    // Fail with "Output callback must be set before any processing." (and
    // "Mapper callback ...") after the first output of either kind, and the
    // output callback with "Output callback not supported with
    // '-pollVioOutputs'" in polling mode.
    virtual void setOutputCallback(OutputCallback callback) = 0;
    virtual void setMapperCallback(MapperCallback callback) = 0;
    bool hasMapperCallback() const override = 0;

    // Polling. True when an output is queued or the processor is closed.
    virtual bool hasOutput() = 0;
    // The oldest queued output, removed; empty when none is queued or the
    // processor is closed. Never waits.
    virtual std::shared_ptr<const tavirel::VioOutput> getOutput() = 0;
    // Waits for an output; empty once the processor is closed.
    virtual std::shared_ptr<const tavirel::VioOutput> waitForOutput() = 0;

    // The first step of the owner's teardown, before the producers stop.
    // Called from inside one of this processor's callbacks, where the thread
    // that would deliver is the one tearing down, both queues stop: what is
    // queued or added later is released undelivered, so that no producer
    // waits on that thread (SLAM's shut-down waits until its final output
    // has been delivered or released). Otherwise, with blocking polled
    // outputs, polling ends as in `close` (a producer waiting for a host that
    // no longer polls is released) while mapper outputs still go on to the
    // mapper callback. Anything else is left open until `close`.
    virtual void beginShutDown() = 0;

    // Orderly close, after which everything added is dropped: polling ends (a
    // host waiting gets an empty result; a producer waiting for queue space
    // is released and its output dropped), the output threads deliver what is
    // queued and end, and are joined. Refused with "The engine cannot be
    // closed from inside its own output callback." when called from one of
    // the processor's callbacks. Closing again does nothing.
    virtual void close() = 0;

    // Queue capacities at least 1 (else "Output queue sizes must be at least
    // 1 ..."); threads as the flags say. Thread creation failure is
    // std::system_error.
    static std::unique_ptr<OutputProcessor> create(int vioOutputQueueSize,
                                                   int mapperOutputQueueSize,
                                                   bool dropOldestOutputs,
                                                   bool separateOutputThreads, bool threadedOutput,
                                                   bool pollVioOutputs);
};

}  // namespace api

#endif
