#include "foundation/LogRedact.h"

#include <algorithm>
#include <string_view>

namespace dorvel {
namespace common {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool EndsWord(unsigned char c) { return c == ' ' || c == '\'' || c == '"' || c == '<' || c == '>' || IsControl(c); }

}  // namespace

std::string StripUrlUserInfo(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;  // text before this index is in out
    for (size_t mark = text.find("://"); mark != std::string::npos; mark = text.find("://", mark + 1)) {
        const size_t start = mark + 3;
        const size_t end = std::min(text.find_first_of("/?#", start), text.size());
        const size_t at = end > start ? text.rfind('@', end - 1) : std::string::npos;
        // The next "://" begins at or behind the '/' that ends this authority,
        // so the parts dropped never overlap and come in order.
        if (at != std::string::npos && at >= start) {
            out.append(text, copied, start - copied);
            copied = at + 1;
        }
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string UriForLog(const std::string& uri) {
    std::string out = StripUrlUserInfo(uri.substr(0, uri.find_first_of("?#")));
    if (out.size() > kUriExcerptBytes) {
        out.resize(kUriExcerptBytes);
        out += "...";
    }
    return out;
}

std::string UrlsForLog(const std::string& text) {
    std::string cut;
    cut.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t end = i;
        while (end < text.size() && !EndsWord(static_cast<unsigned char>(text[end]))) ++end;
        if (end == i) {
            cut += text[i++];
            continue;
        }
        const std::string_view word(text.data() + i, end - i);
        cut.append(word.find("://") == std::string_view::npos ? word : word.substr(0, word.find_first_of("?#")));
        i = end;
    }
    return StripUrlUserInfo(cut);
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
