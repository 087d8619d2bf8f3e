#ifndef TAVIREL_ODOMETRY_CAMERA_TRAIL_HPP
#define TAVIREL_ODOMETRY_CAMERA_TRAIL_HPP

// The camera trail: the recent camera frames that the filter keeps poses for,
// newest first, with every feature observation made in them.
//
// Frame 0 is the newest frame and belongs to the filter's current pose; frame
// k + 1 belongs to the filter's trail pose k. The trail holds at most
// `cameraTrailLength` + 1 frames; adding a frame to a full trail first drops
// one, chosen by the empty-frame rule, the protection lists and a geometric
// thinning schedule of the old end.
//
// Owned by the odometry session; the visual update fills the newest frame and
// reads tracks back over the trail, the triangulation and the filter adapter
// query it, the SLAM hand-over protects frames. One thread (the odometry
// thread) uses it; it has no lock.
//
// The implementation is split by concern: the store (camera_trail.cpp), the
// track slots, the track frame selection and the rolling-shutter step.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <Eigen/Core>

#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace odometry {

struct Parameters;

// The part of one track observation made by one camera. A fresh (empty) block
// holds the placeholders below.
struct CameraObservation {
    // Pixel coordinates (x, y).
    Eigen::Vector2d pixel = Eigen::Vector2d(-1, -1);
    // Normalised image coordinates used by the filter; after the rolling-shutter
    // correction they refer to the middle of the frame's exposure.
    Eigen::Vector2d normalized = Eigen::Vector2d(-1, -1);
    // Image-plane velocity in normalised coordinates per second.
    Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
    // Normalised coordinates as measured, before the rolling-shutter correction.
    Eigen::Vector2d measuredNormalized = Eigen::Vector2d(-1, -1);
    // Position along the rolling-shutter direction: pixel row over image height,
    // or column over width, as the camera reads out.
    double rowFraction = 0;
    double spare = 0;
};

// The observation of one track in one frame, in up to two cameras (blocks 0
// and 1). The producer (the tracker intake of the visual update) writes every
// field but `velocity`, the corrected `normalized` and `used`.
struct TrackObservation {
    std::array<CameraObservation, 2> cameras;
    // Camera index (in the frame set) of block 0 and block 1; −1 = empty block.
    std::array<std::int32_t, 2> cameraIndex = {-1, -1};
    // The track's point relative to the camera of block 0 in inverse-depth form
    // (x/z, y/z, 1/z): the stereo point of a stereo observation, or a depth
    // stored back by the visual update. A third component ≤ 0 means no depth.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // d(point) / d(x0, y0, x1, y1) of the stereo triangulation, normalised
    // coordinates of block 0 first.
    Eigen::Matrix<double, 3, 4> pointJacobian = Eigen::Matrix<double, 3, 4>::Zero();
    // Covariance of `point` for unit noise on the four coordinates.
    Eigen::Matrix3d pointCovariance = Eigen::Matrix3d::Zero();
    double spare = 0;
    // The visual update has used this observation.
    bool used = false;
    // `point`, `pointJacobian` and `pointCovariance` hold a stereo triangulation.
    bool pointValid = false;
};

// 64-bit FNV-1a over the four little-endian bytes of a track id.
struct TrackIdHash {
    std::size_t operator()(std::int32_t id) const {
        const std::uint32_t bits = static_cast<std::uint32_t>(id);
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (int byte = 0; byte < 4; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xffu;
            hash *= 0x100000001b3ull;
        }
        return static_cast<std::size_t>(hash);
    }
};

// One selected observation of a track: a trail frame and a camera of the frame
// set. The camera also picks which block of the stored observation is read.
struct TrackFrameRef {
    std::int32_t frameIndex = 0;
    std::uint64_t cameraIndex = 0;
};

