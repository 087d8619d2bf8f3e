// The reconstruction's worker thread over the synchronous mesh update.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "util/allocator.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/threads.hpp"
#include "util/warning.hpp"

namespace reconstruction {

Reconstruction::~Reconstruction() = default;

namespace {

constexpr std::chrono::milliseconds kPollPeriod(20);

// The copy owns its pixels: the key frame's own image is released by the
// mapper once its frame set has been delivered. Rows are copied one by one,
// so an image over a larger buffer copies only its own pixels.
std::shared_ptr<tavirel::mapping::Frame> deepCopy(const tavirel::mapping::Frame& frame) {
    auto copy = std::make_shared<tavirel::mapping::Frame>(frame);
    tavirel::Bitmap& source = *frame.image;
    std::shared_ptr<tavirel::Bitmap> image =
        tavirel::Bitmap::create(source.getWidth(), source.getHeight(), source.getColorFormat());
    const cv::Mat from = source.asOpenCV();
    cv::Mat to = image->asOpenCV();
    from.copyTo(to);
    copy->image = std::move(image);
    return copy;
}

class AsyncReconstruction final : public Reconstruction {
public:
    explicit AsyncReconstruction(const odometry::ParametersSlam& parameters)
        : parameters_(parameters),
          engine_(SyncReconstruction::create(parameters)),
          pool_(std::make_unique<util::Allocator<Mesh>>([] { return std::make_unique<Mesh>(); },
                                                        "Mesh allocator", 0)) {
        // Last, once every member the worker touches exists.
        worker_ = std::thread([this] { run(); });
    }

    ~AsyncReconstruction() override;

    void update(const std::shared_ptr<tavirel::mapping::MapperOutput>& output) override;
    void addKeyFrameImage(const tavirel::mapping::KeyFrame& keyFrame) override;
    std::shared_ptr<const Mesh> getMesh() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return latestMesh_;
    }
    bool hasPendingInput() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !pending_.empty();
    }
    void waitUntilIdle() override {
        while (hasPendingInput())
            std::this_thread::sleep_for(kPollPeriod);
    }

private:
    void run();
    bool stopRequested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    const odometry::ParametersSlam& parameters_;
    bool stop_ = false;
    // The input of the next (or the running) update; guarded by the mutex,
    // and non-empty exactly while an update is pending or running.
    std::vector<tavirel::mapping::KeyFrame> pending_;
    std::map<std::int64_t, std::shared_ptr<const tavirel::mapping::Frame>> imageCache_;
    // The engine, the pool, the working mesh and the worker's copy of the
    // pending key frames belong to the worker (and to the destructor after
    // the join).
    std::unique_ptr<SyncReconstruction> engine_;
    std::unique_ptr<util::Allocator<Mesh>> pool_;
    std::shared_ptr<Mesh> workingMesh_;
    std::vector<tavirel::mapping::KeyFrame> working_;
    std::shared_ptr<Mesh> latestMesh_;
    std::mutex mutex_;
    std::thread worker_;
};

AsyncReconstruction::~AsyncReconstruction() {
    const bool writeMesh = !parameters_.denseMeshPath.empty();
    // The final map's update may have been accepted just now: its mesh is
    // the one to write, so it is finished first.
    if (writeMesh)
        waitUntilIdle();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    worker_.join();
    if (writeMesh && latestMesh_ != nullptr) {
        try {
            latestMesh_->writeObj(parameters_.denseMeshPath);
        } catch (const std::exception& e) {
            util::warn("dense reconstruction: the final mesh was not written to %s: %s\n",
                       parameters_.denseMeshPath.c_str(), e.what());
        }
    }
}

void AsyncReconstruction::update(const std::shared_ptr<tavirel::mapping::MapperOutput>& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ || output == nullptr || output->map == nullptr)
        return;
    // The worker owns the list while it is non-empty; replacing it then would
    // lose the running update's publication of its input.
    if (!pending_.empty()) {
        util::warn("dense reconstruction: an update arrived while one is pending; dropped\n");
        return;
    }
    std::int64_t largest = 0;
    for (const auto& entry : output->map->keyFrames) {
        if (entry.second == nullptr)
            continue;
        tavirel::mapping::KeyFrame& keyFrame = *entry.second;
        const auto cached = imageCache_.find(keyFrame.id);
        if (cached != imageCache_.end() && keyFrame.frameSet != nullptr) {
            keyFrame.frameSet->rgbFrame = cached->second;
            imageCache_.erase(cached);
        }
        largest = std::max(largest, keyFrame.id);
        pending_.push_back(keyFrame);
    }
    imageCache_.erase(imageCache_.begin(), imageCache_.upper_bound(largest));
}

void AsyncReconstruction::addKeyFrameImage(const tavirel::mapping::KeyFrame& keyFrame) {
    util::check(keyFrame.frameSet != nullptr && keyFrame.frameSet->rgbFrame != nullptr,
                util::kCheckReconstructionKeyFrameColour);
    const tavirel::mapping::Frame& frame = *keyFrame.frameSet->rgbFrame;
    if (frame.image == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || imageCache_.count(keyFrame.id) != 0)
            return;
    }
    // Copied outside the lock: only this thread adds entries.
    std::shared_ptr<const tavirel::mapping::Frame> copy = deepCopy(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_)
        imageCache_.emplace(keyFrame.id, std::move(copy));
}

void AsyncReconstruction::run() {
    util::setThreadName("dense reconstruction");
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            working_ = pending_;
        }
        if (working_.empty()) {
            std::this_thread::sleep_for(kPollPeriod);
            continue;
        }
        bool done = false;
        try {
            workingMesh_ = pool_->next();
            workingMesh_->clear();
            engine_->update(working_, *workingMesh_);
            done = true;
        } catch (const std::exception& e) {
            // The previous mesh stays published and the input is given up,
            // so that the SLAM side's next output starts a fresh update.
            util::warn("dense reconstruction: the mesh update failed: %s\n", e.what());
        }
        working_.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        if (done)
            latestMesh_ = workingMesh_;
        pending_.clear();
    }
}

}  // namespace

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::ParametersSlam& parameters) {
    if (!parameters.denseReconstruction)
        return nullptr;
    return std::make_unique<AsyncReconstruction>(parameters);
}

bool feedMapperOutput(Reconstruction& reconstruction, const odometry::ParametersSlam& parameters,
                      const std::shared_ptr<tavirel::mapping::MapperOutput>& output) {
    if (output == nullptr)
        return false;
    if (parameters.denseTexturing && output->map != nullptr && !output->map->keyFrames.empty()) {
        const auto& newest = output->map->keyFrames.rbegin()->second;
        // Frame sets without a colour frame (some stereo configurations)
        // have no image to give.
        if (newest != nullptr && newest->frameSet != nullptr &&
            newest->frameSet->rgbFrame != nullptr)
            reconstruction.addKeyFrameImage(*newest);
    }
    if (reconstruction.hasPendingInput()) {
        if (!output->finalMap || parameters.denseMeshPath.empty())
            return false;
        reconstruction.waitUntilIdle();
    }
    reconstruction.update(output);
    return true;
}

}  // namespace reconstruction
