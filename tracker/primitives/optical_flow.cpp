/*
 * Turns the raw result of pyramidal flow into one status per point. `track` sizes the lists, runs
 * `follow` forwards, classifies the positions, feeds the tracked share to the optional adaptive
 * threshold and, if enabled, lets `checkBackward` run `follow` again with the pyramids swapped.
 * `follow` picks between `LucasKanade` and the OpenCV function on each call, and both write into
 * the caller's list. The scratch lists and the threshold live on between calls, so an instance
 * cannot serve two calls at once.
 */
#include "tracker/primitives/optical_flow.hpp"

#include <algorithm>

#include <opencv2/video/tracking.hpp>

#include "tracker/primitives/dynamic_threshold.hpp"
#include "tracker/primitives/lucas_kanade.hpp"

namespace tracker {

namespace {

// A matrix header over a list of points, without copying.
cv::Mat pointsView(const std::vector<Feature::Point>& points) {
    // Relies on a point being laid out as two consecutive floats. The header stays valid only
    // while the list is not resized, and the const cast is there because cv::Mat takes a mutable
    // pointer; writing through it is meant only for lists the caller may change.
    return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2,
                   const_cast<Feature::Point*>(points.data()));
}

class OpenCvOpticalFlow : public OpticalFlow {
public:
    // Without adaptation `threshold` stays null, which the other methods take as the sign to use
    // the fixed setting.
    explicit OpenCvOpticalFlow(const Settings& settings) : settings(settings) {
        if (settings.adaptMinEigThreshold)
            threshold = DynamicThreshold::createForOpticalFlow(settings.minEigThreshold,
                                                               settings.targetTrackedShare);
    }

    void track(const ImagePyramid& source, const ImagePyramid& target,
               const std::vector<Feature::Point>& sourcePoints,
               std::vector<Feature::Point>& targetPoints, std::vector<std::int32_t>& statuses,
               bool useInitial, int iterationOverride) override {
        const int iterations = iterationOverride >= 1 ? iterationOverride : settings.maxIterations;
        // Read once before the update below, so the forward and the backward pass of a call use
        // the same threshold.
        const double minEig = minEigThreshold();
        const std::size_t n = sourcePoints.size();

        errors.clear();
        statuses.assign(n, kStatusLost);
        found.assign(n, 0);
        // Returning here also keeps the tracked share below from dividing by zero.
        if (n == 0) {
            targetPoints.clear();
            return;
        }
        // The flow writes into a header over the caller's list: it has to hold
        // one point per source point already.
        if (!useInitial || targetPoints.size() != n)
            targetPoints.assign(sourcePoints.begin(), sourcePoints.end());
        follow(source, target, sourcePoints, targetPoints, found, settings.maxLevel, iterations,
               useInitial, minEig);

        // Level 0 has the size of the full image, which is the area positions are checked against.
        const cv::Mat& finest = target.levels().front();
        const float width = static_cast<float>(finest.cols);
        const float height = static_cast<float>(finest.rows);
        std::size_t tracked = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::int32_t status = found[i] ? kStatusTracked : kStatusLost;
            const Feature::Point& p = targetPoints[i];
            // Written as a negated "inside" test so that a NaN coordinate counts as outside too.
            // This status also replaces lost for a failed point whose position ended outside.
            if (!(p.x >= 0.0f && p.x < width && p.y >= 0.0f && p.y < height))
                status = kStatusOutsideImage;
            statuses[i] = status;
            if (status == kStatusTracked)
                ++tracked;
        }
        // Fed before the backward check, so points rejected there still count as tracked: 150 of
        // 200 gives 0.75 whatever the check finds. The new value takes effect in the next call.
        if (threshold)
            threshold->update(static_cast<float>(tracked) / static_cast<float>(n));
        if (settings.backwardThreshold > 0.0f && tracked > 0)
            checkBackward(source, target, sourcePoints, targetPoints, statuses, minEig);
    }

