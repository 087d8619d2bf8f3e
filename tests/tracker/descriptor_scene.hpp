#ifndef TAVIREL_TESTS_TRACKER_DESCRIPTOR_SCENE_HPP
#define TAVIREL_TESTS_TRACKER_DESCRIPTOR_SCENE_HPP

// Frame sets carrying descriptor features of a synthetic scene: landmarks
// with fixed random binary descriptors seen by a rig of pinhole cameras along
// a chosen device motion. Each camera's copy of a descriptor differs from the
// landmark's in a few bits of its own, so tests can tell which camera an
// observation came from; feature lists are shuffled per frame. A fake
// odometry adapter serves the true poses.

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/vio_adapter.hpp"
#include "tests/tracker/camera_cases.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"

namespace test_support {

struct SceneCamera {
    int width = 640;
    int height = 480;
    double focal = 450.0;
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
};

// Camera i sits 0.1 m right of camera 0, all looking along +z of the device.
inline std::vector<SceneCamera> sceneRig(std::size_t n, int width = 640, int height = 480) {
    std::vector<SceneCamera> rig(n);
    for (std::size_t i = 0; i < n; ++i) {
        rig[i].width = width;
        rig[i].height = height;
        rig[i].imuToCamera(0, 3) = -0.1 * static_cast<double>(i);
    }
    return rig;
}

// World-from-device pose at frame k.
using DevicePath = std::function<Eigen::Isometry3d(int k)>;

inline DevicePath stillPath() {
    return [](int) { return Eigen::Isometry3d::Identity(); };
}

// Sideways walk at `speed` metres per frame, turning `turn` radians per frame
// about the vertical (y) axis.
inline DevicePath movingPath(double speed, double turn) {
    return [speed, turn](int k) {
        Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
        pose.linear() = Eigen::AngleAxisd(turn * k, Eigen::Vector3d::UnitY()).toRotationMatrix();
        pose.translation() = Eigen::Vector3d(speed * k, 0.0, 0.0);
        return pose;
    };
}

struct SceneSettings {
    int kind = 1;  // 1 ORB, 2 FREAK
    std::vector<SceneCamera> cameras = sceneRig(1);
    int landmarks = 300;
    double frameInterval = 0.0625;  // s, exact in binary
    int flippedBits = 3;            // per camera copy of a descriptor
    unsigned seed = 1;
    int overlapMode = 2;  // whole images
};

class DescriptorScene {
public:
    DescriptorScene(const SceneSettings& settings, DevicePath path)
        : settings(settings), path(std::move(path)), random(settings.seed) {
        const std::size_t bytes = settings.kind == 1 ? 32 : 64;
        std::uniform_real_distribution<double> lateral(-6.0, 6.0), depth(3.0, 9.0);
        std::uniform_real_distribution<float> size(8.0f, 30.0f);
        for (int i = 0; i < settings.landmarks; ++i) {
            Landmark l;
            l.position = Eigen::Vector3d(lateral(random), lateral(random) * 0.6, depth(random));
            l.size = size(random);
            for (std::size_t c = 0; c <= settings.cameras.size(); ++c) {
                std::vector<std::uint8_t> d(bytes);
                if (c == 0) {
                    for (auto& byte : d)
                        byte = static_cast<std::uint8_t>(random());
                } else {
                    d = l.descriptors[0];
                    for (int b = 0; b < settings.flippedBits; ++b) {
                        const unsigned bit = random() % (bytes * 8);
                        d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
                    }
                }
                l.descriptors.push_back(std::move(d));
            }
            landmarks.push_back(std::move(l));
        }
        for (const SceneCamera& c : settings.cameras) {
            cameras.push_back(
                tracker::buildCamera(cameraDefinition(0, c.focal, c.focal, (c.width - 1) / 2.0,
                                                      (c.height - 1) / 2.0, {}),
                                     c.width, c.height));
            transforms.push_back(c.imuToCamera);
        }
    }

    // The landmark of each feature of the last frame set, per camera.
    std::vector<std::vector<int>> featureLandmarks;
    // Landmarks hidden from given cameras at given frames: (frame, camera) -> ids.
    std::map<std::pair<int, int>, std::vector<int>> hidden;
    // Landmarks drawn 15 px to the right of their place (outliers): frame -> ids.
    std::map<int, std::vector<int>> displaced;

