/*
 * Converts a CameraModelVariant to its JSON record and back. Both directions visit the held model
 * and walk its parameterNames() beside its parameter vector, so that table decides which member
 * belongs to which parameter. Reading needs the type first, since the type picks the model whose
 * names are then looked up.
 */
#ifndef TAVIREL_RIGCAL_CAMERA_CAMERA_RECORD_HPP
#define TAVIREL_RIGCAL_CAMERA_CAMERA_RECORD_HPP

// The camera record of the library-style calibration file (see
// camera_model_variant.hpp). Included by that header.

#include <string>
#include <type_traits>

#include <cereal/cereal.hpp>
#include <cereal/types/string.hpp>

namespace rigcal {

template <class Archive>
void saveCameraRecord(Archive& archive, const CameraModelVariant& camera) {
    archive(cereal::make_nvp("camera_type", camera.modelName()));
    archive(cereal::make_nvp("intrinsics_limit", camera.intrinsics_limit));
    archive.setNextName("intrinsics");
    // Opens the nested object by hand. The finishNode below must match it, or members written
    // later would land inside "intrinsics".
    archive.startNode();
    std::visit(
        [&](const auto& model) {
            using Model = std::decay_t<decltype(model)>;
            const auto& names = Model::parameterNames();
            for (int i = 0; i < Model::N; ++i)
                archive(cereal::make_nvp(names[i], model.getParam()[i]));
            if constexpr (std::is_same_v<Model, PinholeRadtan8Camera<double>>)
                archive(cereal::make_nvp("rpmax", model.getRpmax()));
        },
        camera.variant);
    archive.finishNode();
}

template <class Archive>
void loadCameraRecord(Archive& archive, CameraModelVariant& camera) {
    std::string type;
    std::int32_t limit = -1;
    archive(cereal::make_nvp("camera_type", type));
    archive(cereal::make_nvp("intrinsics_limit", limit));
    // Choosing the model here makes the visit below look up the right names: "ds" leads to xi and
    // alpha, "eucm" to alpha and beta.
    CameraModelVariant result = CameraModelVariant::fromName(type);
    result.intrinsics_limit = limit;
    archive.setNextName("intrinsics");
    archive.startNode();
    std::visit(
        [&](auto& model) {
            using Model = std::decay_t<decltype(model)>;
            const auto& names = Model::parameterNames();
            typename Model::VecN parameters;
            for (int i = 0; i < Model::N; ++i)
                archive(cereal::make_nvp(names[i], parameters[i]));
            if constexpr (std::is_same_v<Model, PinholeRadtan8Camera<double>>) {
                double rpmax = 0.0;
                archive(cereal::make_nvp("rpmax", rpmax));
                model = Model(parameters, rpmax);
            } else {
                model = Model(parameters);
            }
        },
        result.variant);
    archive.finishNode();
    // Assigned only after everything has been read, so an archive error leaves the caller's camera
    // as it was.
    camera = result;
}

}  // namespace rigcal

#endif
