#ifndef TAVIREL_FRAME_HPP
#define TAVIREL_FRAME_HPP

// One camera frame handed to a host together with an output: which camera,
// where it was, and its image (a copy the host may keep). Handed out as
// shared pointers to immutable frames.

#include <memory>

#include "tavirel/bitmap.hpp"
#include "tavirel/camera.hpp"

namespace tavirel {

struct Frame {
    int index = 0;  // camera index
    CameraPose cameraPose;
    std::shared_ptr<Bitmap> image;  // empty when the frame carries no image
};

}  // namespace tavirel

#endif
