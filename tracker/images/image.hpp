#ifndef TAVIREL_TRACKER_IMAGE_HPP
#define TAVIREL_TRACKER_IMAGE_HPP

// The feature tracker's view of one camera frame: it detects features, tracks
// points from the previous image, compares itself with another image, and
// answers its pixels, camera model and depth. Four kinds stand behind the one
// interface, each made by its factory: plain images made from bitmaps, images
// whose features come tracked with the input, RGB-D images, and images whose
// features come from the host's front end.
//
// Factories are owned by the engine's input layer and called by the thread
// that feeds frames; images are then used by the tracker on one thread at a
// time. Every image holds shared owners of what it uses (its factory's shared
// data, a second view's primary), so an image stays valid after its factory or
// its primary is released.

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/frames/frame_visualization.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace tavirel {
class Frontend;
}

namespace tracker {

class DepthFrame;

class Image {
public:
    using Points = std::vector<Feature::Point>;
    using Transforms = std::vector<Eigen::Matrix4d>;  // IMU-to-camera, primary first

    class Factory;
    class PreTrackedFactory;
    class RGBDFactory;
    class FrontendFactory;

    // New points away from `existing` (by `minDistance` pixels) into `out`.
    virtual void detectFeatures(const Points& existing, int minDistance, Points& out,
                                FrameVisualization* debug) = 0;
    // Follows `previousPoints` of `previous` into this image: `out` (holding
    // predictions on entry when `usePrediction`) and one status per point.
    // `iterationOverride` of 1 or more replaces the flow's iteration limit.
    virtual void trackFeatures(Image& previous, const Points& previousPoints, Points& out,
                               std::vector<std::int32_t>& statuses, bool usePrediction,
                               int iterationOverride) = 0;
    // Stereo depth against the other view of a rectified pair.
    virtual void computeStereoDepth(Image& other);
    virtual bool hasDepth() const;
    virtual std::shared_ptr<const util::PointCloud> getPointCloud() const;
    virtual float getDepthAt(const Eigen::Vector2f& pixel) const = 0;
    virtual ~Image();
    virtual bool hasBitmap() const = 0;
    virtual bool isPreTracked() const = 0;
    virtual bool supportsEpipolarCheck() const = 0;
    virtual bool differsFrom(Image& other) = 0;
    virtual const util::Bitmap& getBitmap() const = 0;
    virtual std::shared_ptr<util::Bitmap> getSharedBitmap() const;
    virtual std::shared_ptr<util::Bitmap> getAttachedBitmap() const;
    virtual void setAttachedBitmap(std::shared_ptr<util::Bitmap> bitmap);
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
    virtual double getDepthScale() const;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const;
    virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
    // Kind 0 the pyramid, 1 the detection mask, 2 disparity, 3 depth.
    virtual void drawVisualization(cv::Mat& out, int kind) = 0;

    int getWidth() const { return width; }
    int getHeight() const { return height; }
    int getCameraIndex() const { return cameraIndex; }

protected:
    Image(int width, int height, int cameraIndex)
        : width(width), height(height), cameraIndex(cameraIndex) {}

    int width;
    int height;
    int cameraIndex;
    std::shared_ptr<util::Bitmap> attachedBitmap;
};

// An image whose pixels are in memory as an OpenCV matrix.
class CpuImage : public Image {
public:
    virtual const cv::Mat& getMat() const = 0;

protected:
    using Image::Image;
};

// An image with a pooled depth frame; every depth operation goes to it.
class ImageWithDepthMap : public CpuImage {
public:
    class SharedDataBase;

    bool hasDepth() const override;
    std::shared_ptr<const util::PointCloud> getPointCloud() const override;
    float getDepthAt(const Eigen::Vector2f& pixel) const override;
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
    double getDepthScale() const override;
    std::shared_ptr<const Camera> getCamera() const override;
    std::shared_ptr<const Camera> getDepthCamera() const override;
    // The depth frame when it holds depth, else empty.
    std::shared_ptr<DepthFrame> getDepthFrame() const override;
    virtual void getDepthPoint(int x, int y, Eigen::Vector3f& point) const;
    virtual float getDepthPointAndDepth(int x, int y, Eigen::Vector3f& point) const;
    ~ImageWithDepthMap() override;

