#include "slam/mapper/mapper.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "slam/mapper/key_frame_output.hpp"
#include "slam/mapper/mesh_wrapper.hpp"

namespace slam {

namespace {

using tavirel::mapping::MapperOutput;

// What outputs in flight share with the mapper: their completion may run on
// another thread, and after the mapper is gone, so it reaches only this.
struct Delivery {
    // Leaf lock over the stored frames' images and the flag below.
    std::mutex mutex;
    std::condition_variable finalDelivered;
    bool finalOutputDelivered = false;
};

// Runs where an output's task is destroyed: the output that first carried
// these key frames has reached the host (or was discarded), so the mapper's
// own frames let go of their images; later outputs carry none.
void completeOutput(Delivery& delivery,
                    const std::vector<std::shared_ptr<FrameSetWrapper>>& newFrameSets, bool final) {
    const std::lock_guard<std::mutex> lock(delivery.mutex);
    for (const std::shared_ptr<FrameSetWrapper>& frameSet : newFrameSets)
        frameSet->releaseImages();
    if (final) {
        delivery.finalOutputDelivered = true;
        delivery.finalDelivered.notify_all();
    }
}

bool samePose(const util::SE3& a, const util::SE3& b) {
    // Exact comparison: any change, however small, is news to the host, and a
    // NaN never equals anything.
    return a.translation.x() == b.translation.x() && a.translation.y() == b.translation.y() &&
           a.translation.z() == b.translation.z() && a.rotation.x() == b.rotation.x() &&
           a.rotation.y() == b.rotation.y() && a.rotation.z() == b.rotation.z() &&
           a.rotation.w() == b.rotation.w();
}

class MapperImpl : public Mapper {
public:
    MapperImpl(api::MapperOutputSink& outputSink, OutputHook onOutput,
               const tracker::FrameSet& firstFrameSet)
        : outputProcessor(outputSink),
          onOutput(std::move(onOutput)),
          delivery(std::make_shared<Delivery>()) {
        rig.helpers = std::make_shared<FrameHelperCache>();
        rig.cameraToPrimary = cameraToPrimaryOf(firstFrameSet, scratchFrames);
    }

    void addKeyFrame(const Map& map, const KeyFrame& keyFrame,
                     const tracker::FrameSet& frameSet) override {
        KeyFrameRecord record = buildKeyFrameRecord(map, keyFrame, frameSet, rig, scratchFrames);
        const auto existing = keyFrameOutputs.find(keyFrame.id);
        if (existing != keyFrameOutputs.end())
            record.pose = existing->second.pose;
        refreshKeyFrameRecord(map, keyFrame, rig, record, mapPointPositions, updatedMapPoints);
        keyFrameOutputs[keyFrame.id] = std::move(record);
        newKeyFrames.insert(keyFrame.id);
        updatedKeyFrames.insert(keyFrame.id);
    }

    void update(const Map& map) override {
        const auto keyFrames = map.keyFrames();
        auto inMap = keyFrames.begin();
        for (auto held = keyFrameOutputs.begin(); held != keyFrameOutputs.end();) {
            const std::int64_t id = held->first;
            // Key frames the mapper never held (those of a loaded map) are passed over.
            while (inMap != keyFrames.end() && inMap->first < id)
                ++inMap;
            if (inMap == keyFrames.end() || inMap->first > id) {
                updatedKeyFrames.insert(id);
                // Gone before any output carried it: nothing of it is delivered.
                newKeyFrames.erase(id);
                held = keyFrameOutputs.erase(held);
                continue;
            }
            const KeyFrame& keyFrame = inMap->second;
            if (!samePose(held->second.pose, keyFrame.pose)) {
                updatedKeyFrames.insert(id);
                held->second.pose = keyFrame.pose;
                refreshKeyFrameRecord(map, keyFrame, rig, held->second, mapPointPositions,
                                      updatedMapPoints);
            }
            ++held;
            ++inMap;
        }
        for (auto point = mapPointPositions.begin(); point != mapPointPositions.end();) {
            if (map.hasMapPoint(static_cast<int>(point->first))) {
                ++point;
                continue;
            }
            updatedMapPoints.insert(point->first);
            point = mapPointPositions.erase(point);
        }
    }

