/*
 * Places a wall of random points and descriptors once, in the constructor, then derives each input
 * from its index: the truth pose decides which points both cameras see and where, while the
 * drifted odometry pose goes only into the pose trail. The tracks therefore carry undrifted
 * geometry, and the gap between the two poses is the error that closing a loop has to remove. The
 * descriptor noise has a generator of its own per input, so it does not depend on which inputs
 * were made before.
 */
#include "tools/slam_harness/synthetic_loop.hpp"

#include <cmath>
#include <random>

#include "tools/sim/camera_rig.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"

namespace slam_harness {

namespace {

constexpr std::size_t kDescriptorBytes = 32;
constexpr int kFramesPerInput = 8;

// Camera 0 to world on the circle at angle `a`, looking out along the
// radius (camera y down).
util::SE3 poseAt(double radius, double a) {
    const Eigen::Vector3d out(std::cos(a), std::sin(a), 0);
    const Eigen::Vector3d down(0, 0, -1);
    Eigen::Matrix3d r;
    r.col(2) = out;
    r.col(1) = down;
    // The columns are the camera's axes in the room. down × out, in this order, makes the frame
    // right-handed: at a = 0, out is (1, 0, 0) and x becomes (0, -1, 0), the right-hand side of
    // someone looking outwards. The other order would give a reflection, which no quaternion can
    // represent.
    r.col(0) = down.cross(out);
    return util::SE3(Eigen::Vector3d(radius * std::cos(a), radius * std::sin(a), 1.5),
                     Eigen::Quaterniond(r).normalized());
}

}  // namespace

SyntheticLoop::SyntheticLoop(const SyntheticLoopOptions& o)
    : options(o),
      sets(std::make_unique<sim_tracks::SimulatedFrameSets>(
          sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 640, 480), 0.1))),
      first(sets->make(0, 0.0)) {
    std::mt19937 random(static_cast<std::uint32_t>(o.seed));
    std::uniform_real_distribution<double> angle(-M_PI, M_PI), height(0.2, 2.8);
    std::uniform_int_distribution<int> byte(0, 255);
    // Angle, height and descriptor bytes come from one generator, point after point, so a larger
    // wallPoints with the same seed adds points and leaves the earlier ones as they were.
    for (int i = 0; i < o.wallPoints; ++i) {
        const double a = angle(random);
        points.emplace_back(o.wallRadius * std::cos(a), o.wallRadius * std::sin(a), height(random));
        std::vector<std::uint8_t> d(kDescriptorBytes);
        for (std::uint8_t& b : d)
            b = static_cast<std::uint8_t>(byte(random));
        descriptors.push_back(std::move(d));
    }
}

SyntheticLoop::~SyntheticLoop() = default;

int SyntheticLoop::inputCount() const {
    return options.keyFramesPerLap * options.laps;
}

util::SE3 SyntheticLoop::truth(int i) const {
    // A fraction, not a whole lap count, so the radius grows smoothly: with 100 key frames per lap
    // and a lapRadiusStep of 0.5, input 150 is at 1.5 laps and walks at 2.0 + 0.75 = 2.75 m.
    const double laps = static_cast<double>(i) / options.keyFramesPerLap;
    return poseAt(options.walkRadius + options.lapRadiusStep * laps,
                  options.startAngle + 2 * M_PI * i / options.keyFramesPerLap);
}

util::SE3 SyntheticLoop::odometry(int i) const {
    // The odometry's world turns and slides a little more with every key
    // frame: a yaw error about the start and a position error along the walk.
    const util::SE3 t = truth(i);
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(options.yawDrift * i, Eigen::Vector3d::UnitZ()));
    // The camera's x axis is tangent to the circle and points against the walk, so a positive
    // drift holds the odometry back. With the defaults, input 100 is off by 0.02 rad and 0.1 m.
    const Eigen::Vector3d along = t.rotation * Eigen::Vector3d::UnitX();
    const util::SE3 drifted(yaw * t.translation + options.positionDrift * i * along,
                            (yaw * t.rotation).normalized());
    return util::SE3::compose(options.odometryFrame, drifted);
}

const tracker::FrameSet& SyntheticLoop::firstFrameSet() const {
    return *first;
}

odometry::Parameters SyntheticLoop::parameters() {
    odometry::Parameters p;
    p.slam.maxOrbFeatures = 0;
    return p;
}

