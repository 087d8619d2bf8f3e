/*
 * Turns depth or disparity images into 3-D points in the colour camera's frame and gathers them
 * into a cached cloud. Aligned depth maps a colour pixel straight to a depth pixel, aligned
 * disparity is handed to its StereoDisparity, and unaligned depth is found by walking the colour
 * ray through the depth image. Setup must come before setDepthBitmap, since setup drops the bitmap
 * and its source. The cloud is built on request from the per-pixel lookups and cached under a
 * mutex; the lookups themselves take no lock and rely on preparation being finished.
 */
#include "tracker/images/depth_frame.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "tracker/stereo/stereo_disparity.hpp"

namespace tracker {

namespace {

// Bounds the walk when an end of the ray projects very far outside the depth image.
constexpr int kMaxRaySearchSteps = 10000;
// Counts the centre point too. With a normal radius of 1 the disc holds the centre and four
// neighbours, so there all five must have depth.
constexpr int kMinNormalPoints = 5;
// The ray search's far end in depth units: the range of 16-bit depth images.
constexpr double kDepthUnitRange = 32768.0;

// The depth image's value at an integer pixel; 0 outside the image.
float depthValue(const util::Bitmap& bitmap, int x, int y) {
    // cv::Mat::at does not convert types, so each element type needs its own case. A type outside
    // the switch reads as 0, which callers treat as no depth.
    const cv::Mat& m = bitmap.getMat();
    if (x < 0 || y < 0 || x >= m.cols || y >= m.rows)
        return 0.0f;
    switch (m.depth()) {
        case CV_16U:
            return m.at<std::uint16_t>(y, x);
        case CV_16S:
            return m.at<std::int16_t>(y, x);
        case CV_32F:
            return m.at<float>(y, x);
        case CV_8U:
            return m.at<std::uint8_t>(y, x);
        case CV_32S:
            return static_cast<float>(m.at<std::int32_t>(y, x));
        default:
            return 0.0f;
    }
}

Eigen::Vector3d transformPoint(const Eigen::Matrix4d& t, const Eigen::Vector3d& p) {
    const Eigen::Vector4d h = t * p.homogeneous();
    return h.head<3>() / h.w();
}

class DepthFrameImpl : public DepthFrame {
public:
    explicit DepthFrameImpl(const Settings& settings) : settings(settings) {}

    void setup(int w, int h, double scale, bool isAligned, std::shared_ptr<const Camera> colour,
               std::shared_ptr<const Camera> depth,
               const std::optional<Eigen::Matrix4d>& colourImuToCamera,
               const std::optional<Eigen::Matrix4d>& depthImuToCamera) override {
        std::lock_guard<std::mutex> lock(cloudMutex);
        width = w;
        height = h;
        depthScale = scale;
        aligned = isAligned;
        colourCamera = std::move(colour);
        depthCamera = std::move(depth);
        // Goes from the colour camera to the IMU and on to the depth camera. A depth transform
        // without a colour one makes value() throw std::bad_optional_access; without a depth
        // transform both cameras are taken to share one frame.
        if (depthImuToCamera)
            colourToDepth = *depthImuToCamera * colourImuToCamera.value().inverse();
        else
            colourToDepth.setIdentity();
        depthToColour = colourToDepth.inverse();
        invalidateCloud();
        depthBitmap.reset();
        depthSource.reset();
    }

    void setDepthBitmap(std::shared_ptr<util::Bitmap> bitmap,
                        std::shared_ptr<const StereoDisparity> source) override {
        std::lock_guard<std::mutex> lock(cloudMutex);
        depthBitmap = std::move(bitmap);
        depthSource = std::move(source);
        invalidateCloud();
    }

    float getDepthAt(const Eigen::Vector2f& pixel) const override {
        // A disparity source answers the distance itself. Otherwise getPoint's squared distance
        // needs a root, and a negative result skips it so that a miss stays -1 instead of becoming
        // NaN.
        if (depthSource) {
            if (!depthBitmap)
                return -1.0f;
            return depthSource->distanceAt(*depthBitmap, static_cast<int>(pixel.x()),
                                           static_cast<int>(pixel.y()));
        }
        Eigen::Vector3f point;
        const float r = getPoint(pixel, point);
        return r < 0 ? r : std::sqrt(r);
    }

    float getPoint(const Eigen::Vector2f& pixel, Eigen::Vector3f& point) const override {
        if (!aligned)
            return raySearch(pixel, point);
        const int x = static_cast<int>(pixel.x()), y = static_cast<int>(pixel.y());
        if (depthSource)
            return sourcePoint(x, y, point);
        return alignedColourPoint(x, y, point);
    }

