/*
 * Models scenes as spheres and flat axis-aligned faces, and answers ray, distance and sampling
 * queries against them. Boxes, rooms and rectangles all pass through facesOf, so the three queries
 * agree on what counts as surface. A scene builder comes first, then scenePoses picks a camera
 * path by the scene's name, renderView turns a pose into depth and colour, and viewCloud turns
 * that view into points with normals. seenSurface combines the sampler with the ray cast to find
 * which true samples the poses could observe. Nothing is kept between calls; noise depends on the
 * seed passed in.
 */
#include "tools/dense_eval/dense_scenes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

namespace denseEval {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// An axis-aligned rectangle: the plane x[axis] = level over [low, high] of
// the other two axes, facing `sign` along the axis.
struct Face {
    int axis = 2;
    double level = 0.0;
    // low and high hold the level in their axis component too; the extent of the face lies in the
    // other two axes.
    Eigen::Vector3d low = Eigen::Vector3d::Zero();
    Eigen::Vector3d high = Eigen::Vector3d::Zero();
    double sign = 1.0;

    Eigen::Vector3d normal() const {
        Eigen::Vector3d n = Eigen::Vector3d::Zero();
        n[axis] = sign;
        return n;
    }
    // Clamping p to the rectangle and moving it onto the plane gives the nearest point of the
    // face. For the face z = 0 over [-1, 1] in x and y, p = (2, 0, 1) gives q = (1, 0, 0) and a
    // distance of sqrt(2). The facing side plays no part, so the result is unsigned.
    double distance(const Eigen::Vector3d& p) const {
        Eigen::Vector3d q = p.cwiseMax(low).cwiseMin(high);
        q[axis] = level;
        return (p - q).norm();
    }
    double area() const {
        const Eigen::Vector3d e = high - low;
        return e[(axis + 1) % 3] * e[(axis + 2) % 3];
    }
};

// A sphere yields no faces, so callers handle it separately. A rectangle yields one face with the
// default sign, facing +z; a box or room yields six, or four when openEnds drops the z pair.
std::vector<Face> facesOf(const Primitive& p) {
    std::vector<Face> faces;
    switch (p.kind) {
        case Primitive::Kind::Sphere:
            break;
        case Primitive::Kind::Rectangle: {
            Face f;
            f.axis = 2;
            f.level = p.a.z();
            f.low = Eigen::Vector3d(p.a.x(), p.a.y(), p.a.z());
            f.high = Eigen::Vector3d(p.b.x(), p.b.y(), p.a.z());
            faces.push_back(f);
            break;
        }
        case Primitive::Kind::Box:
        case Primitive::Kind::Room: {
            // Box and room share the same corners and differ only in facing: the low x side has
            // sign -1 on a box, and (-1)(-1) = +1 in a room, pointing into the interior.
            const double outward = p.kind == Primitive::Kind::Box ? 1.0 : -1.0;
            for (int axis = 0; axis < 3; ++axis) {
                if (axis == 2 && p.openEnds)
                    continue;
                for (int side = 0; side < 2; ++side) {
                    Face f;
                    f.axis = axis;
                    f.level = side == 0 ? p.a[axis] : p.b[axis];
                    f.low = p.a;
                    f.high = p.b;
                    f.low[axis] = f.high[axis] = f.level;
                    f.sign = (side == 0 ? -1.0 : 1.0) * outward;
                    faces.push_back(f);
                }
            }
            break;
        }
    }
    return faces;
}

// Solves t^2 + 2bt + c = 0, which holds only for a unit d because the factor of t^2 is taken as 1.
// An origin 2.5 from the centre of a unit sphere, looking straight at it, gives b = -2.5, c =
// 5.25, disc = 1 and t = 1.5. hit is written only on success.
bool intersectSphere(const Primitive& s, const Eigen::Vector3d& o, const Eigen::Vector3d& d,
                     double minimumT, Hit& hit) {
    const Eigen::Vector3d oc = o - s.a;
    const double b = oc.dot(d);
    const double c = oc.squaredNorm() - s.radius * s.radius;
    const double disc = b * b - c;
    if (disc < 0.0)
        return false;
    const double root = std::sqrt(disc);
    double t = -b - root;
    if (t <= minimumT)
        return false;  // cameras are outside; the far side is never seen first
    hit.t = t;
    hit.point = o + t * d;
    hit.normal = (hit.point - s.a).normalized();
    return true;
}

bool intersectFaces(const std::vector<Face>& faces, const Eigen::Vector3d& o,
                    const Eigen::Vector3d& d, double minimumT, Hit& hit) {
    // hit.t counts as the best so far only once found is set, so whatever the caller left in hit
    // has no influence.
    bool found = false;
    for (const Face& f : faces) {
        // Only the side a face shows can be hit.
        if (d[f.axis] * f.sign >= 0.0)
            continue;
        // The facing test above has already dropped rays parallel to the plane, so the divisor is
        // not zero.
        const double t = (f.level - o[f.axis]) / d[f.axis];
        if (!(t > minimumT) || (found && t >= hit.t))
            continue;
        const Eigen::Vector3d p = o + t * d;
        bool inside = true;
        // Only the two in-plane axes are tested, since p meets the level along the face's axis
        // only up to rounding. The small margin keeps a ray aimed at an edge shared by two faces
        // from slipping between them.
        for (int a = 1; a < 3; ++a) {
            const int axis = (f.axis + a) % 3;
            inside = inside && p[axis] >= f.low[axis] - 1e-12 && p[axis] <= f.high[axis] + 1e-12;
        }
        if (!inside)
            continue;
        hit.t = t;
        hit.point = p;
        hit.normal = f.normal();
        found = true;
    }
    return found;
}

// The columns form a right-handed frame, with right x down = forward. Looking along +x gives right
// = (0, -1, 0) and down = (0, 0, -1). eye and target must differ, or there is no direction to
// normalize.
Eigen::Matrix4d lookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target) {
    const Eigen::Vector3d forward = (target - eye).normalized();
    Eigen::Vector3d up(0.0, 0.0, 1.0);
    // Close to the vertical the cross product with z shrinks towards zero and right becomes
    // ill-defined, so y takes over within about 18 degrees (acos 0.95) of the z axis.
    if (std::fabs(forward.dot(up)) > 0.95)
        up = Eigen::Vector3d(0.0, 1.0, 0.0);
    const Eigen::Vector3d right = forward.cross(up).normalized();
    const Eigen::Vector3d down = forward.cross(right);
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 0) = right;
    m.block<3, 1>(0, 1) = down;
    m.block<3, 1>(0, 2) = forward;
    m.block<3, 1>(0, 3) = eye;
    return m;
}

