/*
 * Plays one recorded sample into the engine. frameStep runs the input callback, the pacing wait,
 * the sensor inputs, the frames and the time callback in that order, so a sample's sensor readings
 * are handed over ahead of its images. Engine inputs go through feed, which turns a refusal into a
 * counted skip and rethrows only once the engine has failed for good. framesStep chooses the
 * engine call from the parameters, the camera count and which frames carry depth. The frame-set
 * modes fill buffers in work that the next sample reuses, so steps must not overlap.
 */
#include <cstring>
#include <exception>
#include <string>

#include "replay/player/internal_replay_impl.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/string_utils.hpp"
#include "util/warning.hpp"

namespace replay {

namespace {

tavirel::Vector3d toVector(const Eigen::Vector3d& v) {
    return {v.x(), v.y(), v.z()};
}

tavirel::Matrix3x3 toMatrix(const Eigen::Matrix3d& m) {
    tavirel::Matrix3x3 out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r][c] = m(r, c);
    return out;
}

// A null entry counts as missing, but an empty bitmap passes and is handled by pixelsOf and
// formatOf. The error thrown here travels up to feed, which skips the whole frame set.
const util::Bitmap& imageOf(const odometry::InputSample& sample, int camera) {
    auto image = sample.images.find(camera);
    if (image == sample.images.end() || !image->second)
        util::throwError("The frame set has no image of camera %d.", camera);
    return *image->second;
}

// An empty bitmap gives a null pointer, matching the NONE that formatOf reports for it.
const std::uint8_t* pixelsOf(const util::Bitmap& bitmap) {
    return bitmap.empty() ? nullptr : bitmap.getConstData();
}

// The pixels' own format: a recording's colour frames may be decoded grey
// (PNG folders, grey conversion), and the engine reads the pixels by it.
tavirel::ColorFormat formatOf(const util::Bitmap& bitmap) {
    return bitmap.empty() ? tavirel::ColorFormat::NONE : bitmap.getColorFormat();
}

int featureCount(const odometry::InputSample::Frame& frame) {
    return static_cast<int>(frame.features.size());
}

// data() of an empty vector may be non-null, so the empty case is turned into an explicit null.
const tavirel::MonocularFeature* featuresOf(const odometry::InputSample::Frame& frame) {
    return frame.features.empty() ? nullptr : frame.features.data();
}

bool sameShape(const util::Bitmap& a, const util::Bitmap& b) {
    return a.getWidth() == b.getWidth() && a.getHeight() == b.getHeight() &&
           formatOf(a) == formatOf(b);
}

tavirel::InputFrame inputFrameOf(const util::Bitmap& image) {
    tavirel::InputFrame entry;
    entry.data = pixelsOf(image);
    entry.width = image.getWidth();
    entry.height = image.getHeight();
    entry.colorFormat = formatOf(image);
    return entry;
}

}  // namespace

void InternalReplayImpl::stereoFrameSet(double t, const util::Bitmap& first,
                                        const util::Bitmap& second, int frameNumber) {
    // The frame set only points at this local array, which therefore has to stay in scope until
    // addFrameSet returns.
    const tavirel::InputFrame entries[2] = {inputFrameOf(first), inputFrameOf(second)};
    tavirel::InputFrameSet frameSet;
    frameSet.frames = entries;
    frameSet.frameCount = 2;
    frameSet.time = t;
    frameSet.frameNumber = frameNumber;
    vio->addFrameSet(frameSet);
}

// Only samples with frames are waited for; sensor-only samples pass at once with a wait of 0. The
// speed is loaded for each of them, so a change made during the replay applies from the next
// frames on.
double InternalReplayImpl::pace(const odometry::InputSample& sample) {
    if (!sample.hasFrames)
        return 0.0;
    if (!pacer)
        pacer = std::make_unique<ReplayPacer>(clock);
    return pacer->pace(sample.time, playbackSpeed.load());
}

