#include "aft/slam_back_end.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "aft/channel.hpp"
#include "aft/map_culling_helpers.hpp"
#include "aft/output_converter.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace aft {

SlamBackEnd::~SlamBackEnd() = default;

namespace {

using slam::VariableId;

class BackEndImpl : public SlamBackEnd {
public:
    BackEndImpl(const odometry::Parameters& parameters, std::unique_ptr<SyncSlam> slamSide)
        : parameters(parameters),
          channel(createChannel(std::move(slamSide), this->parameters)),
          fill([this](VioToSlamMessage& message) { fillMessage(message); }),
          read([this](SlamToVioResponse& response) { readResponse(response); }) {}

    bool fetchResponses(slam::Map& map, bool wait, bool& error) override {
        error = false;
        if (nothingSent)
            return false;
        const bool nonBlocking = parameters.slam.nonBlockingResponses;
        // Without a message in flight a waiting receive could never return.
        if (!nonBlocking && (!wait || !responsePending))
            return false;
        readMap = &map;
        readError = false;
        readApplied = false;
        const bool received = channel->receive(read, !nonBlocking);
        readMap = nullptr;
        if (received)
            responsePending = false;
        error = readError;
        return readApplied;
    }

    bool sendUpdates(slam::Map& map, const std::shared_ptr<tracker::FrameSet>& frameSet,
                     AbsolutePoseSamples& samples) override {
        const auto newest = map.keyFramesReversed();
        if (newest.empty() || newest.begin()->first <= lastSentKeyFrameId) {
            samples.clear();
            return !nothingSent;
        }
        buildUpdateSlice(map);
        lastSentKeyFrameId = newest.begin()->first;
        if (sendCount < static_cast<int>(parameters.slam.skippedInitialUpdates)) {
            // The key frames count as sent: the first update starts after them.
            ++sendCount;
            samples.clear();
            return !nothingSent;
        }
        sendMap = &map;
        sendFrameSet = &frameSet;
        sendSamples = &samples;
        const bool sent = channel->send(fill);
        sendMap = nullptr;
        sendFrameSet = nullptr;
        sendSamples = nullptr;
        samples.clear();
        if (sent) {
            nothingSent = false;
            responsePending = true;
            return true;
        }
        return !nothingSent;
    }

    const slam::VariableIdSet& sharedKeyFrames() const override { return shared; }

    const std::vector<VariableId>& fixedKeyFrames() const override { return fixed; }

private:
    // The cameras, every key frame from the last one sent on, and the map
    // points the new ones observe.
    void buildUpdateSlice(slam::Map& map) {
        builder.reset(map).addCameras(false);
        for (const auto& entry : map.keyFramesReversed()) {
            const int id = entry.first;
            if (id < lastSentKeyFrameId)
                break;
            builder.addKeyFrame(id);
            if (id > lastSentKeyFrameId)
                builder.addObservedMapPoints(id);
        }
        builder.build(slice);
    }

    void fillMessage(VioToSlamMessage& message) {
        const slam::Map& map = *sendMap;
        if (!message.mapUpdate)
            message.mapUpdate = slam::createMap();
        slam::Map& update = *message.mapUpdate;
        slam::MapSlice::copySubMap(slice, map, update);
        const auto updateKeyFrames = update.keyFrames();
        if (nothingSent && !updateKeyFrames.empty()) {
            const int oldest = updateKeyFrames.begin()->first;
            if (update.findKeyFramePoseSample(oldest, slam::KeyFramePoseSample::kVioSideMarker) ==
                nullptr)
                update.addKeyFramePoseSample(oldest).initKind4();
        }
        const auto updateNewest = update.keyFramesReversed();
        const bool endsWithNewest =
            !updateNewest.empty() && !map.keyFramesReversed().empty() &&
            updateNewest.begin()->first == map.keyFramesReversed().begin()->first;
        message.frameSet = endsWithNewest ? *sendFrameSet : nullptr;
        for (const auto& entry : *sendSamples)
            if (update.findKeyFrame(entry.first, false) != nullptr)
                update.addKeyFramePoseSample(entry.first) =
                    slam::KeyFramePoseSample::fromAbsolutePoseSample(entry.second);
        sendSamples->clear();
        fillSharedVariables(map, message.sharedVariables);
    }

    void fillSharedVariables(const slam::Map& map, slam::VariableIdSet& out) {
        out.clear();
        const VariableId last{VariableId::kKeyFrame, lastSentKeyFrameId};
        out.insert(last);
        shared.insert(last);
        if (!parameters.slam.fullMarginalization)
            return;
        lastPoints.clear();
        for (const int mapPointId : map.observedMapPointIds(lastSentKeyFrameId))
            lastPoints.insert(mapPointId);
        candidates.clear();
        for (const VariableId& v : shared)
            if (v.kind == VariableId::kKeyFrame && v.id < lastSentKeyFrameId &&
                map.findKeyFrame(v.id, false) != nullptr)
                candidates.push_back(v.id);
        std::sort(candidates.begin(), candidates.end(), std::greater<int>());
        const int limit = static_cast<int>(parameters.odometry.cameraTrailLength) -
                          static_cast<int>(parameters.slam.keyframeCandidateInterval) - 1;
        for (const int id : candidates) {
            if (static_cast<int>(out.size()) >= limit)
                break;
            int common = 0;
            for (const int mapPointId : map.observedMapPointIds(id))
                common += lastPoints.contains(mapPointId);
            if (common > static_cast<int>(parameters.slam.poseOptimizationMinMapPoints))
                out.insert({VariableId::kKeyFrame, id});
        }
    }

