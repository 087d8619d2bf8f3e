/*
 * Tests the camera models and how they map between normalised coordinates, model pixels, image
 * pixels and rays. A plain model is made from a type and its parameter values; a wrapped one puts
 * a correction, which starts as the identity, in front of a tracker camera that makes the last
 * step to the image. Small helpers build both kinds, and the tests compare them with hand-worked
 * values, finite differences and round trips. Failure takes two forms: a false return for input
 * that cannot be mapped, and an exception for wrong types, wrong counts or unsupported calls.
 */
#include "slam/camera.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/finite_difference.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/check_ids.hpp"

namespace {

using slam::Camera;
using Model = slam::Camera::Model;
using test_support::errorOf;

// The vector is gone once this returns, so the model has to hold its own copy of the values. An
// empty list suits the normalised type, which has no parameters.
std::unique_ptr<Model> plain(int type, std::vector<double> values) {
    return Model::create(type, values.data(), static_cast<int>(values.size()));
}

// Different focal lengths on the two axes would reveal a swap. Several tests reuse one pair:
// normalised (0.1, -0.2) is image pixel (320 + 50, 240 - 80) = (370, 160).
std::shared_ptr<const tracker::Camera> trackerPinhole() {
    tracker::CameraDefinition definition;
    definition.focalLengthX = 500;
    definition.focalLengthY = 400;
    definition.principalPointX = 320;
    definition.principalPointY = 240;
    return tracker::buildCamera(definition, 640, 480);
}

// A fisheye seeing only 20° off its axis: the top of a 480-row image is
// outside its field of view.
std::shared_ptr<const tracker::Camera> narrowFisheye() {
    // fieldOfView is the full angle, hence 40 for 20° either side. With zero distortion the image
    // radius is 300 times the angle in radians, so the view ends about 105 px from the centre,
    // well short of the 240 px to the top row.
    tracker::CameraDefinition definition;
    definition.focalLengthX = 300;
    definition.focalLengthY = 300;
    definition.principalPointX = 320;
    definition.principalPointY = 240;
    definition.model = tracker::kKannalaBrandtCameraModel;
    definition.distortionCoefficients = {0, 0, 0, 0};
    definition.fieldOfView = 40;
    return tracker::buildCamera(definition, 640, 480);
}

// The variant reaches the factory inside the SLAM parameters: 0, 1 and 2 select a normalised,
// pinhole or BAL correction in front of the given tracker camera.
std::unique_ptr<Model> wrapped(int variant, std::shared_ptr<const tracker::Camera> camera) {
    odometry::ParametersSlam parameters;
    parameters.intrinsicsPriorVariant = variant;
    return Model::fromTrackerCamera(parameters, std::move(camera));
}

// Meant for points the model must accept: a refusal is recorded here as a test failure, so callers
// can compare the returned pixel directly.
Eigen::Vector2d project(const Model& model, const Eigen::Vector2d& point) {
    Eigen::Vector2d pixel;
    EXPECT_TRUE(model.normalizedToPixel(point, pixel));
    return pixel;
}

TEST(CameraModel, ValueTable) {
    const auto pinhole = plain(Model::kPinhole, {500, 400, 320, 240});
    EXPECT_TRUE(project(*pinhole, {0.1, -0.2}).isApprox(Eigen::Vector2d(370, 160), 1e-12));
    Eigen::Vector2d normalized;
    ASSERT_TRUE(pinhole->pixelToNormalized({370, 160}, normalized));
    EXPECT_TRUE(normalized.isApprox(Eigen::Vector2d(0.1, -0.2), 1e-12));

    // Focal length 1 and no distortion make BAL the identity, so exact equality is asked for.
    // Pixels are floats, which is why the inverse is compared with 0.3f and not with 0.3.
    const auto balIdentity = plain(Model::kBal, {1, 0, 0});
    EXPECT_EQ(project(*balIdentity, {0.3, -0.4}), Eigen::Vector2d(0.3, -0.4));
    ASSERT_TRUE(balIdentity->pixelToNormalized({0.3f, -0.4f}, normalized));
    EXPECT_EQ(normalized, Eigen::Vector2d(0.3f, -0.4f));
    // The centre has radius zero, where an inverse that scales by a ratio of radii would divide
    // zero by zero; it must give exactly zero.
    ASSERT_TRUE(balIdentity->pixelToNormalized({0, 0}, normalized));
    EXPECT_EQ(normalized, Eigen::Vector2d::Zero());

    const auto bal = plain(Model::kBal, {500, 0.1, -0.05});
    // The squared radius is 0.05, so the factor is 1 + 0.005 - 0.000125 = 1.004875 and the pixel
    // is about (50.24, 100.49).
    const double d = 0.1 * 0.1 + 0.2 * 0.2, r = 1 + 0.1 * d - 0.05 * d * d;
    EXPECT_TRUE(project(*bal, {0.1, 0.2}).isApprox(500 * r * Eigen::Vector2d(0.1, 0.2), 1e-12));

    const auto normalizedModel = plain(Model::kNormalized, {});
    // Without parameters there is no array to point to, so callers must check the count before
    // they read through this pointer.
    EXPECT_EQ(normalizedModel->parameters(), nullptr);
    EXPECT_EQ(project(*normalizedModel, {0.25, 0.5}), Eigen::Vector2d(0.25, 0.5));
    EXPECT_EQ(normalizedModel->focalLengthMatrix(), Eigen::Matrix2f::Identity());

    struct TypeCase {
        int type;
        std::vector<double> values;
    };
    // The literal types 0, 1 and 2 pin the numbers behind the named constants, and the comparison
    // of values pins the parameter order.
    for (const TypeCase& c :
         std::vector<TypeCase>{{0, {}}, {1, {500, 400, 320, 240}}, {2, {500, 0.1, 0.1}}}) {
        const auto model = plain(c.type, c.values);
        EXPECT_EQ(model->type(), c.type);
        EXPECT_EQ(model->parameterCount(), static_cast<int>(c.values.size()));
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(model->parameters()[i], c.values[i]);
    }
}

TEST(CameraModel, InitialFocalLengthStaysAfterParametersChange) {
    for (int type : {Model::kPinhole, Model::kBal}) {
        auto model =
            type == Model::kPinhole ? plain(type, {500, 400, 320, 240}) : plain(type, {500, 0, 0});
        // The first call fixes the matrix, so it has to come before the parameter change below.
        // Both diagonal entries are the first parameter: the pinhole's second focal length of 400
        // does not appear.
        EXPECT_EQ(model->focalLengthMatrix(),
                  Eigen::Matrix2f(Eigen::Vector2f(500, 500).asDiagonal()));
        model->parameters()[0] = 510;
        EXPECT_EQ(model->focalLengthMatrix(),
                  Eigen::Matrix2f(Eigen::Vector2f(500, 500).asDiagonal()));
        // A copy stores its own at its first use.
        Camera camera;
        camera.model = std::move(model);
        const Camera copy = camera;
        EXPECT_EQ(copy.model->focalLengthMatrix(),
                  Eigen::Matrix2f(Eigen::Vector2f(510, 510).asDiagonal()));
    }
}

// Compares the analytic derivatives, by the point and by the parameters, with finite differences
// of the same projection. The cases include negative focal lengths and the BAL centre, where the
// radial terms vanish.
TEST(CameraModel, JacobiansMatchFiniteDifferences) {
    struct Case {
        int type;
        std::vector<double> values;
        Eigen::Vector2d point;
    };
    const std::vector<Case> cases = {
        {Model::kNormalized, {}, {0.3, -0.2}},
        {Model::kPinhole, {500, 400, 320, 240}, {0.1, -0.2}},
        {Model::kPinhole, {-3, 7, 1, -2}, {-0.7, 0.4}},
        {Model::kBal, {500, 0.1, -0.1}, {0.3, -0.4}},
        {Model::kBal, {450, -0.08, 0.05}, {-0.6, 0.5}},
        {Model::kBal, {1, 0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        const auto model = plain(c.type, c.values);
        const int n = model->parameterCount();
        // Evaluated at other intrinsics than the model's own, through the
        // override argument.
        Eigen::VectorXd trial = Eigen::Map<const Eigen::VectorXd>(c.values.data(), n);
        if (n > 0)
            trial *= 1.05;
        // A null override makes the model use its own values, which is all the normalised type can
        // do as it has none.
        const double* trialValues = n > 0 ? trial.data() : nullptr;

        Eigen::Vector2d pixel;
        Eigen::Matrix2d pointJacobian;
        Eigen::Matrix<double, 2, Eigen::Dynamic> parameterJacobian(2, n);
        // Both Jacobians are written through raw pointers into Eigen matrices, so the layout is
        // column by column: the two rows of the first column, then the next. The parameter
        // Jacobian is passed as null when there are no parameters.
        ASSERT_TRUE(model->normalizedToPixel(c.point, pixel, trialValues, pointJacobian.data(),
                                             n > 0 ? parameterJacobian.data() : nullptr));
        // Uses the same trial values as the analytic call; with the model's own values the
        // differences would be taken at other intrinsics and would not match.
        const auto ofPoint = [&](const Eigen::VectorXd& p) -> Eigen::VectorXd {
            Eigen::Vector2d out;
            model->normalizedToPixel(p, out, trialValues);
            return out;
        };
        EXPECT_TRUE(test_support::jacobianMatches(pointJacobian, ofPoint, c.point, 1e-5, 1e-6));
        if (n == 0)
            continue;
        const auto ofParameters = [&](const Eigen::VectorXd& values) -> Eigen::VectorXd {
            Eigen::Vector2d out;
            model->normalizedToPixel(c.point, out, values.data());
            return out;
        };
        EXPECT_TRUE(
            test_support::jacobianMatches(parameterJacobian, ofParameters, trial, 1e-5, 1e-6));
        // The override never touches the model's own values.
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(model->parameters()[i], c.values[i]);
    }
}

// The inverse stops once the radial residual is below 1e-4 and then takes
// that last Newton step, so it lands far closer than the stop rule reads.
// Worst reprojection error of pixelToNormalized over a grid of normalised
// points |x| <= xMax, |y| <= yMax, for every coefficient pair.
double worstBalRoundTrip(double xMax, double yMax) {
    // The hardest pair is k1 = k2 = -0.1. The derivative of the distorted radius, 1 + 3·k1·ρ² +
    // 5·k2·ρ⁴, is then 1 - 0.3 - 0.5 = 0.2 at radius 1, still positive, so a distorted radius in
    // that range has one matching ρ there.
    const std::vector<double> coefficients = {-0.1, -0.05, 0, 0.05, 0.1};
    double worst = 0;
    for (double k1 : coefficients) {
        for (double k2 : coefficients) {
            const auto model = plain(Model::kBal, {500, k1, k2});
            for (int i = -20; i <= 20; ++i) {
                for (int j = -20; j <= 20; ++j) {
                    // The product is formed first and is a double, so dividing by 20 does not
                    // truncate. The grid has 41 × 41 points and includes the centre.
                    const Eigen::Vector2d point(xMax * i / 20, yMax * j / 20);
                    Eigen::Vector2d projected;
                    model->normalizedToPixel(point, projected);
                    // Pixels enter the inverse as floats. The error below is measured from this
                    // rounded pixel, so the rounding itself is not counted against the inverse.
                    const Eigen::Vector2f pixel = projected.cast<float>();
                    Eigen::Vector2d normalized;
                    EXPECT_TRUE(model->pixelToNormalized(pixel, normalized))
                        << k1 << " " << k2 << " " << point.transpose();
                    Eigen::Vector2d back;
                    model->normalizedToPixel(normalized, back);
                    worst = std::max(worst, (back - pixel.cast<double>()).norm());
                }
            }
        }
    }
    return worst;
}

TEST(CameraModel, BalInverseRoundTrip) {
    // A 640 × 480 image at f = 500.
    const double image = worstBalRoundTrip(0.64, 0.48);
    // Normalised radius up to 1 (a 90° field of view), where the distortion is
    // still monotonic for every pair.
    const double wide = worstBalRoundTrip(0.7, 0.7);
    std::printf(
        "BAL inverse round trip, f = 500, |k1|, |k2| <= 0.1: worst %.3g px over a "
        "640 x 480 image, %.3g px up to radius 1\n",
        image, wide);
    // The image corner is at radius 0.8 and the wide grid's corner at about 0.99, where the
    // distortion curve can be much flatter, so the second bound is looser.
    EXPECT_LT(image, 1e-5);
    EXPECT_LT(wide, 5e-5);
}

TEST(CameraModel, DegenerateCasesGiveFalse) {
    struct Case {
        const char* name;
        int type;
        std::vector<double> values;
        Eigen::Vector2f pixel;
    };
    const std::vector<Case> cases = {
        {"pinhole fx = 0", Model::kPinhole, {0, 400, 320, 240}, {10, 10}},
        {"pinhole tiny fy", Model::kPinhole, {500, 1e-7, 320, 240}, {10, 10}},
        {"BAL f = 0", Model::kBal, {0, 0, 0}, {10, 10}},
        // h = 1 + 3·k1·ρ² vanishes at the starting radius 1.
        {"BAL vanishing derivative", Model::kBal, {1, -1.0 / 3, 0}, {1, 0}},
        // ρ − ρ⁵ = 1000 has its root near −4; from ρ = 1000 Newton's method
        // shrinks ρ by a fifth per step and is still above 10 after 20 steps.
        {"BAL not converged", Model::kBal, {1, 0, -1}, {1000, 0}},
    };
    for (const Case& c : cases) {
        const auto model = plain(c.type, c.values);
        // A marker value: each failing call must leave its output untouched, so a caller's earlier
        // value survives a false return.
        Eigen::Vector2d normalized(7, 7);
        EXPECT_FALSE(model->pixelToNormalized(c.pixel, normalized)) << c.name;
        EXPECT_EQ(normalized, Eigen::Vector2d(7, 7)) << c.name;
        Eigen::Vector3d ray;
        EXPECT_FALSE(model->pixelToRay(c.pixel, ray)) << c.name;
    }

    const auto pinhole = plain(Model::kPinhole, {500, 400, 320, 240});
    Eigen::Vector2f pixel(-1, -1);
    // Zero, negative, tiny and NaN depths must all be refused. NaN needs care because every
    // ordered comparison with it is false: a test that rejects only when the depth is below a
    // limit would let it through.
    for (const Eigen::Vector3d& point :
         {Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(1, 1, -2), Eigen::Vector3d(0, 0, 1e-7),
          Eigen::Vector3d(0, 0, std::nan(""))}) {
        EXPECT_FALSE(pinhole->pointToPixel(point, pixel));
        EXPECT_FALSE(pinhole->pointToImagePixel(point, pixel));
    }
    EXPECT_EQ(pixel, Eigen::Vector2f(-1, -1));

    // A wrapped model fails where its tracker camera does.
    const auto fisheye = wrapped(0, narrowFisheye());
    // Normalised (2, 0) lies atan 2 ≈ 63° off the axis. Image pixel (320, 0) is 240 px from the
    // centre, 240 / 300 = 0.8 rad or about 46°. Both are beyond the 20° limit, in either direction
    // of the mapping.
    EXPECT_FALSE(fisheye->pixelToImage({2, 0}, pixel));
    EXPECT_FALSE(fisheye->imageToPixel({320, 0}, pixel));
    Eigen::Vector3d ray;
    EXPECT_FALSE(fisheye->imagePixelToRay({320, 0}, ray));
}

// Pins the full exception texts. A wrong value count is reported with a numeric check id, while an
// unknown type, a missing conversion and an unknown prior variant have messages of their own.
TEST(CameraModel, ErrorTexts) {
    const double values[4] = {500, 400, 320, 240};
    const auto normalizedModel = plain(Model::kNormalized, {});
    Eigen::Vector2f out;
    odometry::ParametersSlam parameters;
    // One past the variants 0, 1 and 2 that the factory accepts.
    parameters.intrinsicsPriorVariant = 3;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string text;
    };
    const std::string x29 = "Tavirel error: x:" + std::to_string(util::kCheckCameraParameterCount);
    const std::vector<Case> cases = {
        {"create with 3 of 4 values", [&] { Model::create(1, values, 3); }, x29},
        {"create BAL with 4 values", [&] { Model::create(2, values, 4); }, x29},
        {"create normalised with a value", [&] { Model::create(0, values, 1); }, x29},
        {"setParameters count",
         [&] {
             plain(1, {1, 1, 0, 0})->setParameters(values, 3);
         },
         x29},
        {"unknown type", [&] { Model::create(5, values, 4); }, "Tavirel error: not implemented"},
        {"negative type", [&] { Model::create(-1, values, 0); }, "Tavirel error: not implemented"},
        {"plain normalised pixelToImage",
         [&] {
             normalizedModel->pixelToImage({1, 2}, out);
         },
         "Tavirel error: not implemented"},
        {"plain normalised imageToPixel",
         [&] {
             normalizedModel->imageToPixel({1, 2}, out);
         },
         "Tavirel error: not implemented"},
        {"unknown prior variant", [&] { Model::fromTrackerCamera(parameters, trackerPinhole()); },
         "Tavirel error: not supported"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf<std::runtime_error>(c.call), c.text) << c.name;
}

// Follows one point through both stages. The starting correction changes nothing, so a model pixel
// equals the normalised coordinate, and the tracker camera then turns (0.1, -0.2) into (370, 160)
// and back.
TEST(CameraModel, WrappedModelsStartAsIdentityAndConvertThroughTheTrackerCamera) {
    struct Case {
        int variant;
        int type;
        std::vector<double> parameters;
    };
    const std::vector<Case> cases = {{0, 0, {}}, {1, 1, {1, 1, 0, 0}}, {2, 2, {1, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("variant " + std::to_string(c.variant));
        auto model = wrapped(c.variant, trackerPinhole());
        EXPECT_EQ(model->type(), c.type);
        ASSERT_EQ(model->parameterCount(), static_cast<int>(c.parameters.size()));
        for (std::size_t i = 0; i < c.parameters.size(); ++i)
            EXPECT_EQ(model->parameters()[i], c.parameters[i]);
        EXPECT_TRUE(project(*model, {0.1, -0.2}).isApprox(Eigen::Vector2d(0.1, -0.2), 1e-15));
        EXPECT_EQ(model->focalLengthMatrix(), Eigen::Matrix2f::Identity());

        Eigen::Vector2f image;
        ASSERT_TRUE(model->pixelToImage({0.1f, -0.2f}, image));
        EXPECT_NEAR(image.x(), 370, 1e-3);
        EXPECT_NEAR(image.y(), 160, 1e-3);
        Eigen::Vector2f pixel;
        ASSERT_TRUE(model->imageToPixel({370, 160}, pixel));
        EXPECT_NEAR(pixel.x(), 0.1, 1e-6);
        EXPECT_NEAR(pixel.y(), -0.2, 1e-6);
        Eigen::Vector3d ray;
        // The optional last argument also returns the model pixel met on the way from the image to
        // the ray.
        ASSERT_TRUE(model->imagePixelToRay({370, 160}, ray, &pixel));
        EXPECT_NEAR(pixel.x(), 0.1, 1e-6);
        EXPECT_TRUE(ray.isApprox(Eigen::Vector3d(0.1, -0.2, 1).normalized(), 1e-6));
        // Dividing by the depth gives (0.2, -0.4) / 2 = (0.1, -0.2), the same point as before and
        // so the same image column.
        ASSERT_TRUE(model->pointToImagePixel({0.2, -0.4, 2}, image));
        EXPECT_NEAR(image.x(), 370, 1e-3);
    }
}

// A copy keeps the id, the pose and the correction but loses the tracker camera, so code that
// needs true image pixels has to use the original.
TEST(CameraModel, CopiedWrappedModelIsPlainWithSameTypeAndParameters) {
    struct Case {
        int variant;
        std::vector<double> parameters;  // the correction after a refinement
    };
    const std::vector<Case> cases = {
        {0, {}}, {1, {1.1, 0.9, 0.01, -0.02}}, {2, {1.05, 0.02, -0.01}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("variant " + std::to_string(c.variant));
        Camera camera;
        camera.id = 3;
        camera.pose = util::SE3(Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Quaterniond(0, 1, 0, 0));
        camera.model = wrapped(c.variant, trackerPinhole());
        // Values away from the identity are needed here: with the starting ones, a copy that fell
        // back to defaults would go unnoticed.
        if (!c.parameters.empty())
            camera.model->setParameters(c.parameters.data(), static_cast<int>(c.parameters.size()));
        // Declared first and assigned afterwards so that the assignment operator runs; the line
        // after it covers the copy constructor.
        Camera copy;
        copy = camera;
        const Camera constructed(camera);
        // The cast gives both list elements the same pointer type, without which the list's type
        // could not be deduced.
        for (const Camera* other : {static_cast<const Camera*>(&copy), &constructed}) {
            EXPECT_EQ(other->id, 3);
            EXPECT_EQ(other->pose.translation, camera.pose.translation);
            EXPECT_EQ(other->model->type(), camera.model->type());
            ASSERT_EQ(other->model->parameterCount(), camera.model->parameterCount());
            for (int i = 0; i < camera.model->parameterCount(); ++i)
                EXPECT_EQ(other->model->parameters()[i], camera.model->parameters()[i]);
            for (const Eigen::Vector2d& p :
                 {Eigen::Vector2d(0.1, -0.2), Eigen::Vector2d(-0.5, 0.3)})
                EXPECT_EQ(project(*other->model, p), project(*camera.model, p));
            // The plain model's pixels are image pixels; a plain type 0 has none.
            Eigen::Vector2f image;
            if (c.variant == 0) {
                EXPECT_EQ(errorOf<std::runtime_error>([&] {
                              other->model->pixelToImage({0.1f, 0.2f}, image);
                          }),
                          "Tavirel error: not implemented");
            } else {
                ASSERT_TRUE(other->model->pixelToImage({0.1f, 0.2f}, image));
                EXPECT_EQ(image, Eigen::Vector2f(0.1f, 0.2f));
            }
        }
        // Each camera owns a separate model, so refining one does not change the other.
        EXPECT_NE(copy.model.get(), camera.model.get());
    }
    // A camera without a model must be copyable too, which means the copy has to check for null
    // before it duplicates the model.
    Camera empty;
    const Camera emptyCopy = empty;
    EXPECT_EQ(emptyCopy.model, nullptr);
}

TEST(CameraModel, RaysAreUnitWithPositiveDepth) {
    const auto pinhole = plain(Model::kPinhole, {500, 400, 320, 240});
    const auto bal = plain(Model::kBal, {500, 0.05, -0.02});
    for (const Model* model : {pinhole.get(), bal.get()}) {
        // BAL has no principal point, so its axis is at (0, 0) and pixel (639, 479) lies at a
        // distorted radius of about 799 / 500 ≈ 1.6. The last pixel is left of the image, which
        // the models accept.
        for (const Eigen::Vector2f& pixel :
             {Eigen::Vector2f(0, 0), Eigen::Vector2f(320, 240), Eigen::Vector2f(639, 479),
              Eigen::Vector2f(-200, 100)}) {
            Eigen::Vector3d ray;
            ASSERT_TRUE(model->pixelToRay(pixel, ray));
            EXPECT_NEAR(ray.norm(), 1, 1e-12);
            EXPECT_GT(ray.z(), 0);
            Eigen::Vector2f back;
            // Scaling by 3 moves the point along its ray, so it must project to the same pixel.
            // The tolerance allows for float pixels.
            ASSERT_TRUE(model->pointToPixel(3 * ray, back));
            EXPECT_NEAR((back - pixel).norm(), 0, 1e-3);
        }
    }
}

// The first result is the principal row in model pixels, the second the image pixels per model
// pixel in the vertical direction. Both kinds of model are checked, then the cases that have no
// answer.
TEST(CameraModel, VerticalPixelScale) {
    Eigen::Vector2f scale(-1, -1);
    // Plain pinhole: principal row 240, one image pixel per model pixel.
    ASSERT_TRUE(plain(Model::kPinhole, {500, 400, 320, 240})->verticalPixelScale(640, 480, scale));
    EXPECT_FLOAT_EQ(scale.x(), 240);
    EXPECT_FLOAT_EQ(scale.y(), 1);
    // Wrapped: model pixels are normalised coordinates, so the scale is fy.
    ASSERT_TRUE(wrapped(0, trackerPinhole())->verticalPixelScale(640, 480, scale));
    EXPECT_FLOAT_EQ(scale.x(), 0);
    // The top row is at normalised height (0 - 240) / 400 = -0.6, and 240 image pixels over 0.6
    // give 400.
    EXPECT_NEAR(scale.y(), 400, 1e-3);
    // The top-centre pixel outside the tracker camera's view reports failure.
    scale = Eigen::Vector2f(-1, -1);
    EXPECT_FALSE(wrapped(0, narrowFisheye())->verticalPixelScale(640, 480, scale));
    // A principal point on the top row would divide by zero.
    EXPECT_FALSE(plain(Model::kPinhole, {500, 400, 320, 0})->verticalPixelScale(640, 480, scale));
    // Still the marker set before the two failing calls, so neither wrote a partial result.
    EXPECT_EQ(scale, Eigen::Vector2f(-1, -1));
}

}  // namespace
