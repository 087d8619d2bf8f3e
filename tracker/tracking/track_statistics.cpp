#include "tracker/tracking/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "util/error.hpp"

namespace tracker {

namespace {

constexpr int kCellsAlongLongerSide = 15;

struct Start {
    double time = 0.0;
    Eigen::Vector2d position = Eigen::Vector2d::Zero();
};

struct Event {
    double time = 0.0;
    double length = 0.0;
    Eigen::Vector2i startCell = Eigen::Vector2i::Zero();  // column, row
    Eigen::Vector2i endCell = Eigen::Vector2i::Zero();
};

class TrackStatisticsImplementation : public TrackStatistics {
public:
    TrackStatisticsImplementation(int width, int height) {
        const double w = width, h = height;
        int rows, columns;
        if (w >= h) {
            cellWidth = w / kCellsAlongLongerSide;
            rows = std::max(1, static_cast<int>(std::round(h / cellWidth)));
            cellHeight = h / rows;
            columns = kCellsAlongLongerSide;
        } else {
            cellHeight = h / kCellsAlongLongerSide;
            columns = std::max(1, static_cast<int>(std::round(w / cellHeight)));
            cellWidth = w / columns;
            rows = kCellsAlongLongerSide;
        }
        for (Eigen::MatrixXd* m : {&startTotals, &endTotals, &recentStartTotals, &recentEndTotals})
            m->setZero(rows, columns);
    }

    void trackStarted(double time, const Feature& track) override {
        const Feature::Point& p = track.point[0];
        starts.emplace(track.id, Start{time, Eigen::Vector2d(p.x, p.y)});
    }

    void trackEnded(double time, const Feature& track) override {
        const Start& start = util::mapAt(starts, track.id);
        const Eigen::Vector2d end(track.point[0].x, track.point[0].y);
        Event event;
        event.time = time;
        event.length = (end - start.position).norm();
        event.startCell = cellOf(start.position);
        event.endCell = cellOf(end);
        startTotals(event.startCell.y(), event.startCell.x()) += event.length;
        endTotals(event.endCell.y(), event.endCell.x()) += event.length;
        events.push_back(event);
        starts.erase(track.id);
        dropOldEvents(time);
    }

    void forgetTrack(std::int32_t id) override { starts.erase(id); }

    std::unique_ptr<Summary> summary(double now) override {
        dropOldEvents(now);
        recentStartTotals.setZero();
        recentEndTotals.setZero();
        for (const Event& e : events) {
            recentStartTotals(e.startCell.y(), e.startCell.x()) += e.length;
            recentEndTotals(e.endCell.y(), e.endCell.x()) += e.length;
        }
        auto out = std::make_unique<Summary>();
        out->cellWidth = cellWidth;
        out->cellHeight = cellHeight;
        out->startTotals = startTotals;
        out->endTotals = endTotals;
        out->recentStartTotals = recentStartTotals;
        out->recentEndTotals = recentEndTotals;
        return out;
    }

    std::size_t openTrackCount() const override { return starts.size(); }
    std::size_t eventCount() const override { return events.size(); }

private:
    // Truncation toward zero, then clamped into the grid: positions of tracks
    // followed out of the image land in the nearest border cell.
    Eigen::Vector2i cellOf(const Eigen::Vector2d& p) const {
        const auto clampTo = [](double v, Eigen::Index n) {
            if (!(v > 0.0))  // NaN too
                return 0;
            return static_cast<int>(std::min<double>(static_cast<double>(n - 1), std::trunc(v)));
        };
        return {clampTo(p.x() / cellWidth, startTotals.cols()),
                clampTo(p.y() / cellHeight, startTotals.rows())};
    }

    // Events are appended in time order, so the old ones sit at the front.
    void dropOldEvents(double now) {
        while (!events.empty() && !(events.front().time > now - kWindow))
            events.pop_front();
    }

    double cellWidth = 0.0;
    double cellHeight = 0.0;
    std::map<std::int32_t, Start> starts;
    std::deque<Event> events;
    Eigen::MatrixXd startTotals;
    Eigen::MatrixXd endTotals;
    Eigen::MatrixXd recentStartTotals;
    Eigen::MatrixXd recentEndTotals;
};

}  // namespace

TrackStatistics::~TrackStatistics() = default;

std::unique_ptr<TrackStatistics> TrackStatistics::create(int width, int height) {
    return std::make_unique<TrackStatisticsImplementation>(width, height);
}

}  // namespace tracker