// Equal steps in z cut the sphere into bands of equal area, and turning by the golden angle
// spreads the points around them. The half step keeps points off the poles: count = 4 gives z =
// 0.75, 0.25, -0.25 and -0.75. A count of zero gives an empty list.
std::vector<Eigen::Vector3d> fibonacciSphere(int count) {
    std::vector<Eigen::Vector3d> points;
    const double golden = M_PI * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i) {
        const double z = 1.0 - 2.0 * (i + 0.5) / count;
        const double r = std::sqrt(1.0 - z * z);
        points.emplace_back(std::cos(golden * i) * r, std::sin(golden * i) * r, z);
    }
    return points;
}

}  // namespace

// The amplitude of 0.35 around 0.5 keeps each channel between 0.15 and 0.85, so the conversion to
// bytes in renderView does not saturate.
Eigen::Vector3d textureColour(const Eigen::Vector3d& p) {
    return {0.5 + 0.35 * std::sin(1.3 * p.x() + 0.4 * p.z()),
            0.5 + 0.35 * std::sin(1.1 * p.y() - 0.5 * p.x() + 1.0),
            0.5 + 0.35 * std::sin(1.7 * p.z() + 0.3 * p.y() + 2.0)};
}

// Scans all primitives for the nearest hit. The helpers write to the scratch h, so the caller's
// hit stays untouched on a miss.
bool Scene::intersect(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, Hit& hit,
                      double minimumT) const {
    bool found = false;
    Hit h;
    for (const Primitive& p : primitives) {
        const bool hitHere = p.kind == Primitive::Kind::Sphere
                                 ? intersectSphere(p, origin, direction, minimumT, h)
                                 : intersectFaces(facesOf(p), origin, direction, minimumT, h);
        if (hitHere && (!found || h.t < hit.t)) {
            hit = h;
            found = true;
        }
    }
    return found;
}

