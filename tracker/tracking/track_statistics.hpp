#ifndef TAVIREL_TRACKER_TRACK_STATISTICS_HPP
#define TAVIREL_TRACKER_TRACK_STATISTICS_HPP

// Where in the image feature tracks start and end and how far they travel.
// The image is cut into a grid whose longer side has 15 cells; every ended
// track adds its length (the straight distance from its first to its last
// position) to its start cell and to its end cell, once for all time and once
// for a sliding window of the last 15 seconds.
//
// Owned by the tracker driver and called on its thread. Memory stays bounded
// over any run: events older than the window are dropped as new ones arrive,
// and tracks the driver drops without ending them are forgotten.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "tracker/frames/feature.hpp"

namespace tracker {

class TrackStatistics {
public:
    struct Summary {
        double cellWidth = 0.0;
        double cellHeight = 0.0;
        // Rows along y, columns along x.
        Eigen::MatrixXd startTotals;
        Eigen::MatrixXd endTotals;
        Eigen::MatrixXd recentStartTotals;
        Eigen::MatrixXd recentEndTotals;
    };

    // Seconds of the sliding window.
    static constexpr double kWindow = 15.0;

    virtual ~TrackStatistics();
    // Records the start of a track (time in seconds, position `point[0]`); an
    // id already started keeps its first entry.
    virtual void trackStarted(double time, const Feature& track) = 0;
    // Accounts a track that ended at `point[0]`; an id never started is
    // "invalid map<K, T> key". Positions outside the image count in the
    // nearest border cell.
    virtual void trackEnded(double time, const Feature& track) = 0;
    // Drops a started track without accounting it (an unknown id is ignored).
    virtual void forgetTrack(std::int32_t id) = 0;
    // The totals, with the window ending at `now`.
    virtual std::unique_ptr<Summary> summary(double now) = 0;
    // Tracks started and not yet ended or forgotten; events in the window.
    virtual std::size_t openTrackCount() const = 0;
    virtual std::size_t eventCount() const = 0;

    // The grid of a width x height image.
    static std::unique_ptr<TrackStatistics> create(int width, int height);
};

}  // namespace tracker

#endif
