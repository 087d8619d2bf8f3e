/*
 * Renders what one camera of the simulator sees by casting a ray through each pixel into the
 * scene. The constructor tabulates rays, validity and pixel sizes once. A render then chooses how
 * many sub-exposures the motion calls for, computes the camera poses of each, and averages their
 * shaded values row by row before applying gain, vignetting, flicker, noise and clamping. Worker
 * threads share the tables, which are not changed after construction, while each owns a set of row
 * buffers. Noise is seeded per row, so the image does not depend on the number of threads.
 */
#include "tools/sim/renderer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "tools/sim/board_shader.hpp"
#include "tools/sim/random.hpp"
#include "util/error.hpp"

namespace sim {

namespace {

// Rows that a worker claims at a time: more means less contention on the shared counter, fewer
// spreads costly rows more evenly.
constexpr int kRowsPerTask = 4;
// Grid of pixels whose motion over the exposure sets the sub-exposure count.
constexpr int kMotionGridColumns = 9, kMotionGridRows = 7;

// A pose split into the two parts that ray casting uses separately: directions are only rotated,
// and the origin can be shared by a whole row.
struct LinePose {
    Eigen::Matrix3d rotation;  // camera to world
    Eigen::Vector3d origin;    // camera centre in the world
};

// Poses of one sub-exposure: one per image line, or a single one for a global
// shutter.
using SubExposure = std::vector<LinePose>;

// The arctangent of cross and dot products stays accurate for the tiny angles between neighbouring
// pixels, where an arccosine would lose most digits. The vectors need not have unit length.
double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

// sin(x) / x.
double sinc(double x) {
    // Avoids 0 / 0. Below the threshold the true value differs from 1 by x * x / 6, less than a
    // double can resolve.
    return std::abs(x) < 1e-8 ? 1.0 : std::sin(x) / x;
}

class RendererImpl : public Renderer {
public:
    // Fills the per-pixel tables, with up to five unprojections per pixel, so a renderer is worth
    // keeping for all frames of a camera.
    RendererImpl(const Scene& scene, const CameraConfig& camera)
        : scene(scene), cameraConfig(camera) {
        const CameraModel& m = camera.model;
        if (!scene.config().boards.empty())
            boards = std::make_unique<BoardShader>(scene.config().boards, m);
        const std::size_t n = static_cast<std::size_t>(m.width) * m.height;
        // Tables are indexed by y * width + x. Pixels that cannot be unprojected keep the forward
        // ray, which lets shadeRow treat a row uniformly; valid is what later keeps them out of
        // the image.
        rays.resize(n, Eigen::Vector3d::UnitZ());
        valid.resize(n, 0);
        pixelAngles.resize(n, 0.0f);
        radiusSquared.resize(n, 0.0f);
        double cornerSquared = 0.0;
        // The principal point may lie off centre, so all four corners are tried. For a 640 x 480
        // image with the point at (300, 200) the farthest is (639, 479), and its squared distance
        // maps to 1.
        for (double x : {0.0, m.width - 1.0}) {
            for (double y : {0.0, m.height - 1.0})
                cornerSquared =
                    std::max(cornerSquared, std::pow(x - m.cx, 2) + std::pow(y - m.cy, 2));
        }
        // Per-pixel rays and the angular pixel size for texture filtering, from
        // the rays through the pixel's edges.
        for (int y = 0; y < m.height; ++y) {
            for (int x = 0; x < m.width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * m.width + x;
                radiusSquared[i] = static_cast<float>(
                    (std::pow(x - m.cx, 2) + std::pow(y - m.cy, 2)) / cornerSquared);
                Eigen::Vector3d ray;
                if (!m.unproject(Eigen::Vector2d(x, y), ray))
                    continue;
                rays[i] = ray;
                valid[i] = 1;
                Eigen::Vector3d l, r, t, b;
                double ax = 0.0, ay = 0.0;
                if (m.unproject(Eigen::Vector2d(x - 0.5, y), l) &&
                    m.unproject(Eigen::Vector2d(x + 0.5, y), r)) {
                    ax = angleBetween(l, r);
                }
                if (m.unproject(Eigen::Vector2d(x, y - 0.5), t) &&
                    m.unproject(Eigen::Vector2d(x, y + 0.5), b)) {
                    ay = angleBetween(t, b);
                }
                // The geometric mean serves as one size for both directions: 0.004 and 0.001 give
                // 0.002. If one pair of edges cannot be unprojected, the other decides; if both
                // fail, the size falls back to that of a pinhole pixel at the centre.
                const double a = (ax > 0.0 && ay > 0.0) ? std::sqrt(ax * ay) : std::max(ax, ay);
                pixelAngles[i] = static_cast<float>(a > 0.0 ? a : 1.0 / m.fx);
            }
        }
    }

