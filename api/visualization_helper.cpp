/*
 * Builds the pictures that visualisations are drawn into, by copying camera and depth images into
 * the cells of a larger canvas. Each visualise method brings its images to a common pixel type,
 * pastes them and returns the canvas with one rectangle per cell. They share a remembered picture,
 * from which the video render target is later created, so a visualise call must come before that
 * one. The depth path also keeps two scratch panels between calls.
 */
#include "api/visualization_helper.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace api {

namespace {

// Three-channel 8-bit form of an image: grey expanded, alpha dropped.
cv::Mat asThreeChannels(const cv::Mat& image) {
    // A three-channel input is returned as a second header on the same pixels, not as a copy, so
    // the result must not be drawn into.
    cv::Mat out;
    if (image.channels() == 1)
        cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
    else if (image.channels() == 4)
        cv::cvtColor(image, out, cv::COLOR_BGRA2BGR);
    else
        out = image;
    return out;
}

// Copies the part of `image` that fits into `cell` (same type), top-left.
void pasteInto(const cv::Mat& image, cv::Mat cell) {
    // The cell is passed by value but shares the canvas's pixels, so the copy lands in the canvas.
    // An empty image or one of another type leaves the cell as it was; callers convert first.
    if (image.empty() || image.type() != cell.type())
        return;
    const cv::Rect part(0, 0, std::min(image.cols, cell.cols), std::min(image.rows, cell.rows));
    image(part).copyTo(cell(part));
}

// Grid columns and rows for n frames, and the cell of frame i.
cv::Size gridOf(std::size_t n) {
    // Unused cells stay black: five frames get 3 × 2 with one cell free, seven get 3 × 3 with two
    // free.
    if (n == 1)
        return {1, 1};
    if (n == 2)
        return {2, 1};
    if (n <= 4)
        return {2, 2};
    if (n <= 6)
        return {3, 2};
    return {3, 3};
}

// Points are (column, row). The order lets one table serve every grid: entries 0 to 3 fill the 2 ×
// 2 block, 4 and 5 add the third column, 6 to 8 the third row, so frame i lies inside whatever
// grid gridOf picks.
const cv::Point kGridCells[9] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0},
                                 {2, 1}, {0, 2}, {1, 2}, {2, 2}};

class VisualizationHelperImpl : public VisualizationHelper {
public:
    VisualizationHelperImpl(int width, int height, const odometry::Parameters& parameters)
        : parameters(parameters), cellWidth(width), cellHeight(height) {}

    std::unique_ptr<util::Bitmap> createVideoRenderTarget() override {
        if (last.empty())
            util::throwError(
                "The VIDEO visualization render target must not be created before first output "
                "from VIO API.");
        return util::Bitmap::createLike(last);
    }

    std::unique_ptr<tracker::FrameVisualization> visualizeFrame(
        const util::Bitmap& image) override {
        auto record = std::make_unique<tracker::FrameVisualization>();
        // Cloned so that drawing into the record leaves the input bitmap untouched.
        record->image = image.getMat().clone();
        record->cellRectangles = {cv::Rect(0, 0, cellWidth, cellHeight)};
        if (last.empty())
            last = cv::Mat(image.getHeight(), image.getWidth(), CV_8UC4, cv::Scalar::all(0));
        return record;
    }

    std::unique_ptr<tracker::FrameVisualization> visualizeFramePair(
        const util::Bitmap& first, const util::Bitmap& second) override {
        return pair(first.getMat(), second.getMat());
    }