    std::shared_ptr<const util::PointCloud> getPointCloud() const override {
        std::lock_guard<std::mutex> lock(cloudMutex);
        // The lock is held through the whole build, because normalAt writes the shared neighbours
        // list.
        if (pointCloudReady)
            return pointCloud;
        if (!pointCloud)
            pointCloud = std::make_shared<util::PointCloud>();
        buildCloud(*pointCloud);
        pointCloudReady = true;
        return pointCloud;
    }

    void setPointCloudColors(const util::ColorBuffer& colors) override {
        std::lock_guard<std::mutex> lock(cloudMutex);
        // Colours pair with positions by index, so a list of another length is dropped.
        if (!pointCloudReady || !pointCloud || colors.size() != pointCloud->positions.size())
            return;
        // Holders of the cloud without colours keep theirs unchanged.
        auto coloured = std::make_shared<util::PointCloud>(*pointCloud);
        coloured->colors = colors;
        pointCloud = std::move(coloured);
    }

    bool hasDepth() const override { return static_cast<bool>(depthBitmap); }
    std::shared_ptr<const Camera> getColourCamera() const override { return colourCamera; }
    std::shared_ptr<util::Bitmap> getDepthBitmap() const override { return depthBitmap; }
    double getDepthScale() const override { return depthScale; }
    std::shared_ptr<const Camera> getDepthCamera() const override { return depthCamera; }

    void getDepthPoint(int x, int y, Eigen::Vector3f& point) const override {
        if (depthSource) {
            sourcePoint(x, y, point);
        } else if (aligned) {
            alignedColourPoint(x, y, point);
        } else {
            pointFromDepthPixel(x, y, x, y, point);
        }
    }

    float getDepthPointAndDepth(int x, int y, Eigen::Vector3f& point) const override {
        if (depthSource)
            return sourcePoint(x, y, point);
        if (!aligned || !depthBitmap)
            return pointFromDepthPixel(x, y, x, y, point);
        // The reverse of the scaling in alignedColourPoint, as the ray is needed at the colour
        // pixel. With a colour width of 640 and a depth width of 320, depth column 100 gives
        // colour column 640 * 100 / 320 = 200.
        int a = x, b = y;
        const cv::Mat& m = depthBitmap->getMat();
        if (m.cols != width || m.rows != height) {
            a = static_cast<int>(static_cast<double>(width) * x / m.cols);
            b = static_cast<int>(static_cast<double>(height) * y / m.rows);
        }
        return pointFromDepthPixel(x, y, a, b, point);
    }

private:
    // A cloud handed out stays as it was: one still held elsewhere is left to
    // its holders and the next build starts a new one.
    void invalidateCloud() {
        // Must be called with cloudMutex held. At a use count of 1 nobody else has the cloud and
        // getPointCloud cannot hand it out meanwhile, so clearing it in place is invisible outside
        // and lets the next build reuse it.
        pointCloudReady = false;
        if (!pointCloud)
            return;
        if (pointCloud.use_count() > 1) {
            pointCloud.reset();
            return;
        }
        pointCloud->positions.clear();
        pointCloud->normals.clear();
        pointCloud->colors.clear();
        pointCloud->centre.setZero();
    }

    float sourcePoint(int x, int y, Eigen::Vector3f& point) const {
        return depthBitmap ? depthSource->pointAt(*depthBitmap, x, y, point) : -1.0f;
    }

    // Colour pixel (x, y) of aligned depth: the depth pixel scales with the
    // size of the depth image.
    float alignedColourPoint(int x, int y, Eigen::Vector3f& point) const {
        if (!depthBitmap)
            return -1.0f;
        int u = x, v = y;
        const cv::Mat& m = depthBitmap->getMat();
        if (m.cols != width || m.rows != height) {
            u = static_cast<int>(static_cast<double>(x) / width * m.cols);
            v = static_cast<int>(static_cast<double>(y) / height * m.rows);
        }
        return pointFromDepthPixel(u, v, x, y, point);
    }

    // The point of depth pixel (u, v) along the depth camera's ray of pixel
    // (a, b), in the colour frame; its squared distance or −1.
    float pointFromDepthPixel(int u, int v, int a, int b, Eigen::Vector3f& point) const {
        if (!depthBitmap)
            return -1.0f;
        // The test below is written negated so that a NaN depth is turned away as well.
        const float d = depthValue(*depthBitmap, u, v);
        // The distance decides, not the raw value: a scale of the wrong sign
        // would put the point behind the camera.
        if (!(d * depthScale > 0))
            return -1.0f;
        Eigen::Vector3d ray;
        if (!depthCamera->pixelToRay(Eigen::Vector2d(a, b), ray) || ray.z() <= 0)
            return -1.0f;
        // Depth is measured along the optical axis, not along the ray, so the ray is stretched
        // until its z equals the depth. A raw 1500 at scale 0.001 is z = 1.5; a ray (0.2, 0, 1)
        // becomes (0.3, 0, 1.5), with squared distance 0.09 + 2.25 = 2.34.
        Eigen::Vector3d p = ray * (static_cast<float>(d * depthScale) / ray.z());
        if (!aligned)
            p = transformPoint(depthToColour, p);
        point = p.cast<float>();
        return point.squaredNorm();
    }

