// Cost of one pixelToRay and one rayToPixel (with and without the Jacobian)
// for each camera model; the reported time is per call.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/tracker/camera_cases.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

using test_support::CameraCase;

// The two lists run parallel: rays[i] belongs to pixels[i].
struct Samples {
    std::vector<Eigen::Vector2d> pixels;
    std::vector<Eigen::Vector3d> rays;
};

// Valid pixels spread over the image, with their rays.
Samples samplesOf(const tracker::Camera& camera, const CameraCase& c) {
    Samples samples;
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 64; ++j) {
            // The fractions keep the samples away from the borders. At a width of 640, x runs from
            // 3.1 to 633.1.
            const Eigen::Vector2d pixel((i + 0.31) * c.width / 64.0, (j + 0.67) * c.height / 64.0);
            Eigen::Vector3d ray;
            // Some models have no ray for part of the image. Skipping those pixels keeps the
            // failure path out of the timings, and leaves at most 4096 samples.
            if (!camera.pixelToRay(pixel, ray))
                continue;
            samples.pixels.push_back(pixel);
            samples.rays.push_back(ray);
        }
    }
    return samples;
}

void pixelToRay(benchmark::State& state, const CameraCase& c) {
    const auto camera = test_support::buildCase(c);
    const Samples samples = samplesOf(*camera, c);
    std::size_t i = 0;
    Eigen::Vector3d ray;
    for (auto _ : state) {
        benchmark::DoNotOptimize(camera->pixelToRay(samples.pixels[i], ray));
        benchmark::DoNotOptimize(ray);
        // Wraps round by comparison rather than by a division, which would weigh on so short a
        // call. The loop needs at least one valid sample.
        if (++i == samples.pixels.size())
            i = 0;
    }
}

void rayToPixel(benchmark::State& state, const CameraCase& c, bool withJacobian) {
    const auto camera = test_support::buildCase(c);
    const Samples samples = samplesOf(*camera, c);
    std::size_t i = 0;
    Eigen::Vector2d pixel;
    tracker::Camera::Jacobian jacobian;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            camera->rayToPixel(samples.rays[i], pixel, withJacobian ? &jacobian : nullptr));
        benchmark::DoNotOptimize(pixel);
        // Done in both variants, so that they differ only in what the camera computes.
        benchmark::DoNotOptimize(jacobian);
        if (++i == samples.rays.size())
            i = 0;
    }
}

// The cases are known only at run time, so the BENCHMARK macro cannot list them. Initialising this
// constant registers them before main starts.
const bool registered = [] {
    for (const CameraCase& c : test_support::cameraCases()) {
        benchmark::RegisterBenchmark(("PixelToRay/" + c.name).c_str(), pixelToRay, c);
        benchmark::RegisterBenchmark(("RayToPixel/" + c.name).c_str(), rayToPixel, c, false);
        benchmark::RegisterBenchmark(("RayToPixelJacobian/" + c.name).c_str(), rayToPixel, c, true);
    }
    return true;
}();

}  // namespace