    std::unique_ptr<tracker::FrameVisualization> visualizeFrameSet(
        const tracker::FrameSet& frameSet) override {
        const std::size_t n = frameSet.frames.size();
        // The cell table has nine entries, and an empty set would have no grid.
        if (n < 1 || n > 9)
            util::throwOutOfRange(util::kVectorSubscriptMessage);
        std::vector<cv::Mat> images(n);
        int w = 0, h = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const tracker::Frame& frame = *frameSet.frames[i];
            const std::shared_ptr<util::Bitmap>& bitmap =
                frame.colourImage ? frame.colourImage : frame.image;
            if (bitmap && bitmap->getWidth() > 0)
                images[i] = frame.isDepthFrame()
                                ? depthTo8Bit(bitmap->getMat(), frame.getDepthScale())
                                : bitmap->getMat();
            // Cells take the largest width and the largest height, possibly from different images:
            // 640 × 480 with 320 × 600 gives cells of 640 × 600. A frame without a bitmap counts
            // as 0 × 0.
            w = std::max(w, images[i].cols);
            h = std::max(h, images[i].rows);
        }
        const cv::Size grid = gridOf(n);
        cv::Mat canvas(grid.height * h, grid.width * w, CV_8UC3, cv::Scalar::all(0));
        auto record = std::make_unique<tracker::FrameVisualization>();
        for (std::size_t i = 0; i < n; ++i) {
            const cv::Rect cell(kGridCells[i].x * w, kGridCells[i].y * h, w, h);
            // Added even for a frame without an image, so that rectangle i still belongs to frame
            // i.
            record->cellRectangles.push_back(cell);
            if (!images[i].empty())
                pasteInto(asThreeChannels(images[i]), canvas(cell));
        }
        record->image = canvas;
        last = canvas;
        return record;
    }

    std::unique_ptr<tracker::FrameVisualization> visualizeRgbd(const cv::Mat& colour,
                                                               const cv::Mat& depth,
                                                               double depthScale,
                                                               bool aligned) override {
        if (!parameters.odometry.depthVisualization)
            util::throwError("RGB-D visualization needs `depthVisualization: True`.");
        if (colour.empty() || depth.empty())
            util::throwError("RGB-D visualization needs both a colour and a depth image.");
        cv::Mat colourBgra, depthBgra;
        // Both images must end up with the same type, because pair takes the canvas type from the
        // first and pasteInto skips a mismatch.
        cv::cvtColor(asThreeChannels(colour), colourBgra, cv::COLOR_BGR2BGRA);
        cv::cvtColor(depthTo8Bit(depth, depthScale), depthBgra, cv::COLOR_GRAY2BGRA);
        if (!aligned || colour.size() != depth.size()) {
            // Both are padded with black to the larger extent on each axis, as pair may take its
            // cell size from the first image alone.
            const int w = std::max(colour.cols, depth.cols);
            const int h = std::max(colour.rows, depth.rows);
            cv::Mat a(h, w, CV_8UC4, cv::Scalar::all(0)), b(h, w, CV_8UC4, cv::Scalar::all(0));
            pasteInto(colourBgra, a);
            pasteInto(depthBgra, b);
            colourBgra = a;
            depthBgra = b;
        }
        auto record = pair(colourBgra, depthBgra);
        if (aligned)
            record->cellRectangles[1] = cv::Rect(0, 0, 0, 0);
        return record;
    }

    std::unique_ptr<tracker::FrameVisualization> visualizeDepth(
        const cv::Mat& depth, double depthScale, bool aligned, const util::Bitmap* first,
        const util::Bitmap* second) override {
        const cv::Rect cell0(0, 0, cellWidth, cellHeight);
        const cv::Rect cell1(cellWidth, 0, cellWidth, cellHeight);
        if (blackPanel.empty())
            blackPanel = cv::Mat(cellHeight, cellWidth, CV_8UC3, cv::Scalar::all(0));
        if (!depth.empty()) {
            if (aligned && depth.cols == cellWidth && depth.rows == cellHeight) {
                depth8 = depthTo8Bit(depth, depthScale);
            } else {
                // Once allocated at cell size the panel is reused, which also keeps the warning
                // from repeating on every frame.
                if (depth8.size() != cv::Size(cellWidth, cellHeight)) {
                    depth8 = cv::Mat(cellHeight, cellWidth, CV_8UC1);
                    if (depth.cols > cellWidth || depth.rows > cellHeight)
                        util::warn("NOTE: depth image is cropped in visualization");
                }
                // Cleared first, or a depth image smaller than the cell would leave the previous
                // frame's pixels around it.
                depth8.setTo(0);
                const cv::Rect part(0, 0, std::min(depth.cols, cellWidth),
                                    std::min(depth.rows, cellHeight));
                depthTo8Bit(depth(part), depthScale).copyTo(depth8(part));
            }
        }
        auto record = std::make_unique<tracker::FrameVisualization>();
        // With no depth this is the shared black panel itself, not a copy, hence the clone below:
        // drawing into the record would otherwise stain later pictures.
        const cv::Mat depthPanel = depth.empty() ? blackPanel : asThreeChannels(depth8);
        if (!parameters.odometry.depthVisualization) {
            record->image = depthPanel.clone();
            record->cellRectangles = {cell0};
            last = blackPanel;
            return record;
        }
        cv::Mat row;
        // The concatenation copies into a new matrix, so this row needs no clone.
        cv::hconcat(depthPanel, blackPanel, row);
        record->cellRectangles = {cell0, cell1};
        if (!parameters.slam.useSlam) {
            record->image = row;
            last = row;
            return record;
        }
        cv::Mat secondRow(cellHeight, 2 * cellWidth, CV_8UC3, cv::Scalar::all(0));
        // With only one image given the second row stays black, yet all four rectangles are still
        // returned.
        if (first && second) {
            pasteInto(asThreeChannels(first->getMat()), secondRow(cell0));
            pasteInto(asThreeChannels(second->getMat()), secondRow(cell1));
        }
        cv::vconcat(row, secondRow, record->image);
        record->cellRectangles.push_back(cv::Rect(0, cellHeight, cellWidth, cellHeight));
        record->cellRectangles.push_back(cv::Rect(cellWidth, cellHeight, cellWidth, cellHeight));
        if (last.empty())
            last = record->image;
        return record;
    }