template <class Input>
void InternalReplayImpl::feed(const odometry::InputSample& s, const char* kind, Input&& input) {
    // The engine refuses a bad input with an error, as a host calling it
    // needs; in a replay one refused sample costs only itself. An engine that
    // has failed for good would refuse every later sample with the same
    // error: the replay then ends on it instead of reading on.
    try {
        // The input runs here, before feed returns, which is why callers can pass lambdas that
        // capture locals by reference.
        input();
    } catch (const std::exception& e) {
        if (vio->hasFailed()) {
            // Set before processQueuedInputs, because that call may throw and leave this block. If
            // it returns normally, the throw below passes on the input's own error.
            engineFailed = true;
            // The error that stopped the engine, should this input have met
            // another one first (the odometry can fail while a check refuses
            // the input).
            vio->processQueuedInputs();
            throw;
        }
        skipSample(s, kind, e.what());
    }
}

void InternalReplayImpl::skipSample(const odometry::InputSample& s, const char* kind,
                                    const char* why) {
    // Counted before the rate limit is consulted, so the number in a warning includes the skips
    // that were not reported.
    const std::size_t count = ++skippedSamples;
    if (!skippedSampleWarning.tick())
        return;
    const std::string where =
        s.lineNumber > 0
            ? util::stringFormat(" (line %d of %s)", s.lineNumber, reader->dataFolder().c_str())
            : std::string();
    util::warn("Skipping the %s sample at %.6f s%s: %s (%zu samples skipped so far)", kind, s.time,
               where.c_str(), why, count);
}

void InternalReplayImpl::frameStep(const odometry::InputSample& s) {
    // Lines read before the reader learnt of the failure go nowhere.
    if (engineFailed)
        return;
    if (inputCallback)
        inputCallback(s);
    // The wait does not depend on the engine, so a replay without one is still paced.
    const double w = pace(s);
    if (vio) {
        sensorInputs(s);
        // The whole frames step is one input: an error anywhere in it drops the sample's frame
        // set, while its sensor readings have already been fed.
        if (s.hasFrames)
            feed(s, "frames", [&] { framesStep(s); });
    }
    if (inputTimeCallback)
        inputTimeCallback(s, w);
}

// Each reading is fed separately, so a refused gyroscope value does not stop the accelerometer
// value of the same sample from being tried.
void InternalReplayImpl::sensorInputs(const odometry::InputSample& s) {
    const odometry::Parameters& p = parameters->parameters;
    if (s.hasGyroscope) {
        // Recorded before the engine gets the reading, so that the time spent in the call is part
        // of the measured latency.
        if (latency && p.odometry.gyroLatencyStatistics)
            latency->recordGyro(s.time, clock.now());
        feed(s, "gyroscope", [&] { vio->addGyro(s.time, toVector(s.gyroscope)); });
    }
    if (s.hasAccelerometer)
        feed(s, "accelerometer", [&] { vio->addAcc(s.time, toVector(s.accelerometer)); });
    if (s.hasMagnetometer)
        feed(s, "magnetometer", [&] { vio->addMagnetometer(s.time, toVector(s.magnetometer)); });
    if (s.hasWorldMagneticField)
        feed(s, "world magnetic field",
             [&] { vio->addWorldMagneticField(s.time, toVector(s.worldMagneticField)); });
    if (s.hasAltitude)
        feed(s, "altitude", [&] { vio->addAltitude(s.time, s.altitude); });
    if (s.hasSpeed)
        feed(s, "speed", [&] {
            vio->addSpeed(s.time, static_cast<double>(s.speed),
                          static_cast<double>(s.speedVariance));
        });
    if (s.hasVpsRaysTo3D)
        feed(s, "VPS",
             [&] { vio->addFrameCameraRaysTo3D(s.time, s.vpsRaysTo3D, s.vpsCameraIndex); });
    if (s.hasVpsRaysToWgs)
        feed(s, "VPS",
             [&] { vio->addFrameCameraRaysToWgs(s.time, s.vpsRaysToWgs, s.vpsCameraIndex); });
    if (s.hasGnss) {
        // A GNSS fix is added with its own time, not the sample's. The orientation variance is
        // handed on unchanged, including the −1 that parseGnssJson leaves when the recording has
        // none.
        const tavirel::WgsCoordinates c{s.gnss.latitude, s.gnss.longitude, s.gnss.altitude};
        feed(s, "GNSS", [&] {
            if (s.gnss.hasOrientation)
                vio->addGnss(s.gnss.time, c, s.gnss.orientation,
                             toMatrix(s.gnss.enuPositionCovariance), s.gnss.orientationVariance);
            else
                vio->addGnss(s.gnss.time, c, toMatrix(s.gnss.enuPositionCovariance));
        });
    }
    if (s.hasLidar)
        feed(s, "lidar", [&] { vio->addLidarSample(s.lidar); });
    if (s.hasExternalPose)
        feed(s, "external pose", [&] {
            vio->addAbsolutePose(s.externalPose.pose, toMatrix(s.externalPose.positionCovariance),
                                 s.externalPose.orientationVariance);
        });
    if (s.hasVelocity)
        feed(s, "velocity", [&] {
            vio->addVelocity(s.time, toVector(s.velocity.velocity),
                             toMatrix(s.velocity.covariance));
        });
    // Zero or a negative tag means no trigger. With latency statistics on, the engine gets the tag
    // that recordTrigger returns instead of the recorded one.
    if (s.triggerTag > 0) {
        const int tag = latency ? latency->recordTrigger(s.triggerTag, clock.now()) : s.triggerTag;
        feed(s, "trigger", [&] { vio->addTrigger(s.time, tag); });
    }
}