// Results of `CameraTrail::selectTrackFrames`: how the frame list is laid out.
enum TrackFrameLayout : int {
    // Per camera: first the frames seen by the block-0 camera, then those seen
    // by the block-1 camera; the count is the number of frames seen by both.
    kTrackFramesPerCamera = 0,
    // Two series over the same frames: first camera, then second camera.
    kTrackFramesStereo = 1,
    // One series over the frames, all with one camera.
    kTrackFramesSingle = 2,
};

class CameraTrail {
public:
    using ObservationMap = absl::flat_hash_map<std::int32_t, TrackObservation, TrackIdHash>;

    struct TrailFrame {
        std::int32_t frameNumber = 0;
        // Time of the synchronised sample the frame was processed with (the
        // filter's time of this frame), seconds.
        double time = 0;
        // The frame set's own time stamp, seconds.
        double frameTime = 0;
        // Set by the session when it applied its zero vertical-velocity update at
        // this frame.
        bool zeroVerticalVelocityApplied = false;
        ObservationMap observations;
        // Kept by `removeLostTracks` (and `removeReferences`): while the frame
        // holds at most this many observations, their tracks are among those
        // the newest frame held at the last clean-up. Frames behind the newest
        // one gain no observations in the filter; one that gains some has more
        // than this many, unless observations are also erased from it outside
        // the trail's own operations. kUnknownCoverage: not known.
        std::size_t coveredCount = kUnknownCoverage;
    };
    static constexpr std::size_t kUnknownCoverage = static_cast<std::size_t>(-1);

    // One rolling-shutter debug record: a track's block 0 in the newest frame.
    struct VelocityDebugEntry {
        Eigen::Vector2d measuredNormalized;
        Eigen::Vector2d normalized;
        Eigen::Vector2d velocity;
    };

    // One track over the trail, for debug output.
    struct DebugTrack {
        // Block-0 pixels from the newest to the oldest observation.
        std::vector<Eigen::Vector2d> points;
        std::int32_t first = 0;
        std::int32_t second = 0;
        // The track is observed in the newest frame.
        bool inNewestFrame = false;
    };

    // Reads the trail length, the thinning schedule, the empty-frame switch, the
    // track-slot count, the rolling-shutter switch, the allow-missing-cameras
    // switch, the SLAM protection switches and mode, the random selection
    // fraction and the per-camera selection switch; all stay fixed. Refuses
    // settings under which the drop schedule could remove the newest frame or
    // step outside the trail. Starts with one frame numbered 0 at time 0.
    explicit CameraTrail(const Parameters& parameters);

    // --- Frames ---

    // Drops one frame first when the trail holds more than `cameraTrailLength`
    // frames and returns its index; otherwise returns `cameraTrailLength`. Then
    // inserts the new, empty frame at index 0.
    int addFrame(int frameNumber, double time, double frameTime);
    // Removes one frame by the drop policy and returns its index.
    int chooseFrameToDrop();
    // Removes frame `index` unless it is protected; out-of-range error for an
    // invalid index.
    bool tryRemoveFrame(int index);
    // Removes frame `index` without any protection check; returns `index`.
    int removeFrame(int index);
    void removeSecondFrame() { removeFrame(1); }

    // Protected frame numbers, kept ascending by the caller.
    void addProtectedFrame(int frameNumber) { protectedFrames.push_back(frameNumber); }
    void releaseProtectedFramesBefore(int frameNumber);
    // Frame numbers SLAM needs kept; they count only while SLAM protection is on.
    void setSlamProtectedFrames(const std::vector<std::int32_t>& frameNumbers) {
        slamProtectedFrames = frameNumbers;
    }
    const std::vector<std::int32_t>& getProtectedFrames() const { return protectedFrames; }
    const std::vector<std::int32_t>& getSlamProtectedFrames() const { return slamProtectedFrames; }

    // --- Track slots of the filter's in-state points ---

    void clearTrackSlots();
    // Puts the id into the first free slot and returns the slot; −1 when none is free.
    int assignTrackSlot(int trackId);
    // map[id of slot i] = i over all slots in order (a later slot wins).
    void buildTrackSlotMap(std::map<int, int>& slotMap) const;
    const std::vector<std::int32_t>& getTrackSlots() const { return trackSlots; }

