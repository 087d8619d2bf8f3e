/*
 * Implements the camera models as layered templates: a base holds the parameter array, a middle
 * layer does the arithmetic between normalised coordinates and model pixels, and an outer layer
 * relates model pixels to image pixels, either one to one or through a front-end camera. The
 * shared ray and point helpers chain these virtual steps: a point is divided by its depth, becomes
 * a model pixel and then an image pixel, while an image pixel takes the reverse path to a bearing.
 * Two factories pick the layers and fill in the parameters, and copying a camera goes through the
 * plain one.
 */
#include <array>
#include <cmath>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using Model = Camera::Model;

// Fixes the parameter count and type tag at compile time. The values start at zero, which is not a
// usable calibration, so both factories set them before handing out a model that has parameters.
template <int N, int T>
class ModelBase : public Model {
public:
    int type() const override { return T; }
    int parameterCount() const override { return N; }
    // The data pointer of a zero-length std::array is unspecified, hence the explicit null.
    double* parameters() override { return N == 0 ? nullptr : values.data(); }
    const double* parameters() const override { return N == 0 ? nullptr : values.data(); }

protected:
    // Lets a solver evaluate trial values without changing the stored ones. The given array is
    // read in place and must hold N entries.
    const double* parametersOr(const double* override) const {
        return override != nullptr ? override : values.data();
    }

    std::array<double, N> values{};
};

// Model pixels equal normalised coordinates here, so the point Jacobian is the identity and the
// parameter Jacobian, having no columns, is ignored. The image conversions fail unless an outer
// layer overrides them.
class NormalizedModel : public ModelBase<0, Model::kNormalized> {
public:
    bool pixelToImage(const Eigen::Vector2f&, Eigen::Vector2f&) const override {
        util::throwError("not implemented");
    }
    bool imageToPixel(const Eigen::Vector2f&, Eigen::Vector2f&) const override {
        util::throwError("not implemented");
    }
    bool normalizedToPixel(const Eigen::Vector2d& point, Eigen::Vector2d& pixel, const double*,
                           double* pointJacobian, double*) const override {
        pixel = point;
        if (pointJacobian != nullptr)
            Eigen::Map<Eigen::Matrix2d>(pointJacobian).setIdentity();
        return true;
    }
    bool pixelToNormalized(const Eigen::Vector2f& pixel,
                           Eigen::Vector2d& normalized) const override {
        normalized = pixel.cast<double>();
        return true;
    }
    Eigen::Matrix2f focalLengthMatrix() override { return Eigen::Matrix2f::Identity(); }
};

class NormalizedPinholeModel : public ModelBase<4, Model::kPinhole> {
public:
    bool normalizedToPixel(const Eigen::Vector2d& point, Eigen::Vector2d& pixel,
                           const double* parameterValues, double* pointJacobian,
                           double* parameterJacobian) const override {
        const double* p = parametersOr(parameterValues);
        const double fx = p[0], fy = p[1], cx = p[2], cy = p[3];
        pixel = Eigen::Vector2d(fx * point.x() + cx, fy * point.y() + cy);
        if (pointJacobian != nullptr) {
            Eigen::Map<Eigen::Matrix2d> j(pointJacobian);
            j << fx, 0, 0, fy;
        }
        if (parameterJacobian != nullptr) {
            Eigen::Map<Eigen::Matrix<double, 2, 4>> j(parameterJacobian);
            // The comma initialiser fills row by row whatever the storage order. The columns
            // follow the parameter order fx, fy, cx, cy, so reordering the parameters means
            // reordering these too.
            j << point.x(), 0, 1, 0, 0, point.y(), 0, 1;
        }
        return true;
    }
    bool pixelToNormalized(const Eigen::Vector2f& pixel,
                           Eigen::Vector2d& normalized) const override {
        const double fx = values[0], fy = values[1], cx = values[2], cy = values[3];
        // A focal length this close to zero cannot be divided by; the output stays untouched.
        if (std::min(std::abs(fx), std::abs(fy)) < 1e-6)
            return false;
        normalized = Eigen::Vector2d((pixel.x() - cx) / fx, (pixel.y() - cy) / fy);
        return true;
    }
};

