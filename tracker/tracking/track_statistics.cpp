/*
 * Each open track is held as a start time and position under its id until it ends or is forgotten.
 * Ending it turns the entry into an event with a length and two grid cells, which is added to the
 * all-time totals at once and appended to the event list. The totals of the recent window are
 * rebuilt from that list whenever a summary is requested. Event times must not decrease between
 * calls, because expiry only looks at the front of the list.
 */
#include "tracker/tracking/track_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "util/error.hpp"

namespace tracker {

namespace {

constexpr int kCellsAlongLongerSide = 15;

struct Start {
    double time = 0.0;
    Eigen::Vector2d position = Eigen::Vector2d::Zero();
};

// Keeps the length and both cells, so the window totals can be rebuilt after the track's start
// entry is gone.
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
        // The longer side gets exactly 15 cells and the shorter one a rounded count, then its cell
        // size is adjusted so that whole cells fill it. For 640 x 480 the cell width is 42.67, 480
        // / 42.67 = 11.25 gives 11 rows, and the cell height becomes 43.64.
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
        const Start start{time, Eigen::Vector2d(p.x, p.y)};
        if (spareNodes.empty()) {
            starts.emplace(track.id, start);
            return;
        }
        // A node of an earlier track: a steady stream of tracks allocates nothing.
        auto node = std::move(spareNodes.back());
        spareNodes.pop_back();
        node.key() = track.id;
        node.mapped() = start;
        // If the id is already present, the insertion fails, the first entry stays and the node
        // comes back in `result.node` to be reused.
        auto result = starts.insert(std::move(node));
        if (!result.inserted)
            spareNodes.push_back(std::move(result.node));
    }

    void trackEnded(double time, const Feature& track) override {
        const Start& start = util::mapAt(starts, track.id);
        const Eigen::Vector2d end(track.point[0].x, track.point[0].y);
        Event event;
        event.time = time;
        event.length = (end - start.position).norm();
        event.startCell = cellOf(start.position);
        event.endCell = cellOf(end);
        // Matrices are indexed by row and then column, so y comes before x.
        startTotals(event.startCell.y(), event.startCell.x()) += event.length;
        endTotals(event.endCell.y(), event.endCell.x()) += event.length;
        dropOldEvents(time);
        events.push_back(event);
        // Must follow the last use of `start`, which refers into the map entry extracted here.
        forgetTrack(track.id);
    }

    void forgetTrack(std::int32_t id) override {
        if (auto node = starts.extract(id))
            spareNodes.push_back(std::move(node));
    }

    // Expiry is permanent: a later call with a smaller `now` does not bring back events that were
    // dropped.
    std::unique_ptr<Summary> summary(double now) override {
        dropOldEvents(now);
        recentStartTotals.setZero();
        recentEndTotals.setZero();
        // Summing afresh instead of subtracting expired events keeps rounding errors from building
        // up in the window totals.
        for (std::size_t i = firstEvent; i < events.size(); ++i) {
            const Event& e = events[i];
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
    // Counts as of the last expiry; this call does not advance the window itself.
    std::size_t eventCount() const override { return events.size() - firstEvent; }

private:
    // Truncation toward zero, then clamped into the grid: positions of tracks
    // followed out of the image land in the nearest border cell.
    Eigen::Vector2i cellOf(const Eigen::Vector2d& p) const {
        const auto clampTo = [](double v, Eigen::Index n) {
            if (!(v > 0.0))  // NaN too
                return 0;
            // The limit is applied as a double before the cast, so a huge coordinate cannot
            // overflow the int. With 640 pixels and 15 columns, x = 700 gives 16.4, truncated to
            // 16 and limited to 14.
            return static_cast<int>(std::min<double>(static_cast<double>(n - 1), std::trunc(v)));
        };
        return {clampTo(p.x() / cellWidth, startTotals.cols()),
                clampTo(p.y() / cellHeight, startTotals.rows())};
    }

    // Events are appended in time order, so the old ones sit at the front.
    // They are skipped, and moved out once they are the larger part, so that
    // the list keeps its buffer.
    void dropOldEvents(double now) {
        // The window excludes its old edge: at `now` = 20 an event at 5.0 is dropped and one at
        // 5.1 stays.
        while (firstEvent < events.size() && !(events[firstEvent].time > now - kWindow))
            ++firstEvent;
        // Erasing only when at least half the list is expired means that no more events are moved
        // than removed: with 10 events nothing moves until 5 have expired.
        if (firstEvent > 0 && firstEvent * 2 >= events.size()) {
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(firstEvent));
            firstEvent = 0;
        }
    }

    double cellWidth = 0.0;
    double cellHeight = 0.0;
    std::map<std::int32_t, Start> starts;
    // Map nodes of ended or forgotten tracks, refilled by `trackStarted`.
    std::vector<std::map<std::int32_t, Start>::node_type> spareNodes;
    std::vector<Event> events;  // from firstEvent on
    std::size_t firstEvent = 0;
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