// The distance is unsigned, and a sphere's normal points away from its centre even for a p inside.
// On a tie the earlier primitive or face wins. Without any surface the result is infinity and
// normal is not written.
double Scene::distance(const Eigen::Vector3d& p, Eigen::Vector3d* normal) const {
    double best = kInfinity;
    for (const Primitive& s : primitives) {
        if (s.kind == Primitive::Kind::Sphere) {
            const Eigen::Vector3d r = p - s.a;
            const double d = std::fabs(r.norm() - s.radius);
            if (d < best) {
                best = d;
                if (normal != nullptr)
                    *normal = r.normalized();
            }
            continue;
        }
        for (const Face& f : facesOf(s)) {
            const double d = f.distance(p);
            if (d < best) {
                best = d;
                if (normal != nullptr)
                    *normal = f.normal();
            }
        }
    }
    return best;
}

std::vector<SurfaceSample> Scene::sampleSurface(double spacing) const {
    std::vector<SurfaceSample> samples;
    for (const Primitive& s : primitives) {
        if (s.kind == Primitive::Kind::Sphere) {
            // One sample per spacing squared of area: radius 1 with spacing 0.1 gives 4 pi / 0.01,
            // cut to 1256. spacing must be positive.
            const int count =
                static_cast<int>(4.0 * M_PI * s.radius * s.radius / (spacing * spacing));
            for (const Eigen::Vector3d& u : fibonacciSphere(count))
                samples.push_back({s.a + s.radius * u, u});
            continue;
        }
        for (const Face& f : facesOf(s)) {
            const int a1 = (f.axis + 1) % 3;
            const int a2 = (f.axis + 2) % 3;
            // Each edge is cut into the whole number of cells nearest to the spacing, at least
            // one, and sampled at cell centres. A 1 m edge with spacing 0.3 gets 3 cells, the
            // first sample about 0.167 m from the end.
            const int n1 =
                std::max(1, static_cast<int>(std::round((f.high[a1] - f.low[a1]) / spacing)));
            const int n2 =
                std::max(1, static_cast<int>(std::round((f.high[a2] - f.low[a2]) / spacing)));
            for (int i = 0; i < n1; ++i) {
                for (int j = 0; j < n2; ++j) {
                    Eigen::Vector3d q;
                    q[f.axis] = f.level;
                    q[a1] = f.low[a1] + (i + 0.5) * (f.high[a1] - f.low[a1]) / n1;
                    q[a2] = f.low[a2] + (j + 0.5) * (f.high[a2] - f.low[a2]) / n2;
                    samples.push_back({q, f.normal()});
                }
            }
        }
    }
    return samples;
}

Scene sphereScene() {
    Scene s;
    // scenePoses selects the camera path by comparing this text, so a change here must be made
    // there too.
    s.name = "sphere";
    s.closed = true;
    Primitive p;
    p.kind = Primitive::Kind::Sphere;
    p.a = Eigen::Vector3d(0.02, -0.03, 0.01);
    p.radius = 1.0;
    s.primitives.push_back(p);
    return s;
}

Scene boxOnPlaneScene() {
    Scene s;
    s.name = "box on a plane";
    // The floor rectangle ends in a rim, so the surface is not closed.
    s.closed = false;
    Primitive floor;
    floor.kind = Primitive::Kind::Rectangle;
    floor.a = Eigen::Vector3d(-2.5, -2.5, 0.0);
    floor.b = Eigen::Vector3d(2.5, 2.5, 0.0);
    Primitive box;
    box.kind = Primitive::Kind::Box;
    box.a = Eigen::Vector3d(-0.5, -0.4, 0.0);
    box.b = Eigen::Vector3d(0.5, 0.4, 0.9);
    s.primitives = {floor, box};
    return s;
}

Scene roomScene() {
    Scene s;
    s.name = "room with a column";
    s.closed = true;
    Primitive room;
    room.kind = Primitive::Kind::Room;
    room.a = Eigen::Vector3d(-2.5, -2.0, 0.0);
    room.b = Eigen::Vector3d(2.5, 2.0, 2.6);
    Primitive column;
    column.kind = Primitive::Kind::Box;
    column.a = Eigen::Vector3d(0.1, -0.1, 0.0);
    column.b = Eigen::Vector3d(0.5, 0.3, 2.6);
    column.openEnds = true;
    s.primitives = {room, column};
    return s;
}