class NormalizedBALModel : public ModelBase<3, Model::kBal> {
public:
    bool normalizedToPixel(const Eigen::Vector2d& point, Eigen::Vector2d& pixel,
                           const double* parameterValues, double* pointJacobian,
                           double* parameterJacobian) const override {
        const double* p = parametersOr(parameterValues);
        const double f = p[0], k1 = p[1], k2 = p[2];
        const double x = point.x(), y = point.y();
        const double d = x * x + y * y;
        const double r = 1 + k1 * d + k2 * d * d;
        pixel = f * r * point;
        if (pointJacobian != nullptr) {
            // With r = 1 + k1·d + k2·d² and d = x² + y², the chain rule gives dr/dx = 2x·(k1 +
            // 2·k2·d), and likewise for y. g is the factor the two derivatives share.
            const double g = 2 * (k1 + 2 * k2 * d);
            const double drdx = g * x, drdy = g * y;
            Eigen::Map<Eigen::Matrix2d> j(pointJacobian);
            j << f * (x * drdx + r), f * x * drdy, f * y * drdx, f * (y * drdy + r);
        }
        if (parameterJacobian != nullptr) {
            Eigen::Map<Eigen::Matrix<double, 2, 3>> j(parameterJacobian);
            j.col(0) = r * point;
            j.col(1) = f * d * point;
            j.col(2) = f * d * d * point;
        }
        return true;
    }

    // Newton's method on ρ·(1 + k1·ρ² + k2·ρ⁴) = |q|. The test of the residual
    // comes after the step it was computed for, so the result is one Newton
    // step better than the 1e-4 the rule names.
    bool pixelToNormalized(const Eigen::Vector2f& pixel,
                           Eigen::Vector2d& normalized) const override {
        const double f = values[0], k1 = values[1], k2 = values[2];
        if (std::abs(f) < 1e-6)
            return false;
        // Distortion scales a point along its own direction, so inverting it reduces to finding
        // one radius. Example with f = 100, k1 = 0.1, k2 = 0 and pixel (50, 0): the target is 0.5,
        // the first step moves rho from 0.5 to about 0.4884, the next residual is about 0.00002,
        // and the result is about (0.4884, 0).
        const Eigen::Vector2d q = pixel.cast<double>() / f;
        const double target = q.norm();
        double rho = target;
        for (int iteration = 0; iteration < 20; ++iteration) {
            const double s = rho * rho;
            const double h = 1 + 3 * k1 * s + 5 * k2 * s * s;
            const double e = rho * (1 + k1 * s + k2 * s * s) - target;
            // A vanishing slope would make the Newton step blow up, for example where strong
            // negative distortion makes the curve turn over.
            if (std::abs(h) < 1e-6)
                return false;
            rho -= e / h;
            if (std::abs(e) < 1e-4) {
                // At the image centre the direction q / target would be 0 / 0, so the zero vector
                // is returned directly.
                normalized = target == 0 ? q : Eigen::Vector2d(rho * q / target);
                return true;
            }
        }
        return false;
    }
};

// Plain pinhole and BAL models express pixel noise with the focal length they
// started from, so that refining the intrinsics does not re-weight the problem.
template <class Base>
class StoreInitialFocalLengthHack : public Base {
public:
    Eigen::Matrix2f focalLengthMatrix() override {
        // The value is frozen at the first call, not at construction, so that call has to come
        // before refinement for the starting value to be kept. If f is 500 then and is later
        // refined to 510, the answer stays 500. For a pinhole model, fx serves both axes.
        if (!stored) {
            initialFocalLength = static_cast<float>(this->values[0]);
            stored = true;
        }
        return diagonal(initialFocalLength);
    }

private:
    static Eigen::Matrix2f diagonal(float f) {
        Eigen::Matrix2f m;
        m << f, f * 0, f * 0, f;
        return m;
    }

