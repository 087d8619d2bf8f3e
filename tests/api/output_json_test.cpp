/*
 * Pins the exact JSON text that api::outputToJson makes of one tracking output. Each test starts
 * from exampleOutput(), changes a few fields and then compares the whole text with a literal or
 * searches it for a fragment. Since the comparisons are on bytes, key order (alphabetical), number
 * formatting (1 is written as 1.0) and the absence of white space are all part of what is checked.
 */
#include "api/output_json.hpp"

#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// The global pose test fills the inherited data members. The camera pose override returns a
// default value, and no expectation here reads it.
class TestGnssOutput : public tavirel::GnssVioOutput {
public:
    tavirel::CameraPose getEnuCameraPose(int, const tavirel::WgsCoordinates&) const override {
        return {};
    }
};

// The output of the example: status TRACKING, time 12.5, position (1, 2, 0.5),
// identity orientation, zero velocities and acceleration.
std::shared_ptr<api::InternalAPI::Output> exampleOutput() {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->status = tavirel::TrackingStatus::TRACKING;
    output->pose.time = 12.5;
    output->pose.position = {1, 2, 0.5};
    // Components are given in the order x, y, z, w, so the trailing 1 appears in the text as
    // "w":1.0.
    output->pose.orientation = {0, 0, 0, 1};
    return output;
}

const char* const kExample =
    R"({"acceleration":{"x":0.0,"y":0.0,"z":0.0},"angularVelocity":{"x":0.0,"y":0.0,"z":0.0},)"
    R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":0.5},)"
    R"("status":"TRACKING","time":12.5,"velocity":{"x":0.0,"y":0.0,"z":0.0}})";

TEST(OutputJson, ExampleByteForByte) {
    const auto output = exampleOutput();
    EXPECT_EQ(api::outputToJson(*output), kExample);
    // The virtual operation of the public type gives the same text.
    const tavirel::VioOutput& base = *output;
    EXPECT_EQ(base.asJson(), kExample);
}

TEST(OutputJson, StatusNames) {
    struct Case {
        int status;
        const char* name;
    };
    const Case cases[] = {{0, "\"INIT\""}, {1, "\"TRACKING\""}, {2, "\"LOST_TRACKING\""}};
    for (const Case& c : cases) {
        auto output = exampleOutput();
        output->status = static_cast<tavirel::TrackingStatus>(c.status);
        // The quotes and the key are part of the search, so "TRACKING" cannot match inside
        // "LOST_TRACKING".
        EXPECT_NE(api::outputToJson(*output).find(std::string("\"status\":") + c.name),
                  std::string::npos)
            << c.status;
    }
    // The values 3 and -1 lie just outside the valid range 0 to 2, one on each side. Both must
    // throw rather than yield a made-up name.
    for (int status : {3, -1}) {
        auto output = exampleOutput();
        output->status = static_cast<tavirel::TrackingStatus>(status);
        try {
            api::outputToJson(*output);
            ADD_FAILURE() << "status " << status << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Tavirel error: invalid tracking status");
        }
    }
}

TEST(OutputJson, NonFiniteNumbersAreNull) {
    auto output = exampleOutput();
    // JSON has no notation for NaN or infinity. The affected component becomes null while its
    // neighbours keep their numbers, and the text must still parse.
    output->pose.position.y = std::numeric_limits<double>::quiet_NaN();
    output->velocity.z = std::numeric_limits<double>::infinity();
    const std::string text = api::outputToJson(*output);
    EXPECT_NE(text.find(R"("position":{"x":1.0,"y":null,"z":0.5})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("velocity":{"x":0.0,"y":0.0,"z":null})"), std::string::npos) << text;
    EXPECT_NO_THROW(nlohmann::json::parse(text));
}

TEST(OutputJson, GlobalPose) {
    auto output = exampleOutput();
    auto global = std::make_shared<TestGnssOutput>();
    global->coordinates = {60.25, 24.5, 12.0};
    global->orientation = {0, 0, 1, 0};
    global->velocity = {1, 0, 0};
    // 123 here and 77 in the tag are markers whose digits occur nowhere else in the expected text,
    // so a plain search can show that neither field was written.
    global->angularVelocity = {123, 123, 123};
    global->enuPositionCovariance = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
    global->velocityCovariance = {{{0.5, 0, 0}, {0, 0.5, 0}, {0, 0, 0.5}}};
    output->globalPose = global;
    output->tag = 77;
    const std::string text = api::outputToJson(*output);
    const std::string expectedGlobal =
        R"("globalPose":{"coordinates":{"altitude":12.0,"latitude":60.25,"longitude":24.5},)"
        R"("enuPositionCovariance":[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]],)"
        R"("orientation":{"w":0.0,"x":0.0,"y":0.0,"z":1.0},"velocity":{"x":1.0,"y":0.0,"z":0.0},)"
        R"("velocityCovariance":[[0.5,0.0,0.0],[0.0,0.5,0.0],[0.0,0.0,0.5]]})";
    const std::size_t at = text.find(expectedGlobal);
    ASSERT_NE(at, std::string::npos) << text;
    // Between "angularVelocity" and "orientation"; no angular velocity, no tag.
    EXPECT_LT(text.find("\"angularVelocity\""), at);
    // The w of 1.0 picks out the outer orientation, because the one inside globalPose has w 0.0.
    EXPECT_GT(text.find("\"orientation\":{\"w\":1.0"), at);
    EXPECT_EQ(text.find("123"), std::string::npos);
    EXPECT_EQ(text.find("77"), std::string::npos);
}

TEST(OutputJson, ExtensionMembersAreMerged) {
    auto output = exampleOutput();
    // "time" collides with a core member, so 99.0 must give way to 12.5. The long fraction must
    // keep all its digits, and the non-ASCII letter must come out unescaped.
    output->extrasJson = R"({"focalLength":0.10000000149011612,"time":99.0,"zeta":[],"abc":"ä"})";
    const std::string text = api::outputToJson(*output);
    // Core members replace extension members of the same name; the rest stay in key order.
    EXPECT_EQ(
        text,
        R"({"abc":"ä","acceleration":{"x":0.0,"y":0.0,"z":0.0},)"
        R"("angularVelocity":{"x":0.0,"y":0.0,"z":0.0},"focalLength":0.10000000149011612,)"
        R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":1.0,"y":2.0,"z":0.5},)"
        R"("status":"TRACKING","time":12.5,"velocity":{"x":0.0,"y":0.0,"z":0.0},"zeta":[]})");

    // An array is valid JSON but has no members to merge, and the next text is cut off. Both must
    // surface as std::runtime_error, which nlohmann's own exceptions do not derive from.
    output->extrasJson = "[1]";
    EXPECT_THROW(api::outputToJson(*output), std::runtime_error);
    output->extrasJson = "{\"a\":";
    EXPECT_THROW(api::outputToJson(*output), std::runtime_error);
}

}  // namespace
