/*
 * Gathers replay settings in one shared data object and turns it into a replay. Each setter writes
 * through the shared pointer and returns a copy of the builder, so a change made on one copy shows
 * in the others. build() hands the same object on by reference, and construction completes the
 * engine builder held in it.
 */
#include "replay/player/internal_replay_impl.hpp"
#include "replay/player/replay_builder_data.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tavirel {

Replay::Builder Replay::builder(const std::string& folder, Vio::Builder vioBuilder) {
    auto data = std::make_shared<replay::ReplayBuilderData>();
    data->folder = folder;
    data->vioBuilder = std::move(vioBuilder);
    return Builder(data);
}

Replay::Builder::Builder(std::shared_ptr<Data> data) : settings(std::move(data)) {}

Replay::Builder Replay::Builder::setFfmpeg(bool ffmpeg) const {
    replay::replayBuilderData(*this).ffmpeg = ffmpeg;
    return *this;
}

Replay::Builder Replay::Builder::setIgnoreFolderConfiguration(bool ignore) const {
    replay::replayBuilderData(*this).ignoreFolderConfiguration = ignore;
    return *this;
}

Replay::Builder Replay::Builder::setStartTime(double seconds) const {
    replay::ReplayBuilderData& data = replay::replayBuilderData(*this);
    data.startTime = seconds;
    // The flag, not the value, marks the request, so a start time of 0 still replaces the
    // parameter's own value.
    data.hasStartTime = true;
    return *this;
}

Replay::Builder Replay::Builder::setStopTime(double seconds) const {
    replay::ReplayBuilderData& data = replay::replayBuilderData(*this);
    data.stopTime = seconds;
    data.hasStopTime = true;
    return *this;
}

std::unique_ptr<Replay> Replay::Builder::build() const {
    replay::ReplayBuilderData& data = replay::replayBuilderData(*this);
    if (data.folder.empty())
        util::throwError("no dataFolder");
    return std::make_unique<replay::InternalReplayImpl>(data);
}

}  // namespace tavirel

namespace replay {

ReplayBuilderData& replayBuilderData(const tavirel::Replay::Builder& builder) {
    // The cast gives null both for an absent data object and for one of another type, so one check
    // covers both.
    auto* data = dynamic_cast<ReplayBuilderData*>(builder.data().get());
    util::check(data != nullptr, util::kCheckReplayBuilderWithoutData);
    return *data;
}

}  // namespace replay