    void setMesh(std::shared_ptr<const reconstruction::Mesh> newMesh) override {
        if (!newMesh || (mesh && mesh->wrapped() == newMesh.get()))
            return;
        mesh = std::make_shared<MeshWrapper>(std::move(newMesh));
    }

    void triggerCallback(bool final) override {
        auto output = std::make_shared<MapperOutput>();
        output->finalMap = final;
        output->map = snapshot();
        output->mesh = mesh;
        output->updatedKeyFrames.assign(updatedKeyFrames.rbegin(), updatedKeyFrames.rend());
        output->updatedMapPoints.assign(updatedMapPoints.begin(), updatedMapPoints.end());

        std::vector<std::shared_ptr<FrameSetWrapper>> firstDelivered;
        for (const std::int64_t id : newKeyFrames) {
            const auto it = keyFrameOutputs.find(id);
            if (it != keyFrameOutputs.end())
                firstDelivered.push_back(it->second.frameSet);
        }
        newKeyFrames.clear();
        updatedKeyFrames.clear();
        updatedMapPoints.clear();

        std::shared_ptr<const MapperOutput> shared = output;
        auto task = std::make_shared<api::MapperOutputTask>(
            shared, [delivery = delivery, frameSets = std::move(firstDelivered), final] {
                completeOutput(*delivery, frameSets, final);
            });
        // The host still gets the output when the in-engine hook fails; the
        // hook's error then reaches the SLAM step.
        std::exception_ptr hookError;
        if (onOutput) {
            try {
                onOutput(shared);
            } catch (...) {
                hookError = std::current_exception();
            }
        }
        if (outputProcessor.hasMapperCallback())
            outputProcessor.addMapperOutput(std::move(task));
        else
            task.reset();  // nobody to deliver to: complete now
        if (hookError)
            std::rethrow_exception(hookError);
    }

    void waitForOutput() override {
        std::unique_lock<std::mutex> lock(delivery->mutex);
        delivery->finalDelivered.wait(lock, [this] { return delivery->finalOutputDelivered; });
    }

private:
    // The output map: new key-frame records over copies of the stored frames
    // (which share images, cameras and clouds) and a copy of the positions.
    // Under the delivery lock, as a completion on another thread may be
    // releasing stored images meanwhile.
    std::shared_ptr<tavirel::mapping::Map> snapshot() {
        auto map = std::make_shared<tavirel::mapping::Map>();
        {
            const std::lock_guard<std::mutex> lock(delivery->mutex);
            for (const auto& [id, record] : keyFrameOutputs) {
                auto keyFrame = std::make_shared<tavirel::mapping::KeyFrame>();
                keyFrame->id = id;
                keyFrame->pointCloud = record.output->pointCloud;
                keyFrame->angularVelocity = record.output->angularVelocity;
                keyFrame->frameSet = record.frameSet->clone();
                map->keyFrames.emplace_hint(map->keyFrames.end(), id, std::move(keyFrame));
            }
        }
        // The copy's nodes lie close together in fresh memory; the mapper keeps
        // them for its own walks and the next copy, and the output takes the
        // older (equal) table.
        MapPointPositions fresh(mapPointPositions);
        map->mapPoints.swap(mapPointPositions);
        mapPointPositions.swap(fresh);
        return map;
    }

    api::MapperOutputSink& outputProcessor;
    OutputHook onOutput;
    std::map<std::int64_t, KeyFrameRecord> keyFrameOutputs;
    MapPointPositions mapPointPositions;
    std::shared_ptr<MeshWrapper> mesh;
    DescendingIds updatedMapPoints;
    DescendingIds updatedKeyFrames;
    DescendingIds newKeyFrames;
    MapperRig rig;
    std::shared_ptr<Delivery> delivery;
    FrameScratch scratchFrames;
};

}  // namespace

Mapper::~Mapper() = default;

std::unique_ptr<Mapper> createMapper(api::MapperOutputSink& outputSink, Mapper::OutputHook onOutput,
                                     const tracker::FrameSet& firstFrameSet) {
    return std::make_unique<MapperImpl>(outputSink, std::move(onOutput), firstFrameSet);
}

}  // namespace slam
