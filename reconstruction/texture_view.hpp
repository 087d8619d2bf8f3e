#ifndef TAVIREL_RECONSTRUCTION_TEXTURE_VIEW_HPP
#define TAVIREL_RECONSTRUCTION_TEXTURE_VIEW_HPP

// The records that carry texturing decisions from the view selection through
// the UV mapper to the texture atlas.

#include <array>
#include <cstdint>

#include <Eigen/Core>

namespace reconstruction {

// One way to texture a face: a key frame's image with the face's texture
// coordinates in it, or (colour-only) the face's own vertex colours.
struct TextureView {
    // 0: no key frame (a colour-only view).
    std::int32_t keyFrameId = 0;
    // Per vertex (u, v) = (pixel x / image width, 1 - pixel y / image height).
    std::array<Eigen::Vector2f, 3> uv{
        {Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero()}};
    // Per vertex red, green, blue; set in colour-only views.
    std::array<std::array<std::uint8_t, 3>, 3> colours{};
    bool colourOnly = false;
    float score = 0.0f;
};

// The primary view of a face: the key frame whose atlas cell receives the
// face's blended texture, with the face's coordinates in its image.
struct FaceUv {
    std::int32_t keyFrameId = 0;
    std::array<Eigen::Vector2f, 3> uv{
        {Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero()}};
};

}  // namespace reconstruction

#endif
