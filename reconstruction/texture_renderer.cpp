/*
 * Keeps two images of equal size: the atlas, which holds the key-frame images and lasts between
 * updates, and the texture, which starts each update as a copy of it. Each key frame maps to a
 * numbered cell, and a removed key frame's number goes on a free list that serves new images and,
 * meanwhile, colour squares. Rendering reads image patches from the atlas and writes to the
 * texture, so one face's blend never becomes the source of another. Growing uses the texture as
 * scratch space, so any call that may grow the atlas has to come before resetTexture, not between
 * it and the painting.
 */
#include "reconstruction/texture_renderer.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace reconstruction {

namespace {

using Triangle = std::array<cv::Point2f, 3>;

// Half of a byte rounded to the nearest integer, ties to even, as the blend
// of the fourth pixel of a colour square wants it.
int halfRounded(std::uint8_t v) {
    // With the default rounding mode 5 gives 2 (from 2.5) and 7 gives 4 (from 3.5).
    return static_cast<int>(std::nearbyint(0.5 * v));
}

cv::Vec3b bgr(const std::array<std::uint8_t, 3>& rgb) {
    return {rgb[2], rgb[1], rgb[0]};
}

// Two channels of 255 give 128 + 128 = 256, which the saturating cast holds at 255 instead of
// letting it wrap to 0.
cv::Vec3b blendOfTwo(const cv::Vec3b& a, const cv::Vec3b& b) {
    cv::Vec3b out;
    for (int c = 0; c < 3; ++c)
        out[c] = cv::saturate_cast<std::uint8_t>(halfRounded(a[c]) + halfRounded(b[c]));
    return out;
}

// The image as 8-bit blue-green-red pixels.
cv::Mat toBgr(tavirel::Bitmap& image) {
    cv::Mat mat = image.asOpenCV(true);
    if (mat.empty())
        util::throwError("empty image");
    if (mat.depth() != CV_8U)
        util::throwError("unsupported image type");
    cv::Mat out;
    switch (mat.channels()) {
        case 1:
            cv::cvtColor(mat, out, cv::COLOR_GRAY2BGR);
            return out;
        case 3:
            // Shares its pixels with `mat` instead of copying them; addImage only reads from the
            // result.
            return mat;
        case 4:
            cv::cvtColor(mat, out, cv::COLOR_BGRA2BGR);
            return out;
        default:
            util::throwError("invalid channels");
    }
}

class TextureRendererImpl : public TextureRenderer {
public:
    explicit TextureRendererImpl(const odometry::ParametersSlam& parameters)
        : parameters_(&parameters) {}

    void addImage(std::int32_t keyFrameId, tavirel::Bitmap& image) override;
    void removeImage(std::int32_t keyFrameId) override;
    Eigen::Vector2f atlasUv(std::int32_t keyFrameId, const Eigen::Vector2f& uv) const override;
    void resetTexture() override;
    void reserveColourFaces(std::int32_t count) override;
    void renderFace(const FaceUv& primary, const std::vector<TextureView>& views) override;
    void addColourFace(std::array<Eigen::Vector2f, 3>& uv, const TextureView& view) override;
    const cv::Mat& texture() const override { return texture_; }

private:
    // Both cell sizes divide by `grid_`, so they may be asked for only once an atlas exists. They
    // shrink whenever the grid doubles.
    int cellWidth() const { return atlas_.cols / grid_; }
    int cellHeight() const { return atlas_.rows / grid_; }
    // Cells are numbered row by row inside blocks of the first grid's size,
    // the blocks in Z-order, so that a grid's cells are the top-left cells of
    // the doubled grid.
    cv::Point cellPosition(std::int32_t cell) const;
    cv::Rect cellRect(std::int32_t cell) const;
    void createAtlas(int rows, int columns);
    // Halves every cell; false when cells would get smaller than a colour
    // square.
    bool grow();
    cv::Point nextColourSquare();
    cv::Point2f atlasPixel(const Eigen::Vector2f& atlasUv) const;
    Triangle atlasTriangle(std::int32_t keyFrameId, const std::array<Eigen::Vector2f, 3>& uv) const;
    void growBuffers(const cv::Size& size);

