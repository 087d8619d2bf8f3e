#ifndef TAVIREL_AFT_SYNC_SLAM_HPP
#define TAVIREL_AFT_SYNC_SLAM_HPP

// The SLAM side of the optimisation path as its channel sees it: one step
// turns one map update into one response. The channel owns it and calls it on
// its worker thread (asynchronous channel) or on the sender's thread
// (synchronous channel), never from two threads at once.

#include "aft/slam_messages.hpp"

namespace aft {

class SyncSlam {
public:
    virtual ~SyncSlam() = default;
    // `response` is the same reused record of the channel on every call (one
    // of two on the asynchronous channel); the step resets what it sets.
    // Sets response.failed for a step that failed.
    virtual void process(VioToSlamMessage& message, SlamToVioResponse& response) = 0;
};

}  // namespace aft

#endif
