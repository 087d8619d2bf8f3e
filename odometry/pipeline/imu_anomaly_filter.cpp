/*
 * Lets a stream of vectors through while holding back those that jump too far from the last normal
 * one, until later samples show whether the jump lasts. The add method sorts each sample into an
 * accepted or a pending queue, and pop hands out accepted samples only while nothing is pending,
 * so output keeps arrival order.
 */
#include "odometry/pipeline/imu_anomaly_filter.hpp"

#include <deque>

#include "util/error.hpp"

namespace odometry {
namespace {

struct StreamSample {
    double time;
    Eigen::Vector3d value;
};

class ImuAnomalyFilterImpl : public ImuAnomalyFilter {
public:
    ImuAnomalyFilterImpl(double threshold, int window)
        : squaredThreshold(threshold * threshold), window(static_cast<std::size_t>(window)) {}

    void add(double time, const Eigen::Vector3d& value) override {
        // The first sample has no reference and counts as normal. Squared lengths are compared,
        // which saves a square root for each sample.
        const bool normal =
            !hasReference || (value - reference.value).squaredNorm() <= squaredThreshold;
        if (normal) {
            pending.clear();
            accepted.push_back({time, value});
        } else if (pending.size() < window) {
            // With a window of 3, three far samples in a row are held and a fourth releases all
            // four.
            pending.push_back({time, value});
        } else {
            // Too long for a spike: the held samples were a real change.
            accepted.insert(accepted.end(), pending.begin(), pending.end());
            pending.clear();
            accepted.push_back({time, value});
        }
        // The reference stays put while samples are held, so each of them is measured against the
        // last sample before the jump.
        if (pending.empty()) {
            reference = {time, value};
            hasReference = true;
        }
    }

    bool pop(double& time, Eigen::Vector3d& value) override {
        if (!pending.empty() || accepted.empty())
            return false;
        time = accepted.front().time;
        value = accepted.front().value;
        accepted.pop_front();
        return true;
    }

private:
    const double squaredThreshold;
    const std::size_t window;
    StreamSample reference{0, Eigen::Vector3d::Zero()};
    bool hasReference = false;
    std::deque<StreamSample> accepted;
    std::deque<StreamSample> pending;
};

}  // namespace

ImuAnomalyFilter::~ImuAnomalyFilter() = default;

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::create(double threshold, int window) {
    if (window < 1)
        util::throwError("An IMU anomaly filter window must be at least 1, got %d.", window);
    return std::make_unique<ImuAnomalyFilterImpl>(threshold, window);
}

}  // namespace odometry
