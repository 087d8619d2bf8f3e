// Turns the frame entries of frames samples into decoded bitmaps.

#include <opencv2/core.hpp>

#include "replay/filters/input_filters.hpp"
#include "replay/video/quarter_turns.hpp"
#include "util/error.hpp"
#include "util/repeated_warning.hpp"
#include "util/string_utils.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

using replay::VideoInputSet;

// A new bitmap holding `image` turned clockwise by `turns` quarter turns (1 to 3).
std::shared_ptr<util::Bitmap> turned(const util::Bitmap& image, int turns) {
    // Indexed by `turns - 1`, so `turns` must be 1 to 3; three clockwise turns equal one
    // counterclockwise turn.
    static const cv::RotateFlags kFlags[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180,
                                             cv::ROTATE_90_COUNTERCLOCKWISE};
    cv::Mat out;
    cv::rotate(image.getMat(), out, kFlags[turns - 1]);
    return std::shared_ptr<util::Bitmap>(util::Bitmap::createReference(out));
}

// Each frames sample takes one of two paths: `decodeImages` reads a video frame per replayed
// camera, while `imposeSizes` reads no images and only fills in frame sizes. The rule behind most
// of the branches is that the videos advance in step with the frames lines, so a line that is
// dropped must still consume its video frames, and a repeated line must consume none.
class FilterReadImages : public InputFilter {
public:
    FilterReadImages(InputStage upstream, std::shared_ptr<std::vector<int>> cameras,
                     std::unique_ptr<VideoInputSet> videos, bool decode,
                     const std::vector<int>& rotations)
        : upstream(std::move(upstream)),
          cameras(std::move(cameras)),
          videos(std::move(videos)),
          decode(decode),
          rotations(rotations) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        // Must come before the `hasFrames` test, so that an unusable line is accounted for in the
        // videos whatever that flag says.
        if (sample.unusableFrames) {
            passOver(sample);
            return true;
        }
        if (!sample.hasFrames)
            return true;
        // A frames line repeated in the file has no video frames of its own:
        // reading them would give every later frame set the images of the one
        // after it.
        if (sample.frameNumber >= 0 && sample.frameNumber == lastFrameNumber) {
            util::warnRepeated(repeatedLines,
                               "Skipping the frames line %d of data.jsonl: it repeats frame %d.",
                               sample.lineNumber, sample.frameNumber);
            // Only the frame part is withdrawn; the sample is still passed on with whatever else
            // it carries.
            sample.hasFrames = false;
            sample.frameNumber = -1;
            return true;
        }
        // Has to run before `lastFrameNumber` is updated, because it recognises a new pass by
        // comparing the new number with the previous one.
        startOverAt(sample.frameNumber);
        lastFrameNumber = sample.frameNumber;
        // Bitmaps left in a reused sample are dropped here, but images that an earlier stage has
        // already marked as present are kept.
        if (!sample.hasImages) {
            sample.images.clear();
            sample.hasImages = true;
        }
        // With no cameras chosen, the first frames sample selects all of its entries: two entries
        // give the list 0, 1. The list is shared, so its other holders see the result. Setting
        // `initialised` also sends this sample and the later ones to `imposeSizes` instead of
        // `decodeImages`.
        if (decode && cameras->empty()) {
            for (std::size_t i = 0; i < sample.frames.size(); ++i)
                cameras->push_back(static_cast<int>(i));
            initialised = true;
        }
        if (decode && !initialised)
            decodeImages(sample);
        else
            imposeSizes(sample);
        return true;
    }

    void reset() override {}

