/*
 * Draws trajectories into one OpenCV image with two panels, the path from above and the height
 * over time, and writes it to disk. writeTrajectoryPlot gathers a Range per axis, pads it and
 * builds two Panels from the results; these turn metres and seconds into pixels for grid and
 * curves alike. A Panel keeps copies of its ranges, so they must be final before it is built.
 * Later drawing covers earlier, so the grid goes first, then the curves, then title and legend.
 */
#include "tools/trajectory_bench/trajectory_plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace bench {

namespace {

constexpr int kPanel = 640;             // pixels of each panel
constexpr int kMargin = 56;             // around the panels, for labels
constexpr double kMaxViewGrowth = 3.0;  // the view is at most this many truth extents

const cv::Scalar kGrid(225, 225, 225), kAxis(90, 90, 90), kText(30, 30, 30);

// Starts inverted, so the first add sets both ends; the span means something only after that.
struct Range {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    void add(double v) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    double span() const { return high - low; }
    bool valid() const { return low <= high; }
    // Widened to at least `minimum` and by a margin; limited around the centre.
    Range padded(double minimum, double margin) const {
        Range r = *this;
        // Margin and minimum both act about the centre: 0..4 with minimum 10 and margin 0.08 gives
        // half = max(2.16, 5), so -3..7.
        const double centre = 0.5 * (low + high);
        const double half = std::max(0.5 * span() * (1.0 + margin), 0.5 * minimum);
        r.low = centre - half;
        r.high = centre + half;
        return r;
    }
};

// 1, 2 or 5 times a power of ten, giving about `count` steps over the span.
double niceStep(double span, int count) {
    const double raw = span / count;
    // For a span of 10.8 and count 6, raw is 1.8 and power 1, so the step is 2. A raw of 7 exceeds
    // 5 as well and falls through to 10.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw)
            return m * power;
    }
    return 10.0 * power;
}

// Ticks built by repeated addition can miss zero by a rounding residue, and ceil can give -0; both
// print as 0.
std::string format(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", std::abs(v) < 1e-9 ? 0.0 : v);
    return text;
}

// Maps data coordinates into one panel.
struct Panel {
    cv::Rect area;
    Range x, y;
    cv::Point map(double u, double v) const {
        const double px = area.x + (u - x.low) / x.span() * area.width;
        const double py = area.y + area.height - (v - y.low) / y.span() * area.height;
        // Converting a double outside int's range is undefined, so far points are clamped before
        // the cast.
        const double limit = 1e6;
        return {static_cast<int>(std::max(-limit, std::min(limit, px))),
                static_cast<int>(std::max(-limit, std::min(limit, py)))};
    }
};

void drawGrid(cv::Mat& image, const Panel& p, const std::string& xLabel,
              const std::string& yLabel) {
    const double xs = niceStep(p.x.span(), 6), ys = niceStep(p.y.span(), 6);
    // The first tick is the first multiple of the step inside the panel: low -0.4 with step 2
    // starts at 0.
    for (double u = std::ceil(p.x.low / xs) * xs; u <= p.x.high; u += xs) {
        const cv::Point a = p.map(u, p.y.low), b = p.map(u, p.y.high);
        cv::line(image, a, b, kGrid, 1);
        cv::putText(image, format(u), {a.x - 10, a.y + 18}, cv::FONT_HERSHEY_SIMPLEX, 0.4, kText, 1,
                    cv::LINE_AA);
    }
    for (double v = std::ceil(p.y.low / ys) * ys; v <= p.y.high; v += ys) {
        const cv::Point a = p.map(p.x.low, v), b = p.map(p.x.high, v);
        cv::line(image, a, b, kGrid, 1);
        cv::putText(image, format(v), {a.x - 44, a.y + 4}, cv::FONT_HERSHEY_SIMPLEX, 0.4, kText, 1,
                    cv::LINE_AA);
    }
    cv::rectangle(image, p.area, kAxis, 1);
    cv::putText(image, xLabel, {p.area.x + p.area.width / 2 - 20, p.area.y + p.area.height + 40},
                cv::FONT_HERSHEY_SIMPLEX, 0.5, kText, 1, cv::LINE_AA);
    cv::putText(image, yLabel, {p.area.x - 48, p.area.y - 10}, cv::FONT_HERSHEY_SIMPLEX, 0.5, kText,
                1, cv::LINE_AA);
}

cv::Scalar faded(const cv::Scalar& c) {
    return {0.35 * c[0] + 0.65 * 255, 0.35 * c[1] + 0.65 * 255, 0.35 * c[2] + 0.65 * 255};
}

