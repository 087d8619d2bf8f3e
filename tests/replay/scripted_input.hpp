#ifndef TAVIREL_TESTS_REPLAY_SCRIPTED_INPUT_HPP
#define TAVIREL_TESTS_REPLAY_SCRIPTED_INPUT_HPP

// Test stand-ins for the stages of the input chain: an upstream that plays a
// fixed list of samples (and starts over on reset), and small sample makers.

#include <memory>
#include <vector>

#include "replay/filters/input_filters.hpp"
#include "replay/input/input_sample.hpp"

namespace replay_test {

class ScriptedInput : public odometry::InputFilter {
public:
    explicit ScriptedInput(std::vector<odometry::InputSample> samples)
        : samples(std::move(samples)) {}

    bool read(odometry::InputSample& sample) override {
        if (next >= samples.size())
            return false;
        sample = samples[next++];
        return true;
    }
    void reset() override {
        next = 0;
        ++resets;
    }

    std::vector<odometry::InputSample> samples;
    std::size_t next = 0;
    int resets = 0;
};

inline std::shared_ptr<ScriptedInput> script(std::vector<odometry::InputSample> samples) {
    return std::make_shared<ScriptedInput>(std::move(samples));
}

// A frames sample of `cameras` default frames.
inline odometry::InputSample framesSample(double time, int number, int cameras = 1) {
    odometry::InputSample s;
    s.time = time;
    s.frameNumber = number;
    s.hasFrames = true;
    s.frames.resize(cameras);
    for (odometry::InputSample::Frame& f : s.frames)
        f.time = time;
    return s;
}

inline odometry::InputSample gyroSample(double time) {
    odometry::InputSample s;
    s.time = time;
    s.hasGyroscope = true;
    return s;
}

// Every sample the filter gives until it ends (at most `limit`).
inline std::vector<odometry::InputSample> readAll(odometry::InputFilter& filter,
                                                  std::size_t limit = 1000) {
    std::vector<odometry::InputSample> out;
    odometry::InputSample s;
    while (out.size() < limit && filter.read(s))
        out.push_back(s);
    return out;
}

}  // namespace replay_test

#endif
