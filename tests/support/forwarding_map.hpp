/*
 * Wraps an existing map behind the same interface by passing each call, arguments unchanged, to
 * the map given at construction and handing back that map's answer. Const operations go through
 * constInner() and the others through inner, so a caller gets the same const or mutable overload
 * as from the wrapped map itself. The wrapper stores nothing but the reference, so changes made
 * through either object act on one state. A derived class's override is seen by callers that hold
 * the wrapper; calls the wrapped map makes on itself do not come back through it.
 */
#ifndef TAVIREL_TESTS_SUPPORT_FORWARDING_MAP_HPP
#define TAVIREL_TESTS_SUPPORT_FORWARDING_MAP_HPP

// A slam::Map that hands every operation to another map; tests derive from it
// and replace the few operations whose answers they need to shape (a map whose
// points share descriptor storage, for example, which the map's own
// operations never produce).

#include "slam/map.hpp"

namespace slam {
namespace test_support {

// Overloads that differ in const are separate virtual functions: a test that shapes getMapPoint
// for all callers replaces both, or the one left out keeps forwarding. Declaring one overload in a
// derived class also hides the others of that name for calls made through the derived type, while
// calls through a Map reference still find them.
class ForwardingMap : public Map {
public:
    // Binds to the map without copying or owning it, so that map has to outlive the wrapper.
    explicit ForwardingMap(Map& inner) : inner(inner) {}

