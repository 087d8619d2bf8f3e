/*
 * Passes each call on unchanged to an inner adjuster built in the constructor and returns its
 * result. As inner is private, an override in a derived class reaches the real work by calling
 * this class's version of the method. Calls the inner adjuster makes on itself do not come back
 * through such an override, so a count taken there covers outside calls only.
 */
#ifndef TAVIREL_TESTS_AFT_MAINTENANCE_FORWARDING_BUNDLE_ADJUSTER_HPP
#define TAVIREL_TESTS_AFT_MAINTENANCE_FORWARDING_BUNDLE_ADJUSTER_HPP

// The real bundle adjuster behind a class whose tests override only the calls
// they count, fail or record.

#include <memory>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/bundle_adjuster.hpp"
#include "slam/map_optimizer.hpp"

namespace aft_test {

class ForwardingBundleAdjuster : public slam::BundleAdjuster {
public:
    // The same parameters build the optimiser and the adjuster that takes it over, so the two
    // start from equal settings.
    explicit ForwardingBundleAdjuster(const odometry::Parameters& p)
        : inner(slam::createBundleAdjuster(p, slam::createMapOptimizer(p, 2))) {}

    int vioBundleAdjustment(slam::Map& map, const std::vector<int>& fixed,
                            const ScoreFunction& score) override {
        return inner->vioBundleAdjustment(map, fixed, score);
    }
    int localBundleAdjustment(slam::Map& m, int id, const ScoreFunction& s) override {
        return inner->localBundleAdjustment(m, id, s);
    }
    int globalBundleAdjustment(slam::Map& m) override { return inner->globalBundleAdjustment(m); }
    int loopClosureBundleAdjustment(slam::Map& m, const int& id) override {
        return inner->loopClosureBundleAdjustment(m, id);
    }
    void disableGlobalAnchor() override { inner->disableGlobalAnchor(); }
    bool hasMapPoint(int id) const override { return inner->hasMapPoint(id); }
    bool isMapPointFixed(int id) const override { return inner->isMapPointFixed(id); }
    bool hasKeyFrame(int id) const override { return inner->hasKeyFrame(id); }
    bool isKeyFrameFixed(int id) const override { return inner->isKeyFrameFixed(id); }
    bool isAnchorKeyFrame(int id) const override { return inner->isAnchorKeyFrame(id); }
    void setOwnerName(const std::string& name) override { inner->setOwnerName(name); }
    // Gives out the inner adjuster's own optimiser, so work done directly on it passes by the
    // overrides.
    slam::MapOptimizer& mapOptimizer() override { return inner->mapOptimizer(); }
    const slam::MapSlice& prepareGlobalBundleAdjustment(slam::Map& m) override {
        return inner->prepareGlobalBundleAdjustment(m);
    }

private:
    std::unique_ptr<slam::BundleAdjuster> inner;
};

}  // namespace aft_test

#endif