    double minEigThreshold() const override {
        return threshold ? static_cast<double>(threshold->value()) : settings.minEigThreshold;
    }

private:
    // Follows the followed points back into the source, starting at their
    // source positions, and marks lost those that do not return there. The
    // flow settles on a wrong match (a repeated pattern, an occluded or
    // cut-off patch) without reporting failure; from that match the way back
    // leads elsewhere.
    void checkBackward(const ImagePyramid& source, const ImagePyramid& target,
                       const std::vector<Feature::Point>& sourcePoints,
                       const std::vector<Feature::Point>& targetPoints,
                       std::vector<std::int32_t>& statuses, double minEig) {
        // The three lists are filled in step: entry k of `backFrom` and `backTo` belongs to point
        // backIndices[k], since points that are not tracked are skipped.
        backIndices.clear();
        backFrom.clear();
        backTo.clear();
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            if (statuses[i] != kStatusTracked)
                continue;
            backIndices.push_back(i);
            backFrom.push_back(targetPoints[i]);
            backTo.push_back(sourcePoints[i]);
        }
        // Source and target trade places, and `backTo` already holds the source positions as
        // guesses, hence the fixed true for useInitial. The level is capped by the forward
        // setting, and at least one iteration runs.
        follow(target, source, backFrom, backTo, backFound,
               std::min(settings.backwardMaxLevel, settings.maxLevel),
               std::max(1, settings.backwardMaxIterations), true, minEig);
        // Compared squared to save the root. With a threshold of 1, a return that is off by (0.5,
        // 0.5) gives 0.5 and stays, one off by (1, 0.5) gives 1.25 and is lost. The negated
        // comparison also rejects NaN.
        const float limit = settings.backwardThreshold * settings.backwardThreshold;
        for (std::size_t k = 0; k < backIndices.size(); ++k) {
            const Feature::Point& start = sourcePoints[backIndices[k]];
            const float dx = backTo[k].x - start.x, dy = backTo[k].y - start.y;
            if (!backFound[k] || !(dx * dx + dy * dy <= limit))
                statuses[backIndices[k]] = kStatusLost;
        }
    }

    // Follows `from` into `to` (one entry per point, holding the starting
    // guesses with useInitial), `found` getting one flag per point. Our own
    // flow takes the grey pyramids our factory builds, the library the rest.
    void follow(const ImagePyramid& source, const ImagePyramid& target,
                const std::vector<Feature::Point>& from, std::vector<Feature::Point>& to,
                std::vector<unsigned char>& found, int maxLevel, int iterations, bool useInitial,
                double minEig) {
        const std::vector<cv::Mat>& a = source.levels();
        const std::vector<cv::Mat>& b = target.levels();
        if (maxLevel >= 0 && LucasKanade::handles(a, b, settings.windowSize)) {
            // Our flow writes flags through a bare pointer and cannot grow the list itself.
            found.resize(from.size());
            LucasKanade::Settings s;
            s.windowSize = settings.windowSize;
            s.maxLevel = maxLevel;
            s.maxIterations = iterations;
            s.epsilon = settings.epsilon;
            s.minEigThreshold = static_cast<float>(minEig);
            s.useInitial = useInitial;
            lucasKanade.track(a, b, from.data(), to.data(), found.data(), from.size(), s);
            return;
        }
        // The header already has the size and type the library wants, so it writes straight into
        // `to` instead of allocating a new matrix.
        cv::Mat next = pointsView(to);
        cv::calcOpticalFlowPyrLK(a, b, pointsView(from), next, found, errors,
                                 cv::Size(settings.windowSize, settings.windowSize), maxLevel,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                                  iterations, settings.epsilon),
                                 useInitial ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, minEig);
    }

    // Holds the window scratch, which is why it is a member and not a local of `follow`.
    LucasKanade lucasKanade;
    std::vector<float> errors;
    std::vector<unsigned char> found;
    std::vector<std::size_t> backIndices;
    std::vector<Feature::Point> backFrom;
    std::vector<Feature::Point> backTo;
    std::vector<unsigned char> backFound;
    std::unique_ptr<DynamicThreshold> threshold;
    Settings settings;
};

}  // namespace

OpticalFlow::~OpticalFlow() = default;

std::unique_ptr<OpticalFlow> OpticalFlow::create(const Settings& settings) {
    return std::make_unique<OpenCvOpticalFlow>(settings);
}

}  // namespace tracker
