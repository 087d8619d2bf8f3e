#ifndef TAVIREL_API_MAPPER_OUTPUT_TASK_HPP
#define TAVIREL_API_MAPPER_OUTPUT_TASK_HPP

// A mapper output on its way to the host. The mapper makes one per output and
// hands it to the output processor; the completion function runs exactly once,
// where the last holder lets go of the task (after delivery, or when the task
// is discarded), so the mapper learns when the host has had its output.

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "tavirel/mapping.hpp"
#include "util/warning.hpp"

namespace api {

struct MapperOutputTask {
    MapperOutputTask() = default;
    MapperOutputTask(std::shared_ptr<const tavirel::mapping::MapperOutput> output,
                     std::function<void()> completion)
        : output(std::move(output)), completion(std::move(completion)) {}
    MapperOutputTask(const MapperOutputTask&) = delete;
    MapperOutputTask& operator=(const MapperOutputTask&) = delete;

    // Runs the completion function (when set), then releases the output. An
    // error of the completion function is warned about: it must not end the
    // thread that happens to release the task.
    ~MapperOutputTask() {
        if (!completion)
            return;
        try {
            completion();
        } catch (const std::exception& e) {
            util::warn("Mapper output completion failed: %s", e.what());
        }
    }

    std::shared_ptr<const tavirel::mapping::MapperOutput> output;
    std::function<void()> completion;
};

}  // namespace api

#endif
