#ifndef TAVIREL_API_TYPES_MAPPER_OUTPUT_SINK_HPP
#define TAVIREL_API_TYPES_MAPPER_OUTPUT_SINK_HPP

// Where the SLAM mapper hands its outputs: the engine's output processor
// implements it, the mapper (below the engine object) only calls it. Called
// from the SLAM thread, or from the thread that feeds the engine when SLAM runs
// inline.

#include <memory>

#include "api/types/mapper_output_task.hpp"

namespace api {

class MapperOutputSink {
public:
    virtual ~MapperOutputSink() = default;

    // Takes the task for the host's mapper callback; the task is destroyed
    // (running its completion) once delivered or discarded.
    virtual void addMapperOutput(std::shared_ptr<MapperOutputTask> task) = 0;
    // Whether the host set a mapper callback.
    virtual bool hasMapperCallback() const = 0;
};

}  // namespace api

#endif
