#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/tracker/sim_frame_stream.hpp"
#include "tracker/tracking/tracker.hpp"

#define TAVIREL_ALLOCATION_COUNTER_ONLY
#include "tests/support/allocation_counter.hpp"

namespace {

using test_support::SimFrameStream;
using test_support::StreamKind;

// Once warmed up, the tracker keeps every list, map node and pyramid record
// (with its matrices) from frame set to frame set, and the optical flow its
// window scratch: a frame set allocates nothing, whatever the number of
// tracks, detections or track endings, with one camera or a stereo pair
// (temporal flows per camera and the left-right flow).
TEST(TrackerAllocations, WarmedUpFrameSetsAllocateNothing) {
    if (!TAVIREL_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the sanitizers";
    cv::setNumThreads(0);
    struct Case {
        const char* name;
        sim::RigKind rig;
        std::size_t cameras;
    };
    const Case cases[] = {{"mono", sim::RigKind::Mono, 1}, {"stereo", sim::RigKind::Stereo, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SequenceConfig config = sim::fixtureConfig(sim::TrajectoryKind::Walking, c.rig);
        config.trajectory.stationaryPeriods = {};
        odometry::Parameters p;
        p.tracker.maxTracks = 100;
        SimFrameStream stream(config, StreamKind::kCameras, p);
        ASSERT_EQ(stream.cameraCount(), c.cameras);
        const int rendered = std::min(stream.frameCount(), 24);
        ASSERT_GE(rendered, 12);
        std::vector<std::vector<cv::Mat>> images(rendered);
        for (int k = 0; k < rendered; ++k)
            for (std::size_t camera = 0; camera < c.cameras; ++camera)
                images[k].push_back(stream.simulation().render(k, static_cast<int>(camera)).image);

        const auto t = tracker::Tracker::create(p);
        std::vector<tracker::Feature> out;
        out.reserve(2 * c.cameras * static_cast<std::size_t>(p.tracker.maxTracks));
        // Forwards and backwards through the rendered frames: the motion stays
        // continuous, tracks end and new ones start all the time. The scratch
        // lists reach their largest size within a few passes.
        int k = 0, direction = 1, step = 0;
        std::size_t most = 0, total = 0, tracks = 0;
        const int warmUp = 8 * rendered, measured = 2 * rendered;
        for (int n = 0; n < warmUp + measured; ++n) {
            auto set = stream.frameSetOf(k, images[k], {});
            set->tag = step++;
            const auto input = stream.input(set);
            std::size_t allocations = 0;
            {
                const test_support::AllocationCounter counter;
                t->process(input, out);
                allocations = counter.count();
            }
            if (n >= warmUp) {
                most = std::max(most, allocations);
                total += allocations;
                tracks += out.size();
            }
            if (k + direction < 0 || k + direction >= rendered)
                direction = -direction;
            k += direction;
        }
        EXPECT_GT(tracks / measured, 40u * c.cameras);
        // A list or node made per track would add dozens, a pyramid built by
        // the library about eight, the library's flow three per call.
        EXPECT_EQ(most, 0u) << "most allocations in one frame set, " << total << " in " << measured;
    }
}

}  // namespace