    // --- Queries ---

    int getFrameCount() const { return static_cast<int>(frames.size()); }
    // Out-of-range error ("invalid vector subscript") for an invalid index.
    int getFrameNumber(int index) const { return frameAt(index).frameNumber; }
    double getTime(int index) const { return frameAt(index).time; }
    double getFrameTime(int index) const { return frameAt(index).frameTime; }
    // Null for an invalid index.
    TrailFrame* getFrame(int index);
    const TrailFrame* getFrame(int index) const;
    // Index of the first frame with that number; −1 when none.
    int findFrame(int frameNumber) const;
    // Index of the frame whose time is nearest to t (the newest of equals); 0
    // for an empty trail.
    int findClosestFrame(double t) const;
    // The same with the front frame (the filter's current pose) at
    // `currentTime`: between frame sets the front frame keeps the last frame
    // set's time while the current pose moves on with the IMU, so that a
    // sample as old as the last frame set belongs to its copy (index 1), not
    // to the current pose.
    int findClosestPose(double t, double currentTime) const;
    // Index of the oldest frame holding the track; the frame count when none.
    int lastFrameWithTrack(int trackId) const;
    // The track's observation in frame `index`, or null.
    const TrackObservation* findObservation(int index, int trackId) const;
    TrackObservation* findObservation(int index, int trackId);

    // Scans frames start, start + 1, … below end (0 = the frame count) for an
    // observation of the track with depth: gives its point as (x, y, z) in the
    // block-0 camera, that camera and the frame index. Observations without depth
    // are passed over; an absence stops the scan, except in frame 0.
    bool findTrackPoint(int trackId, int start, int end, Eigen::Vector3d& point, int& cameraIndex,
                        int& frameIndex) const;
    // Frames 0 and 1, newest first: the first observation with a block-0 camera
    // gives that camera, its block-0 pixel and the frame index.
    bool findRecentTrackReference(int trackId, int& cameraIndex, Eigen::Vector2f& pixel,
                                  int& frameIndex) const;
    // The newest (p) and oldest (q) frames holding the track with a block-0
    // camera, that camera (of p) and the block-0 normalised coordinates at both
    // ends; true when p ≠ q. False for a trail of fewer than 2 frames.
    bool findTrackEnds(int trackId, int& newest, int& oldest, int& cameraIndex,
                       Eigen::Vector2d& newestCoordinates,
                       Eigen::Vector2d& oldestCoordinates) const;
    // Rebuilds the map track id → block-0 pixels over all frames, newest first.
    void getTracks(std::map<int, DebugTrack>& tracks) const;

    // --- Clean-ups ---

    // Frees the slots of tracks absent from the newest frame (every slot when
    // `keep` is false) and, unless missing cameras are allowed, erases in older
    // frames the observations of those tracks (every observation when `keep` is
    // false).
    void removeLostTracks(bool keep);
    // Erases observations whose block 0 was made by the camera and empties block
    // 1 of those whose block 1 was.
    void removeReferences(int cameraIndex);

    // --- Rolling shutter ---

    // Image velocities of the track's blocks in frames 0 and 1 and, with the
    // rolling-shutter correction on and a positive readout time, the corrected
    // normalised coordinates. Blocks empty in frame 0 or 1 are skipped; a time
    // step (readout offset included) that is not positive stops the operation,
    // keeping the velocities written before it. With `debug`, appends frame
    // 0's block 0.
    void updateTrackVelocities(int trackId, double readoutTime,
                               std::vector<VelocityDebugEntry>* debug = nullptr);

    // --- Track frame selection (visual update) ---

