#ifndef TAVIREL_SLAM_MAPPER_UNDISTORTER_HPP
#define TAVIREL_SLAM_MAPPER_UNDISTORTER_HPP

// Resamples the frames of one distorted camera into a pinhole camera of the
// same image size, for hosts that want straight lines. The pinhole's focal
// length is fitted once so that the undistorted image shows nearly all of
// every edge of the source; the resampling table is computed once per camera
// and size and then applied to every frame.
//
// Immutable after construction: any number of threads may undistort through
// one undistorter at once. Made and cached by the frame sets of one mapper.

#include <memory>
#include <vector>

#include "tavirel/camera.hpp"
#include "tavirel/mapping.hpp"
#include "util/check_ids.hpp"
#include "util/image_remap.hpp"

namespace slam {

class Undistorter {
public:
    // Internal checks util::kCheckUndistorterWidth / kCheckUndistorterHeight
    // for a width or height below 1, util::kCheckUndistorterFocalScale when
    // the fit finds no finite, positive focal scale.
    Undistorter(std::shared_ptr<const tavirel::Camera> sourceCamera, int width, int height);

    bool fits(int width, int height) const;
    // False for a pinhole camera without distortion coefficients (and for
    // cameras that are not over one of the engine's models).
    bool isDistorted() const { return distorted; }
    double getFocalScale() const { return focalScale; }
    // Empty when not distorted.
    const std::shared_ptr<const tavirel::Camera>& getUndistortedCamera() const {
        return undistortedCamera;
    }

    // `frame` itself when the camera is not distorted. Otherwise a new frame
    // over the pinhole camera with the resampled image (bilinear for 8-bit
    // channels, nearest otherwise), the same pose, velocity and depth scale,
    // and the features and markers whose pixels convert (others dropped).
    std::shared_ptr<const tavirel::mapping::Frame> undistort(
        const std::shared_ptr<const tavirel::mapping::Frame>& frame) const;

private:
    void buildPinhole();
    void fitFocalScale();
    void initUndistortionMap();
    // A source pixel through the source camera's ray into the pinhole.
    bool toUndistorted(const tavirel::PixelCoordinates& source,
                       tavirel::PixelCoordinates& undistorted) const;

    std::shared_ptr<const tavirel::Camera> undistortedCamera;
    std::shared_ptr<const tavirel::Camera> sourceCamera;
    std::unique_ptr<util::ImageRemap> remap;
    bool distorted = false;
    double focalScale = 1.0;
    int width;
    int height;
    std::vector<float> samples;  // scratch of the focal fit
};

}  // namespace slam

#endif