    void readResponse(SlamToVioResponse& response) {
        if (response.failed) {
            readError = true;
            return;
        }
        readApplied = applyResponse(*readMap, response);
    }

    // True when the map changed.
    bool applyResponse(slam::Map& map, const SlamToVioResponse& response) {
        if (response.aligned) {
            map.setAlignmentStatus(1);
            transformMap(map, response.alignment);
        }
        if (response.variables.empty())
            return response.aligned;
        for (const VariableId& v : response.variables)
            if (v.kind == VariableId::kKeyFrame && map.findKeyFrame(v.id, false) == nullptr) {
                // Culled from the VIO map while the SLAM side worked on it.
                if (!parameters.slam.nonBlockingResponses)
                    util::warn("unexpected missing variable");
                return response.aligned;
            }
        shared.clear();
        shared.insert(response.variables.begin(), response.variables.end());
        shared.insert({VariableId::kKeyFrame, lastSentKeyFrameId});
        fixed.clear();
        if (response.hasPrior) {
            map.clearMarginalizationPrior();
            map.setMarginalizationPrior(response.prior, response.variables);
        } else if (!response.map) {
            util::throwError("unexpected");
        }
        if (response.map)
            applyKeyFrames(map, *response.map);
        return true;
    }

    void applyKeyFrames(slam::Map& map, const slam::Map& answered) {
        const bool detached = parameters.slam.removeDetachedKeyFrames;
        for (const auto& entry : answered.keyFrames()) {
            const int id = entry.first;
            const slam::KeyFrame& k = entry.second;
            slam::KeyFrame* own = map.findKeyFrame(id, false);
            if (own == nullptr && detached) {
                addDetachedKeyFrame(map, answered, id);
            } else {
                if (own == nullptr)
                    own = &map.getKeyFrame(id, false);
                own->pose = k.pose;
                if (answered.hasVelocityBias(id) && (map.hasVelocityBias(id) || !detached)) {
                    slam::VelocityBias& state =
                        map.hasVelocityBias(id) ? map.getVelocityBias(id) : map.addVelocityBias(id);
                    state = answered.getVelocityBias(id);
                }
                if (detached) {
                    map.removeKeyFramePoseSamples(id);
                    for (const slam::KeyFramePoseSample& s : answered.keyFramePoseSamples(id))
                        map.addKeyFramePoseSample(id) = s;
                }
            }
            if (detached)
                shared.insert({VariableId::kKeyFrame, id});
            fixed.push_back({VariableId::kKeyFrame, id});
        }
    }

    // An older key frame the SLAM side chose that the VIO map no longer
    // holds: a copy without previous key frame, observing the map points the
    // VIO map still has.
    void addDetachedKeyFrame(slam::Map& map, const slam::Map& answered, int id) {
        mapCullingHelpers::copyKeyFrame(answered, id, map);
        for (const slam::KeyFramePoseSample& s : answered.keyFramePoseSamples(id))
            map.addKeyFramePoseSample(id) = s;
        for (const int mapPointId : answered.observedMapPointIds(id))
            if (map.hasMapPoint(mapPointId))
                map.addObservation(id, mapPointId) = answered.getObservation(id, mapPointId);
    }

    const odometry::Parameters parameters;
    std::unique_ptr<Channel> channel;
    slam::VariableIdSet shared;
    std::vector<VariableId> fixed;
    bool nothingSent = true;
    bool responsePending = false;
    int lastSentKeyFrameId = -1;
    int sendCount = 0;
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    absl::flat_hash_set<int> lastPoints;
    std::vector<int> candidates;
    // What the channel's callbacks work on during one send or receive.
    const slam::Map* sendMap = nullptr;
    const std::shared_ptr<tracker::FrameSet>* sendFrameSet = nullptr;
    AbsolutePoseSamples* sendSamples = nullptr;
    slam::Map* readMap = nullptr;
    bool readError = false;
    bool readApplied = false;
    const Channel::FillMessage fill;
    const Channel::ReadResponse read;
};

}  // namespace

std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters& parameters,
                                               api::OutputProcessor*,
                                               slam::DebugPublisher* debugPublisher) {
    return std::make_unique<BackEndImpl>(parameters, createSyncSlam(parameters, debugPublisher));
}

std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters& parameters,
                                               std::unique_ptr<SyncSlam> slamSide) {
    return std::make_unique<BackEndImpl>(parameters, std::move(slamSide));
}

}  // namespace aft