    // Selects the frames and cameras to use for the track's measurement into
    // `selection` and returns its layout (TrackFrameLayout); `count` is the
    // number of frames (of stereo frames in the per-camera layout). Mode 0: the
    // unused observations plus the oldest; 1: all; 2: a random share of the
    // unused ones drawn from `generator`, with frame 0 when it holds the track.
    // Only pairs whose frame saw the track with that camera are listed; a track
    // with nothing to list gives an empty selection and count 0.
    int selectTrackFrames(int trackId, std::vector<TrackFrameRef>& selection, int mode,
                          std::mt19937& generator, bool stereo, int& count);
    // Mode 0: marks the track's observation used in every frame; mode 2: in the
    // listed frames; other modes: nothing.
    void markTrackUsed(int trackId, const std::vector<TrackFrameRef>& selection, int mode);
    // For each pair, the block of the track's observation made by the pair's
    // camera: its normalised coordinates (into `coordinates` and `stacked`, at
    // 2i and 2i + 1) and velocity. Pairs whose observation has no block of that
    // camera are removed from `selection`, keeping the lists aligned.
    void collectTrackObservations(int trackId, std::vector<TrackFrameRef>& selection,
                                  std::vector<Eigen::Vector2d>& coordinates,
                                  std::vector<Eigen::Vector2d>& velocities,
                                  Eigen::VectorXd& stacked) const;
    // Copies the stereo data of each pair's observation into record i (fields
    // `hasStereo`, `stereoPoint`, `stereoPointJacobian`, `stereoPointCovariance`
    // of the triangulation's camera-pose record); false when at least one
    // observation has none (that record is left alone). Out-of-range error for a
    // record list shorter than the selection or an invalid frame index.
    template <class Record>
    bool copyTrackObservationData(int trackId, const std::vector<TrackFrameRef>& selection,
                                  std::vector<Record>& records) const;
    // The track's recent image motion (pixels, weighted) for scoring.
    float trackDisplacement(int trackId, float singleCameraWeight, int mode) const;
    // 1/depth of the track in the newest frame; NaN without a positive depth.
    float getNewestInverseDepth(int trackId) const;
    // (i, value) for every frame index i.
    void listFrames(std::vector<TrackFrameRef>& list, std::uint64_t value) const;

private:
    struct Settings {
        int trailLength;
        int thinnedFrames;
        int keptFrames;
        int thinningPeriod;
        bool keepEmptyFrames;
        int trackSlotCount;
        bool rollingShutterCorrection;
        bool allowMissingCameras;
        bool slamProtection;
        double selectionFraction;
        bool perCameraFrames;
    };
    static Settings readSettings(const Parameters& parameters);

    const TrailFrame& frameAt(int index) const;
    TrailFrame& frameAt(int index);
    bool isProtected(int frameNumber) const;

    const Parameters& parameters;
    Settings settings;

    std::vector<TrailFrame> frames;
    std::int32_t dropCounter = 0;
    std::vector<std::int32_t> trackSlots;
    std::vector<std::int32_t> slamProtectedFrames;
    std::vector<std::int32_t> protectedFrames;
    std::vector<std::int32_t> selectedFrames;
    std::vector<std::int32_t> candidateFrames;
    // Track ids of the newest frame at the last clean-up and now (ascending),
    // and the tracks lost in between.
    std::vector<std::int32_t> cleanedIds;
    std::vector<std::int32_t> newestIds;
    std::vector<std::int32_t> lostIds;
};

template <class Record>
bool CameraTrail::copyTrackObservationData(int trackId, const std::vector<TrackFrameRef>& selection,
                                           std::vector<Record>& records) const {
    if (records.size() < selection.size())
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    bool complete = true;
    for (std::size_t i = 0; i < selection.size(); ++i) {
        const TrackObservation& observation =
            frameAt(selection[i].frameIndex).observations.at(trackId);
        if (!observation.pointValid) {
            complete = false;
            continue;
        }
        Record& record = records[i];
        record.hasStereo = true;
        record.stereoPoint = observation.point;
        record.stereoPointJacobian = observation.pointJacobian;
        record.stereoPointCovariance = observation.pointCovariance;
    }
    return complete;
}

}  // namespace odometry

#endif
