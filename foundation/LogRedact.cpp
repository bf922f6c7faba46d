/*
 * Builds cleaned copies of outside texts for log records. One function walks a text from "://" to
 * "://" and leaves out user information, the other cuts and blanks a reply body; neither keeps
 * state or changes its argument.
 */
#include "foundation/LogRedact.h"

namespace dorvel {
namespace common {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether the character ends the authority of a URL.
bool EndsAuthority(unsigned char c) {
    return c == '/' || c == '?' || c == '#' || c == ']' || c == ' ' || IsControl(c);
}

}  // namespace

std::string StripUrlUserInfo(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;  // text before this index is in out
    size_t from = 0;
    for (;;) {
        const size_t mark = text.find("://", from);
        if (mark == std::string::npos) break;
        const size_t start = mark + 3;
        size_t end = start;
        while (end < text.size() && !EndsAuthority(static_cast<unsigned char>(text[end]))) ++end;
        const size_t at = end > start ? text.rfind('@', end - 1) : std::string::npos;
        if (at != std::string::npos && at >= start) {
            out.append(text, copied, start - copied);
            copied = at + 1;
        }
        from = end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string ReplyBodyForLog(const std::string& body) {
    const bool cut = body.size() > kReplyExcerptBytes;
    std::string out = body.substr(0, kReplyExcerptBytes);
    for (char& c : out)
        if (IsControl(static_cast<unsigned char>(c))) c = ' ';
    if (cut) out += "...";
    return out;
}

}  // namespace common
}  // namespace dorvel