void InternalReplayImpl::framesStep(const odometry::InputSample& s) {
    const odometry::Parameters& p = parameters->parameters;
    // The recorded number reaches the engine only without a colour video and without frame latency
    // statistics. A colour video takes precedence and makes it 0; otherwise recordFrame supplies
    // the number.
    int f = s.frameNumber;
    if (rgbVideo)
        f = 0;
    else if (latency && p.odometry.frameLatencyStatistics)
        f = latency->recordFrame(clock.now());
    if (replayTimer)
        replayTimer->nextFrame();

    // Tested before inputFrameSetMode, so this mode wins when both parameters are set.
    if (p.tracker.trackerFrameSetMode) {
        trackerFrameSetMode(s, f);
        return;
    }
    if (p.odometry.inputFrameSetMode) {
        inputFrameSetMode(s, f);
        return;
    }

    const auto& F0 = util::at(s.frames, 0);
    // Counts the replayed cameras, which can differ from the number of frames in the sample; the
    // branches below test both where they need to.
    const std::size_t n = cameraIndices->size();
    const double t = F0.time;
    const bool useStereo = p.tracker.useStereo;
    // No image is looked up here, so a sample without any can still deliver its features. Because
    // depth without useStereo returns here, the later branch for depth in frame 0 runs only with
    // useStereo on.
    if ((!useStereo && F0.hasDepthScale) || F0.colorFormat == tavirel::ColorFormat::NONE) {
        vio->addFrameMonoFeaturesOnly(t, F0.width, F0.height, featuresOf(F0), featureCount(F0), f);
        return;
    }
    if (n == 1 && !F0.hasDepthScale) {
        const util::Bitmap& i0 = imageOf(s, 0);
        vio->addFrameMono(t, i0.getWidth(), i0.getHeight(), pixelsOf(i0), formatOf(i0), f);
        return;
    }
    // Image first, depth second. The opposite order, with depth in frame 0, is handled by the next
    // branch.
    if (n == 2 && s.frames.size() >= 2 && s.frames[1].hasDepthScale) {
        const auto& F1 = s.frames[1];
        const util::Bitmap& i0 = imageOf(s, 0);
        const util::Bitmap& i1 = imageOf(s, 1);
        util::check(i1.getChannelCount() == 1, util::kCheckReplayDepthChannels);
        if (!F1.unalignedDepth) {
            vio->addFrameRGBD(t, i0.getWidth(), i0.getHeight(), i1.getWidth(), i1.getHeight(),
                              pixelsOf(i0), pixelsOf(i1), formatOf(i0), formatOf(i1), F1.depthScale,
                              f);
            // Set after the call, so a frame that the engine refuses with an error does not change
            // the flag.
            work.alignedDepth = true;
        } else {
            vio->addFrameRGBDUnaligned(t, i0.getWidth(), i0.getHeight(), i1.getWidth(),
                                       i1.getHeight(), pixelsOf(i0), pixelsOf(i1), formatOf(i0),
                                       formatOf(i1), F1.depthScale, f);
        }
        return;
    }
    // Frame 0 is the depth map and the images follow it. With two frames the first image is passed
    // and the second is null; with three, both are passed. The size and the features come from the
    // recorded frame, not from a bitmap.
    if (n >= 1 && F0.hasDepthScale) {
        const util::Bitmap& depth = imageOf(s, 0);
        const std::size_t frames = s.frames.size();
        if (!F0.unalignedDepth) {
            const std::uint8_t* first = frames >= 2 ? pixelsOf(imageOf(s, 1)) : nullptr;
            const std::uint8_t* second = frames >= 3 ? pixelsOf(imageOf(s, 2)) : nullptr;
            // The format of the image passed: with only the depth and one
            // image it would otherwise be NONE, which the engine cannot read.
            const tavirel::ColorFormat format =
                frames >= 2 ? formatOf(imageOf(s, 1)) : tavirel::ColorFormat::NONE;
            vio->addFrameStereoDepth(t, F0.width, F0.height, featuresOf(F0), featureCount(F0),
                                     pixelsOf(depth), formatOf(depth), first, second, format,
                                     F0.depthScale, f);
            work.depthFeatures = true;
            work.alignedDepth = true;
        } else {
            // The unaligned call takes a single image, so a third frame is not used.
            const std::uint8_t* image = frames >= 2 ? pixelsOf(imageOf(s, 1)) : nullptr;
            const tavirel::ColorFormat format =
                frames > 1 ? formatOf(imageOf(s, 1)) : tavirel::ColorFormat::NONE;
            vio->addFrameUnalignedStereoDepth(
                t, F0.width, F0.height, featuresOf(F0), featureCount(F0), F0.depthWidth,
                F0.depthHeight, pixelsOf(depth), formatOf(depth), F0.depthScale, image, format, f);
            work.depthFeatures = true;
        }
        return;
    }
    // Only the images of cameras 0 and 1 are passed on, even when more cameras are replayed.
    if (n >= 2) {
        const util::Bitmap& i0 = imageOf(s, 0);
        const util::Bitmap& i1 = imageOf(s, 1);
        // The stereo input reads both buffers with one size and format: a
        // pair that differs (per-camera target widths, videos of other sizes
        // or formats, a quarter turn of one camera) goes as a frame set,
        // where each image has its own.
        if (!sameShape(i0, i1)) {
            stereoFrameSet(t, i0, i1, f);
            return;
        }
        vio->addFrameStereo(t, i0.getWidth(), i0.getHeight(), pixelsOf(i0), pixelsOf(i1),
                            formatOf(i0), f);
        return;
    }
    // Reached only with an empty camera list: one camera is covered by the mono and depth
    // branches, and two or more end in the stereo branch at the latest.
    util::throwError("Unknown data/video combination");
}