    bool stored = false;
    float initialFocalLength = -1.0f;
};

// Model pixels and image pixels coincide, so both conversions are copies that cannot fail.
template <class Base>
class PixelCoordinateModel : public StoreInitialFocalLengthHack<Base> {
public:
    bool pixelToImage(const Eigen::Vector2f& pixel, Eigen::Vector2f& image) const override {
        image = pixel;
        return true;
    }
    bool imageToPixel(const Eigen::Vector2f& image, Eigen::Vector2f& pixel) const override {
        pixel = image;
        return true;
    }
};

class PinholeModel : public PixelCoordinateModel<NormalizedPinholeModel> {};
class BALModel : public PixelCoordinateModel<NormalizedBALModel> {};

// Base supplies the correction in the front-end camera's normalised coordinates, and the camera
// supplies the projection. Since model pixels are in normalised units, pixel noise needs no focal
// scaling and the matrix is the identity.
template <class Base>
class WrappedModel : public Base {
public:
    explicit WrappedModel(std::shared_ptr<const tracker::Camera> camera)
        : camera(std::move(camera)) {}

    bool pixelToImage(const Eigen::Vector2f& pixel, Eigen::Vector2f& image) const override {
        // The model pixel is a point on the plane z = 1; it is scaled to unit length to form the
        // ray handed to the camera.
        const Eigen::Vector3d ray = Eigen::Vector3d(pixel.x(), pixel.y(), 1).normalized();
        Eigen::Vector2d projected;
        if (!camera->rayToPixel(ray, projected))
            return false;
        image = projected.cast<float>();
        return true;
    }
    bool imageToPixel(const Eigen::Vector2f& image, Eigen::Vector2f& pixel) const override {
        Eigen::Vector2d normalized;
        if (!camera->pixelToNormalized(image.cast<double>(), normalized))
            return false;
        pixel = normalized.cast<float>();
        return true;
    }
    Eigen::Matrix2f focalLengthMatrix() override { return Eigen::Matrix2f::Identity(); }

private:
    std::shared_ptr<const tracker::Camera> camera;
};

}  // namespace

Model::~Model() = default;

void Model::setParameters(const double* values, int count) {
    util::check(count == parameterCount(), util::kCheckCameraParameterCount);
    // Values are written in place, so an array address registered earlier stays valid. For type 0
    // the pointer is null, but the count is 0 and the loop never runs.
    double* own = parameters();
    for (int i = 0; i < count; ++i)
        own[i] = values[i];
}

bool Model::pixelToRay(const Eigen::Vector2f& pixel, Eigen::Vector3d& ray) const {
    Eigen::Vector2d n;
    if (!pixelToNormalized(pixel, n))
        return false;
    // This is the length of (x, y, 1). For example, (0.75, 0) gives 1.25 and the ray (0.6, 0,
    // 0.8).
    const double c = std::sqrt(n.squaredNorm() + 1);
    ray = Eigen::Vector3d(n.x() / c, n.y() / c, 1 / c);
    return true;
}

bool Model::imagePixelToRay(const Eigen::Vector2f& image, Eigen::Vector3d& ray,
                            Eigen::Vector2f* pixel) const {
    Eigen::Vector2f p;
    if (!imageToPixel(image, p))
        return false;
    // Written before the ray is computed, so the caller can receive a pixel even when the function
    // then returns false.
    if (pixel != nullptr)
        *pixel = p;
    return pixelToRay(p, ray);
}

bool Model::pointToPixel(const Eigen::Vector3d& point, Eigen::Vector2f& pixel) const {
    // The negated comparison also rejects a NaN depth, which z < 1e-6 would let through.
    if (!(point.z() >= 1e-6))
        return false;
    Eigen::Vector2d p;
    if (!normalizedToPixel(Eigen::Vector2d(point.x() / point.z(), point.y() / point.z()), p))
        return false;
    pixel = p.cast<float>();
    return true;
}

