#ifndef TAVIREL_SLAM_MAPPER_MAPPER_HPP
#define TAVIREL_SLAM_MAPPER_MAPPER_HPP

// Turns the SLAM map into the public mapping outputs the host receives through
// its mapper callback. The SLAM step tells the mapper about every committed key
// frame, brings it up to date with the map after every step, hands it the
// latest dense mesh and makes it emit one output per step; each output is a
// full snapshot of the key frames (sharing images, cameras, clouds and the
// mesh) with the key frames and map points that changed since the previous one.
//
// A key frame's images travel only in the first output that holds it: once
// that output has been delivered or discarded, the mapper drops its own
// references, so it never keeps every key frame's images for the engine's life.
//
// Owned by the SLAM step. Every operation but waitForOutput runs on the SLAM
// thread (or the thread feeding the engine when SLAM runs inline). An output's
// completion runs wherever its task is destroyed (output thread, host callback
// thread or the SLAM thread) and takes one leaf mutex, which the SLAM thread
// also takes while it copies the stored frames into an output.

#include <functional>
#include <memory>

#include "api/types/mapper_output_sink.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/map.hpp"
#include "tavirel/mapping.hpp"
#include "tracker/frames/frame_set.hpp"

namespace slam {

class Mapper {
public:
    // The in-engine hook that sees every output before the host does (the
    // dense reconstruction's feed).
    using OutputHook = std::function<void(std::shared_ptr<const tavirel::mapping::MapperOutput>)>;

    // Records a newly committed key frame made from `frameSet` (replacing an
    // earlier record of the same id). Engine error "no depth frame available"
    // for a depth frame without depth image; the key frame is not added then.
    virtual void addKeyFrame(const Map& map, const KeyFrame& keyFrame,
                             const tracker::FrameSet& frameSet) = 0;
    // Drops the key frames and map points the map no longer has and refreshes
    // the key frames whose pose changed (any change, NaN included). Key frames
    // the mapper was never given (those of a loaded map) stay out.
    virtual void update(const Map& map) = 0;
    // The mesh of later outputs; an empty pointer, or the mesh already held,
    // changes nothing.
    virtual void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) = 0;
    // Builds and emits one output, also when nothing changed: to the hook, then
    // to the output sink when the host has a mapper callback.
    virtual void triggerCallback(bool final) = 0;
    // Blocks until a final output has been delivered or discarded. Any thread.
    virtual void waitForOutput() = 0;
    virtual ~Mapper();
};

// `firstFrameSet` fixes the camera rig: its tracker frames' IMU-to-camera
// transforms give every camera's pose in the primary camera. The sink must
// outlive the mapper; outputs still queued when the mapper goes are safe (they
// hold what their completion needs).
std::unique_ptr<Mapper> createMapper(api::MapperOutputSink& outputSink, Mapper::OutputHook onOutput,
                                     const tracker::FrameSet& firstFrameSet);

}  // namespace slam

#endif
