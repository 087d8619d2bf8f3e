#ifndef TAVIREL_FRAME_HPP
#define TAVIREL_FRAME_HPP

// One camera frame of an output as the host receives it: the camera index,
// the camera's pose at the output and a copy of the image. Handed out as a
// shared, immutable object.

#include <memory>

#include "tavirel/bitmap.hpp"
#include "tavirel/camera.hpp"

namespace tavirel {

struct Frame {
    int index = 0;  // camera index, 0 the primary camera
    CameraPose cameraPose;
    std::shared_ptr<Bitmap> image;  // empty when the frame carries no image
};

}  // namespace tavirel

#endif