    // Unaligned depth: walks the colour ray's image in the depth camera and
    // returns where the ray crosses the measured surface.
    float raySearch(const Eigen::Vector2f& pixel, Eigen::Vector3f& point) const {
        Eigen::Vector3d r;
        if (!depthBitmap || !colourCamera->pixelToRay(pixel.cast<double>(), r))
            return -1.0f;
        const float nearDistance = std::max(settings.nearDistance, settings.cloudMinDistance);
        // At a scale of 0.001 the far end is at most 32.768, however large settings.farDistance
        // is, which keeps the walked segment short.
        const float farDistance =
            static_cast<float>(std::min(depthScale * kDepthUnitRange, settings.farDistance));
        // Only the segment between the images of the ray's near and far ends is searched. An end
        // that does not project gives 0, not -1, so callers must test for a result above 0.
        Eigen::Vector2d a, b;
        if (!depthCamera->rayToPixel(transformPoint(colourToDepth, r * nearDistance), a) ||
            !depthCamera->rayToPixel(transformPoint(colourToDepth, r * farDistance), b))
            return 0.0f;
        // The walk advances one pixel at a time: for b - a = (30, 40) the length is 50 and the
        // step (0.6, 0.8). The floor of 1e-6 avoids a division by zero when both ends coincide; a
        // single sample is then taken and no crossing is found.
        const double length = std::max(1e-6, (b - a).norm());
        const Eigen::Vector2d step = (b - a) / length;

        bool seenValid = false;
        bool haveFirst = false;
        Eigen::Vector3d c0 = Eigen::Vector3d::Zero();
        int lastK = -1, lastM = -1;
        for (int t = 0; t < length && t < kMaxRaySearchSteps; ++t) {
            const Eigen::Vector2d q = a + t * step;
            // The segment may start outside the image, so invalid samples are skipped at first;
            // after a valid one they mean it has left the image.
            if (!depthCamera->isValidPixel(q)) {
                if (seenValid)
                    break;
                continue;
            }
            seenValid = true;
            const int k = static_cast<int>(q.x()), m = static_cast<int>(q.y());
            // A slanted segment can hit one pixel twice: from (10, 20) the step (0.6, 0.8) leads
            // to (10.6, 20.8), again pixel (10, 20).
            if (k == lastK && m == lastM)
                continue;
            lastK = k;
            lastM = m;
            const float d = depthValue(*depthBitmap, k, m);
            Eigen::Vector3d ray;
            if (!(d * depthScale > 0) || !depthCamera->pixelToRay(q, ray) || ray.z() <= 0)
                continue;
            const Eigen::Vector3d p =
                transformPoint(depthToColour, ray * (static_cast<float>(d * depthScale) / ray.z()));
            // The cross product is zero on the colour ray and points opposite ways for points on
            // its two sides. A negative dot product with the first sample's vector therefore means
            // the surface has passed from one side of the ray to the other.
            const Eigen::Vector3d c = p.cross(r);
            if (!haveFirst) {
                c0 = c;
                haveFirst = true;
            } else if (c.dot(c0) < 0) {
                // Projects the measured point onto the colour ray, so the answer lies on the ray
                // of the requested pixel. The dot product is the distance along r only while r has
                // unit length.
                point = (r * p.dot(r)).cast<float>();
                return point.squaredNorm();
            }
        }
        return -1.0f;
    }

    // Appends to the cloud, so it must arrive empty: getPointCloud passes a new one or one cleared
    // by invalidateCloud.
    void buildCloud(util::PointCloud& cloud) const {
        if (!depthBitmap)
            return;
        const int w = depthBitmap->getWidth(), h = depthBitmap->getHeight();
        // Limits are squared because the lookup returns a squared distance: the defaults 0.2 and
        // 20 become 0.04 and 400. A miss of -1 falls below min2.
        const float min2 = settings.cloudMinDistance * settings.cloudMinDistance;
        const float max2 = settings.cloudMaxDistance * settings.cloudMaxDistance;
        // A stride of 0 would keep the loops from advancing.
        const int step = std::max(1, settings.cloudStep);
        for (int v = 0; v < h; v += step) {
            for (int u = 0; u < w; u += step) {
                Eigen::Vector3f p;
                const float r = getDepthPointAndDepth(u, v, p);
                if (!(r > min2 && r < max2))
                    continue;
                if (settings.normals) {
                    Eigen::Vector3f normal;
                    // A pixel without a normal is left out altogether, since normals and positions
                    // must keep the same length and order.
                    if (!normalAt(u, v, p, normal))
                        continue;
                    cloud.normals.push_back(normal);
                }
                cloud.positions.push_back(p);
            }
        }
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f& p : cloud.positions)
            sum += p.cast<double>();
        cloud.centre = cloud.positions.empty()
                           ? Eigen::Vector3f::Zero()
                           : Eigen::Vector3f(
                                 (sum / static_cast<double>(cloud.positions.size())).cast<float>());
    }

