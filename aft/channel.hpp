#ifndef TAVIREL_AFT_CHANNEL_HPP
#define TAVIREL_AFT_CHANNEL_HPP

// The transport between the optimisation path's SLAM back end (the VIO side)
// and its SLAM side. The channel owns the SLAM side and runs its steps either
// inline in send (synchronous) or on a worker thread of its own
// (asynchronous, slam.asyncChannel). Messages and responses live in the
// channel and are filled and read in place through callbacks, so nothing is
// copied on the way.
//
// Owned by the back end; send and receive are called on the VIO thread only.
// Callbacks run on that thread too and must not call back into the channel.
//
// The asynchronous channel has slam.channelSlots message slots with
// slam.nonBlockingResponses, else one: with every slot taken, send waits for
// the worker. Only the newest response is kept: one the receiver has not read
// yet is replaced by the next. After a failed step (response.failed) that
// response is still delivered, then the channel closes: send drops its
// message and returns false, and receive returns false instead of waiting for
// a response that will never come.

#include <functional>
#include <memory>

#include "aft/slam_messages.hpp"
#include "aft/sync_slam.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class Channel {
public:
    using FillMessage = std::function<void(VioToSlamMessage&)>;
    using ReadResponse = std::function<void(SlamToVioResponse&)>;

    virtual ~Channel();
    // Hands a free message slot to `fill` and queues it for the SLAM side.
    // False when the message was dropped because the channel is closed.
    virtual bool send(const FillMessage& fill) = 0;
    // True when a response was handed to `read`. Without `wait` it returns at
    // once. With `wait` it returns when a response is ready, or false when the
    // asynchronous channel has closed with nothing left to read; the
    // synchronous channel refuses a waiting receive with nothing sent
    // (internal check 56). An error the SLAM side raised on the worker thread
    // is raised here, once, in place of a response.
    virtual bool receive(const ReadResponse& read, bool wait) = 0;
};

// Asynchronous with slam.asyncChannel, else synchronous. Zero slots for the
// asynchronous channel are refused with internal check 128.
std::unique_ptr<Channel> createChannel(std::unique_ptr<SyncSlam> slam,
                                       const odometry::Parameters& parameters);

}  // namespace aft

#endif
