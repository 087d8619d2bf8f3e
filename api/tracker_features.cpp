/*
 * Turns the host's feature arrays into the tracker's own records, readying the caller's list
 * through one shared step before either conversion appends to it.
 */
#include "api/tracker_features.hpp"

namespace api {
namespace {

void prepare(std::size_t count, std::vector<tracker::Feature>& out) {
    out.clear();
    // The list is already empty here, so a reserve that throws leaves no records of an earlier
    // frame behind.
    if (out.capacity() < count)
        out.reserve(count);
}

}  // namespace

void toTrackerFeatures(const tavirel::MonocularFeature* features, std::size_t count,
                       std::vector<tracker::Feature>& out) {
    prepare(count, out);
    for (std::size_t i = 0; i < count; ++i) {
        // A new record each round keeps point[1] at its default.
        tracker::Feature feature;
        feature.id = features[i].id;
        feature.point[0] = {features[i].x, features[i].y};
        out.push_back(feature);
    }
}

void toTrackerStereoFeatures(const tavirel::StereoFeature* features, std::size_t count,
                             std::vector<tracker::Feature>& out) {
    prepare(count, out);
    for (std::size_t i = 0; i < count; ++i) {
        tracker::Feature feature;
        feature.id = features[i].id;
        feature.point[0] = {features[i].firstPoint.x, features[i].firstPoint.y};
        feature.point[1] = {features[i].secondPoint.x, features[i].secondPoint.y};
        out.push_back(feature);
    }
}

}  // namespace api
