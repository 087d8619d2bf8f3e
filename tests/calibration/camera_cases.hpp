#ifndef TAVIREL_TESTS_CALIBRATION_CAMERA_CASES_HPP
#define TAVIREL_TESTS_CALIBRATION_CAMERA_CASES_HPP

// Calibration cameras for the tests: a model by name with given parameters
// (the radial-tangential model with its radius limit computed).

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

}  // namespace calibration_test

#endif