void InternalReplayImpl::trackerFrameSetMode(const odometry::InputSample& s, int f) {
    tracker::FrameSet& set = work.trackerFrameSet;
    const auto& F0 = util::at(s.frames, 0);
    set.resize(s.frames.size());
    set.reset(F0.time, f, nullptr);
    // Features are copied for every recorded frame, also for those beyond the list of replayed
    // cameras, which get no size, depth or image below.
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        tracker::Frame& frame = *set.frames[i];
        frame.features = s.frames[i].features;
        frame.extraFeatures = s.frames[i].orbFeatures;
        frame.descriptorFeatures = s.frames[i].freakFeatures;
    }
    for (std::size_t i = 0; i < cameraIndices->size() && i < s.frames.size(); ++i) {
        // Frames go by position and images by camera number: with indices {2, 0}, frame 0 takes
        // the image of camera 2.
        const int c = (*cameraIndices)[i];
        const auto& Fi = s.frames[i];
        tracker::Frame& frame = *set.frames[i];
        // The recorded size is only a fallback; an image, when present, overrides it with its own.
        frame.setWidth(Fi.width);
        frame.setHeight(Fi.height);
        frame.setDepth(Fi.hasDepthScale);
        frame.setDepthScale(Fi.depthScale);
        auto it = s.images.find(c);
        if (it != s.images.end() && it->second) {
            frame.image = it->second;
            frame.setHasImage(true);
            frame.setWidth(it->second->getWidth());
            frame.setHeight(it->second->getHeight());
        }
    }
    vio->addTrackerFrameSet(set);
}