    RenderedImage render(const Trajectory& trajectory, double captureTime,
                         const RenderOptions& options) const override {
        checkOptions(options);
        const int samples = exposureSamples(trajectory, captureTime, options);
        std::vector<SubExposure> exposures;
        for (int k = 0; k < samples; ++k) {
            // Sub-exposures sit at the middles of equal parts of the exposure, centred on the
            // capture time: three samples over 0.012 s lie at -0.004, 0 and +0.004 s.
            const double offset =
                samples == 1 ? 0.0 : ((k + 0.5) / samples - 0.5) * options.exposureTime;
            exposures.push_back(subExposure(trajectory, captureTime + offset));
        }
        std::vector<float> flicker;
        // Worked out once per line for the full exposure and not per sub-exposure, as few samples
        // would represent a fast flicker badly. An empty vector means that no factor is applied.
        if (options.sensor.flickerAmplitude != 0.0)
            flicker = lineFlicker(captureTime, options);
        return renderExposures(exposures, flicker, options);
    }

    RenderedImage renderAt(const Eigen::Isometry3d& worldFromImu,
                           const RenderOptions& options) const override {
        checkOptions(options);
        // A single pose stands for the whole image, so there is neither motion blur nor rolling
        // shutter nor flicker, whatever the options say; noise and the rest of the sensor response
        // still apply.
        return renderExposures({{linePose(worldFromImu * cameraConfig.imuToCamera.inverse())}}, {},
                               options);
    }

    int exposureSamples(const Trajectory& trajectory, double captureTime,
                        const RenderOptions& options) const override {
        if (!(options.exposureTime > 0.0))
            return 1;
        const double motion = largestImageMotion(trajectory, captureTime, options.exposureTime);
        // Enough samples that neighbouring ones lie at most about blurStep pixels apart: a motion
        // of 5 pixels with a step of 1 needs 6.
        const int needed = static_cast<int>(std::ceil(motion / options.blurStep)) + 1;
        int samples = std::min(std::max(needed, 1), std::max(options.maxExposureSamples, 1));
        // An odd count puts one sub-exposure exactly at the capture time, and renderRow takes the
        // depth from that one. A count of 6 becomes 7, or 5 when the maximum is 6.
        if (samples % 2 == 0)
            samples = samples < options.maxExposureSamples ? samples + 1 : samples - 1;
        return std::max(samples, 1);
    }

    const CameraConfig& camera() const override { return cameraConfig; }

private:
    static LinePose linePose(const Eigen::Isometry3d& worldFromCamera) {
        return {worldFromCamera.rotation(), worldFromCamera.translation()};
    }

    static void checkOptions(const RenderOptions& options) {
        if (options.exposureTime < 0.0 || !(options.blurStep > 0.0))
            util::throwError(
                "exposure time must not be negative and the blur step must be positive");
        // The rounding cast in renderRow relies on this bound: 255 + 0.5 still truncates to 255.
        // Written as a negation, the test rejects NaN too.
        if (!(options.sensor.whiteLevel > 0.0 && options.sensor.whiteLevel <= 255.0))
            util::throwError("white level must be within (0, 255], got %g",
                             options.sensor.whiteLevel);
    }

    // A line is the set of pixels read out together: a column when the readout runs from left to
    // right, otherwise a row.
    int lineCount() const {
        return cameraConfig.leftToRight ? cameraConfig.model.width : cameraConfig.model.height;
    }

