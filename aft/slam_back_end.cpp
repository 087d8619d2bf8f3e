#include "aft/slam_back_end.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include <absl/container/flat_hash_map.h>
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
    // What the SLAM side holds of a key frame.
    struct SentState {
        util::SE3 pose;
        bool hasVelocityBias = false;
        Eigen::Matrix<double, 9, 1> values = Eigen::Matrix<double, 9, 1>::Zero();
    };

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
        rememberSentStates(map, update);
    }

    // The SLAM side keeps the state a key frame had when it first arrived
    // there; what it answers later differs from that state only by what it
    // did itself.
    void rememberSentStates(const slam::Map& map, const slam::Map& update) {
        for (const auto& entry : update.keyFrames()) {
            const int id = entry.first;
            if (sent.contains(id))
                continue;
            SentState& s = sent[id];
            s.pose = entry.second.pose;
            s.hasVelocityBias = update.hasVelocityBias(id);
            if (s.hasVelocityBias)
                s.values = update.getVelocityBias(id).values;
        }
        for (auto it = sent.begin(); it != sent.end();) {
            auto next = std::next(it);
            if (map.findKeyFrame(it->first, false) == nullptr)
                sent.erase(it);
            it = next;
        }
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
            transformSentStates(response.alignment);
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
        if (response.map && applyKeyFrames(map, *response.map) && !response.hasPrior &&
            map.hasMarginalizationPrior())
            // The window's own prior holds the key frames where they were
            // before the correction and would pull them back; the corrected
            // key frames, held fixed, anchor the window instead.
            map.clearMarginalizationPrior();
        return true;
    }

    // True when the SLAM side changed a key frame the VIO map holds.
    bool applyKeyFrames(slam::Map& map, const slam::Map& answered) {
        const bool detached = parameters.slam.removeDetachedKeyFrames;
        bool anyChanged = false;
        for (const auto& entry : answered.keyFrames()) {
            const int id = entry.first;
            const slam::KeyFrame& k = entry.second;
            slam::KeyFrame* own = map.findKeyFrame(id, false);
            bool changed = true;
            if (own == nullptr && detached) {
                addDetachedKeyFrame(map, answered, id);
            } else {
                if (own == nullptr)
                    own = &map.getKeyFrame(id, false);
                const auto it = sent.find(id);
                if (it != sent.end()) {
                    changed = applyCorrection(map, answered, *own, it->second);
                } else {
                    own->pose = k.pose;
                    if (answered.hasVelocityBias(id) && (map.hasVelocityBias(id) || !detached)) {
                        slam::VelocityBias& state = map.hasVelocityBias(id)
                                                        ? map.getVelocityBias(id)
                                                        : map.addVelocityBias(id);
                        state = answered.getVelocityBias(id);
                    }
                }
                if (detached) {
                    map.removeKeyFramePoseSamples(id);
                    for (const slam::KeyFramePoseSample& s : answered.keyFramePoseSamples(id))
                        map.addKeyFramePoseSample(id) = s;
                }
            }
            if (detached)
                shared.insert({VariableId::kKeyFrame, id});
            // Holding a key frame the SLAM side left as it was would only
            // keep the window from refining it.
            if (changed)
                fixed.push_back({VariableId::kKeyFrame, id});
            anyChanged = anyChanged || (changed && own != nullptr);
        }
        return anyChanged;
    }

    // The SLAM answer about a key frame was computed from the state the key
    // frame had when it was sent; the VIO window has refined it since. Taking
    // the answer as it is would throw those refinements away (and with the
    // fixed list hold the window at the stale estimate), so only the change
    // the SLAM side made is carried over: its pose correction in the world
    // frame, and the change of the velocity and biases. False when the SLAM
    // side changed nothing (the key frame is then left exactly as it is).
    bool applyCorrection(slam::Map& map, const slam::Map& answered, slam::KeyFrame& own,
                         SentState& s) {
        const slam::KeyFrame& k = answered.getKeyFrame(own.id, false);
        const bool hasState = answered.hasVelocityBias(own.id);
        if (k.pose.translation == s.pose.translation &&
            k.pose.rotation.coeffs() == s.pose.rotation.coeffs() &&
            (!hasState ||
             (s.hasVelocityBias && answered.getVelocityBias(own.id).values == s.values)))
            return false;
        const util::SE3 correction =
            util::SE3::normalized(util::SE3::compose(k.pose, util::SE3::inverse(s.pose)));
        own.pose = util::SE3::normalized(util::SE3::compose(correction, own.pose));
        s.pose = k.pose;
        if (!hasState)
            return true;
        const slam::VelocityBias& theirs = answered.getVelocityBias(own.id);
        if (s.hasVelocityBias && map.hasVelocityBias(own.id)) {
            constexpr int v = slam::VelocityBias::kVelocity;
            Eigen::Matrix<double, 9, 1>& values = map.getVelocityBias(own.id).values;
            const Eigen::Matrix<double, 9, 1> change = values - s.values;
            values = theirs.values + change;
            values.segment<3>(v) = theirs.values.segment<3>(v) +
                                   correction.rotation * Eigen::Vector3d(change.segment<3>(v));
        } else if (!parameters.slam.removeDetachedKeyFrames || map.hasVelocityBias(own.id)) {
            slam::VelocityBias& state = map.hasVelocityBias(own.id) ? map.getVelocityBias(own.id)
                                                                    : map.addVelocityBias(own.id);
            state = theirs;
        }
        s.values = theirs.values;
        s.hasVelocityBias = true;
        return true;
    }

    // The SLAM side moved its map into the absolute frame, and with it the
    // states it holds of what was sent.
    void transformSentStates(const util::SE3& alignment) {
        const Eigen::Quaterniond q = alignment.rotation.normalized();
        for (auto& entry : sent) {
            SentState& s = entry.second;
            s.pose = util::SE3::normalized(util::SE3::compose(alignment, s.pose));
            if (s.hasVelocityBias)
                s.values.segment<3>(slam::VelocityBias::kVelocity) =
                    q * Eigen::Vector3d(s.values.segment<3>(slam::VelocityBias::kVelocity));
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
    // What the SLAM side holds of each key frame the VIO map still has, as
    // last sent or answered.
    absl::flat_hash_map<int, SentState> sent;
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
