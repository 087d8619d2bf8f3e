#include "tools/sim/renderer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "tools/sim/random.hpp"

namespace sim {

namespace {

constexpr int kRowsPerTask = 4;

struct LinePose {
    Eigen::Matrix3d rotation;  // camera to world
    Eigen::Vector3d origin;    // camera centre in the world
};

double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

class RendererImpl : public Renderer {
public:
    RendererImpl(const Scene& scene, const CameraConfig& camera)
        : scene(scene), cameraConfig(camera) {
        const CameraModel& m = camera.model;
        const std::size_t n = static_cast<std::size_t>(m.width) * m.height;
        rays.resize(n, Eigen::Vector3d::UnitZ());
        valid.resize(n, 0);
        pixelAngles.resize(n, 0.0f);
        // Per-pixel rays and the angular pixel size for texture filtering, from
        // the rays through the pixel's edges.
        for (int y = 0; y < m.height; ++y) {
            for (int x = 0; x < m.width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * m.width + x;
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
                const double a = (ax > 0.0 && ay > 0.0) ? std::sqrt(ax * ay) : std::max(ax, ay);
                pixelAngles[i] = static_cast<float>(a > 0.0 ? a : 1.0 / m.fx);
            }
        }
    }

    RenderedImage render(const Trajectory& trajectory, double captureTime,
                         const RenderOptions& options) const override {
        const CameraModel& m = cameraConfig.model;
        std::vector<LinePose> poses;
        if (cameraConfig.readoutTime == 0.0) {
            poses.push_back(linePose(worldFromCamera(trajectory, cameraConfig, captureTime)));
        } else {
            const int lines = cameraConfig.leftToRight ? m.width : m.height;
            poses.reserve(lines);
            for (int i = 0; i < lines; ++i) {
                const Eigen::Vector2d pixel =
                    cameraConfig.leftToRight ? Eigen::Vector2d(i, 0) : Eigen::Vector2d(0, i);
                const double t = lineTime(cameraConfig, pixel, captureTime);
                poses.push_back(linePose(worldFromCamera(trajectory, cameraConfig, t)));
            }
        }
        return renderPoses(poses, options);
    }

    RenderedImage renderAt(const Eigen::Isometry3d& worldFromImu,
                           const RenderOptions& options) const override {
        return renderPoses({linePose(worldFromImu * cameraConfig.imuToCamera.inverse())}, options);
    }

    const CameraConfig& camera() const override { return cameraConfig; }

private:
    static LinePose linePose(const Eigen::Isometry3d& worldFromCamera) {
        return {worldFromCamera.rotation(), worldFromCamera.translation()};
    }

    RenderedImage renderPoses(const std::vector<LinePose>& poses,
                              const RenderOptions& options) const {
        const CameraModel& m = cameraConfig.model;
        RenderedImage out;
        out.image = cv::Mat::zeros(m.height, m.width, options.color ? CV_8UC3 : CV_8UC1);
        if (options.depth)
            out.depth = cv::Mat::zeros(m.height, m.width, CV_32FC1);

        int threads = options.threads > 0 ? options.threads
                                          : static_cast<int>(std::thread::hardware_concurrency());
        threads = std::max(1, std::min(threads, (m.height + kRowsPerTask - 1) / kRowsPerTask));
        std::atomic<int> nextRow{0};
        auto work = [&]() {
            RowBuffers buffers(m.width, options.color);
            for (int row = nextRow.fetch_add(kRowsPerTask); row < m.height;
                 row = nextRow.fetch_add(kRowsPerTask)) {
                for (int y = row; y < std::min(row + kRowsPerTask, m.height); ++y) {
                    renderRow(y, poses, options, buffers, out);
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

    struct RowBuffers {
        RowBuffers(int width, bool color)
            : origins(width),
              directions(width),
              values(static_cast<std::size_t>(width) * (color ? 3 : 1)),
              distances(width) {}
        std::vector<Eigen::Vector3d> origins;
        std::vector<Eigen::Vector3d> directions;
        std::vector<float> values;
        std::vector<float> distances;
    };

    void renderRow(int y, const std::vector<LinePose>& poses, const RenderOptions& options,
                   RowBuffers& b, RenderedImage& out) const {
        const CameraModel& m = cameraConfig.model;
        const std::size_t base = static_cast<std::size_t>(y) * m.width;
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
        batch.color = options.color;
        batch.values = b.values.data();
        batch.distances = b.distances.data();
        scene.shade(batch);

        const int channels = options.color ? 3 : 1;
        std::uint8_t* pixels = out.image.ptr<std::uint8_t>(y);
        float* depth = options.depth ? out.depth.ptr<float>(y) : nullptr;
        Random noise(deriveSeed(options.noiseSeed, static_cast<std::uint64_t>(y)));
        for (int x = 0; x < m.width; ++x) {
            if (!valid[base + x])
                continue;
            for (int c = 0; c < channels; ++c) {
                double v = b.values[static_cast<std::size_t>(x) * channels + c];
                if (options.noiseStd > 0.0)
                    v += options.noiseStd * noise.normal();
                pixels[x * channels + c] =
                    static_cast<std::uint8_t>(std::min(std::max(v, 0.0), 255.0) + 0.5);
            }
            if (depth)
                depth[x] = static_cast<float>(b.distances[x] * rays[base + x].z());
        }
    }

    const Scene& scene;
    CameraConfig cameraConfig;
    std::vector<Eigen::Vector3d> rays;
    std::vector<std::uint8_t> valid;
    std::vector<float> pixelAngles;
};

}  // namespace

std::unique_ptr<Renderer> createRenderer(const Scene& scene, const CameraConfig& camera) {
    return std::make_unique<RendererImpl>(scene, camera);
}

}  // namespace sim
