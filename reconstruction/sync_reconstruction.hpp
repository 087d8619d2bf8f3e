#ifndef TAVIREL_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP
#define TAVIREL_RECONSTRUCTION_SYNC_RECONSTRUCTION_HPP

// One mesh update from a list of key frames, in one synchronous call: the
// key frames' point clouds become surface points in the world, the points
// become truncated signed-distance samples in the cell tree, the zero
// iso-surface is extracted, smoothed and coloured, faces of low quality or
// facing away from the local surface are dropped, and with texturing on every
// kept face gets texture coordinates in the atlas of the key-frame images.
//
// The whole mesh is recomputed at every call; only the atlas with its images,
// the key frames' colour cameras and poses, the bounding cube and the random
// generator carry over from one update to the next.
//
// Owned by the asynchronous reconstruction and called on its worker thread
// only. The key frames' frame sets, images and clouds are read, never changed.

#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "tavirel/mapping.hpp"

namespace reconstruction {

class SyncReconstruction {
public:
    // CPU seconds of the updating thread in each stage of the last update.
    struct StageTimes {
        double points = 0.0;       // surface points from the clouds
        double cells = 0.0;        // point index, cells and balancing
        double integration = 0.0;  // signed-distance samples
        double extraction = 0.0;   // iso-surface
        double smoothing = 0.0;
        double attributes = 0.0;  // vertex normals, colours and quality
        double views = 0.0;       // texture view selection (texturing only)
        double assembly = 0.0;    // faces, their quality and the atlas
        double total = 0.0;
        std::size_t surfacePoints = 0;
        std::size_t cellCount = 0;
        // The side of the tree's finest cells.
        float finestSide = 0.0f;
    };

    virtual ~SyncReconstruction();

    // Empties `mesh` and fills it from `keyFrames`. The clouds' positions and
    // normals are in the primary camera's frame; the primary frame's camera
    // pose places them in the world.
    virtual void update(const std::vector<tavirel::mapping::KeyFrame>& keyFrames, Mesh& mesh) = 0;

    virtual const StageTimes& lastStageTimes() const = 0;

    // The parameters must outlive the object.
    static std::unique_ptr<SyncReconstruction> create(const odometry::ParametersSlam& parameters);
};

}  // namespace reconstruction

#endif