private:
    // Fills in the image, colour format and camera parameters of each replayed camera. One failure
    // spoils the whole set, but the loop carries on, since leaving early would let the remaining
    // cameras' videos fall behind the lines.
    void decodeImages(InputSample& sample) {
        bool good = true;
        for (int camera : *cameras) {
            // A negative entry ends the camera list.
            if (camera < 0)
                break;
            if (static_cast<std::size_t>(camera) >= sample.frames.size()) {
                // A line without an entry of a replayed camera loses its frame
                // set, as a bad frame does; the camera's frame is still read so
                // that its video stays in step with the lines.
                videoInput(camera).skipFrame(sample.frameNumber);
                util::warnRepeated(incompleteLines,
                                   "Skipping the frames line %d of data.jsonl: it has no entry of "
                                   "camera %d.",
                                   sample.lineNumber, camera);
                good = false;
                continue;
            }
            InputSample::Frame& frame = sample.frames[camera];
            replay::VideoInput& input = videoInput(camera);
            int format = 0;
            // A frame marked as missing its bitmap has no frame in the video, so nothing is read
            // for it; a blank bitmap of the right size and format stands in below.
            if (!frame.missingBitmap) {
                std::shared_ptr<util::Bitmap> image = input.readFrame(sample.frameNumber);
                sample.images[camera] = image;
                if (!image) {
                    good = false;
                } else if (image->getWidth() == 0 && image->getHeight() == 0) {
                    // A video cut short gives one for every later frame.
                    auto path = videos->paths.find(camera);
                    const std::string why =
                        path == videos->paths.end()
                            ? std::string()
                            : " The video " + path->second + " has ended or cannot be decoded.";
                    util::warnRepeated(badFrames, "Discarding a bad frame %d of camera %d.%s",
                                       sample.frameNumber, camera, why.c_str());
                    good = false;
                } else if (good) {
                    // The format is looked up only while the set is still good, as a spoiled set
                    // is thrown away anyway. Failing to find it costs a warning here, not the
                    // frame.
                    if (input.getColorFormat(format))
                        frame.colorFormat = static_cast<tavirel::ColorFormat>(format);
                    else
                        util::warn("Failed to probe color format.");
                }
            } else if (!input.getColorFormat(format)) {
                // Without a colour format no blank bitmap can be created, so the set is given up.
                good = false;
            } else {
                frame.colorFormat = static_cast<tavirel::ColorFormat>(format);
                const VideoInputSet::Size& size = util::mapAt(videos->sizes, camera);
                // The target size applies only if both of its sides are positive; otherwise the
                // blank bitmap takes the video's own size.
                const bool resized = size.targetWidth > 0 && size.targetHeight > 0;
                sample.images[camera] = util::Bitmap::createFromColorFormat(
                    resized ? size.targetWidth : size.videoWidth,
                    resized ? size.targetHeight : size.videoHeight, frame.colorFormat);
            }
            // The intrinsics have to follow the image scaling: at a scale of 0.5, a focal length
            // of 1000 becomes 500 and a principal point of 640 becomes 320. This comes before
            // `turn`, which works with the dimensions of the scaled image.
            auto size = videos->sizes.find(camera);
            if (size != videos->sizes.end() && size->second.scale != 1.0) {
                api::CameraParameters& p = frame.cameraParameters;
                p.focalLengthX *= size->second.scale;
                p.focalLengthY *= size->second.scale;
                p.principalPointX *= size->second.scale;
                p.principalPointY *= size->second.scale;
            }
            turn(camera, frame, sample.images[camera]);
        }
        // A set is delivered whole or not at all, so one bad camera also discards the good images
        // of the others.
        if (!good) {
            sample.hasImages = false;
            sample.images.clear();
            sample.hasFrames = false;
            sample.frameNumber = -1;
        }
        // Checked only after decoding, so that a skipped sample has still used up its video
        // frames. Unlike a bad set, it keeps its frame number.
        if (sample.shouldSkip) {
            sample.hasImages = false;
            sample.images.clear();
            sample.hasFrames = false;
        }
    }

    // A frame number of 0 after a previous number of 1 or more means a new pass: going from 899 to
    // 0 resets the videos of the listed cameras, while the very first frame 0, with the previous
    // number at -1, does not.
    void startOverAt(int frameNumber) {
        if (frameNumber != 0 || lastFrameNumber < 1)
            return;
        // The input started over (a repeated pass).
        for (int camera : *cameras) {
            auto input = videos->inputs.find(camera);
            if (input != videos->inputs.end())
                input->second->reset();
        }
    }

    // The video frames of a frames line that could not be read, so that the
    // next lines get their own. The reader has warned of the line.
    void passOver(InputSample& sample) {
        const int number = sample.frameNumber;
        if (number >= 0 && number == lastFrameNumber)
            return;  // a repeated line has no frames of its own
        // A negative number means the line's number is unknown, so it must not replace the last
        // known one. The video frames are still skipped below.
        if (number >= 0) {
            startOverAt(number);
            lastFrameNumber = number;
        }
        // Where `read` would not decode, the videos are not being advanced line by line, so there
        // is nothing to skip.
        if (!decode || initialised)
            return;
        for (int camera : *cameras) {
            if (camera < 0)
                break;
            // A frame known to lack a bitmap has no video frame to skip. A camera without an entry
            // is assumed to have one, matching `decodeImages`.
            const bool dropped = static_cast<std::size_t>(camera) < sample.frames.size() &&
                                 sample.frames[camera].missingBitmap;
            auto input = videos->inputs.find(camera);
            if (!dropped && input != videos->inputs.end() && input->second)
                input->second->skipFrame(number);
        }
    }

    // The image and, with it, the frame's size and camera parameters.
    void turn(int camera, InputSample::Frame& frame, std::shared_ptr<util::Bitmap>& image) {
        // Cameras beyond the end of `rotations`, and those with a value of zero or less, stay
        // unturned.
        if (static_cast<std::size_t>(camera) >= rotations.size() || rotations[camera] <= 0)
            return;
        // Full turns cancel out: 5 becomes 1, and 4 becomes 0 and is left alone.
        const int turns = util::positiveModulo(rotations[camera], 4);
        if (turns == 0 || !image || image->empty())
            return;
        // Needs the width and height from before the turn, so it must precede the replacement of
        // `image`.
        replay::rotateCameraParameters(frame.cameraParameters, image->getWidth(),
                                       image->getHeight(), turns);
        image = turned(*image, turns);
        // Only odd turns exchange the sides: 640x480 becomes 480x640 after one turn and stays
        // 640x480 after two.
        if (turns % 2 == 1) {
            std::swap(frame.width, frame.height);
            std::swap(frame.depthWidth, frame.depthHeight);
        }
    }

    void imposeSizes(InputSample& sample) {
        // The sizes are worked out once and then reused for later samples; they are rebuilt only
        // if the camera list has outgrown them.
        if (sizes.size() < cameras->size()) {
            sizes.clear();
            for (int camera : *cameras) {
                int width = -1;
                int height = -1;
                if (camera >= 0 && static_cast<std::size_t>(camera) < sample.frames.size()) {
                    width = sample.frames[camera].width;
                    height = sample.frames[camera].height;
                }
                // The size given in the frames line has priority, and the video is consulted only
                // if either side is not positive.
                if (width <= 0 || height <= 0) {
                    auto input = videos->inputs.find(camera);
                    if (input == videos->inputs.end()) {
                        util::throwError(
                            "Could not determine video resolution for camera #%d. Is the video "
                            "file missing?",
                            camera);
                    }
                    input->second->getResolution(width, height);
                }
                sizes.emplace_back(width, height);
            }
        }
        for (std::size_t i = 0; i < cameras->size(); ++i) {
            const int camera = (*cameras)[i];
            if (camera < 0 || static_cast<std::size_t>(camera) >= sample.frames.size())
                continue;
            InputSample::Frame& frame = sample.frames[camera];
            // `sizes` runs parallel to `cameras`, so it is indexed by position and not by camera
            // number: with cameras 0 and 2, `sizes[1]` belongs to camera 2.
            frame.width = sizes[i].first;
            frame.height = sizes[i].second;
            if (initialised)
                frame.autoCamera = true;
        }
    }

    // Turns a missing or null input into an engine error, so callers can use the reference without
    // checking.
    replay::VideoInput& videoInput(int camera) {
        auto input = videos->inputs.find(camera);
        if (input == videos->inputs.end() || !input->second) {
            util::throwError(
                "Could not determine video resolution for camera #%d. Is the video file missing?",
                camera);
        }
        return *input->second;
    }

    InputStage upstream;
    std::shared_ptr<std::vector<int>> cameras;
    std::unique_ptr<VideoInputSet> videos;
    std::vector<std::pair<int, int>> sizes;
    // Set when the camera list was filled from the first frames sample, and not cleared
    // afterwards.
    bool initialised = false;
    bool decode;
    std::vector<int> rotations;
    // Number of the latest frames line handled, including unusable ones; -1 until there is one.
    int lastFrameNumber = -1;
    util::RepeatedWarning badFrames;
    util::RepeatedWarning repeatedLines;
    util::RepeatedWarning incompleteLines;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterReadImages(InputStage upstream,
                                                    std::shared_ptr<std::vector<int>> cameras,
                                                    std::unique_ptr<replay::VideoInputSet> videos,
                                                    bool decode,
                                                    const std::vector<int>& rotations) {
    return std::make_unique<FilterReadImages>(std::move(upstream), std::move(cameras),
                                              std::move(videos), decode, rotations);
}

}  // namespace odometry