    // The depth frame itself, with or without depth.
    DepthFrame& depth() const { return *depthFrame; }
    const SharedDataBase& shared() const { return *sharedData; }

protected:
    // Takes a depth frame from the shared data's pool and sets it up for the
    // camera pair; an empty transform list is "invalid vector subscript".
    ImageWithDepthMap(int width, int height, int cameraIndex, std::shared_ptr<const Camera> camera,
                      std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned,
                      std::shared_ptr<SharedDataBase> sharedData);

    std::shared_ptr<DepthFrame> depthFrame;
    std::shared_ptr<SharedDataBase> sharedData;
};

// Plain images from bitmaps: grey conversion into pooled buffers, optional
// undistortion (mono) or rectification (stereo), pyramids on first need. What
// the first call finds (size, cameras, channels) holds for the factory's life.
class Image::Factory {
public:
    static std::unique_ptr<Factory> create(const odometry::Parameters& parameters);

    virtual std::unique_ptr<Image> createImage(const util::Bitmap& bitmap,
                                               std::shared_ptr<const Camera> camera,
                                               int cameraIndex, const Transforms& transforms) = 0;
    // (camera-0 image, camera-1 image).
    virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createStereo(
        const util::Bitmap& bitmap0, const util::Bitmap& bitmap1,
        std::shared_ptr<const Camera> camera0, std::shared_ptr<const Camera> camera1,
        const Transforms& transforms) = 0;
    // The grey pixels the images of camera `index` (0 or 1) work on and the
    // camera that describes them.
    virtual std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>> prepareBitmap(
        const util::Bitmap& bitmap, std::shared_ptr<const Camera> camera, int index,
        const Transforms& transforms) = 0;
    virtual ~Factory();
};

// Images of inputs whose features arrive tracked (ids and positions).
class Image::PreTrackedFactory {
public:
    using Pair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

    static std::unique_ptr<PreTrackedFactory> create(const odometry::Parameters& parameters);

    virtual std::unique_ptr<Image> createPreTracked(int width, int height,
                                                    const std::vector<Feature>& features,
                                                    std::shared_ptr<const Camera> camera,
                                                    const Transforms& transforms) = 0;
    virtual Pair createPreTrackedStereo(int width, int height, const std::vector<Feature>& features,
                                        std::shared_ptr<const Camera> camera0,
                                        std::shared_ptr<const Camera> camera1,
                                        const util::Bitmap* bitmap0, const util::Bitmap* bitmap1,
                                        const Transforms& transforms) = 0;
    virtual Pair createPreTrackedWithDepth(int width, int height,
                                           const std::vector<Feature>& features,
                                           std::shared_ptr<const Camera> camera,
                                           std::shared_ptr<const Camera> depthCamera,
                                           const util::Bitmap* depthBitmap, double depthScale,
                                           bool aligned, const Transforms& transforms) = 0;
    virtual Pair createPreTrackedWithDepthAndBitmaps(
        int width, int height, const std::vector<Feature>& features,
        std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> secondCamera,
        const util::Bitmap* depthBitmap, const util::Bitmap& bitmap0, const util::Bitmap* bitmap1,
        double depthScale, bool aligned, const Transforms& transforms) = 0;
    virtual ~PreTrackedFactory();
};

// RGB-D instants: the colour image with its depth, and a second view into
// which points are carried through the depth.
class Image::RGBDFactory {
public:
    static std::unique_ptr<RGBDFactory> create(const odometry::Parameters& parameters,
                                               const Transforms& transforms);

    // An empty `depthCamera`: the depth is aligned to the colour image.
    virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createRgbd(
        std::shared_ptr<const Camera> camera, const util::Bitmap& colour,
        std::shared_ptr<const Camera> depthCamera, const util::Bitmap& depth, double depthScale,
        const Transforms& transforms) = 0;
    virtual ~RGBDFactory();
};

// Images whose features are found and followed by the host's front end.
class Image::FrontendFactory {
public:
    static std::unique_ptr<FrontendFactory> create(std::unique_ptr<tavirel::Frontend> frontend,
                                                   const odometry::Parameters& parameters);

    virtual std::unique_ptr<Image> createFrontendImage(const util::Bitmap& bitmap,
                                                       std::shared_ptr<const Camera> camera,
                                                       int cameraIndex,
                                                       const Transforms& transforms) = 0;
    virtual ~FrontendFactory();
};

}  // namespace tracker

#endif
