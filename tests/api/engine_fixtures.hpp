#ifndef TAVIREL_TESTS_API_ENGINE_FIXTURES_HPP
#define TAVIREL_TESTS_API_ENGINE_FIXTURES_HPP

// Calibrations, builders and file readers shared by the engine tests. Engines
// that run odometry get the scripted back end of the pipeline tests.

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "tavirel/vio.hpp"
#include "tests/odometry/pipeline/scripted_back_end.hpp"

namespace engine_test {

// A pinhole camera with the identity extrinsics; no image width when
// `imageWidth` is below 1.
inline std::string cameraJson(int imageWidth = -1) {
    std::string text =
        R"({"model": "pinhole", "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],)"
        R"( "focalLengthX": 500, "focalLengthY": 500, "principalPointX": 320,)"
        R"( "principalPointY": 240)";
    if (imageWidth >= 1)
        text += R"(, "imageWidth": )" + std::to_string(imageWidth) + R"(, "imageHeight": )" +
                std::to_string(imageWidth * 3 / 4);
    return text + "}";
}

inline std::string calibrationJson(const std::vector<int>& imageWidths = {-1}) {
    std::string text = R"({"cameras": [)";
    for (std::size_t i = 0; i < imageWidths.size(); ++i)
        text += (i ? ", " : "") + cameraJson(imageWidths[i]);
    return text + "]}";
}

// A builder whose engines run the scripted back end, logging into `log`.
inline tavirel::Vio::Builder scriptedBuilder(
    std::shared_ptr<pipeline_test::BackEndLog> log,
    const pipeline_test::BackEndScript& script = pipeline_test::BackEndScript()) {
    tavirel::Vio::Builder builder = tavirel::Vio::builder().setCalibrationJSON(calibrationJson());
    api::builderData(builder).backEndFactory = pipeline_test::scriptedFactory(log, script);
    return builder;
}

inline api::InternalAPI& internal(tavirel::Vio& vio) {
    return dynamic_cast<api::InternalAPI&>(vio);
}

// Threads of this process right now.
inline int threadCount() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

}  // namespace engine_test

#endif