    // The first pixel of a line, used to ask lineTime for the time of that line.
    Eigen::Vector2d linePixel(int line) const {
        return cameraConfig.leftToRight ? Eigen::Vector2d(line, 0) : Eigen::Vector2d(0, line);
    }

    SubExposure subExposure(const Trajectory& trajectory, double time) const {
        // shadeRow tells the cases apart by the number of poses: one for the whole image here,
        // otherwise one per line, indexed by row or column.
        if (cameraConfig.readoutTime == 0.0)
            return {linePose(worldFromCamera(trajectory, cameraConfig, time))};
        SubExposure poses;
        poses.reserve(lineCount());
        for (int i = 0; i < lineCount(); ++i) {
            const double t = lineTime(cameraConfig, linePixel(i), time);
            poses.push_back(linePose(worldFromCamera(trajectory, cameraConfig, t)));
        }
        return poses;
    }

    // The mean of 1 + a sin(2 pi f t + phase) over each line's exposure window.
    std::vector<float> lineFlicker(double captureTime, const RenderOptions& options) const {
        const SensorResponse& s = options.sensor;
        const double w = 2.0 * M_PI * s.flickerFrequency;
        // Averaging a sine over a window of length T scales it by sinc(w T / 2) and keeps the
        // phase of the window's centre. At 100 Hz an exposure of 0.01 s gives sinc(pi) = 0, so the
        // flicker vanishes, while 0.005 s leaves about 0.64 of it.
        const double damping = sinc(0.5 * w * options.exposureTime);
        std::vector<float> factors(lineCount());
        for (int i = 0; i < lineCount(); ++i) {
            const double t = lineTime(cameraConfig, linePixel(i), captureTime);
            factors[i] = static_cast<float>(1.0 + s.flickerAmplitude * damping *
                                                      std::sin(w * t + s.flickerPhase));
        }
        return factors;
    }

    // Largest pixel displacement over the exposure on a grid of pixels: the
    // surface point each sees at the middle of its line's exposure, projected
    // from the poses at the exposure's start and end.
    double largestImageMotion(const Trajectory& trajectory, double captureTime,
                              double exposureTime) const {
        const CameraModel& m = cameraConfig.model;
        double largest = 0.0;
        for (int gy = 0; gy < kMotionGridRows; ++gy) {
            for (int gx = 0; gx < kMotionGridColumns; ++gx) {
                // The centre of the grid cell, which lies inside the image: at a width of 640 the
                // columns run from 35 to 604.
                const int x = static_cast<int>((gx + 0.5) * m.width / kMotionGridColumns);
                const int y = static_cast<int>((gy + 0.5) * m.height / kMotionGridRows);
                const std::size_t i = static_cast<std::size_t>(y) * m.width + x;
                if (!valid[i])
                    continue;
                const double t = lineTime(cameraConfig, Eigen::Vector2d(x, y), captureTime);
                const Eigen::Isometry3d middle = worldFromCamera(trajectory, cameraConfig, t);
                SurfaceHit hit;
                // Pixels that hit nothing do not count. If none contributes, the motion is 0 and a
                // single sample is used.
                if (!scene.intersect(middle.translation(), middle.rotation() * rays[i], hit))
                    continue;
                Eigen::Vector2d a, b;
                const Eigen::Isometry3d start =
                    worldFromCamera(trajectory, cameraConfig, t - 0.5 * exposureTime);
                const Eigen::Isometry3d end =
                    worldFromCamera(trajectory, cameraConfig, t + 0.5 * exposureTime);
                if (m.project(start.inverse() * hit.point, a) &&
                    m.project(end.inverse() * hit.point, b))
                    largest = std::max(largest, (a - b).norm());
            }
        }
        return largest;
    }

