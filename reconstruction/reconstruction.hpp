#ifndef TAVIREL_RECONSTRUCTION_RECONSTRUCTION_HPP
#define TAVIREL_RECONSTRUCTION_RECONSTRUCTION_HPP

// Dense reconstruction as the SLAM side holds it: the key frames of each
// mapper output go to a worker thread ("dense reconstruction") that rebuilds
// the whole mesh from them, so that no SLAM step ever waits for a mesh; the
// latest finished mesh is read back after every SLAM step. The key frames'
// colour images are copied when they first appear, since the mapper releases
// the images of frame sets it has delivered. Destroying the object writes the
// last mesh as OBJ (with MTL and PNG when textured) to the final mesh path.
//
// Owned by the synchronous SLAM step. Every operation is called from one
// thread (the SLAM thread, or the runner's caller when SLAM runs inline);
// `update` only while `hasPendingInput` is false: feedMapperOutput below
// keeps these rules.

#include <memory>

#include "parameters/parameters.hpp"
#include "reconstruction/mesh.hpp"
#include "tavirel/mapping.hpp"

namespace reconstruction {

class Reconstruction {
public:
    // Stops the worker; with a final mesh path, first lets it finish an
    // accepted update, then writes the last finished mesh there. A failing
    // write is reported as a warning.
    virtual ~Reconstruction();

    // Makes the key frames of the output's map, in ascending id order, the
    // input of the next mesh update. Key frames whose colour image was
    // cached by addKeyFrameImage get that copy as their frame set's
    // `rgbFrame`, so the output must not have reached the host yet.
    virtual void update(const std::shared_ptr<tavirel::mapping::MapperOutput>& output) = 0;
    // Keeps a private copy of the key frame's colour image (the first one
    // given for its id) until a map holding that key frame arrives. Internal
    // check kCheckReconstructionKeyFrameColour without a colour frame.
    virtual void addKeyFrameImage(const tavirel::mapping::KeyFrame& keyFrame) = 0;
    // The latest finished mesh; null before the first. The same object until
    // the next update finishes, which fills another pooled mesh.
    virtual std::shared_ptr<const Mesh> getMesh() = 0;
    // True from an accepted update until its mesh is published (or the
    // update failed).
    virtual bool hasPendingInput() = 0;
    // Returns once no update is pending.
    virtual void waitUntilIdle() = 0;

    // Null (and no thread) when dense reconstruction is switched off. The
    // parameters must outlive the object.
    static std::unique_ptr<Reconstruction> create(const odometry::ParametersSlam& parameters);
};

// The SLAM step's hook on the mapper's outputs: with texturing, caches the
// colour image of the map's newest key frame; then passes the output on,
// unless an update is still pending, in which case the output is dropped,
// except the final map when a final mesh path is set, which waits for the
// worker first. Returns whether the output was passed on.
bool feedMapperOutput(Reconstruction& reconstruction, const odometry::ParametersSlam& parameters,
                      const std::shared_ptr<tavirel::mapping::MapperOutput>& output);

}  // namespace reconstruction

#endif
