/*
 * Tests the images that a factory builds around a front end supplied by the caller, using a fake
 * that records its calls and can return lists of the wrong length. FrontendSetup gives the fake to
 * the factory but keeps a raw pointer for adjusting it. The tests create images through the
 * factory, detect and track points on them, and compare the results, the error texts and the log.
 * The log lives outside the fake, so it can still be read after the fake is gone.
 */
#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/fake_frontend.hpp"
#include "tests/tracker/image_fixtures.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::FakeFrontend;
using test_support::monoTransforms;
using test_support::pinholeCamera;
using tracker::Image;

struct FrontendSetup {
    // Declared before factory because members are destroyed in reverse order: the log has to exist
    // for as long as the fake may write to it.
    FakeFrontend::Log log;
    // Does not own the fake; it dangles once the factory and the images made from it have been
    // released.
    FakeFrontend* frontend = nullptr;
    std::unique_ptr<Image::FrontendFactory> factory;
    cv::Mat photo = test_support::samplePhoto640x480();

    explicit FrontendSetup(const odometry::Parameters& parameters = {}) {
        auto owned = std::make_unique<FakeFrontend>(log);
        // The address has to be taken before owned is moved into the factory.
        frontend = owned.get();
        factory = Image::FrontendFactory::create(std::move(owned), parameters);
    }
    std::unique_ptr<Image> image(std::shared_ptr<const tracker::Camera> camera) {
        return factory->createFrontendImage(*test_support::bitmapCopy(photo), std::move(camera), 0,
                                            monoTransforms());
    }
};

TEST(FrontendImage, HostFrontEndDetectsAndTracks) {
    FrontendSetup s;
    const auto camera = pinholeCamera(500, 640, 480);
    auto previous = s.image(camera), current = s.image(camera);
    Image::Points detected;
    previous->detectFeatures({{1, 1}}, 10, detected, nullptr);
    ASSERT_EQ(detected.size(), 3u);
    EXPECT_EQ(detected[1].x, 30.0f);
    // The front end works on the image's own bitmap memory, with no copy in between.
    EXPECT_EQ(s.log.lastPixels, previous->getBitmap().getConstData());

    // Statuses get as many entries as there are flags, whatever they held.
    Image::Points out;
    // Ten stale entries against three points show that the list is cut to size as well as
    // overwritten.
    std::vector<std::int32_t> statuses(10, 99);
    current->trackFeatures(*previous, detected, out, statuses, false, 5);
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{1, 3, 1}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].x, 51.0f);
    // After tracking, the last pixels seen are those of current, the image the method is called
    // on, and not those of previous.
    EXPECT_EQ(s.log.lastPixels, current->getBitmap().getConstData());

    EXPECT_TRUE(current->differsFrom(*previous));
    EXPECT_TRUE(current->supportsEpipolarCheck());
    // Without depth, the getters that return a pointer give null, while those that would have to
    // return a value or a point cloud raise an error.
    EXPECT_FALSE(current->hasDepth());
    EXPECT_EQ(current->getSharedDepthBitmap(), nullptr);
    EXPECT_EQ(current->getDepthFrame(), nullptr);
    EXPECT_EQ(
        test_support::messageOf([&] { current->getDepthScale(); }),
        "Tavirel error: Depth image not supported. Check that getSharedDepthBitmap() exists first");
    const std::string depthCheck = "Tavirel error: x:" + std::to_string(util::kCheckFrontendDepth);
    EXPECT_EQ(test_support::messageOf([&] { current->getPointCloud(); }), depthCheck);
    EXPECT_EQ(test_support::messageOf([&] { current->getDepthAt({1, 1}); }), depthCheck);
    // Tracking an image against itself is refused.
    EXPECT_EQ(test_support::messageOf(
                  [&] { current->trackFeatures(*current, detected, out, statuses, false, -1); }),
              "Tavirel error: x:" + std::to_string(util::kCheckFrontendSameImage));

    EXPECT_FALSE(s.log.destroyed);
    // The fake is expected to be gone only after the factory and both images are released, so the
    // test does not depend on which of them lets go last.
    s.factory.reset();
    previous.reset();
    current.reset();
    EXPECT_TRUE(s.log.destroyed);
}

TEST(FrontendImage, ListsOfTheWrongLengthAreAnError) {
    struct Case {
        std::size_t extraPositions, missingFlags;
        std::string error;
    };
    const Case cases[] = {
        {1, 0, "Tavirel error: Front end returned 4 positions and 3 tracked flags for 3 points"},
        {0, 1, "Tavirel error: Front end returned 3 positions and 2 tracked flags for 3 points"},
    };
    for (const Case& c : cases) {
        FrontendSetup s;
        const auto camera = pinholeCamera(500, 640, 480);
        auto previous = s.image(camera), current = s.image(camera);
        // Changing the fake after the images exist still takes effect, since they use the same
        // object. For 3 points, one extra position gives 4 positions and 3 flags; one missing flag
        // gives 3 positions and 2 flags.
        s.frontend->extraPositions = c.extraPositions;
        s.frontend->missingFlags = c.missingFlags;
        Image::Points out;
        std::vector<std::int32_t> statuses;
        EXPECT_EQ(test_support::messageOf([&] {
                      current->trackFeatures(*previous, {{1, 1}, {2, 2}, {3, 3}}, out, statuses,
                                             false, -1);
                  }),
                  c.error);
    }
}

TEST(FrontendImage, KeepsTheGivenCameraOfUndistortedImages) {
    FrontendSetup s(test_support::undistortingParameters());
    const auto lens = pinholeCamera(500, 640, 480, {-0.1, 0.0, 0.0});
    const auto image = s.image(lens);
    // Compares pointers: the image has to hold the very camera it was given, not an equal or
    // adjusted one, even with the undistorting parameters.
    EXPECT_EQ(image->getCamera(), lens);
    EXPECT_EQ(image->getBitmap().getWidth(), 640);
}

}  // namespace