    RenderedImage renderExposures(const std::vector<SubExposure>& exposures,
                                  const std::vector<float>& flicker,
                                  const RenderOptions& options) const {
        const CameraModel& m = cameraConfig.model;
        RenderedImage out;
        out.image = cv::Mat::zeros(m.height, m.width, options.color ? CV_8UC3 : CV_8UC1);
        if (options.depth)
            out.depth = cv::Mat::zeros(m.height, m.width, CV_32FC1);

        // hardware_concurrency may return 0, hence the lower bound of 1. More threads than blocks
        // of rows would idle: 10 rows in blocks of 4 allow at most 3.
        int threads = options.threads > 0 ? options.threads
                                          : static_cast<int>(std::thread::hardware_concurrency());
        threads = std::max(1, std::min(threads, (m.height + kRowsPerTask - 1) / kRowsPerTask));
        std::atomic<int> nextRow{0};
        // Each fetch_add hands out a block of rows that no other worker gets, so the workers write
        // to separate rows of the output and need no lock.
        auto work = [&]() {
            RowBuffers buffers(m.width, options.color);
            for (int row = nextRow.fetch_add(kRowsPerTask); row < m.height;
                 row = nextRow.fetch_add(kRowsPerTask)) {
                for (int y = row; y < std::min(row + kRowsPerTask, m.height); ++y) {
                    renderRow(y, exposures, flicker, options, buffers, out);
                }
            }
        };
        if (threads == 1) {
            work();
        } else {
            std::vector<std::thread> workers;
            workers.reserve(threads);
            for (int i = 0; i < threads; ++i)
                workers.emplace_back(work);
            for (std::thread& w : workers)
                w.join();
        }
        return out;
    }

    // Scratch space for one row, owned by one worker and reused for all the rows it claims, which
    // avoids allocating per row.
    struct RowBuffers {
        RowBuffers(int width, bool color)
            : origins(width),
              directions(width),
              values(static_cast<std::size_t>(width) * (color ? 3 : 1)),
              sums(values.size()),
              distances(width),
              middleDistances(width) {}
        // Only the first element is used unless each column has its own pose.
        std::vector<Eigen::Vector3d> origins;
        std::vector<Eigen::Vector3d> directions;
        std::vector<float> values;
        // Must stay declared after values, because its initialiser reads the size of values.
        std::vector<float> sums;
        std::vector<float> distances;
        std::vector<float> middleDistances;
    };

    // Shades row y for one sub-exposure into the buffers' values and distances.
    void shadeRow(int y, const SubExposure& poses, bool color, RowBuffers& b) const {
        const CameraModel& m = cameraConfig.model;
        const std::size_t base = static_cast<std::size_t>(y) * m.width;
        // Three cases follow: one pose for the image, one per row, or one per column. Only the
        // last needs a separate origin for each pixel.
        const bool perColumn = poses.size() > 1 && cameraConfig.leftToRight;
        const LinePose& rowPose = poses.size() > 1 && !perColumn ? poses[y] : poses[0];
        for (int x = 0; x < m.width; ++x) {
            const LinePose& pose = perColumn ? poses[x] : rowPose;
            b.directions[x] = pose.rotation * rays[base + x];
            if (perColumn)
                b.origins[x] = pose.origin;
        }
        if (!perColumn)
            b.origins[0] = rowPose.origin;
        ShadeBatch batch;
        batch.count = m.width;
        batch.origins = b.origins.data();
        batch.sharedOrigin = !perColumn;
        batch.directions = b.directions.data();
        batch.pixelAngles = pixelAngles.data() + base;
        batch.color = color;
        batch.values = b.values.data();
        batch.distances = b.distances.data();
        scene.shade(batch);
        if (boards) {
            // Runs after scene.shade, since it is handed the values and distances filled there.
            // With a pose per column each call covers the single pixel from x to x + 1; otherwise
            // one call covers the row.
            for (int x = 0; x < (perColumn ? m.width : 1); ++x) {
                const LinePose& pose = perColumn ? poses[x] : rowPose;
                boards->shade(y, perColumn ? x : 0, perColumn ? x + 1 : m.width, pose.rotation,
                              pose.origin, color, b.values.data(), b.distances.data());
            }
        }
    }

