#ifndef TAVIREL_ODOMETRY_PIPELINE_TIME_ORDERED_HEAP_HPP
#define TAVIREL_ODOMETRY_PIPELINE_TIME_ORDERED_HEAP_HPP

// A heap of time-stamped records (anything with a `time` member) whose top is
// the earliest: the queues of the pipeline that release samples, triggers and
// poses in time order.

#include <queue>
#include <vector>

namespace odometry {

// "Lower priority" for the later record, so that the earliest is on top.
struct LaterFirst {
    template <class T>
    bool operator()(const T& a, const T& b) const {
        return a.time > b.time;
    }
};

template <class T>
using TimeOrderedHeap = std::priority_queue<T, std::vector<T>, LaterFirst>;

}  // namespace odometry

#endif
