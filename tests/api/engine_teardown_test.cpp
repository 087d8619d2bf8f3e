// What a back end reports while the engine is torn down (as SLAM reports its
// final map when it stops) still reaches the host's mapper callback.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/output_processor.hpp"
#include "api/types/mapper_output_task.hpp"
#include "tests/api/engine_fixtures.hpp"

namespace {

// Hands a final mapper output to the engine's output processor as it is
// destroyed.
class FinalMapAtShutDown : public pipeline_test::ScriptedBackEnd {
public:
    FinalMapAtShutDown(std::shared_ptr<pipeline_test::BackEndLog> log,
                       api::OutputProcessor* processor)
        : ScriptedBackEnd(std::move(log), pipeline_test::BackEndScript()), processor(processor) {}
    // This body runs before the base class's destructor, so the scripted back end is still whole
    // while the output is handed over. The processor is held as a bare pointer and must therefore
    // outlive the back end.
    ~FinalMapAtShutDown() override {
        auto output = std::make_shared<tavirel::mapping::MapperOutput>();
        output->map = std::make_shared<tavirel::mapping::Map>();
        output->finalMap = true;
        // With no completion function the destructor returns without learning whether the task was
        // delivered; getting it to the host is left to the engine's teardown.
        processor->addMapperOutput(std::make_shared<api::MapperOutputTask>(output, nullptr));
    }

private:
    api::OutputProcessor* const processor;
};

TEST(EngineTeardown, TheFinalMapOfAStoppingBackEndReachesTheMapperCallback) {
    const char* const configurations[] = {"", "threadedOutput: false",
                                          "separateOutputThreads: true",
                                          "pollVioOutputs: true\ndropOldestOutputs: false"};
    for (const char* yaml : configurations) {
        SCOPED_TRACE(yaml);
        auto log = std::make_shared<pipeline_test::BackEndLog>();
        tavirel::Vio::Builder builder = engine_test::scriptedBuilder(log);
        api::builderData(builder).backEndFactory.create = [log](const odometry::Parameters&,
                                                                api::OutputProcessor* processor) {
            return std::make_unique<FinalMapAtShutDown>(log, processor);
        };
        // The callback takes these two by reference, so they are declared ahead of the engine and
        // outlive it even when the test leaves early.
        std::mutex mutex;
        std::vector<bool> finalFlags;
        std::unique_ptr<tavirel::Vio> vio =
            builder.setConfigurationYAML(yaml)
                .setMapperCallback(
                    [&](std::shared_ptr<const tavirel::mapping::MapperOutput> output) {
                        std::lock_guard<std::mutex> lock(mutex);
                        finalFlags.push_back(output->finalMap);
                    })
                .build();
        // No input was fed, so the destructor's output is the one expected. The flags are read
        // without the lock afterwards, which relies on no callback running once the engine is
        // gone.
        vio.reset();
        // Comparing the whole vector catches a lost map, {}, as well as one delivered twice,
        // {true, true}.
        EXPECT_EQ(finalFlags, std::vector<bool>{true});
    }
}

}  // namespace
