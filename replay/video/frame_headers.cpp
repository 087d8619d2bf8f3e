/*
 * Turns header text already cut from ffmpeg's output into sizes and format names, reading nothing
 * from the pipe itself. Both parsers reset their result first, skip fields they don't know and
 * share one strict number check, so a damaged size makes the parse fail.
 */
#include "replay/video/frame_headers.hpp"

#include <cstdlib>
#include <sstream>

namespace replay {

namespace {

// A positive decimal number with nothing after it.
bool positive(const std::string& text, int& value) {
    // Nine digits at most keep the value within an int, as 999999999 is below 2147483647. Signs
    // and spaces are refused too. Refused text leaves `value` untouched, while "0" is stored but
    // still gives false.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::atoi(text.c_str());
    return value > 0;
}

}  // namespace

bool parseY4mHeader(const std::string& line, Y4mHeader& header) {
    header = Y4mHeader();
    header.colourSpace = "420jpeg";
    std::istringstream fields(line);
    std::string field;
    if (!(fields >> field) || field != "YUV4MPEG2")
        return false;
    bool hasWidth = false;
    bool hasHeight = false;
    while (fields >> field) {
        // Extraction with >> gives at least one character, so the tag exists; the value may be
        // empty.
        const char tag = field[0];
        const std::string value = field.substr(1);
        if (tag == 'W') {
            hasWidth = positive(value, header.width);
        } else if (tag == 'H') {
            hasHeight = positive(value, header.height);
        } else if (tag == 'C') {
            header.colourSpace = value;
        } else if (tag == 'X' && value.compare(0, 11, "COLORRANGE=") == 0) {
            // The prefix after the "X" has 11 characters, so "XCOLORRANGE=FULL" leaves "FULL".
            header.colourRange = value.substr(11);
        }
    }
    return hasWidth && hasHeight;
}

bool parsePamHeader(const std::string& text, PamHeader& header) {
    header = PamHeader();
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != "P7")
        return false;
    bool ended = false;
    while (std::getline(lines, line)) {
        if (line == "ENDHDR") {
            ended = true;
            break;
        }
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "WIDTH") {
            // The result can be ignored here: bad text leaves the 0 from the reset, which the
            // final check refuses.
            positive(value, header.width);
        } else if (key == "HEIGHT") {
            positive(value, header.height);
        } else if (key == "DEPTH") {
            positive(value, header.depth);
        } else if (key == "MAXVAL") {
            positive(value, header.maxval);
        } else if (key == "TUPLTYPE") {
            header.tupleType = value;
        }
    }
    // A header cut off before "ENDHDR" fails even when its numbers are complete. The tuple type
    // may be missing and is then empty.
    return ended && header.width > 0 && header.height > 0 && header.depth > 0 && header.maxval > 0;
}

}  // namespace replay
