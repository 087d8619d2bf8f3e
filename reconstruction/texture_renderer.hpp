#ifndef TAVIREL_RECONSTRUCTION_TEXTURE_RENDERER_HPP
#define TAVIREL_RECONSTRUCTION_TEXTURE_RENDERER_HPP

// The single texture image of the reconstructed mesh. An atlas of fixed pixel
// size holds one key-frame image per cell of a square grid; a face textured
// from one key frame takes coordinates inside that key frame's cell, a face
// seen by several is blended from their views into the primary view's cell,
// and a face with only vertex colours gets a 2 x 2-pixel square in free atlas
// space. When the grid is full every cell is halved (the grid doubles).
//
// Images are 8-bit blue-green-red OpenCV matrices; pixels have x to the right
// and y down, texture coordinates (u, v) have v up.
//
// Owned by the reconstruction (only when texturing is on) and used by its
// worker thread only. Per surface update: reserveColourFaces, resetTexture,
// then per face atlasUv or addColourFace and renderFace, and texture.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "reconstruction/texture_view.hpp"
#include "tavirel/bitmap.hpp"

namespace reconstruction {

class TextureRenderer {
public:
    virtual ~TextureRenderer() = default;

    // Stores the key frame's image (grey, blue-green-red or with alpha) in a
    // free cell, creating the atlas from the first image's size and doubling
    // the grid when it is full. An image with another channel count is the
    // engine error "invalid channels" and takes no cell.
    virtual void addImage(std::int32_t keyFrameId, tavirel::Bitmap& image) = 0;
    // Gives the key frame's cell back for later images and colour squares.
    virtual void removeImage(std::int32_t keyFrameId) = 0;
    // The atlas coordinates of point `uv` of the key frame's image; (0, 0)
    // for id 0. A key frame without a cell is std::out_of_range.
    virtual Eigen::Vector2f atlasUv(std::int32_t keyFrameId, const Eigen::Vector2f& uv) const = 0;
    // Starts a new texture from the atlas.
    virtual void resetTexture() = 0;
    // Grows the atlas once when the free space cannot hold `count` colour
    // squares.
    virtual void reserveColourFaces(std::int32_t count) = 0;
    // Blends the views (scores summing to 1) into the texture over the
    // primary's triangle.
    virtual void renderFace(const FaceUv& primary, const std::vector<TextureView>& views) = 0;
    // Paints the view's vertex colours into the next colour square and gives
    // its three texture coordinates; all (0, 0) before any atlas exists.
    virtual void addColourFace(std::array<Eigen::Vector2f, 3>& uv, const TextureView& view) = 0;
    virtual const cv::Mat& texture() const = 0;
};

// Reads the maximum atlas size from `parameters`, which must outlive the
// renderer.
std::unique_ptr<TextureRenderer> createTextureRenderer(const odometry::ParametersSlam& parameters);

}  // namespace reconstruction

#endif