void InternalReplayImpl::inputFrameSetMode(const odometry::InputSample& s, int f) {
    const std::size_t count = s.frames.size();
    const auto& F0 = util::at(s.frames, 0);
    // All three lists get their final size before the loop, because entries keep pointers to
    // elements of descriptorViews; growing that list later could move them and leave the pointers
    // dangling.
    work.inputEntries.resize(count);
    work.descriptorViews.resize(count);
    work.descriptorBuffers.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& Fi = s.frames[i];
        tavirel::InputFrame& entry = work.inputEntries[i];
        // Entries are reused from the previous sample, so each is reset first; otherwise a frame
        // without an image would keep the old pixel pointer.
        entry = tavirel::InputFrame();
        entry.features = featuresOf(Fi);
        entry.featureCount = Fi.features.size();
        std::vector<tavirel::DescriptorFeature>& buffer = work.descriptorBuffers[i];
        buffer.resize(Fi.freakFeatures.size());
        for (std::size_t k = 0; k < buffer.size(); ++k) {
            const odometry::FreakDescriptorFeature& from = Fi.freakFeatures[k];
            tavirel::DescriptorFeature& to = buffer[k];
            // The length is that of the destination, so the source descriptor must be at least as
            // long.
            std::memcpy(to.descriptor, from.descriptor, sizeof(to.descriptor));
            to.x = from.x;
            to.y = from.y;
            to.value = from.value;
            to.attribute = -1;
            to.size = static_cast<std::int32_t>(from.size);
        }
        // Taken after the buffer has been resized, since resizing may move its storage. A frame
        // without descriptors still gets a view, with a count of 0.
        work.descriptorViews[i] = {buffer.data(), buffer.size()};
        entry.extraData = &work.descriptorViews[i];
        entry.extraDataType = tavirel::kExtraDataDescriptorFeatures;
    }
    for (std::size_t i = 0; i < cameraIndices->size() && i < count; ++i) {
        const int c = (*cameraIndices)[i];
        const auto& Fi = s.frames[i];
        tavirel::InputFrame& entry = work.inputEntries[i];
        entry.width = Fi.width;
        entry.height = Fi.height;
        entry.isDepth = Fi.hasDepthScale;
        entry.depthScale = static_cast<float>(Fi.depthScale);
        auto it = s.images.find(c);
        // A missing, null or empty image leaves the recorded size and the default pixel fields in
        // place, and the frame is still sent with its features.
        if (it != s.images.end() && it->second && !it->second->empty()) {
            entry.data = it->second->getConstData();
            entry.width = it->second->getWidth();
            entry.height = it->second->getHeight();
            entry.colorFormat = it->second->getColorFormat();
        }
    }
    tavirel::InputFrameSet frameSet;
    // The set only refers to the entries in work, which in turn refer to the sample's features and
    // pixels, so both have to stay unchanged during the call.
    frameSet.frames = work.inputEntries.data();
    frameSet.frameCount = count;
    frameSet.time = F0.time;
    frameSet.frameNumber = f;
    vio->addFrameSet(frameSet);
}

}  // namespace replay