    // clang-format off
    void clear() override { inner.clear(); }
    const KeyFrame* candidateKeyFrame() const override { return constInner().candidateKeyFrame(); }
    KeyFrame* candidateKeyFrame() override { return inner.candidateKeyFrame(); }
    // Creating, discarding and committing act on the candidate held by the wrapped map. An
    // override of candidateKeyFrame() changes what callers are told, not which key frame gets
    // committed.
    KeyFrame* createCandidateKeyFrame(int id) override { return inner.createCandidateKeyFrame(id); }
    void discardCandidateKeyFrame() override { inner.discardCandidateKeyFrame(); }
    KeyFrame& commitCandidateKeyFrame() override { return inner.commitCandidateKeyFrame(); }
    // Calling inner.getKeyFrame here would select the mutable overload. As written, getKeyFrame(7,
    // false) on a const wrapper goes through constInner() to the const overload and returns a
    // const KeyFrame&. includeCandidate has no default in this class, and an override does not
    // inherit one, so calls through the wrapper's own type must spell it out.
    const KeyFrame& getKeyFrame(int id, bool includeCandidate) const override { return constInner().getKeyFrame(id, includeCandidate); }
    KeyFrame& getKeyFrame(int id, bool includeCandidate) override { return inner.getKeyFrame(id, includeCandidate); }
    const KeyFrame* findKeyFrame(int id, bool includeCandidate) const override { return constInner().findKeyFrame(id, includeCandidate); }
    KeyFrame* findKeyFrame(int id, bool includeCandidate) override { return inner.findKeyFrame(id, includeCandidate); }
    void removeKeyFrame(int id, bool includeCandidate) override { inner.removeKeyFrame(id, includeCandidate); }
    std::size_t keyFrameCount() const override { return constInner().keyFrameCount(); }
    KeyFrame& addKeyFrame(int id) override { return inner.addKeyFrame(id); }
    KeyFrame& setPreviousKeyFrame(int id, int previousId) override { return inner.setPreviousKeyFrame(id, previousId); }
    // The range comes straight from the wrapped map, so looping over it does not pass through an
    // override of getKeyFrame or findKeyFrame. A test that changes which key frames its readers
    // see has to cover the range forms, forward and reversed, as well.
    Range<KeyFrameTable::const_iterator> keyFrames() const override { return constInner().keyFrames(); }
    Range<KeyFrameTable::iterator> keyFrames() override { return inner.keyFrames(); }
    Range<KeyFrameTable::const_reverse_iterator> keyFramesReversed() const override { return constInner().keyFramesReversed(); }
    Range<KeyFrameTable::reverse_iterator> keyFramesReversed() override { return inner.keyFramesReversed(); }
    Camera& addCamera(int id) override { return inner.addCamera(id); }
    bool hasCamera(int id) const override { return constInner().hasCamera(id); }
    const Camera& getCamera(int id) const override { return constInner().getCamera(id); }
    Camera& getCamera(int id) override { return inner.getCamera(id); }
    std::size_t cameraCount() const override { return constInner().cameraCount(); }
    Range<CameraTable::const_iterator> cameras() const override { return constInner().cameras(); }
    void clearCameras() override { inner.clearCameras(); }
    bool hasMapPoint(int id) const override { return constInner().hasMapPoint(id); }
    const MapPoint& getMapPoint(int id) const override { return constInner().getMapPoint(id); }
    MapPoint& getMapPoint(int id) override { return inner.getMapPoint(id); }
    void removeMapPoint(int id) override { inner.removeMapPoint(id); }
    Range<MapPointTable::const_iterator> mapPoints() const override { return constInner().mapPoints(); }
    Range<MapPointTable::iterator> mapPoints() override { return inner.mapPoints(); }
    std::size_t mapPointCount() const override { return constInner().mapPointCount(); }
    // Goes to the wrapped map as one call, so an override of removeMapPoint is not consulted per
    // id: removing {3, 4} here calls this wrapper's removeMapPoint zero times. A test that watches
    // removals replaces both.
    void removeMapPoints(const IdSet& ids) override { inner.removeMapPoints(ids); }
    MapPoint& addMapPoint(int id) override { return inner.addMapPoint(id); }
    ConstObservationView keyFrameObservations(int keyFrameId) const override { return constInner().keyFrameObservations(keyFrameId); }
    ObservationView keyFrameObservations(int keyFrameId) override { return inner.keyFrameObservations(keyFrameId); }
    void removeKeyFrameObservations(int keyFrameId) override { inner.removeKeyFrameObservations(keyFrameId); }
    std::size_t mapPointObservationCount(int mapPointId) const override { return constInner().mapPointObservationCount(mapPointId); }
    // A map point's observers can be read as this range, as the IdSet of observingKeyFrames, as a
    // count, or pair by pair with hasObservation. Each is forwarded on its own, so an override
    // that adds or hides an observer in one leaves the others giving the wrapped map's answer.
    Range<std::vector<int>::const_iterator> getObservingKeyFrameIds(int mapPointId) const override { return constInner().getObservingKeyFrameIds(mapPointId); }
    const IdSet& observingKeyFrames(int mapPointId) const override { return constInner().observingKeyFrames(mapPointId); }
    const std::vector<int>& observedMapPointIds(int keyFrameId) const override { return constInner().observedMapPointIds(keyFrameId); }
    bool hasObservation(int keyFrameId, int mapPointId) const override { return constInner().hasObservation(keyFrameId, mapPointId); }
    const MapPointObservation& getObservation(int keyFrameId, int mapPointId) const override { return constInner().getObservation(keyFrameId, mapPointId); }
    MapPointObservation& getObservation(int keyFrameId, int mapPointId) override { return inner.getObservation(keyFrameId, mapPointId); }
    MapPointObservation* findObservation(int keyFrameId, int mapPointId) override { return inner.findObservation(keyFrameId, mapPointId); }
    MapPointObservation& addObservation(int keyFrameId, int mapPointId) override { return inner.addObservation(keyFrameId, mapPointId); }
    void removeObservation(int keyFrameId, int mapPointId) override { inner.removeObservation(keyFrameId, mapPointId); }
    bool hasMapPointDescriptors(int mapPointId) const override { return constInner().hasMapPointDescriptors(mapPointId); }
    // A test in which points share storage replaces this method, for example returning
    // constInner().mapPointDescriptors(3) for both id 3 and id 4. hasMapPointDescriptors(4) is
    // still answered by the wrapped map, so it needs replacing too when point 4 has no descriptors
    // there.
    MapPointDescriptorView mapPointDescriptors(int mapPointId) const override { return constInner().mapPointDescriptors(mapPointId); }
    void resetMapPointDescriptors(int mapPointId) override { inner.resetMapPointDescriptors(mapPointId); }
    // A descriptor can arrive through this overload or through the one taking a
    // DescriptorObservation. Neither is expressed here through the other, so a test that
    // intercepts additions replaces both.
    void addMapPointDescriptor(int mapPointId, const DescriptorObservationBase& keyPoint, const std::uint8_t* bytes, std::size_t size) override { inner.addMapPointDescriptor(mapPointId, keyPoint, bytes, size); }
    void addMapPointDescriptor(int mapPointId, const DescriptorObservation& observation, std::size_t size) override { inner.addMapPointDescriptor(mapPointId, observation, size); }
    // The source is the wrapped map, so the copy does not pick up what an override of
    // mapPointDescriptors would answer. target is handed on as given; if it is itself a
    // ForwardingMap, virtual calls made on it reach its own overrides.
    void copyMapPointDescriptorsTo(int mapPointId, Map& target) const override { constInner().copyMapPointDescriptorsTo(mapPointId, target); }
    bool hasLandmark(int id) const override { return constInner().hasLandmark(id); }
    const Landmark& getLandmark(int id) const override { return constInner().getLandmark(id); }
    Landmark& getLandmark(int id) override { return inner.getLandmark(id); }
    Landmark& addLandmark(int id) override { return inner.addLandmark(id); }
    void removeLandmark(int id) override { inner.removeLandmark(id); }
    Range<LandmarkTable::const_iterator> landmarks() const override { return constInner().landmarks(); }
    Range<LandmarkTable::iterator> landmarks() override { return inner.landmarks(); }
    std::size_t landmarkCount() const override { return constInner().landmarkCount(); }
    ConstLandmarkObservationView keyFrameLandmarkObservations(int keyFrameId) const override { return constInner().keyFrameLandmarkObservations(keyFrameId); }
    LandmarkObservationView keyFrameLandmarkObservations(int keyFrameId) override { return inner.keyFrameLandmarkObservations(keyFrameId); }
    std::size_t landmarkObservationCount(int landmarkId) const override { return constInner().landmarkObservationCount(landmarkId); }
    bool hasLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) const override { return constInner().hasLandmarkObservation(keyFrameId, landmarkId, cameraId); }
    const LandmarkObservation& getLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) const override { return constInner().getLandmarkObservation(keyFrameId, landmarkId, cameraId); }
    LandmarkObservation& getLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) override { return inner.getLandmarkObservation(keyFrameId, landmarkId, cameraId); }
    LandmarkObservation& addLandmarkObservation(int keyFrameId, int landmarkId, int cameraId) override { return inner.addLandmarkObservation(keyFrameId, landmarkId, cameraId); }
    void removeLandmarkObservations(int keyFrameId, int landmarkId) override { inner.removeLandmarkObservations(keyFrameId, landmarkId); }
    // from and to keep their order in the link calls, and the wrapper does not try the reversed
    // pair: whether a link added as (1, 2) is also found as (2, 1) is decided by the wrapped map.
    OdometryLink& addOdometryLink(int from, int to) override { return inner.addOdometryLink(from, to); }
    const OdometryLink& getOdometryLink(int from, int to) const override { return constInner().getOdometryLink(from, to); }
    OdometryLink& getOdometryLink(int from, int to) override { return inner.getOdometryLink(from, to); }
    OdometryLink* findOdometryLink(int from, int to) override { return inner.findOdometryLink(from, to); }
    bool hasOdometryLink(int from, int to) const override { return constInner().hasOdometryLink(from, to); }
    void removeOdometryLink(int from, int to) override { inner.removeOdometryLink(from, to); }
    Range<OdometryLinkTable::const_iterator> odometryLinks() const override { return constInner().odometryLinks(); }
    LoopClosureLink& addLoopClosureLink(int from, int to) override { return inner.addLoopClosureLink(from, to); }
    bool hasLoopClosureLink(int from, int to) const override { return constInner().hasLoopClosureLink(from, to); }
    LoopClosureLink& getLoopClosureLink(int from, int to) override { return inner.getLoopClosureLink(from, to); }
    Range<LoopClosureLinkTable::const_iterator> loopClosureLinks(int from) const override { return constInner().loopClosureLinks(from); }
    Range<LoopClosureLinkTable::iterator> loopClosureLinks(int from) override { return inner.loopClosureLinks(from); }
    Range<PoseSampleList::const_iterator> keyFramePoseSamples(int keyFrameId) const override { return constInner().keyFramePoseSamples(keyFrameId); }
    Range<PoseSampleList::iterator> keyFramePoseSamples(int keyFrameId) override { return inner.keyFramePoseSamples(keyFrameId); }
    KeyFramePoseSample& addKeyFramePoseSample(int keyFrameId) override { return inner.addKeyFramePoseSample(keyFrameId); }
    void removeKeyFramePoseSamples(int keyFrameId) override { inner.removeKeyFramePoseSamples(keyFrameId); }
    KeyFramePoseSample* findKeyFramePoseSample(int keyFrameId, int kind) override { return inner.findKeyFramePoseSample(keyFrameId, kind); }
    void removeKeyFramePoseSamplesOfKind(int keyFrameId, int kind) override { inner.removeKeyFramePoseSamplesOfKind(keyFrameId, kind); }
    bool hasKeyFrameDescriptors(int keyFrameId) const override { return constInner().hasKeyFrameDescriptors(keyFrameId); }
    const KeyFrameDescriptors& getKeyFrameDescriptors(int keyFrameId) const override { return constInner().getKeyFrameDescriptors(keyFrameId); }
    KeyFrameDescriptors& getKeyFrameDescriptors(int keyFrameId) override { return inner.getKeyFrameDescriptors(keyFrameId); }
    KeyFrameDescriptors& addKeyFrameDescriptors(int keyFrameId) override { return inner.addKeyFrameDescriptors(keyFrameId); }
    void removeKeyFrameDescriptors(int keyFrameId) override { inner.removeKeyFrameDescriptors(keyFrameId); }
    bool hasKeyFrameMotion(int keyFrameId) const override { return constInner().hasKeyFrameMotion(keyFrameId); }
    const KeyFrameMotion& getKeyFrameMotion(int keyFrameId) const override { return constInner().getKeyFrameMotion(keyFrameId); }
    KeyFrameMotion& getKeyFrameMotion(int keyFrameId) override { return inner.getKeyFrameMotion(keyFrameId); }
    KeyFrameMotion& addKeyFrameMotion(int keyFrameId) override { return inner.addKeyFrameMotion(keyFrameId); }
    // Answered by the wrapped map, so a NaN that an override puts into a returned point goes
    // unnoticed unless this method is replaced as well.
    bool containsNaN() const override { return constInner().containsNaN(); }
    std::uint64_t descriptorSize() const override { return constInner().descriptorSize(); }
    VelocityBias& addVelocityBias(int keyFrameId) override { return inner.addVelocityBias(keyFrameId); }
    bool hasVelocityBias(int keyFrameId) const override { return constInner().hasVelocityBias(keyFrameId); }
    const VelocityBias& getVelocityBias(int keyFrameId) const override { return constInner().getVelocityBias(keyFrameId); }
    VelocityBias& getVelocityBias(int keyFrameId) override { return inner.getVelocityBias(keyFrameId); }
    std::size_t velocityBiasCount() const override { return constInner().velocityBiasCount(); }
    const MarginalizationPrior& marginalizationPrior() const override { return constInner().marginalizationPrior(); }
    const std::vector<VariableId>& marginalizationPriorVariables() const override { return constInner().marginalizationPriorVariables(); }
    // The prior and its variable list go in together but are read back through separate calls,
    // next to hasMarginalizationPrior. An override that shapes one of these three readers has to
    // keep the other two in step.
    void setMarginalizationPrior(const MarginalizationPrior& prior, const std::vector<VariableId>& variables) override { inner.setMarginalizationPrior(prior, variables); }
    void clearMarginalizationPrior() override { inner.clearMarginalizationPrior(); }
    std::uint8_t alignmentStatus() const override { return constInner().alignmentStatus(); }
    void setAlignmentStatus(std::uint8_t status) override { inner.setAlignmentStatus(status); }
    bool hasMarginalizationPrior() const override { return constInner().hasMarginalizationPrior(); }
    // clang-format on

protected:
    // Gives the wrapped map a const type, which makes overload resolution pick its const
    // operations. The detour is needed because inside a const member function inner is still a
    // Map&: constness does not reach through a reference member. Const overrides in derived
    // classes should forward through it too; calling getMapPoint(id) unqualified inside an
    // override of getMapPoint would recurse without end.
    const Map& constInner() const { return inner; }

    // Not owned. As a reference it cannot be rebound, so a wrapper stays with one map for its
    // whole life and has no implicit copy assignment.
    Map& inner;
};

}  // namespace test_support
}  // namespace slam

#endif
