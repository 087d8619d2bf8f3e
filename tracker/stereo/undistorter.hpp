#ifndef TAVIREL_TRACKER_UNDISTORTER_HPP
#define TAVIREL_TRACKER_UNDISTORTER_HPP

// Resamples camera images into an undistorted target camera: a pinhole (or
// cylindrical) camera built from the source camera's focal length, or a given
// camera such as a rectified camera of a stereo pair. The resampling table is
// built from the first source camera seen and applied to every later image;
// output bitmaps come from the undistorter's own pool.
//
// Owned by an image factory or the frame rectifier and used by one thread at a
// time. Output bitmaps are shared owners and stay valid after the undistorter
// is gone.

#include <memory>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/bitmap.hpp"

namespace tracker {

class Undistorter {
public:
    struct Result {
        std::shared_ptr<const Camera> camera;  // always the target camera
        std::shared_ptr<util::Bitmap> image;
    };

    // Into a camera of focal length `focalLength` times the configured scale,
    // centred on a target of the configured width (or the source size). None
    // when undistortion is off. With the input declared rectified, a caller
    // that does not allow that fails an internal check.
    static std::unique_ptr<Undistorter> create(int width, int height, float focalLength,
                                               const odometry::ParametersTracker& parameters,
                                               bool allowRectifiedInput);

    // Into `target`; none when undistortion is off or the input is declared
    // rectified. The source size is taken from the first image.
    static std::unique_ptr<Undistorter> createForCamera(
        int width, int height, std::shared_ptr<const Camera> target,
        const odometry::ParametersTracker& parameters);

    virtual ~Undistorter();

    virtual const Camera* getTargetCamera() const = 0;

    // Every image must have the size and channel count of the first one (8-bit
    // channels, 1 to 4). A later source camera whose focal length differs from
    // the first one's is warned about; the first table stays.
    virtual Result undistort(const util::Bitmap& image,
                             const std::shared_ptr<const Camera>& sourceCamera) = 0;
};

}  // namespace tracker

#endif