    // The normal of the surface around depth pixel (u, v) from its close
    // neighbours, facing the camera; false with too few neighbours.
    bool normalAt(int u, int v, const Eigen::Vector3f& p, Eigen::Vector3f& normal) const {
        const int radius = settings.normalRadius;
        const int w = depthBitmap->getWidth(), h = depthBitmap->getHeight();
        neighbours.clear();
        neighbours.push_back(p);
        for (int i = -radius; i <= radius; ++i) {
            for (int j = -radius; j <= radius; ++j) {
                if ((i == 0 && j == 0) || i * i + j * j > radius * radius)
                    continue;
                const int x = u + j, y = v + i;
                if (x < 0 || y < 0 || x >= w || y >= h)
                    continue;
                Eigen::Vector3f q;
                // The distance limit keeps points of another surface, across a depth edge, from
                // tilting the normal.
                if (getDepthPointAndDepth(x, y, q) > 0 &&
                    (q - p).norm() < settings.normalMaxDistance)
                    neighbours.push_back(q);
            }
        }
        if (static_cast<int>(neighbours.size()) < kMinNormalPoints)
            return false;
        Eigen::Vector3f mean = Eigen::Vector3f::Zero();
        for (const Eigen::Vector3f& q : neighbours)
            mean += q;
        mean /= static_cast<float>(neighbours.size());
        Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
        for (const Eigen::Vector3f& q : neighbours)
            scatter += (q - mean) * (q - mean).transpose();
        // Eigen sorts these eigenvalues in increasing order, so column 0 is the direction of least
        // spread: the normal of the best-fitting plane.
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter);
        normal = solver.eigenvectors().col(0);
        // The camera sits at the origin, so -p points back to it. For p = (0, 0, 2) a normal (0,
        // 0, 1) gives -2 and is flipped to (0, 0, -1).
        if (normal.dot(-p) < 0)
            normal = -normal;
        if (normal.norm() > 0)
            normal.normalize();
        return true;
    }

    const Settings settings;
    int width = 0;
    int height = 0;
    double depthScale = 1.0;
    bool aligned = true;
    std::shared_ptr<const Camera> colourCamera;
    std::shared_ptr<const Camera> depthCamera;
    Eigen::Matrix4d colourToDepth = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d depthToColour = Eigen::Matrix4d::Identity();
    std::shared_ptr<util::Bitmap> depthBitmap;
    std::shared_ptr<const StereoDisparity> depthSource;

    // The cached cloud; guarded by cloudMutex.
    mutable std::mutex cloudMutex;
    mutable bool pointCloudReady = false;
    mutable std::shared_ptr<util::PointCloud> pointCloud;
    mutable std::vector<Eigen::Vector3f> neighbours;  // scratch of the cloud build
};

}  // namespace

DepthFrame::~DepthFrame() = default;

// Copies the values out, so the settings do not depend on the lifetime of the parameters.
DepthFrame::Settings DepthFrame::settingsOf(const odometry::Parameters& p) {
    Settings s;
    s.nearDistance = static_cast<float>(p.odometry.minTrackPointDistance);
    s.farDistance = p.odometry.maxTrackPointDistance;
    s.cloudMinDistance = p.tracker.stereoPointCloudMinDepth;
    s.cloudMaxDistance = p.tracker.stereoPointCloudMaxDepth;
    s.cloudStep = p.tracker.stereoPointCloudStride;
    s.normals = p.slam.pointCloudNormalsEnabled;
    s.normalRadius = p.tracker.pointCloudNormalRadius;
    s.normalMaxDistance = p.tracker.pointCloudNormalMaxDistance;
    return s;
}

std::unique_ptr<DepthFrame> DepthFrame::create(const odometry::Parameters& parameters) {
    return create(settingsOf(parameters));
}

std::unique_ptr<DepthFrame> DepthFrame::create(const Settings& settings) {
    return std::make_unique<DepthFrameImpl>(settings);
}

}  // namespace tracker