std::shared_ptr<const slam::Slam::Input> SyntheticLoop::input(int i) const {
    auto in = std::make_shared<slam::Slam::Input>();
    const int frame = kFramesPerInput * (i + 1);
    const double time = options.timeOffset + options.frameInterval * (i + 1);
    in->frameSet = sets->make(frame, time);
    in->frameNumber = frame;
    // Input 0 has no predecessor: its second entry is k = -1, which gets frame number 0, the time
    // timeOffset and the pose of odometry(0), as if the camera had stood still until then.
    for (int j = 0; j < 2 && i - j >= -1; ++j) {
        // The newest entry and the previous input's frame.
        const int k = i - j;
        slam::SlamPoseTrailEntry e;
        const util::SE3 pose = k >= 0 ? odometry(k) : odometry(0);
        e.cameraPose = util::SE3::matrix(util::SE3::inverse(pose));
        e.frameNumber = kFramesPerInput * (k + 1);
        e.time = options.timeOffset + options.frameInterval * (k + 1);
        double* u = e.uncertainty.data();
        // Sets elements 0, 4, 8 and 9, 13, 17: the diagonals of two 3 × 3 blocks stored one after
        // the other.
        for (int c = 0; c < 3; ++c) {
            u[4 * c] = 1e-4;
            u[9 + 4 * c] = 1e-3;
        }
        in->poseTrail.push_back(e);
    }

    tracker::FrameSet::FrameList frames;
    in->frameSet->getTrackerFrames(frames);
    const Eigen::Matrix4d camera1FromCamera0 =
        frames[1]->getImuToCamera() * frames[0]->getImuToCamera().inverse();
    const util::SE3 worldToCamera = util::SE3::inverse(truth(i));
    const int lap = i / options.keyFramesPerLap;
    std::mt19937 random(static_cast<std::uint32_t>(options.seed * 7919 + static_cast<unsigned>(i)));
    std::uniform_int_distribution<int> bit(0, static_cast<int>(kDescriptorBytes) * 8 - 1);
    slam::DescriptorStore& store = in->trackerOutput.observations;
    std::vector<std::uint8_t> noisy(kDescriptorBytes);
    for (std::size_t p = 0; p < points.size(); ++p) {
        const Eigen::Vector3d c0 = util::SE3::transformPoint(worldToCamera, points[p]);
        if (c0.z() < 0.5)
            continue;
        const Eigen::Vector3d c1 = (camera1FromCamera0 * c0.homogeneous()).head<3>();
        Eigen::Vector2d p0, p1;
        int w = 0, h = 0;
        frames[0]->camera->getImageSize(w, h);
        if (c1.z() < 0.5 || !frames[0]->camera->rayToPixel(c0, p0) ||
            !frames[1]->camera->rayToPixel(c1, p1) || !frames[0]->camera->isValidPixel(p0) ||
            !frames[1]->camera->isValidPixel(p1))
            continue;
        tracker::Feature f;
        int segment = lap;
        if (options.trackLength > 0) {
            const int phase = static_cast<int>(p % static_cast<std::size_t>(options.trackLength));
            // The phase staggers where tracks break. With trackLength 10 and 3000 points, point 3
            // has segment (6 + 3) / 10 = 0 and id 4 at input 6, but segment 1 and id 3004 at input
            // 7.
            segment = (i + phase) / options.trackLength;
        }
        f.id = segment * static_cast<int>(points.size()) + static_cast<int>(p) + 1;
        f.cameraIndex = {0, 1};
        f.status = {tracker::kStatusTracked, tracker::kStatusTracked};
        f.point[0] = {static_cast<float>(p0.x()), static_cast<float>(p0.y())};
        f.point[1] = {static_cast<float>(p1.x()), static_cast<float>(p1.y())};
        f.stereoDistance = static_cast<float>(c0.norm());
        in->trackerOutput.tracks.push_back(f);
        noisy = descriptors[p];
        // Bits are drawn with replacement and a bit drawn twice flips back, so flippedBits is an
        // upper limit: six draws with one repeat change four bits.
        for (int b = 0; b < options.flippedBits; ++b) {
            const int n = bit(random);
            noisy[static_cast<std::size_t>(n / 8)] ^= static_cast<std::uint8_t>(1u << (n % 8));
        }
        std::array<slam::DescriptorStore::Entry, 2> e;
        e[0].present = true;
        e[0].keyPoint.size = 2.0f;
        e[0].descriptor = noisy.data();
        // One observation is appended for each track pushed, both after the visibility checks, so
        // the two lists keep the same order.
        store.appendObservation(e, kDescriptorBytes);
    }
    return in;
}

}  // namespace slam_harness
