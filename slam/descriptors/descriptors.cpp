/*
 * Maps the configured descriptor kind to a component that pairs a detector factory with the
 * properties and matching utilities of that kind. `createDescriptors` picks the class or reports
 * the failure; each class then builds its properties first and hands them by reference to its
 * utilities. Detectors come from `createDetector` on demand and belong to the caller, while
 * properties and utilities stay with the component.
 */
#include "slam/descriptors/descriptors.hpp"

#include "slam/descriptors/descriptor_detectors.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

constexpr int kOrb = 0;
constexpr int kOrbOpenCv = 1;
constexpr int kSift = 2;
constexpr int kFloatExternal = 8;

// Kind 0: our own ORB with the built-in matcher.
class DescriptorsImpl : public Descriptors {
public:
    explicit DescriptorsImpl(const odometry::ParametersSlam& parameters)
        : propertiesOrb(createDescriptorProperties(parameters)),
          utilities(createBuiltInDescriptorUtils(*propertiesOrb)) {}

    std::unique_ptr<Detector> createDetector(int width, int height, int maxKeyPoints,
                                             const odometry::Parameters& parameters) override {
        return createOrbDetector(width, height, maxKeyPoints, parameters);
    }
    DescriptorUtils& utils() override { return *utilities; }
    DescriptorProperties& properties() override { return *propertiesOrb; }

private:
    // Must stay declared before `utilities`: members are built in this order and destroyed in
    // reverse, so the properties outlive the utilities that refer to them.
    std::unique_ptr<DescriptorProperties> propertiesOrb;
    std::unique_ptr<DescriptorUtils> utilities;
};

// Kinds 1 and 2: OpenCV's ORB or SIFT with the configured matcher.
class DescriptorsOpenCV : public Descriptors {
public:
    explicit DescriptorsOpenCV(const odometry::ParametersSlam& parameters)
        : slam(parameters),
          propertiesOfKind(createDescriptorProperties(parameters)),
          utilities(createDescriptorUtils(*propertiesOfKind, parameters)) {}

    // Image size and full parameters are ignored: the detector is set up from the key-point limit
    // and the `slam` copy taken at construction.
    std::unique_ptr<Detector> createDetector(int, int, int maxKeyPoints,
                                             const odometry::Parameters&) override {
        return createOpenCvDetector(maxKeyPoints, slam);
    }
    DescriptorUtils& utils() override { return *utilities; }
    DescriptorProperties& properties() override { return *propertiesOfKind; }

private:
    odometry::ParametersSlam slam;
    std::unique_ptr<DescriptorProperties> propertiesOfKind;
    std::unique_ptr<DescriptorUtils> utilities;
};

}  // namespace

std::unique_ptr<Descriptors> createDescriptors(const odometry::ParametersSlam& parameters) {
    const int kind = static_cast<int>(parameters.descriptorType);
    if (kind == kOrb)
        return std::make_unique<DescriptorsImpl>(parameters);
    if (kind == kOrbOpenCv || kind == kSift)
        return std::make_unique<DescriptorsOpenCV>(parameters);
    // Kinds 3 to 7 get their own check, so they are told apart from numbers outside the known
    // range, such as 9 or -1, which fall through to the last one.
    if (kind > kSift && kind < kFloatExternal)
        util::check(false, util::kCheckDescriptorKindUnavailable);
    if (kind == kFloatExternal)
        util::throwError("not supported in the build");
    util::check(false, util::kCheckDescriptorKind);
    return nullptr;
}

}  // namespace slam