template <class Project>
void drawSeries(cv::Mat& image, const Panel& panel, const PlotSeries& s, Project project) {
    // Shares the image's pixels but clips lines at the panel's edge, so a curve that leaves cannot
    // run over the labels or the other panel.
    cv::Mat layer = image(panel.area);
    const cv::Point offset(-panel.area.x, -panel.area.y);
    for (std::size_t i = 1; i < s.poses.size(); ++i) {
        // A segment takes the flag of its end pose; a non-empty faint needs an entry for every
        // pose.
        const bool faint = !s.faint.empty() && s.faint[i];
        const auto [u0, v0] = project(s.poses[i - 1]);
        const auto [u1, v1] = project(s.poses[i]);
        cv::line(layer, panel.map(u0, v0) + offset, panel.map(u1, v1) + offset,
                 faint ? faded(s.colour) : s.colour, 2, cv::LINE_AA);
    }
}

}  // namespace

void writeTrajectoryPlot(const std::string& path, const std::string& title,
                         const std::vector<PlotSeries>& series) {
    if (series.empty() || series.front().poses.empty())
        util::throwError("nothing to plot for %s", path.c_str());
    // The view: the first series (the truth), grown towards the others up to a limit.
    Range x, y, z, t;
    for (const TimedPose& p : series.front().poses) {
        x.add(p.position.x());
        y.add(p.position.y());
        z.add(p.position.z());
        t.add(p.time);
    }
    const double extent = std::max({x.span(), y.span(), 1.0});
    Range ex = x, ey = y, ez = z;
    bool leaves = false;
    for (std::size_t k = 1; k < series.size(); ++k) {
        for (const TimedPose& p : series[k].poses) {
            const auto within = [&](const Range& r, double v) {
                // The allowance holds on each side and is measured from the truth, not from the
                // grown range, so the order of poses does not matter: with an extent of 10, x
                // 0..10 admits -30..40.
                return v >= r.low - kMaxViewGrowth * extent &&
                       v <= r.high + kMaxViewGrowth * extent;
            };
            if (within(x, p.position.x()) && within(y, p.position.y()) &&
                within(z, p.position.z())) {
                ex.add(p.position.x());
                ey.add(p.position.y());
                ez.add(p.position.z());
            } else {
                leaves = true;
            }
            // Time counts even for poses out of view, so the time axis covers every series.
            t.add(p.time);
        }
    }
    // Equal scales from above: one square span.
    const double square = std::max(ex.span(), ey.span());
    Range topX = ex, topY = ey;
    topX = topX.padded(square, 0.08);
    topY = topY.padded(square, 0.08);
    // The margin above scales each axis's own span, so the two can differ: spans 10 and 4 became
    // 10.8 and 10. This pass raises the smaller to 10.8, which keeps a metre equally long on both
    // axes.
    topX = topX.padded(std::max(topX.span(), topY.span()), 0.0);
    topY = topY.padded(std::max(topX.span(), topY.span()), 0.0);

    cv::Mat image(kPanel + 2 * kMargin + 30, 2 * kPanel + 3 * kMargin, CV_8UC3,
                  cv::Scalar(255, 255, 255));
    const Panel top{{kMargin, kMargin + 30, kPanel, kPanel}, topX, topY};
    const Panel height{{2 * kMargin + kPanel, kMargin + 30, kPanel, kPanel},
                       t.padded(1.0, 0.02),
                       ez.padded(0.5, 0.15)};
    drawGrid(image, top, "x (m)", "y (m)");
    drawGrid(image, height, "time (s)", "height z (m)");
    // Backwards, so the first series, the truth, ends up on top.
    for (auto it = series.rbegin(); it != series.rend(); ++it) {
        drawSeries(image, top, *it, [](const TimedPose& p) {
            return std::make_pair(p.position.x(), p.position.y());
        });
        drawSeries(image, height, *it,
                   [](const TimedPose& p) { return std::make_pair(p.time, p.position.z()); });
    }
    cv::putText(image, title, {kMargin, 32}, cv::FONT_HERSHEY_SIMPLEX, 0.6, kText, 1, cv::LINE_AA);
    int legendX = kMargin + 8;
    for (const PlotSeries& s : series) {
        const cv::Point at(legendX, kMargin + 48);
        cv::line(image, at, at + cv::Point(24, 0), s.colour, 3, cv::LINE_AA);
        cv::putText(image, s.label, at + cv::Point(30, 5), cv::FONT_HERSHEY_SIMPLEX, 0.45, kText, 1,
                    cv::LINE_AA);
        // The next entry's place is estimated at 9 pixels a character, not measured: a label of
        // five characters moves it by 85.
        legendX += 40 + 9 * static_cast<int>(s.label.size());
    }
    if (leaves) {
        cv::putText(image, "the estimate leaves the view", {kMargin + 8, kMargin + 70},
                    cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 200), 1, cv::LINE_AA);
    }
    if (!cv::imwrite(path, image))
        util::throwError("could not write %s", path.c_str());
}

}  // namespace bench
