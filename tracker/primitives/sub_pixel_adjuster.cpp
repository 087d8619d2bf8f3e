/*
 * Runs OpenCV's corner refinement directly on the caller's points, then puts back the saved
 * position of those that ended outside the image.
 */
#include "tracker/primitives/sub_pixel_adjuster.hpp"

#include <opencv2/imgproc.hpp>

namespace tracker {

namespace {

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const Settings& settings) : settings(settings) {}

    void refine(const cv::Mat& image, std::vector<Feature::Point>& points) override {
        if (points.empty())
            return;
        // Saved first because the refinement overwrites `points`; assigning to a member reuses its
        // memory.
        detected.assign(points.begin(), points.end());
        // A header over the caller's list, so the refined positions land there without copying
        // back.
        cv::Mat view(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
        // The half size 7 means a search window of 15x15 pixels, and (-1, -1) leaves no dead zone
        // at its centre.
        cv::cornerSubPix(image, view, cv::Size(settings.windowHalfSize, settings.windowHalfSize),
                         cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                          settings.maxIterations, settings.epsilon));
        const float width = static_cast<float>(image.cols);
        const float height = static_cast<float>(image.rows);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Feature::Point& p = points[i];
            // The negated form also catches NaN coordinates.
            if (!(p.x >= 0.0f && p.x < width && p.y >= 0.0f && p.y < height))
                points[i] = detected[i];
        }
    }

private:
    Settings settings;
    std::vector<Feature::Point> detected;
};

}  // namespace

SubPixelAdjuster::~SubPixelAdjuster() = default;

std::unique_ptr<SubPixelAdjuster> SubPixelAdjuster::create(const Settings& settings) {
    return std::make_unique<SubPixelAdjusterImplementation>(settings);
}

}  // namespace tracker
