#ifndef TAVIREL_TESTS_CALIBRATION_CAMERA_CASES_HPP
#define TAVIREL_TESTS_CALIBRATION_CAMERA_CASES_HPP

// Calibration cameras for the tests: a model by name with given parameters
// (the radial-tangential model with its radius limit computed), a lens of each
// model, and seeded rays over a model's field of view.

#include <cmath>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "rigcal/camera/camera_model_variant.hpp"

namespace calibration_test {

inline rigcal::CameraModelVariant makeCamera(const std::string& name,
                                             const std::vector<double>& parameters) {
    rigcal::CameraModelVariant camera = rigcal::CameraModelVariant::fromName(name);
    const Eigen::VectorXd p =
        Eigen::Map<const Eigen::VectorXd>(parameters.data(), parameters.size());
    std::visit(
        [&](auto& model) {
            using Model = std::decay_t<decltype(model)>;
            if constexpr (std::is_same_v<Model, rigcal::PinholeRadtan8Camera<double>>)
                model = Model(typename Model::VecN(p), -1.0);
            else
                model = Model(typename Model::VecN(p));
        },
        camera.variant);
    return camera;
}

// A camera of each model with parameters of a real lens of its kind, 752 × 480.
struct ModelCase {
    const char* name;
    std::vector<double> parameters;
    double maxAngle;  // of the rays tried, from the optical axis, radians
};

inline std::vector<ModelCase> modelCases() {
    return {
        {"eucm", {460.8, 459.2, 376.1, 240.3, 0.63, 1.04}, 1.4},
        {"ds", {349.7, 349.9, 376.5, 239.8, -0.21, 0.59}, 1.4},
        {"kb4", {380.1, 379.8, 376.2, 240.1, 0.011, -0.0048, 0.0012, -0.00021}, 1.4},
        {"kb18",
         {380.1,  379.8,   376.2,  240.1, 0.011, -0.0048, 0.0012, -0.00021, 0.002, -0.001, 0.0003,
          0.0015, -0.0007, 0.0002, 0.3,   -0.2,  0.1,     0.05,   -0.25,    0.15,  0.08,   -0.04},
         1.4},
        {"ucm", {380.4, 380.9, 376.3, 240.2, 0.61}, 1.4},
        {"pinhole", {460.0, 461.0, 376.0, 240.0}, 1.0},
        {"pinhole-radtan8",
         {460.0, 461.0, 376.0, 240.0, -0.28, 0.07, 1e-4, -2e-4, -0.005, 0.01, -0.002, 0.0005},
         0.6},
    };
}

inline rigcal::CameraModelVariant makeCamera(const ModelCase& c) {
    return makeCamera(c.name, c.parameters);
}

// A unit ray uniformly distributed over the cap of directions within
// `maxAngle` of the optical axis.
inline Eigen::Vector3d randomRay(std::mt19937& random, double maxAngle) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double cosTheta = 1.0 - uniform(random) * (1.0 - std::cos(maxAngle));
    const double sinTheta = std::sqrt(std::max(0.0, 1.0 - cosTheta * cosTheta));
    const double phi = 2.0 * M_PI * uniform(random);
    return Eigen::Vector3d(sinTheta * std::cos(phi), sinTheta * std::sin(phi), cosTheta);
}

inline double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

}  // namespace calibration_test

#endif