    void renderRow(int y, const std::vector<SubExposure>& exposures,
                   const std::vector<float>& flicker, const RenderOptions& options, RowBuffers& b,
                   RenderedImage& out) const {
        const CameraModel& m = cameraConfig.model;
        const std::size_t base = static_cast<std::size_t>(y) * m.width;
        const int channels = options.color ? 3 : 1;
        const std::size_t middle = exposures.size() / 2;
        std::fill(b.sums.begin(), b.sums.end(), 0.0f);
        for (std::size_t k = 0; k < exposures.size(); ++k) {
            shadeRow(y, exposures[k], options.color, b);
            for (std::size_t j = 0; j < b.sums.size(); ++j)
                b.sums[j] += b.values[j];
            // Depth comes from one instant, because averaging distances across an edge would give
            // a depth that lies on no surface. The swap saves a copy; the next shadeRow overwrites
            // what it leaves in distances.
            if (k == middle)
                b.middleDistances.swap(b.distances);
        }
        const SensorResponse& s = options.sensor;
        const float exposureScale = 1.0f / static_cast<float>(exposures.size());
        // Independent noise sources add as variances. This part is the same for each pixel; the
        // shot noise depends on the signal and is added below.
        const double extraVariance =
            s.readNoise * s.readNoise + options.noiseStd * options.noiseStd;
        const bool noisy = extraVariance > 0.0 || s.shotNoise > 0.0;
        std::uint8_t* pixels = out.image.ptr<std::uint8_t>(y);
        float* depth = options.depth ? out.depth.ptr<float>(y) : nullptr;
        // Seeding by row ties the noise to the image position and not to the thread that happens
        // to render it.
        Random noise(deriveSeed(options.noiseSeed, static_cast<std::uint64_t>(y)));
        for (int x = 0; x < m.width; ++x) {
            // Such pixels stay at 0, not at the black level, and use up no noise draws.
            if (!valid[base + x])
                continue;
            double scale = s.gain * exposureScale;
            // With a vignetting of 0.4, a pixel halfway to the farthest corner has a squared
            // radius of 0.25 and keeps 0.9 of its light.
            if (s.vignetting != 0.0)
                scale *= 1.0 - s.vignetting * radiusSquared[base + x];
            if (!flicker.empty())
                scale *= flicker[cameraConfig.leftToRight ? x : y];
            for (int c = 0; c < channels; ++c) {
                const double signal = scale * b.sums[static_cast<std::size_t>(x) * channels + c];
                double v = s.blackLevel + signal;
                if (noisy) {
                    // Shot noise follows the signal without the black level. A signal of 100 with
                    // shotNoise 0.25 and readNoise 2 has a variance of 4 + 25 = 29, a deviation of
                    // about 5.4.
                    const double variance = extraVariance + s.shotNoise * std::max(signal, 0.0);
                    v += std::sqrt(variance) * noise.normal();
                }
                // Clamping comes after the noise, so noisy highlights still saturate at the white
                // level. Adding 0.5 before the truncating cast rounds to the nearest integer.
                pixels[x * channels + c] =
                    static_cast<std::uint8_t>(std::min(std::max(v, 0.0), s.whiteLevel) + 0.5);
            }
            // Turns the distance along the ray into depth along the optical axis: 2.5 m on a ray
            // whose z is 0.8 gives 2 m.
            if (depth)
                depth[x] = static_cast<float>(b.middleDistances[x] * rays[base + x].z());
        }
    }

    // Held by reference, so the scene must outlive the renderer; the camera configuration is
    // copied.
    const Scene& scene;
    CameraConfig cameraConfig;
    std::vector<Eigen::Vector3d> rays;
    std::vector<std::uint8_t> valid;
    std::vector<float> pixelAngles;
    std::vector<float> radiusSquared;     // from the principal point, over the farthest corner's
    std::unique_ptr<BoardShader> boards;  // when the scene has calibration boards
};

}  // namespace

std::unique_ptr<Renderer> createRenderer(const Scene& scene, const CameraConfig& camera) {
    return std::make_unique<RendererImpl>(scene, camera);
}

}  // namespace sim
