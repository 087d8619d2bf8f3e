#ifndef TAVIREL_ODOMETRY_PIPELINE_FRONT_END_HPP
#define TAVIREL_ODOMETRY_PIPELINE_FRONT_END_HPP

// Serves odometry outputs at requested times (triggers) with low latency. The
// latest usable back-end output is the base; the front end dead-reckons from
// it with the merged IMU samples and answers each trigger with the state at
// the last IMU sample at or before the trigger time, once an IMU sample at or
// after that time has arrived. Corrections between the propagated state and a
// new base can be spread over a short time.
//
// Owned by Control. addImu and the trigger operations run on the input
// thread, addOutput and setTimeOffset on the processing thread, popOutput on
// the thread that drains outputs. One main mutex guards everything but the
// ready queue, which has its own (taken inside the main one, or alone).

#include <memory>

#include "odometry/output.hpp"
#include "odometry/pipeline/synced_sample.hpp"

namespace odometry {

struct Parameters;

class FrontEnd {
public:
    // Takes its own copy of the parameters. Refuses a smoothing divisor of 0
    // while correction smoothing is enabled.
    static std::unique_ptr<FrontEnd> create(const Parameters& parameters);

    // Queued outputs and triggers are discarded.
    virtual ~FrontEnd();
    // Samples not newer than the newest one are ignored: dead-reckoning never
    // goes back in time.
    virtual void addImu(const ImuSample& sample) = 0;
    // A back-end output; `good` tells whether outputs served from it are
    // delivered.
    virtual void addOutput(const Output& output, bool good) = 0;
    virtual void setTimeOffset(double seconds) = 0;
    // A trigger predicted at `time` minus the time offset, reported at `time`.
    virtual void addTriggerWithOffset(double time, int tag) = 0;
    virtual void addTrigger(double time, int tag) = 0;
    // The oldest ready output; false when there is none.
    virtual bool popOutput(Output& output) = 0;
};

}  // namespace odometry

#endif