// Any name other than the two tested falls through to the last path, whose numbers suit roomScene.
std::vector<Eigen::Matrix4d> scenePoses(const Scene& scene, int count) {
    std::vector<Eigen::Matrix4d> poses;
    if (scene.name == "sphere") {
        const Eigen::Vector3d centre = scene.primitives[0].a;
        // With the unit sphere of sphereScene, a camera 2.5 from the centre is 1.5 from the
        // nearest surface point.
        for (const Eigen::Vector3d& u : fibonacciSphere(count))
            poses.push_back(lookAt(centre + 2.5 * u, centre));
    } else if (scene.name == "box on a plane") {
        const Eigen::Vector3d target(0.0, 0.0, 0.35);
        for (int i = 0; i < count; ++i) {
            const double a = 2.0 * M_PI * i / count;
            // Even poses form a low, wide ring and odd ones a higher, tighter ring: count = 4 puts
            // cameras at 0, 90, 180 and 270 degrees with radii 2.0, 1.6, 2.0 and 1.6.
            const double height = i % 2 == 0 ? 1.3 : 2.0;
            const double radius = i % 2 == 0 ? 2.0 : 1.6;
            poses.push_back(lookAt(
                Eigen::Vector3d(radius * std::cos(a), radius * std::sin(a), height), target));
        }
    } else {
        // Along an ellipse round the column, turning faster than the path
        // goes round (so that every wall and every side of the column is
        // seen), and looking down, level and up in turn so that the floor
        // and the ceiling are seen as well.
        const double pitches[3] = {-0.6, 0.0, 0.55};
        for (int i = 0; i < count; ++i) {
            const double a = 2.0 * M_PI * i / count;
            // The ellipse is centred on the column's middle (0.3, 0.1). x runs from -1.2 to 1.8
            // and y from -1.05 to 1.25, which stays inside the walls and clear of the column.
            const Eigen::Vector3d eye(0.3 + 1.5 * std::cos(a), 0.1 + 1.15 * std::sin(a),
                                      1.3 + 0.15 * std::sin(3.0 * a));
            const double yaw = 3.0 * a + 0.3;
            const double pitch = pitches[i % 3];
            const Eigen::Vector3d direction(std::cos(pitch) * std::cos(yaw),
                                            std::cos(pitch) * std::sin(yaw), std::sin(pitch));
            // The pitches keep the vertical part of the direction within sin 0.6, about 0.56, so
            // lookAt keeps z as its up vector.
            poses.push_back(lookAt(eye, eye + direction));
        }
    }
    return poses;
}