private:
    std::unique_ptr<tracker::FrameVisualization> pair(const cv::Mat& first, const cv::Mat& second) {
        // The double remainder brings negative values into 0 to 3: −1 becomes 3, and 5 becomes 1.
        const int r = ((parameters.odometry.visualizationLayoutRotation % 4) + 4) % 4;
        const int w = cellWidth > 0 ? cellWidth : first.cols;
        const int h = cellHeight > 0 ? cellHeight : first.rows;
        // For 0 the first image is left, for 1 below, for 2 right and for 3 on top. With 640 × 480
        // cells the canvas is 1280 × 480 for 0 and 2, and 640 × 960 for 1 and 3.
        const bool sideBySide = r == 0 || r == 2;
        const bool firstAtOrigin = r == 0 || r == 3;
        cv::Mat canvas(sideBySide ? h : 2 * h, sideBySide ? 2 * w : w, first.type(),
                       cv::Scalar::all(0));
        const cv::Rect origin(0, 0, w, h);
        const cv::Rect other = sideBySide ? cv::Rect(w, 0, w, h) : cv::Rect(0, h, w, h);
        const cv::Rect firstCell = firstAtOrigin ? origin : other;
        const cv::Rect secondCell = firstAtOrigin ? other : origin;
        pasteInto(first, canvas(firstCell));
        pasteInto(second, canvas(secondCell));
        auto record = std::make_unique<tracker::FrameVisualization>();
        record->image = canvas;
        // In input order, not screen order: entry 0 is the first image wherever the rotation put
        // it.
        record->cellRectangles = {firstCell, secondCell};
        if (last.empty())
            last = canvas;
        return record;
    }

    const odometry::Parameters& parameters;
    const int cellWidth;
    const int cellHeight;
    // May share pixels with a returned record; it serves as the pattern for the render target.
    cv::Mat last;
    cv::Mat blackPanel;
    cv::Mat depth8;
};

}  // namespace

cv::Mat depthTo8Bit(const cv::Mat& depth, double depthScale) {
    cv::Mat out;
    // The factor is 255 / 4, so depthScale must turn raw values into metres: raw 1000 at 0.001
    // gives 63.75, stored as 64, and raw 8000 saturates at 255.
    depth.convertTo(out, CV_8U, depthScale * 63.75);
    return out;
}

std::unique_ptr<VisualizationHelper> VisualizationHelper::create(
    int width, int height, const odometry::Parameters& parameters) {
    return std::make_unique<VisualizationHelperImpl>(width, height, parameters);
}

}  // namespace api
