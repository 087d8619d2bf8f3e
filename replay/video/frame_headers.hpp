#ifndef TAVIREL_REPLAY_VIDEO_FRAME_HEADERS_HPP
#define TAVIREL_REPLAY_VIDEO_FRAME_HEADERS_HPP

// The headers of the two self-describing frame streams that ffmpeg can write
// to a pipe, so that one decoder both decodes a video and says what it
// decodes, with no ffprobe run before it:
// - YUV4MPEG2 ("yuv4mpegpipe"): one stream header line, then "FRAME\n" and
//   the planes of each frame. ffmpeg writes the decoder's own frames unchanged
//   or fails when the format has no YUV4MPEG2 name, so the header names the
//   video's own pixel format (and its colour range when the stream has one).
// - PAM images ("image2pipe" with "pam"): a header before each frame naming its
//   size, channel count and sample range.

#include <string>

namespace replay {

struct Y4mHeader {
    int width = 0;
    int height = 0;
    std::string colourSpace;  // the "C" field: "420mpeg2", "420jpeg", "422", "mono", "mono16", ...
    std::string colourRange;  // the "XCOLORRANGE=" value: "FULL", "LIMITED" or empty
};

// The stream header line without its line end ("YUV4MPEG2 W640 H480 F30:1
// Ip A1:1 C420mpeg2 XYSCSS=420MPEG2"). A stream without "C" field is 4:2:0
// ("420jpeg"). False unless the line starts with "YUV4MPEG2" and gives a
// positive width and height.
bool parseY4mHeader(const std::string& line, Y4mHeader& header);

struct PamHeader {
    int width = 0;
    int height = 0;
    int depth = 0;   // channels
    int maxval = 0;  // 255 for 8-bit samples, 65535 for 16-bit ones
    std::string tupleType;
};

// A whole PAM header, "P7\n" up to and including "ENDHDR\n". False unless it
// gives a positive width, height, depth and maxval.
bool parsePamHeader(const std::string& text, PamHeader& header);

}  // namespace replay

#endif