// The generator restarts from noise.seed on each call, so views of equal size rendered with one
// seed carry the same draws at the same pixels. Vary the seed to get different noise per view.
View renderView(const Scene& scene, const Eigen::Matrix4d& cameraToWorld, const Intrinsics& k,
                const Noise& noise) {
    View view;
    view.cameraToWorld = cameraToWorld;
    view.depth.assign(static_cast<std::size_t>(k.width) * k.height, 0.0f);
    view.rgb.assign(view.depth.size() * 3, 0);
    std::mt19937 random(noise.seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const Eigen::Matrix3d r = cameraToWorld.topLeftCorner<3, 3>();
    const Eigen::Vector3d c = cameraToWorld.block<3, 1>(0, 3);
    for (int v = 0; v < k.height; ++v) {
        for (int u = 0; u < k.width; ++u) {
            // With z fixed at 1, length is the ratio of the range along the ray to the z depth.
            const Eigen::Vector3d ray((u - k.cx) / k.fx, (v - k.cy) / k.fy, 1.0);
            const double length = ray.norm();
            Hit hit;
            // Draws for every pixel keep the noise of one pixel independent
            // of what the others hit.
            const double n = gauss(random);
            const double o = uniform(random);
            const double far = uniform(random);
            if (!scene.intersect(c, r * ray / length, hit))
                continue;
            // Noise acts on the range along the ray. An outlier replaces that range instead of
            // adding to it, so away from the image centre the stored z depth can fall below
            // outlierNear.
            double t = hit.t + noise.depthSigma * n;
            if (o < noise.outlierShare)
                t = noise.outlierNear + (noise.outlierFar - noise.outlierNear) * far;
            const std::size_t i = static_cast<std::size_t>(v) * k.width + u;
            // Turns range into z depth: for the ray (0.75, 0, 1) length is 1.25, and a range of
            // 2.5 is stored as 2.0.
            view.depth[i] = static_cast<float>(t / length);
            // The colour comes from the true hit point, so depth noise and outliers do not shift
            // it.
            const Eigen::Vector3d colour = textureColour(hit.point);
            for (int ch = 0; ch < 3; ++ch) {
                view.rgb[3 * i + ch] = static_cast<std::uint8_t>(
                    std::min(255.0, std::max(0.0, std::round(colour[ch] * 255.0))));
            }
        }
    }
    return view;
}

Cloud viewCloud(const View& view, const Intrinsics& k) {
    Cloud cloud;
    const auto point = [&](int u, int v) {
        const float z = view.depth[static_cast<std::size_t>(v) * k.width + u];
        return Eigen::Vector3f(static_cast<float>((u - k.cx) / k.fx) * z,
                               static_cast<float>((v - k.cy) / k.fy) * z, z);
    };
    for (int v = 0; v < k.height; ++v) {
        for (int u = 0; u < k.width; ++u) {
            const std::size_t i = static_cast<std::size_t>(v) * k.width + u;
            // Written as a negation so that NaN is skipped along with zero and negative depths.
            if (!(view.depth[i] > 0.0f))
                continue;
            const Eigen::Vector3f p = point(u, v);
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            std::array<Eigen::Vector3f, 9> near;
            int count = 0;
            for (int dv = -1; dv <= 1; ++dv) {
                for (int du = -1; du <= 1; ++du) {
                    const int x = u + du;
                    const int y = v + dv;
                    if (x < 0 || y < 0 || x >= k.width || y >= k.height ||
                        !(view.depth[static_cast<std::size_t>(y) * k.width + x] > 0.0f))
                        continue;
                    const Eigen::Vector3f q = point(x, y);
                    // The distance limit keeps points from across a depth edge out of the plane
                    // fit.
                    if ((q - p).norm() < 0.1f) {
                        near[count++] = q;
                        mean += q;
                    }
                }
            }
            // The count includes the pixel itself, so four neighbours are needed. A corner pixel
            // of the image has at most 4 points in reach and is dropped; one on a border can have
            // 6.
            if (count < 5)
                continue;
            mean /= static_cast<float>(count);
            Eigen::Matrix3f covariance = Eigen::Matrix3f::Zero();
            for (int j = 0; j < count; ++j)
                covariance += (near[j] - mean) * (near[j] - mean).transpose();
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(covariance);
            // The solver sorts eigenvalues in increasing order, so column 0 is the direction of
            // least spread, the normal of the fitted plane. Leaving the covariance undivided by
            // count does not change its eigenvectors.
            Eigen::Vector3f normal = solver.eigenvectors().col(0);
            // The camera sits at the origin of these coordinates, so -p points back at it.
            if (normal.dot(-p) < 0.0f)
                normal = -normal;
            cloud.positions.push_back(p);
            cloud.normals.push_back(normal.normalized());
            for (int ch = 0; ch < 3; ++ch)
                cloud.rgb.push_back(view.rgb[3 * i + ch]);
        }
    }
    return cloud;
}

std::vector<SurfaceSample> seenSurface(const Scene& scene,
                                       const std::vector<Eigen::Matrix4d>& poses,
                                       const Intrinsics& k, double spacing, double minimumDistance,
                                       double maximumDistance) {
    std::vector<SurfaceSample> seen;
    // A sample is added at the first pose that sees it, and the break keeps it from being added
    // again.
    for (const SurfaceSample& s : scene.sampleSurface(spacing)) {
        for (const Eigen::Matrix4d& pose : poses) {
            const Eigen::Vector3d c = pose.block<3, 1>(0, 3);
            const Eigen::Vector3d toSample = s.point - c;
            const double d = toSample.norm();
            if (d < minimumDistance || d > maximumDistance || s.normal.dot(-toSample) <= 0.0)
                continue;
            const Eigen::Vector3d x = pose.topLeftCorner<3, 3>().transpose() * toSample;
            // Points behind the camera would project mirrored into the image, and z = 0 would
            // divide by zero.
            if (x.z() <= 0.0)
                continue;
            const double u = k.fx * x.x() / x.z() + k.cx;
            const double v = k.fy * x.y() / x.z() + k.cy;
            if (u < 0.0 || v < 0.0 || u > k.width - 1 || v > k.height - 1)
                continue;
            Hit hit;
            // The ray should arrive at the sample itself at t = d. The margin stops rounding from
            // making the sample's own surface hide it, and a ray that hits nothing counts as a
            // clear view.
            if (scene.intersect(c, toSample / d, hit) && hit.t < d - 1e-6)
                continue;
            seen.push_back(s);
            break;
        }
    }
    return seen;
}

}  // namespace denseEval