    const odometry::ParametersSlam* parameters_;
    // Doubles together with `grid_`, so `grid_ / scale_` stays the side of the first grid, on
    // which the cell numbering is built.
    std::int32_t scale_ = 1;
    // Cells along each side of the atlas; 0 means that no image has arrived and there is no atlas
    // yet.
    std::int32_t grid_ = 0;
    // Count of cell numbers handed out so far. It does not fall when an image is removed: the
    // returned numbers, all below it, wait in `freeCells_`.
    std::int32_t usedCells_ = 0;
    absl::flat_hash_map<std::int32_t, std::int32_t> cellByKeyFrame_;
    std::vector<std::int32_t> freeCells_;
    cv::Mat atlas_;
    cv::Mat texture_;
    // Position of the last colour square given out in this update: an index into the sequence of
    // free cells, not a cell number, and the square within that cell.
    std::int32_t colourCell_ = 0;
    std::int32_t colourSquare_ = 0;
    cv::Mat colourImage_;
    // Scratch matrices shared by all faces, at least as large as the largest face rectangle met so
    // far; a face uses their top-left part.
    cv::Mat warpBuffer_;
    cv::Mat accumulation_;
    cv::Mat mask_;
};

// The even bits of the block number give its column and the odd bits its row. With a first grid of
// 3 and a scale of 2, cell 20 is entry 2 of block 2, so it lies in column 2 + 3 * 0 = 2 and row 0
// + 3 * 1 = 3. The result counts cells, not pixels, and stays the same for a given number when the
// grid doubles.
cv::Point TextureRendererImpl::cellPosition(std::int32_t cell) const {
    const std::int32_t c = grid_ / scale_;
    const std::int32_t block = cell / (c * c);
    const std::int32_t r = cell % (c * c);
    std::int32_t bx = 0;
    std::int32_t by = 0;
    for (int k = 0; k < 16; ++k) {
        bx |= ((block >> (2 * k)) & 1) << k;
        by |= ((block >> (2 * k + 1)) & 1) << k;
    }
    return {r % c + c * bx, r / c + c * by};
}

cv::Rect TextureRendererImpl::cellRect(std::int32_t cell) const {
    const cv::Point p = cellPosition(cell);
    return {p.x * cellWidth(), p.y * cellHeight(), cellWidth(), cellHeight()};
}

void TextureRendererImpl::createAtlas(int rows, int columns) {
    const int largest = std::max(rows, columns);
    const long long maximum = parameters_->denseMaxAtlasSize;
    util::check(largest < maximum, util::kCheckAtlasImageSize);
    // Integer division keeps the longer atlas side within the maximum: a limit of 4096 and a 1280
    // x 720 image give a grid of 3 and an atlas of 3840 x 2160.
    grid_ = static_cast<std::int32_t>(maximum / largest);
    atlas_ = cv::Mat::zeros(grid_ * rows, grid_ * columns, CV_8UC3);
    texture_ = atlas_.clone();
}

// The whole atlas is shrunk into the top-left quarter, where the existing cell numbers still
// point, so neither the key-frame map nor the free list has to change. The pixel size of the atlas
// stays the same.
bool TextureRendererImpl::grow() {
    // A cell must keep room for at least one 2 x 2 colour square.
    if (atlas_.cols / (2 * grid_) < 2 || atlas_.rows / (2 * grid_) < 2)
        return false;
    scale_ *= 2;
    grid_ *= 2;
    // Clears the other three quarters, which would otherwise carry old texture pixels into the new
    // atlas.
    texture_.setTo(cv::Scalar::all(0));
    // A view of the texture's own pixels. Its size and type already fit, so the resize writes
    // through it without allocating.
    cv::Mat quarter = texture_(cv::Rect(0, 0, atlas_.cols / 2, atlas_.rows / 2));
    cv::resize(atlas_, quarter, quarter.size(), 0.0, 0.0, cv::INTER_LINEAR);
    // From here the texture holds the atlas as it was before halving, and stays unusable until
    // resetTexture copies the new one.
    std::swap(atlas_, texture_);
    if (atlas_.size() != texture_.size())
        texture_ = atlas_.clone();
    return true;
}

void TextureRendererImpl::addImage(std::int32_t keyFrameId, tavirel::Bitmap& image) {
    // Converted first, so that an image that cannot be stored takes no cell
    // and creates no atlas.
    const cv::Mat pixels = toBgr(image);
    if (grid_ == 0)
        createAtlas(pixels.rows, pixels.cols);
    std::int32_t cell = 0;
    if (!freeCells_.empty()) {
        cell = freeCells_.back();
        freeCells_.pop_back();
    } else {
        // One doubling is enough, as it quadruples the number of cells. With a grid of 3, the
        // tenth image grows it to 6 and takes cell 9, at column 3 of row 0.
        if (usedCells_ >= grid_ * grid_ && !grow())
            util::throwError("texture atlas is full: %d cells", grid_ * grid_);
        cell = usedCells_++;
    }
    cellByKeyFrame_[keyFrameId] = cell;
    cv::Mat target = atlas_(cellRect(cell));
    if (scale_ == 1 && pixels.size() == target.size())
        pixels.copyTo(target);
    else
        // Halved cells, or an image of another size than the first one.
        cv::resize(pixels, target, target.size(), 0.0, 0.0, cv::INTER_LINEAR);
}

// Only the cell number is released. The pixels stay in the atlas until another image takes the
// cell, and an unknown id is ignored.
void TextureRendererImpl::removeImage(std::int32_t keyFrameId) {
    const auto it = cellByKeyFrame_.find(keyFrameId);
    if (it == cellByKeyFrame_.end())
        return;
    freeCells_.push_back(it->second);
    cellByKeyFrame_.erase(it);
}

Eigen::Vector2f TextureRendererImpl::atlasUv(std::int32_t keyFrameId,
                                             const Eigen::Vector2f& uv) const {
    if (keyFrameId == 0)
        return Eigen::Vector2f::Zero();
    const std::int32_t cell = util::unorderedMapAt(cellByKeyFrame_, keyFrameId);
    const cv::Point p = cellPosition(cell);
    const float g = static_cast<float>(grid_);
    // Since v points up and cell rows count down, v is turned into a distance from the top, offset
    // by the cell row, scaled and turned back. In a grid of 2, point (0.5, 0.25) of the cell at
    // column 1, row 0 becomes (1.5 / 2, 1 - 0.75 / 2) = (0.75, 0.625).
    return {(static_cast<float>(p.x) + uv[0]) / g,
            1.0f - ((1.0f - uv[1]) + static_cast<float>(p.y)) / g};
}

cv::Point2f TextureRendererImpl::atlasPixel(const Eigen::Vector2f& uv) const {
    const float x = static_cast<float>(atlas_.cols) * uv[0];
    const float y = (1.0f - uv[1]) * static_cast<float>(atlas_.rows) - 1.0f;
    // Clamping to the last column and row keeps the bounding rectangle of any triangle inside the
    // atlas, as renderFace cuts its sub-matrices with it.
    return {std::min(std::max(x, 0.0f), static_cast<float>(atlas_.cols - 1)),
            std::min(std::max(y, 0.0f), static_cast<float>(atlas_.rows - 1))};
}

Triangle TextureRendererImpl::atlasTriangle(std::int32_t keyFrameId,
                                            const std::array<Eigen::Vector2f, 3>& uv) const {
    Triangle t;
    for (int k = 0; k < 3; ++k)
        t[k] = atlasPixel(atlasUv(keyFrameId, uv[k]));
    return t;
}

// Also discards the colour squares of the previous update, which exist only in the texture, so
// their cells can be given out again.
void TextureRendererImpl::resetTexture() {
    colourCell_ = 0;
    colourSquare_ = 0;
    if (grid_ != 0)
        atlas_.copyTo(texture_);
}

void TextureRendererImpl::reserveColourFaces(std::int32_t count) {
    if (grid_ == 0 || count == 0)
        return;
    const long long c = cellWidth() / 2;
    // Cells never handed out plus those given back.
    const long long freeCells = static_cast<long long>(grid_) * grid_ +
                                static_cast<long long>(freeCells_.size()) - usedCells_;
    if (c * c * freeCells < count)
        grow();
}

// Moves on before it returns, so the first square after a reset is number 1 of the first free
// cell.
cv::Point TextureRendererImpl::nextColourSquare() {
    const int perRow = cellWidth() / 2;
    const int perCell = perRow * (cellHeight() / 2);
    if (perCell == 0)
        return {0, 0};
    if (colourSquare_ + 1 == perCell) {
        ++colourCell_;
        colourSquare_ = 0;
    } else {
        ++colourSquare_;
    }
    const std::int32_t freeCount = static_cast<std::int32_t>(freeCells_.size());
    // Returned cells come first, then the numbers not yet handed out. With cells 4 and 1 returned
    // and 6 handed out, the sequence is 4, 1, 6, 7 and so on.
    const std::int32_t cell =
        colourCell_ < freeCount ? freeCells_[colourCell_] : colourCell_ + usedCells_ - freeCount;
    if (cell >= grid_ * grid_)
        return {0, 0};
    const cv::Point p = cellPosition(cell);
    // Squares fill a cell row by row in steps of two pixels: with 320 squares per row, square 321
    // starts 2 pixels right of and 2 below the cell's corner.
    return {cellWidth() * p.x + (colourSquare_ % perRow) * 2,
            cellHeight() * p.y + (colourSquare_ / perRow) * 2};
}

void TextureRendererImpl::addColourFace(std::array<Eigen::Vector2f, 3>& uv,
                                        const TextureView& view) {
    if (grid_ == 0) {
        // No atlas yet: no cell size to place a square by.
        for (Eigen::Vector2f& v : uv)
            v.setZero();
        return;
    }
    const cv::Point p = nextColourSquare();
    const cv::Point pixels[3] = {p, {p.x + 1, p.y}, {p.x, p.y + 1}};
    for (int i = 0; i < 3; ++i) {
        texture_.at<cv::Vec3b>(pixels[i]) = bgr(view.colours[i]);
        // The half pixel aims at the pixel's centre: x = 2 in a texture 100 pixels wide gives u =
        // 0.025.
        uv[i] = {
            (static_cast<float>(pixels[i].x) + 0.5f) / static_cast<float>(texture_.cols),
            1.0f - (static_cast<float>(pixels[i].y) + 0.5f) / static_cast<float>(texture_.rows)};
    }
    // The three corners fill only half of the square; the fourth pixel matters to interpolated
    // lookups along the edge between the second and third corners.
    texture_.at<cv::Vec3b>(p.y + 1, p.x + 1) =
        blendOfTwo(texture_.at<cv::Vec3b>(pixels[1]), texture_.at<cv::Vec3b>(pixels[2]));
}

// Each side only ever grows, so most faces need no allocation. The contents are undefined
// afterwards, which is why renderFace clears what it accumulates into.
void TextureRendererImpl::growBuffers(const cv::Size& size) {
    if (!warpBuffer_.empty() && warpBuffer_.rows >= size.height && warpBuffer_.cols >= size.width)
        return;
    const int rows = std::max(size.height, warpBuffer_.empty() ? 1 : warpBuffer_.rows);
    const int columns = std::max(size.width, warpBuffer_.empty() ? 1 : warpBuffer_.cols);
    warpBuffer_.create(rows, columns, CV_8UC3);
    accumulation_ = warpBuffer_.clone();
    mask_.create(rows, columns, CV_8UC3);
}

// Each view is warped onto the primary triangle, scaled by its score and summed, and the sum is
// copied through a triangular mask. An empty view list therefore paints the triangle black.
void TextureRendererImpl::renderFace(const FaceUv& primary, const std::vector<TextureView>& views) {
    if (grid_ == 0 || texture_.empty())
        return;
    if (colourImage_.empty())
        colourImage_ = cv::Mat::zeros(2, 2, CV_8UC3);

    Triangle destination = atlasTriangle(primary.keyFrameId, primary.uv);
    const cv::Rect r =
        cv::boundingRect(std::vector<cv::Point2f>(destination.begin(), destination.end()));
    if (r.area() <= 0)
        return;
    growBuffers(r.size());
    const cv::Rect local(0, 0, r.width, r.height);
    cv::Mat warp = warpBuffer_(local);
    cv::Mat accumulation = accumulation_(local);
    cv::Mat mask = mask_(local);
    accumulation.setTo(cv::Scalar::all(0));
    mask.setTo(cv::Scalar::all(0));
    cv::Point corners[3];
    for (int k = 0; k < 3; ++k) {
        destination[k] -= cv::Point2f(static_cast<float>(r.x), static_cast<float>(r.y));
        corners[k] = {static_cast<int>(destination[k].x), static_cast<int>(destination[k].y)};
    }
    // The mask has three channels like the texture, so all of them must be non-zero for a whole
    // pixel to be copied.
    cv::fillConvexPoly(mask, corners, 3, cv::Scalar::all(1), cv::LINE_8, 0);

    for (const TextureView& view : views) {
        colourImage_.at<cv::Vec3b>(0, 0) = bgr(view.colours[0]);
        colourImage_.at<cv::Vec3b>(0, 1) = bgr(view.colours[1]);
        colourImage_.at<cv::Vec3b>(1, 0) = bgr(view.colours[2]);
        colourImage_.at<cv::Vec3b>(1, 1) =
            blendOfTwo(colourImage_.at<cv::Vec3b>(0, 1), colourImage_.at<cv::Vec3b>(1, 0));

        // A colour-only view with id 0 has all corners at the atlas's bottom-left pixel. Its
        // rectangle still has an area of 1, so it passes the test below, and the triangle is then
        // replaced.
        Triangle source = atlasTriangle(view.keyFrameId, view.uv);
        const cv::Rect s = cv::boundingRect(std::vector<cv::Point2f>(source.begin(), source.end()));
        if (s.area() <= 0) {
            util::warn("empty src rect\n");
            return;
        }
        for (cv::Point2f& p : source)
            p -= cv::Point2f(static_cast<float>(s.x), static_cast<float>(s.y));
        cv::Mat patch;
        if (view.colourOnly) {
            patch = colourImage_;
            // Points are (x, y) while `at` takes (row, column), so these corners match the colours
            // stored at (0, 0), (0, 1) and (1, 0).
            source = {cv::Point2f(0, 0), cv::Point2f(1, 0), cv::Point2f(0, 1)};
        } else {
            patch = atlas_(s);
        }
        const cv::Mat affine = cv::getAffineTransform(source.data(), destination.data());
        // Mirroring at the patch border gives target pixels just outside the source rectangle
        // image colours rather than black, which would darken the face's edge.
        cv::warpAffine(patch, warp, affine, warp.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101,
                       cv::Scalar::all(0));
        // Scores of 0.75 and 0.25 on channel values 200 and 100 add up to 150 + 25 = 175.
        warp.convertTo(warp, -1, view.score);
        cv::add(accumulation, warp, accumulation);
    }
    accumulation.copyTo(texture_(r), mask);
}

}  // namespace

std::unique_ptr<TextureRenderer> createTextureRenderer(const odometry::ParametersSlam& parameters) {
    return std::make_unique<TextureRendererImpl>(parameters);
}

}  // namespace reconstruction
