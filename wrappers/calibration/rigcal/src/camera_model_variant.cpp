/*
 * Lets callers use one camera type whose model is chosen at run time by name. The name is resolved
 * through an alias table to one alternative of a variant, optionally with a limit on the
 * intrinsics. The other operations visit the variant and forward to the model it holds, converting
 * between dynamically sized vectors or 3D points and the types the model takes. Equality compares
 * the model type, the limit and the parameters.
 */
#include "rigcal/camera/camera_model_variant.hpp"

#include <type_traits>

#include "rigcal/assert.hpp"
#include "util/error.hpp"

namespace rigcal {
namespace {

// Walks the variant's alternatives at compile time, one index per recursion, and
// default-constructs the first whose name matches. `model` stays untouched when none does.
template <std::size_t I = 0>
bool holdModelNamed(const std::string& name, CameraModel& model) {
    // Must be `if constexpr`: past the last index, variant_alternative_t would not compile.
    if constexpr (I < std::variant_size_v<CameraModel>) {
        using Model = std::variant_alternative_t<I, CameraModel>;
        if (name == Model::name()) {
            model = Model();
            return true;
        }
        return holdModelNamed<I + 1>(name, model);
    } else {
        return false;
    }
}

}  // namespace

CameraModelVariant CameraModelVariant::fromName(std::string name) {
    struct Alias {
        const char* alias;
        const char* typeName;
        int limitCode;  // 0: none
    };
    // Targets must be the models' own names, because the lookup is done once and its result is not
    // looked up again.
    static const Alias kAliases[] = {
        {"kb2", "kb4", 2},
        {"kannala-brandt2", "kb4", 2},
        {"kb3", "kb4", 3},
        {"kannala-brandt3", "kb4", 3},
        {"kannala-brandt4", "kb4", 0},
        {"opencv-fisheye", "kb4", 0},
        {"fisheye", "kb4", 0},
        {"kannala-brandt18", "kb18", 0},
        {"brown-conrady", "pinhole-radtan8", 0},
        {"opencv", "pinhole-radtan8", 0},
        {"pinhole-radtan6", "pinhole-radtan8", 6},
        {"pinhole-radtan4", "pinhole-radtan8", 4},
    };
    // Kept because `name` may be rewritten below; the error then quotes what the caller typed.
    const std::string given = name;
    int limitCode = 0;
    for (const Alias& alias : kAliases) {
        if (name == alias.alias) {
            name = alias.typeName;
            limitCode = alias.limitCode;
            break;
        }
    }
    CameraModelVariant result;
    if (name == PinholeRadtan8Camera<double>::name()) {
        result.variant = PinholeRadtan8Camera<double>();
    } else if (!holdModelNamed(name, result.variant)) {
        util::throwHostError("invalid camera type %s", given.c_str());
    }
    // "kb2" gives 2 + 4 = 6 and "pinhole-radtan6" gives 6 + 4 = 10. Names without a limit code,
    // including the models' own names, leave the field at its default.
    if (limitCode != 0)
        result.intrinsics_limit = limitCode + 4;
    return result;
}

std::string CameraModelVariant::modelName() const {
    return std::visit([](const auto& model) { return std::string(model.name()); }, variant);
}

Eigen::VectorXd CameraModelVariant::intrinsicsVector() const {
    // std::visit needs the same return type from every alternative, so each model's parameter
    // vector is converted to a dynamic one. Its length therefore depends on the model held.
    return std::visit([](const auto& model) { return Eigen::VectorXd(model.getParam()); }, variant);
}

bool CameraModelVariant::project(const Eigen::Vector3d& point, Eigen::Vector2d& pixel) const {
    // w = 1 makes the point a position in the camera frame; no transform is applied here, unlike
    // in projectPoints.
    const Eigen::Vector4d homogeneous(point.x(), point.y(), point.z(), 1.0);
    return std::visit([&](const auto& model) { return model.project(homogeneous, pixel); },
                      variant);
}

bool CameraModelVariant::unproject(const Eigen::Vector2d& pixel, Eigen::Vector3d& bearing) const {
    return std::visit([&](const auto& model) { return model.unproject(pixel, bearing); }, variant);
}

void CameraModelVariant::applyIncrement(const Eigen::VectorXd& increment) {
    std::visit(
        [&](auto& model) {
            using Model = std::decay_t<decltype(model)>;
            // The conversion to the model's fixed-size vector below needs exactly N entries, so an
            // increment must be built for the model currently held.
            RIGCAL_ASSERT(increment.size() == Model::N);
            model.applyIncrement(typename Model::VecN(increment));
        },
        variant);
}

void CameraModelVariant::projectPoints(const HomogeneousPoints& points,
                                       const Eigen::Matrix4d& T_c_w, Pixels& pixels,
                                       std::vector<bool>& flags) const {
    // One dispatch for the whole list: the loop runs inside the model's own
    // instance, its projection inlined.
    std::visit(
        [&](const auto& model) {
            const std::size_t n = points.size();
            // resize fills only added elements, so a reused list keeps old values until the loop
            // reaches them; both lists end up with one entry per point, in input order.
            pixels.resize(n, Eigen::Vector2d::Zero());
            flags.resize(n, false);
            for (std::size_t i = 0; i < n; ++i) {
                const Eigen::Vector4d& p = points[i];
                // w scales the translation column: directions (w = 0) only turn.
                const Eigen::Vector4d q = T_c_w.col(0) * p[0] + T_c_w.col(1) * p[1] +
                                          T_c_w.col(2) * p[2] + T_c_w.col(3) * p[3];
                // The flag holds the model's verdict on this point, so callers should consult it
                // before using the pixel at the same index.
                flags[i] = model.project(q, pixels[i]);
            }
        },
        variant);
}

std::uint64_t CameraModelVariant::ransacFramePose(const CornerObservations& corners,
                                                  const HomogeneousPoints& targetPoints, SE3& pose,
                                                  const RansacSeed& seed) const {
    return std::visit(
        [&](const auto& model) {
            // The qualification is needed: inside this member, the plain name would find the
            // member itself and hide the free function.
            return rigcal::ransacFramePose(model, corners.corners, corners.corner_ids, targetPoints,
                                           pose, seed);
        },
        variant);
}

bool operator==(const CameraModelVariant& a, const CameraModelVariant& b) {
    // Comparing the index first guarantees that both parameter vectors have the same length and
    // that the std::get below cannot throw.
    if (a.variant.index() != b.variant.index() || a.intrinsics_limit != b.intrinsics_limit)
        return false;
    if (a.intrinsicsVector() != b.intrinsicsVector())
        return false;
    // For this model equal intrinsics are not enough: two cameras that differ only in getRpmax()
    // compare unequal.
    if (const auto* radtan = std::get_if<PinholeRadtan8Camera<double>>(&a.variant))
        return radtan->getRpmax() == std::get<PinholeRadtan8Camera<double>>(b.variant).getRpmax();
    return true;
}

}  // namespace rigcal