bool Model::pointToImagePixel(const Eigen::Vector3d& point, Eigen::Vector2f& image) const {
    Eigen::Vector2f pixel;
    return pointToPixel(point, pixel) && pixelToImage(pixel, image);
}

bool Model::verticalPixelScale(int width, int height, Eigen::Vector2f& scale) const {
    Eigen::Vector2f top;
    if (!imageToPixel(Eigen::Vector2f(static_cast<float>(width / 2), 0), top))
        return false;
    Eigen::Vector2d centre;
    if (!normalizedToPixel(Eigen::Vector2d::Zero(), centre))
        return false;
    // Half the image height is divided by the model-pixel distance from the top edge to the
    // principal point. With height 480, a principal row of 0 and a top row of -0.48, the scale is
    // 240 / 0.48 = 500. If the two rows coincide the division is not finite, and the local result
    // keeps `scale` unchanged.
    const Eigen::Vector2f result(static_cast<float>(centre.y()),
                                 static_cast<float>((0.5 * height) / (centre.y() - top.y())));
    if (!std::isfinite(result.y()))
        return false;
    scale = result;
    return true;
}

std::unique_ptr<Model> Model::create(int type, const double* values, int count) {
    std::unique_ptr<Model> model;
    switch (type) {
        case kNormalized:
            model = std::make_unique<NormalizedModel>();
            break;
        case kPinhole:
            model = std::make_unique<PinholeModel>();
            break;
        case kBal:
            model = std::make_unique<BALModel>();
            break;
        default:
            util::throwError("not implemented");
    }
    // Reached with a model in place because the default case throws. For type 0 with count 0,
    // `values` may be null, as it is never read.
    model->setParameters(values, count);
    return model;
}

std::unique_ptr<Model> Model::fromTrackerCamera(const odometry::ParametersSlam& parameters,
                                                std::shared_ptr<const tracker::Camera> camera) {
    using Variant = odometry::ParametersSlam::IntrinsicsPriorVariant;
    std::unique_ptr<Model> model;
    switch (parameters.intrinsicsPriorVariant) {
        case Variant::TWO_PARAMETERS:
            // This variant yields a model with no parameters, so there is nothing to initialise or
            // refine.
            return std::make_unique<WrappedModel<NormalizedModel>>(std::move(camera));
        case Variant::TWO_PARAMETERS_LEGACY: {
            model = std::make_unique<WrappedModel<NormalizedPinholeModel>>(std::move(camera));
            // Unit focal lengths and a zero offset map each point to itself. Left at the zero
            // defaults, the model would refuse every pixelToNormalized call.
            const double identity[4] = {1, 1, 0, 0};
            model->setParameters(identity, 4);
            return model;
        }
        case Variant::ONE_PARAMETER: {
            model = std::make_unique<WrappedModel<NormalizedBALModel>>(std::move(camera));
            // f = 1 with no distortion makes r = 1, again the identity.
            const double identity[3] = {1, 0, 0};
            model->setParameters(identity, 3);
            return model;
        }
        default:
            util::throwError("not supported");
    }
}

// Going through create drops a wrapped model's front-end camera, so the copy's image conversions
// no longer use it. The copy also forgets any remembered focal length and will take the current
// one at its first call.
Camera::Camera(const Camera& other) : id(other.id), pose(other.pose) {
    if (other.model)
        model = Model::create(other.model->type(), other.model->parameters(),
                              other.model->parameterCount());
}

Camera& Camera::operator=(const Camera& other) {
    // Without this, self-assignment would swap a wrapped model for a plain one and invalidate the
    // registered parameter address. Assigning from another camera does replace the model object,
    // so pointers into the old parameters must not be used afterwards.
    if (this == &other)
        return *this;
    id = other.id;
    pose = other.pose;
    model = other.model ? Model::create(other.model->type(), other.model->parameters(),
                                        other.model->parameterCount())
                        : nullptr;
    return *this;
}

}  // namespace slam
