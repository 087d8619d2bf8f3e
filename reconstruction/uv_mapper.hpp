#ifndef TAVIREL_RECONSTRUCTION_UV_MAPPER_HPP
#define TAVIREL_RECONSTRUCTION_UV_MAPPER_HPP

// Stores the candidate texture views of every face of an extracted surface
// and reworks their scores so that neighbouring faces prefer the same image:
// a view fades out towards the border of the region its key frame sees, and
// keeps weight only where its key frame already wins and one ring around
// that. Ranks each face's views, drops those left without score, and can thin
// out the key frames used for texturing.
//
// Owned by the reconstruction (only when texturing is on) and used by its
// worker thread only. Per surface update: clear, addView for every proposal,
// weightViews, getViews per face, then pruneKeyFrames.

#include <cstdint>
#include <memory>
#include <vector>

#include "reconstruction/iso_octree/octree.hpp"
#include "reconstruction/texture_view.hpp"

namespace reconstruction {

class UVMapper {
public:
    virtual ~UVMapper() = default;

    // Forgets every view and the key frames' face sets.
    virtual void clear() = 0;
    virtual void addView(std::uint32_t face, const TextureView& view) = 0;
    // The face's views, best first after weightViews; empty for a face
    // without views.
    virtual void getViews(std::uint32_t face, std::vector<TextureView>& views) const = 0;
    // Re-scores, ranks and filters every face's views over `surface`, whose
    // triangles the face indices name. Views of faces the surface does not
    // have are dropped.
    virtual void weightViews(const isoOctree::IsoSurface& surface) = 0;
    // Removes the key frames that win the fewest faces until at most
    // `targetCount` remain, never the lowest or the highest id; `removed`
    // receives the removed ids in removal order.
    virtual void pruneKeyFrames(std::int32_t targetCount, std::vector<std::int32_t>& removed) = 0;
};

std::unique_ptr<UVMapper> createUVMapper();

}  // namespace reconstruction

#endif
