#ifndef TAVIREL_ODOMETRY_FILTER_FEATURE_TEXTURE_HPP
#define TAVIREL_ODOMETRY_FILTER_FEATURE_TEXTURE_HPP

// How well the image around a tracked pixel pins the feature down, against
// the image's own noise. Optical flow on a plain surface or along a straight
// edge follows nothing but noise (or slides along the edge), yet its tracks
// can still fit a triangulated point to a pixel or two and pass the visual
// gate; measured with the noise of a sharp corner they pull the filter off.
// The visual update widens the measurement noise of such tracks instead of
// dropping them: in a view with little texture they are most of what the
// camera sees, and without them the filter has only its IMU.
//
// The strength of a patch is the smaller eigenvalue of its mean structure
// tensor (central differences, grey levels squared). Pure noise of standard
// deviation s gives each squared central difference a mean of s^2 / 2: that
// is the patch's noise floor. Optical flow locates a patch with a covariance
// of the noise variance times the inverse structure tensor, so the deviation
// along its weakest direction goes with one over the square root of the
// strength: the factor on the measurement deviation is that square root's
// ratio to a patch of the reference strength.

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>

namespace tracker {
class Frame;
}

namespace odometry {

// Standard deviation (grey levels) of the white noise of an 8-bit grey
// image, from the median response to a Laplacian-difference mask that cancels
// smooth shading (Immerkaer's operator); robust to the edges and texture that
// cover less than half of the image. 0 for images smaller than 3x3.
double estimateImageNoise(const cv::Mat& gray);

// The smaller eigenvalue of the mean structure tensor of central differences
// over the square window of the given half size around the pixel (the part
// inside the image); -1 when no pixel of the window has both differences.
double patchStrength(const cv::Mat& gray, float x, float y, int halfWindow);

// Factor (1 or more) on the measurement standard deviation of a track whose
// newest view has the given patch strength in an image of the given noise
// deviation: sqrt(reference x noise floor / strength), 1 for patches at least
// the reference (64 noise floors) strong and for noise-free images, at most
// 64 (a patch without any gradient).
double textureNoiseFactor(double strength, double noise);

// The factors of one frame's tracks: the noise of each camera's image is
// estimated once, when a track first needs it.
class TextureWeights {
public:
    // Patches of (2 halfWindow + 1) pixels square, the optical flow's window.
    explicit TextureWeights(int halfWindow) : halfWindow(std::max(1, halfWindow)) {}

    // Forgets the noise of the previous frame.
    void beginFrame(std::size_t cameraCount);
    // The factor of a view (camera index, pixel) of the current frame set; 1
    // where the camera's frame holds no 8-bit grey image.
    double factor(const std::vector<tracker::Frame*>& frames, int camera, float x, float y);

private:
    int halfWindow;
    std::vector<double> noise;  // per camera; negative: not estimated yet
    std::vector<int> histogram;
};

}  // namespace odometry

#endif
