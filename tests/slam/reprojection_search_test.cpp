/*
 * Tests the reprojection search, which matches key points of one camera to map points whose
 * bearing lies within a cone round the key point's ray and whose descriptors are close enough.
 * SearchFixture builds a posed one-camera map and places points by angle from a pixel. The
 * hand-made cases pin down one rule each by listing the exact matches, while the seeded test
 * compares the search with bruteForce, a plain scan that applies the same gates. Results are
 * converted to Pair so that key-point index, map-point id, distance and order are all compared.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "slam/descriptors/descriptor_properties.hpp"
#include "slam/map.hpp"
#include "slam/reprojection_search.hpp"
#include "util/se3.hpp"

namespace {

using Descriptor = std::array<std::uint8_t, 32>;
constexpr double kDegree = 3.14159265358979323846 / 180.0;

// Toggles the first `bits` bits, so two results from one base differ by the difference of their
// counts: flipped(base, 30) and flipped(base, 20) are 10 bits apart. The tests rely on this to
// choose exact distances. With 32 bytes, `bits` must not exceed 256.
Descriptor flipped(const Descriptor& base, int bits) {
    Descriptor d = base;
    for (int b = 0; b < bits; ++b)
        d[b / 8] ^= static_cast<std::uint8_t>(1u << (b % 8));
    return d;
}

// The defaults mean unknown: a log scale of -1 switches the scale gate off, and a zero direction
// gives a dot product of 0, which the view gate lets through.
slam::DescriptorObservationBase observed(
    float logScale = -1.0f, const Eigen::Vector3f& direction = Eigen::Vector3f::Zero()) {
    slam::DescriptorObservationBase b;
    b.direction = direction;
    b.logScale = logScale;
    return b;
}

// Distances are compared exactly, which works because they are whole bit counts and so have exact
// float values.
struct Pair {
    int query, train;
    float distance;
    bool operator==(const Pair& o) const {
        return query == o.query && train == o.train && distance == o.distance;
    }
};
// Lets GoogleTest print the pairs when a comparison fails.
std::ostream& operator<<(std::ostream& s, const Pair& p) {
    return s << "{" << p.query << ", " << p.train << ", " << p.distance << "}";
}

// Keeps the order of the matches, so comparing the result also checks the sorting. The train index
// holds a map-point id, not a position in the list of ids.
std::vector<Pair> pairsOf(const std::vector<cv::DMatch>& matches) {
    std::vector<Pair> out;
    for (const cv::DMatch& m : matches) {
        EXPECT_EQ(m.imgIdx, -1);
        out.push_back({m.queryIdx, m.trainIdx, m.distance});
    }
    return out;
}

// A map with key frame 1 and pinhole camera 0 (640 × 480, focal length `f`),
// both posed away from the identity; the key points and their descriptors
// live in `keyPointBytes` so that the views stay valid.
class SearchFixture {
public:
    // A larger focal length narrows the view: 500 gives about 65° across 640 pixels, 150 about
    // 130°. With neither pose at the identity, a mixed-up frame or a missing inverse changes the
    // matches.
    explicit SearchFixture(double f = 500.0) {
        slam::KeyFrame& kf = map->addKeyFrame(1);
        kf.pose = util::SE3(
            Eigen::Vector3d(1.0, -2.0, 0.5),
            Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())));
        slam::Camera& camera = map->addCamera(0);
        camera.pose =
            util::SE3(Eigen::Vector3d(0.1, 0.0, -0.05),
                      Eigen::Quaterniond(Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY())));
        const double intrinsics[4] = {f, f, 320.0, 240.0};
        camera.model = slam::Camera::Model::create(1, intrinsics, 4);
        // The composed pose takes world to key frame to camera; its inverse lets addPoint choose
        // positions in camera coordinates and store them in the world.
        cameraToWorld =
            util::SE3::inverse(util::SE3::compose(camera.pose, util::SE3::inverse(kf.pose)));
        // The observation views keep raw pointers into this vector, so it must not reallocate.
        // Adding more than 10000 key points would leave the earlier views dangling.
        keyPointBytes.reserve(10000);
    }

    const slam::KeyFrame& keyFrame() const { return map->getKeyFrame(1, false); }
    const slam::Camera& camera() const { return map->getCamera(0); }

    Eigen::Vector3d rayOf(float x, float y) const {
        Eigen::Vector3d ray;
        EXPECT_TRUE(camera().model->imagePixelToRay(Eigen::Vector2f(x, y), ray));
        return ray;
    }

    // A map point `degrees` off the bearing of pixel (x, y), turned about
    // `axis` (made perpendicular to the bearing), at `depth` metres.
    void addPoint(int id, float x, float y, double degrees, double depth,
                  Eigen::Vector3d axis = Eigen::Vector3d::UnitY()) {
        // The projection below makes `axis` perpendicular only if the ray has unit length, and
        // then the turn is exactly `degrees`. An axis parallel to the ray leaves nothing to turn
        // about. Depth is measured along the turned ray, not along z, and a negative one puts the
        // point behind the camera.
        const Eigen::Vector3d ray = rayOf(x, y);
        axis = (axis - axis.dot(ray) * ray).normalized();
        const Eigen::Vector3d p = Eigen::AngleAxisd(degrees * kDegree, axis) * ray * depth;
        map->addMapPoint(id).position = util::SE3::transformPoint(cameraToWorld, p);
    }
    // Each call adds another descriptor to the point; it does not replace earlier ones. The point
    // must have been added first.
    void describe(int id, const Descriptor& d,
                  const slam::DescriptorObservationBase& b = observed()) {
        map->addMapPointDescriptor(id, b, d.data(), d.size());
    }
    // Key points that share a `group` are descriptors of one image point and have to be added one
    // after another, since bruteForce finds groups as consecutive runs.
    void addKeyPoint(float x, float y, int group, const Descriptor& d,
                     const slam::DescriptorObservationBase& b = observed()) {
        keyPointBytes.push_back(d);
        keyPoints.emplace_back(x, y, group,
                               slam::DescriptorObservationView(b, keyPointBytes.back().data()));
    }

    std::unique_ptr<slam::Map> map = slam::createMap();
    util::SE3 cameraToWorld;
    std::vector<Descriptor> keyPointBytes;
    std::vector<slam::KeyPointWithDescriptorObservation> keyPoints;
};

// Members are initialised in the order of declaration, so `parameters` has to stay ahead of
// `search`, which is created from it.
class ReprojectionSearchTest : public ::testing::Test {
protected:
    // Passes the same `matches` vector on each call, so entries left from an earlier search would
    // show up in the returned pairs.
    std::vector<Pair> run(const std::vector<int>& ids, bool unique = false) {
        search->searchByReprojection(*s.map, s.keyFrame(), s.camera(), ids, s.keyPoints, accept,
                                     unique, matches);
        return pairsOf(matches);
    }

    SearchFixture s;
    odometry::ParametersSlam parameters;
    std::unique_ptr<slam::ReprojectionSearch> search = slam::createReprojectionSearch(parameters);
    std::function<bool(const slam::MapPoint&)> accept = [](const slam::MapPoint&) { return true; };
    // Starts with a bogus match, so that a search which returns early without clearing its output
    // fails the test.
    std::vector<cv::DMatch> matches{cv::DMatch(7, 7, 7, 7.0f)};
    // Has the first 100 bits set and the rest clear, so flipping a few leading bits clears them;
    // the distance is the number flipped either way.
    Descriptor base = flipped(Descriptor{}, 100);
};

// Goes through the reasons for an empty index in turn: no ids, a point without descriptors, an
// unknown id, and a filter that rejects the sole point. The one successful search in between shows
// that the set-up can match.
TEST_F(ReprojectionSearchTest, NothingToIndexLeavesNoMatches) {
    s.addKeyPoint(320, 240, 0, base);
    EXPECT_TRUE(run({}).empty());
    s.addPoint(1, 320, 240, 0.0, 5.0);  // no descriptors
    // The run above has emptied the vector, so the bogus entry is put back for the next early
    // return.
    matches.assign(1, cv::DMatch(7, 7, 7, 7.0f));
    EXPECT_TRUE(run({1, 99}).empty());  // 99 does not exist
    s.describe(1, base);
    EXPECT_EQ(run({1}), (std::vector<Pair>{{0, 1, 0.0f}}));
    // The filter removes it again.
    accept = [](const slam::MapPoint& p) { return p.id != 1; };
    EXPECT_TRUE(run({1}).empty());
}

// Points sit 0.1° inside and outside the cone, about two axes and at depths from 0.5 to 40 m, so a
// limit in metres would not give these results. Each point's descriptor is its id in bits from the
// key point's, which fixes the order of the matches.
TEST_F(ReprojectionSearchTest, ConeOfTwoDegrees) {
    s.addKeyPoint(400, 300, 0, base);
    s.addPoint(1, 400, 300, 1.9, 4.0);
    s.addPoint(2, 400, 300, 2.1, 4.0);
    s.addPoint(3, 400, 300, -1.9, 40.0, Eigen::Vector3d::UnitX());
    s.addPoint(4, 400, 300, 2.1, 0.5, Eigen::Vector3d::UnitX());
    for (int id = 1; id <= 4; ++id)
        s.describe(id, flipped(base, id));
    EXPECT_EQ(run({1, 2, 3, 4}), (std::vector<Pair>{{0, 1, 1.0f}, {0, 3, 3.0f}}));
    // A wider cone takes them all.
    EXPECT_DOUBLE_EQ(search->setMaxAngle(10.0f), std::cos(10.0 * kDegree));
    // At 10° the points at 2.1° come in as well. Setting 2° again must bring back the first
    // result, so the angle can be changed both ways on one search object.
    EXPECT_EQ(run({1, 2, 3, 4}),
              (std::vector<Pair>{{0, 1, 1.0f}, {0, 2, 2.0f}, {0, 3, 3.0f}, {0, 4, 4.0f}}));
    search->setMaxAngle(2.0f);
    EXPECT_EQ(run({1, 2, 3, 4}).size(), 2u);
}

// The limit is 32 * 8 * 0.25 = 64 bits. Point 1, at 64 bits, is kept and point 2, at 65, is
// dropped, though both are well inside the cone.
TEST_F(ReprojectionSearchTest, DistanceThresholdIsInclusive) {
    // 32 bytes at ratio 0.25: 64 bits.
    parameters.maxDescriptorDistanceRatio = 0.25f;
    // The fixture's search was created before the ratio changed, so a new one is made from the new
    // parameters.
    search = slam::createReprojectionSearch(parameters);
    s.addKeyPoint(200, 100, 0, base);
    s.addPoint(1, 200, 100, 0.5, 3.0);
    s.addPoint(2, 200, 100, -0.5, 3.0);
    s.describe(1, flipped(base, 64));
    s.describe(2, flipped(base, 65));
    EXPECT_EQ(run({1, 2}), (std::vector<Pair>{{0, 1, 64.0f}}));
}

// Against bits 20 and 9 of the map point, the group's 30, 8 and 50 give distances 10, 21, 12, 1,
// 30 and 41. The best, 1, is reported once and under index 0, the group's first key point,
// although the second one produced it.
TEST_F(ReprojectionSearchTest, GroupsMatchOnceWithTheirBestDescriptor) {
    // Key points 0, 1, 2 are one image point with three descriptors.
    s.addKeyPoint(300, 200, 5, flipped(base, 30));
    s.addKeyPoint(300, 200, 5, flipped(base, 8));
    s.addKeyPoint(300, 200, 5, flipped(base, 50));
    s.addKeyPoint(100, 400, 6, base);
    s.addPoint(1, 300, 200, 0.2, 6.0);
    s.describe(1, flipped(base, 20));
    s.describe(1, flipped(base, 9));  // 1 bit from the group's second descriptor
    s.addPoint(2, 100, 400, 0.0, 6.0);
    s.describe(2, base);
    EXPECT_EQ(run({1, 2}), (std::vector<Pair>{{3, 2, 0.0f}, {0, 1, 1.0f}}));
}

// Half a pixel at focal length 500 is about 0.06°, so both key points of a pair see the same map
// point. Without `unique` all four matches come back, the tie at 3 bits in key-point order. With
// it, matches are taken best first: 1 claims point 1 and 2 claims point 2, which leaves nothing
// for 3 and 0.
TEST_F(ReprojectionSearchTest, UniqueKeepsTheBestPerKeyPointAndMapPoint) {
    // Key points 0 and 1 compete for map point 1; key point 2 ties with 3 for 2.
    s.addKeyPoint(300, 200, 0, flipped(base, 4));
    s.addKeyPoint(300.5f, 200, 1, flipped(base, 2));
    s.addKeyPoint(100, 100, 2, flipped(base, 3));
    s.addKeyPoint(100.5f, 100, 3, flipped(base, 3));
    s.addPoint(1, 300, 200, 0.0, 5.0);
    s.describe(1, base);
    s.addPoint(2, 100, 100, 0.0, 5.0);
    s.describe(2, base);
    EXPECT_EQ(run({1, 2}, false),
              (std::vector<Pair>{{1, 1, 2.0f}, {2, 2, 3.0f}, {3, 2, 3.0f}, {0, 1, 4.0f}}));
    EXPECT_EQ(run({1, 2}, true), (std::vector<Pair>{{1, 1, 2.0f}, {2, 2, 3.0f}}));
}

// Descriptors and positions are identical in each case, so only the gates can prevent a match.
// Scales are logarithms, so a ratio of 2.4 is a difference of about 0.875.
TEST_F(ReprojectionSearchTest, ScaleAndViewGates) {
    const float ln24 = std::log(2.4f);
    const Eigen::Vector3f along(0, 0, 1);
    const Eigen::Vector3f at70(std::sin(70 * kDegree), 0, std::cos(70 * kDegree));
    const Eigen::Vector3f at50(std::sin(50 * kDegree), 0, std::cos(50 * kDegree));
    const Eigen::Vector3f at120(std::sin(120 * kDegree), 0, std::cos(120 * kDegree));
    struct Case {
        const char* name;
        slam::DescriptorObservationBase stored, seen;
        bool compared;
    };
    // With an unknown scale, the stored values differ by 1 and by 6, more than the limit, so these
    // cases fail if -1 is treated as a real scale. For directions the limit is 60°: the cosine is
    // 0.64 at 50°, which passes, and 0.34 at 70°, which does not. At 120° it is -0.5, and negative
    // values are let through.
    const Case cases[] = {
        {"equal scales", observed(1.0f), observed(1.0f), true},
        {"just within the scale ratio", observed(0.0f), observed(ln24 * 0.99f), true},
        {"beyond the scale ratio", observed(0.0f), observed(ln24 * 1.01f), false},
        {"unknown key-point scale", observed(0.0f), observed(-1.0f), true},
        {"unknown map-point scale", observed(-1.0f), observed(5.0f), true},
        {"same view", observed(-1.0f, along), observed(-1.0f, along), true},
        {"50 degrees apart", observed(-1.0f, along), observed(-1.0f, at50), true},
        {"70 degrees apart", observed(-1.0f, along), observed(-1.0f, at70), false},
        {"opposed views pass", observed(-1.0f, along), observed(-1.0f, at120), true},
        {"unknown direction", observed(-1.0f, along), observed(-1.0f), true},
    };
    for (const Case& c : cases) {
        // A new map for each case, because descriptors add up on a map point and an earlier case
        // could supply the match.
        SearchFixture f;
        f.addKeyPoint(320, 240, 0, base, c.seen);
        f.addPoint(1, 320, 240, 0.0, 5.0);
        f.describe(1, base, c.stored);
        search->searchByReprojection(*f.map, f.keyFrame(), f.camera(), {1}, f.keyPoints, accept,
                                     false, matches);
        EXPECT_EQ(matches.size(), c.compared ? 1u : 0u) << c.name;
    }
}

// All three points share the key point's descriptor, so geometry alone decides. Point 1 lies on
// the line of the ray but in the opposite direction, and point 2 is too near the centre to have a
// usable bearing.
TEST_F(ReprojectionSearchTest, MapPointsBehindOrAtTheCameraCentreAreSkipped) {
    s.addKeyPoint(320, 240, 0, base);
    s.addPoint(1, 320, 240, 0.0, -5.0);  // straight behind
    s.addPoint(2, 320, 240, 0.0, 1e-9);  // at the centre
    s.addPoint(3, 320, 240, 0.0, 2.0);
    for (int id = 1; id <= 3; ++id)
        s.describe(id, base);
    EXPECT_EQ(run({1, 2, 3}), (std::vector<Pair>{{0, 3, 0.0f}}));
}

// The key point lands at x = 320 + 150 * tan 60°, about 580, still inside the image. A positive
// turn about y moves the bearing towards +x, so the map point ends up 69.9° off the axis.
TEST_F(ReprojectionSearchTest, WideConeOffTheAxisFindsEveryPointInIt) {
    // A 130° camera and a 10° cone: a key point 60° off the axis and a map
    // point 9.9° farther out lie far apart on the plane of the grid; cells of
    // half the cone's sine would miss it.
    SearchFixture wide(150.0);
    const Eigen::Vector3d ray = wide.rayOf(320 + 150 * std::tan(60 * kDegree), 240);
    ASSERT_NEAR(std::acos(ray.z()) / kDegree, 60.0, 1e-3);
    const float x = static_cast<float>(320 + 150 * std::tan(60 * kDegree));
    wide.addKeyPoint(x, 240, 0, base);
    wide.addPoint(1, x, 240, 9.9, 3.0);
    wide.describe(1, base);
    search->setMaxAngle(10.0f);
    search->searchByReprojection(*wide.map, wide.keyFrame(), wide.camera(), {1}, wide.keyPoints,
                                 accept, false, matches);
    EXPECT_EQ(pairsOf(matches), (std::vector<Pair>{{0, 1, 0.0f}}));
}

// With debugging off, the debug image must equal the input yet have its own pixels, so drawing on
// it cannot change the caller's image.
TEST_F(ReprojectionSearchTest, NoDebugOutput) {
    EXPECT_FALSE(search->isDebugEnabled());
    const cv::Mat image(3, 4, CV_8UC1, cv::Scalar(9));
    const cv::Mat copy = search->debugImage(image);
    EXPECT_NE(copy.data, image.data);
    EXPECT_EQ(cv::countNonZero(copy != image), 0);
}

// The search against a scan of every map point, on seeded synthetic maps.
std::vector<Pair> bruteForce(const SearchFixture& f, const std::vector<int>& ids, double cosAngle,
                             bool unique) {
    // The ratio 0.2 and the 60° below are written out here, so they have to agree with what the
    // tested search uses, or the two results drift apart.
    const auto properties = slam::createDescriptorProperties(odometry::ParametersSlam());
    const float maxDistance = properties->matchThreshold(32, 0.2f);
    const float cosView = static_cast<float>(std::cos(60.0 * kDegree));
    const float maxLogScale = std::log(properties->maxScaleRatio());
    const util::SE3 toCamera = util::SE3::inverse(f.cameraToWorld);
    // Projects a unit bearing to x / (1 + z), the tangent of half its angle, and shifts it to
    // 0..1: straight ahead gives 0.5, and 90° towards +x gives 1, which is excluded. The check on
    // `d` avoids dividing by zero for a bearing straight backwards.
    const auto onPlane = [](const Eigen::Vector3f& b) {
        const float d = b.z() + 1.0f;
        if (d < 1e-6f)
            return false;
        const float u = (b.x() / d + 1) * 0.5f, v = (b.y() / d + 1) * 0.5f;
        return std::max(u, v) < 1.0f && std::min(u, v) >= 0.0f;
    };
    std::vector<Pair> found;
    for (std::size_t i = 0; i < f.keyPoints.size();) {
        // The run from i to j is one group. Its bearing comes from the first key point alone,
        // while the descriptors of all its members are compared.
        std::size_t j = i;
        while (j < f.keyPoints.size() && f.keyPoints[j].groupId == f.keyPoints[i].groupId)
            ++j;
        Eigen::Vector3d rd;
        const bool converts = f.camera().model->imagePixelToRay(
            Eigen::Vector2f(f.keyPoints[i].x, f.keyPoints[i].y), rd);
        const Eigen::Vector3f r = rd.cast<float>();
        for (int id : ids) {
            if (!converts || !onPlane(r))
                break;
            const Eigen::Vector3f p =
                util::SE3::transformPoint(toCamera, f.map->getMapPoint(id).position).cast<float>();
            if (p.squaredNorm() < 1e-12f)
                continue;
            const Eigen::Vector3f b = p.normalized();
            if (!onPlane(b) || static_cast<double>(r.dot(b)) < cosAngle)
                continue;
            // Stays -1 if the gates reject every descriptor pair, so such a map point yields no
            // match, not one at distance 0.
            float best = -1;
            for (const slam::DescriptorObservationView& v : f.map->mapPointDescriptors(id))
                for (std::size_t e = i; e < j; ++e) {
                    const auto& a = v.keyPoint();
                    const auto& k = f.keyPoints[e].observation.keyPoint();
                    if (a.logScale != -1 && k.logScale != -1 &&
                        std::abs(a.logScale - k.logScale) > maxLogScale)
                        continue;
                    const float g = a.direction.dot(k.direction);
                    if (g > 0 && g < cosView)
                        continue;
                    const float d = properties->distance(
                        v.descriptor(), f.keyPoints[e].observation.descriptor(), 4);
                    if (best < 0 || d < best)
                        best = d;
                }
            if (best >= 0 && best <= maxDistance)
                found.push_back({static_cast<int>(i), id, best});
        }
        i = j;
    }
    // The sort must be stable: ties stay in key-point order and then in the order of `ids`, and
    // the result is compared element by element.
    std::stable_sort(found.begin(), found.end(),
                     [](const Pair& a, const Pair& b) { return a.distance < b.distance; });
    if (!unique)
        return found;
    // Greedy choice over the sorted list: a match is kept only if neither its key point nor its
    // map point occurs in a better one.
    std::vector<Pair> kept;
    for (const Pair& m : found) {
        const bool taken = std::any_of(kept.begin(), kept.end(), [&](const Pair& k) {
            return k.query == m.query || k.train == m.train;
        });
        if (!taken)
            kept.push_back(m);
    }
    return kept;
}

// Some implementations of the standard distributions draw different numbers from the same seed, so
// the maps may vary between platforms. The test therefore expects agreement with bruteForce, not
// fixed matches.
TEST(ReprojectionSearch, EqualsBruteForceOnSeededMaps) {
    struct Case {
        double focalLength;
        float angle;
    };
    std::size_t total = 0;
    for (const Case& c : {Case{500, 2.0f}, Case{150, 2.0f}, Case{150, 10.0f}, Case{300, 6.0f}}) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            std::mt19937 rng(seed);
            std::uniform_real_distribution<float> px(0.0f, 640.0f), py(0.0f, 480.0f);
            // Offsets reach 1.6 times the cone angle, so points fall on both sides of its edge;
            // likewise up to 70 flipped bits spread distances round the match threshold.
            std::uniform_real_distribution<double> off(-1.6 * c.angle, 1.6 * c.angle);
            std::uniform_int_distribution<int> bits(0, 70), coin(0, 3);
            SearchFixture f(c.focalLength);
            std::vector<Descriptor> bases(40);
            for (Descriptor& d : bases)
                for (auto& b : d)
                    b = static_cast<std::uint8_t>(rng());
            // Image points round a few dozen sites, one to three descriptors each.
            std::vector<Eigen::Vector2f> sites;
            for (int k = 0; k < 40; ++k)
                sites.emplace_back(px(rng), py(rng));
            int group = 0;
            for (int k = 0; k < 150; ++k) {
                const int site = k % 40;
                const int count = 1 + coin(rng) % 3;
                for (int e = 0; e < count; ++e) {
                    // Key points use steps of 0.4 and map points steps of 0.5, so known scales
                    // fall on both sides of the 0.875 limit: 0.4 against 1.0 passes, 0 against 1.0
                    // does not.
                    const float logScale = coin(rng) == 0 ? -1.0f : 0.4f * coin(rng);
                    f.addKeyPoint(sites[site].x() + coin(rng), sites[site].y() - coin(rng), group,
                                  flipped(bases[site], bits(rng)), observed(logScale));
                }
                ++group;
            }
            std::vector<int> ids;
            for (int id = 1; id <= 600; ++id) {
                const int site = id % 40;
                f.addPoint(id, sites[site].x(), sites[site].y(), off(rng), 1.0 + id % 7,
                           Eigen::Vector3d(off(rng), off(rng), 0.3));
                // About a quarter of the points get no descriptor, and the search has to pass over
                // them.
                if (coin(rng) != 0) {
                    const int n = 1 + coin(rng) % 2;
                    for (int e = 0; e < n; ++e) {
                        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
                        Eigen::Vector3f direction(unit(rng), unit(rng), unit(rng));
                        if (coin(rng) == 0)
                            direction.setZero();
                        f.describe(id, flipped(bases[site], bits(rng)),
                                   observed(coin(rng) == 0 ? -1.0f : 0.5f * coin(rng),
                                            direction.normalized()));
                    }
                }
                ids.push_back(id);
            }
            odometry::ParametersSlam parameters;
            parameters.reprojectionSearchAngle = c.angle;
            const auto search = slam::createReprojectionSearch(parameters);
            const auto accept = [](const slam::MapPoint& p) { return p.id % 11 != 0; };
            // bruteForce applies no filter of its own, so its ids are reduced beforehand by the
            // same rule as `accept`. The search gets the full list and has to do this itself.
            std::vector<int> accepted;
            for (int id : ids)
                if (id % 11 != 0 && f.map->hasMapPointDescriptors(id))
                    accepted.push_back(id);
            for (bool unique : {false, true}) {
                std::vector<cv::DMatch> matches;
                search->searchByReprojection(*f.map, f.keyFrame(), f.camera(), ids, f.keyPoints,
                                             accept, unique, matches);
                const std::vector<Pair> expected =
                    bruteForce(f, accepted, std::cos(c.angle * kDegree), unique);
                EXPECT_EQ(pairsOf(matches), expected)
                    << "f " << c.focalLength << ", angle " << c.angle << ", seed " << seed
                    << ", unique " << unique;
                total += expected.size();
            }
        }
    }
    // Two empty results also count as equal, so this keeps the comparison from passing on maps
    // without matches.
    EXPECT_GT(total, 1000u);  // the maps do produce matches
}

}  // namespace