    std::shared_ptr<tracker::FrameSet> frameSet(int k) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->reset(time(k), k, nullptr);
        set->tag = k;
        set->resize(cameras.size());
        featureLandmarks.assign(cameras.size(), {});
        const Eigen::Isometry3d deviceFromWorld = path(k).inverse();
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            tracker::Frame& f = *set->frames[c];
            f.reset();
            f.camera = cameras[c];
            f.width = settings.cameras[c].width;
            f.height = settings.cameras[c].height;
            f.hasImage = true;
            std::vector<int> order(landmarks.size());
            for (std::size_t i = 0; i < order.size(); ++i)
                order[i] = static_cast<int>(i);
            std::shuffle(order.begin(), order.end(), random);
            const auto hiddenHere = hidden.find({k, static_cast<int>(c)});
            const auto displacedHere = displaced.find(k);
            for (int i : order) {
                if (hiddenHere != hidden.end() &&
                    std::count(hiddenHere->second.begin(), hiddenHere->second.end(), i))
                    continue;
                Eigen::Vector2d pixel;
                if (!project(i, c, deviceFromWorld, pixel))
                    continue;
                if (displacedHere != displaced.end() &&
                    std::count(displacedHere->second.begin(), displacedHere->second.end(), i))
                    pixel.x() = std::fmod(pixel.x() + 15.0, settings.cameras[c].width - 1.0);
                addFeature(f, i, c, pixel);
                featureLandmarks[c].push_back(i);
            }
        }
        if (!config) {
            tracker::FrameSetConfig::Settings s;
            s.overlapMode = settings.overlapMode;
            s.orbDescriptors = settings.kind == 1;
            s.freakDescriptors = settings.kind == 2;
            auto made = tracker::FrameSetConfig::create();
            made->update(*set, transforms, {}, s);
            config = std::move(made);
        }
        set->config = config;
        config->bindFrames(*set);
        return set;
    }

    // The true pixel of landmark i in camera c at frame k.
    bool project(int i, std::size_t c, const Eigen::Isometry3d& deviceFromWorld,
                 Eigen::Vector2d& pixel) const {
        const Eigen::Vector3d p =
            (transforms[c] * (deviceFromWorld * landmarks[i].position).homogeneous()).head<3>();
        if (p.z() < 0.5)
            return false;
        if (!cameras[c]->rayToPixel(p, pixel))
            return false;
        return pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < settings.cameras[c].width - 0.5 &&
               pixel.y() < settings.cameras[c].height - 0.5;
    }

    const std::vector<std::uint8_t>& descriptor(int landmark, std::size_t camera) const {
        return landmarks[landmark].descriptors[camera + 1];
    }

    double time(int k) const { return 10.0 + k * settings.frameInterval; }
    const DevicePath& devicePath() const { return path; }
    std::size_t cameraCount() const { return cameras.size(); }

private:
    struct Landmark {
        Eigen::Vector3d position;
        float size = 1.0f;
        std::vector<std::vector<std::uint8_t>> descriptors;  // landmark, then per camera
    };

    void addFeature(tracker::Frame& f, int i, std::size_t c, const Eigen::Vector2d& pixel) {
        const std::vector<std::uint8_t>& d = descriptor(i, c);
        if (settings.kind == 1) {
            tracker::OrbDescriptorFeature feature;
            feature.x = static_cast<float>(pixel.x());
            feature.y = static_cast<float>(pixel.y());
            std::memcpy(feature.descriptor, d.data(), 32);
            f.extraFeatures.push_back(feature);
        } else {
            odometry::FreakDescriptorFeature feature;
            feature.x = static_cast<float>(pixel.x());
            feature.y = static_cast<float>(pixel.y());
            feature.size = landmarks[i].size;
            std::memcpy(feature.descriptor, d.data(), 64);
            f.descriptorFeatures.push_back(feature);
        }
    }

    SceneSettings settings;
    DevicePath path;
    std::mt19937 random;
    std::vector<Landmark> landmarks;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> transforms;
    std::shared_ptr<const tracker::FrameSetConfig> config;
};

// An odometry adapter that knows the true device poses of a path, or nothing
// when not ready. Track points are unknown unless `points` has them.
class TruePoseAdapter : public odometry::VioAdapter {
public:
    TruePoseAdapter(DevicePath path, bool ready) : path(std::move(path)), ready(ready) {}

    void setFrame(int k) { frame = k; }
    std::map<int, Eigen::Vector3d> points;

    bool hasPose() const override { return ready; }
    void getCurrentCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d& t) const override {
        out = path(frame).matrix() * t.inverse();
    }
    void getPreviousCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d& t) const override {
        out = path(frame - 1).matrix() * t.inverse();
    }
    void getCurrentInverseCameraPose(Eigen::Matrix4d& out,
                                     const Eigen::Matrix4d& t) const override {
        out = t * path(frame).inverse().matrix();
    }
    void getPreviousInverseCameraPose(Eigen::Matrix4d& out,
                                      const Eigen::Matrix4d& t) const override {
        out = t * path(frame - 1).inverse().matrix();
    }
    bool getTrackPoint(int id, bool, double, double, double, Eigen::Vector3d& out) const override {
        const auto it = points.find(id);
        if (it == points.end())
            return false;
        out = it->second;
        return true;
    }
    int getTrailLength() const override { return 0; }
    Eigen::Vector3d getTrailPosePosition(int) const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d getTrailPoseOrientation(int) const override {
        return Eigen::Vector4d(1, 0, 0, 0);
    }
    double getTrailPoseTime(int) const override { return 0.0; }
    int getTrailFrameNumber(int) const override { return 0; }
    int findTrailIndex(double) const override { return -1; }

private:
    DevicePath path;
    bool ready;
    int frame = 0;
};

}  // namespace test_support

#endif
